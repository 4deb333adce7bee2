// The worker's own console lines show a chat line as the verdict lines do,
// escaped, and the service's address with its password masked: nothing a
// player types reaches the terminal as a control, and no password reaches
// the log.
#include <chrono>
#include <ostream>
#include <string>

#include "Queues.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::HttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;

namespace {

// Colours the terminal, rings its bell and turns the rest of the line around.
const std::string HOSTILE_LINE =
    "65:65:\x1b[31mred\x07 \xe2\x80\xae"
    "desrever";
const std::string HOSTILE_LINE_SHOWN = "65:65:\\x1b[31mred\\x07 \\xe2\\x80\\xaedesrever";
const char* const USER_INFO = "quillon:s3cret@";
const char* const USER_INFO_SHOWN = "quillon:***@";
// Stands in an expected line for the address as the console shows it.
const char* const SHOWN_ADDRESS = "{address}";

struct ConsoleCase {
    const char* szName;
    Reply reply;
    long nDeadlineMs;
    int32_t nFailuresBeforeProbing;
    std::string strExpected;
};

void PrintTo(const ConsoleCase& c, std::ostream* os) {
    *os << c.szName;
}

class ConsoleLine : public quillon_test::FilterServiceTest,
                    public testing::WithParamInterface<ConsoleCase> {};

TEST_P(ConsoleLine, ShowsTheChatLineEscapedAndTheAddressMasked) {
    const ConsoleCase& c = GetParam();
    ScriptedServer server([&](const std::string& strRequestLine) {
        return strRequestLine == PROBE_REQUEST_LINE ? Reply::Bytes(HttpResponse(200, "{}"))
                                                    : c.reply;
    });
    const std::string strHostAndPath = "127.0.0.1:" + std::to_string(server.Port()) + "/check";
    ChatFilterThread::m_ChatFilterAddress = "http://" + std::string(USER_INFO) + strHostAndPath;
    StdoutCapture capture;
    ASSERT_TRUE(RunUntil([&] { return m_pWorker->m_bServerAvailable; }));
    ChatFilterThread::m_nVerdictDeadlineMs = c.nDeadlineMs;
    ChatFilterThread::m_nFailuresBeforeProbing = c.nFailuresBeforeProbing;
    Queue(HOSTILE_LINE);
    ASSERT_TRUE(RunUntilResults(1));
    // A service found again after the outage says so on the console too.
    ASSERT_TRUE(RunUntil([&] { return m_pWorker->m_bServerAvailable; }));
    const std::string strPrinted = capture.Stop();

    std::string strExpected = c.strExpected;
    const size_t nAddressAt = strExpected.find(SHOWN_ADDRESS);
    if (nAddressAt != std::string::npos) {
        strExpected.replace(nAddressAt, std::string(SHOWN_ADDRESS).size(),
                            "http://" + std::string(USER_INFO_SHOWN) + strHostAndPath);
    }
    EXPECT_NE(strPrinted.find(strExpected + "\n\r"), std::string::npos) << strPrinted;
    EXPECT_EQ(strPrinted.find("s3cret"), std::string::npos) << strPrinted;
    EXPECT_EQ(strPrinted.find_first_of("\x1b\x07"), std::string::npos) << strPrinted;
    EXPECT_EQ(m_Results.front()->m_Result, ChatFilterMessage::FR_Error);
}

INSTANTIATE_TEST_SUITE_P(
    WorkerLines, ConsoleLine,
    testing::Values(ConsoleCase{"NoVerdictWithinTheDeadline", Reply::Hold(), 300, 0,
                                "No verdict within the deadline ('Timeout was reached') - '" +
                                    HOSTILE_LINE_SHOWN + "'."},
                    ConsoleCase{
                        "TransferError", Reply::CloseWithoutAnswer(), 0, 0,
                        "Curl error processing the filter request! ('Server returned nothing (no "
                        "headers, no data)') - '" +
                            HOSTILE_LINE_SHOWN + "'."},
                    ConsoleCase{"Unavailable", Reply::CloseWithoutAnswer(), 0, 1,
                                "Chat filter unavailable - '" + std::string(SHOWN_ADDRESS) +
                                    "' (Server returned nothing (no headers, no data))."}),
    [](const testing::TestParamInfo<ConsoleCase>& info) { return info.param.szName; });

}  // namespace
