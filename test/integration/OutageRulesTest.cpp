// What makes the worker give the service up for unavailable and what does
// not, how long the lines it holds meanwhile wait, and how its probes back off.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPorts.h"
#include "Queues.h"
#include "ServiceHarness.h"
#include "Transcript.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using Outcome = Korvane::ChatFilterMessage::Outcome;
using quillon_test::AnswerProbeThen;
using quillon_test::AvailableLine;
using quillon_test::GoodVerdict;
using quillon_test::HttpResponse;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::Occurrences;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::Reply;
using quillon_test::ReservedPort;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::TransferErrorLine;
using quillon_test::VerdictBody;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr auto TICK = milliseconds(5);
const char* const UNAVAILABLE = "Chat filter unavailable";

class OutageRulesTest : public quillon_test::FilterServiceTest {
protected:
    // One poll cycle a tick, as a host's loop runs it.
    bool RunTicksUntilResults(size_t nCount) {
        return RunUntil([&] { return m_Results.size() >= nCount; },
                        [] { std::this_thread::sleep_for(TICK); });
    }
    // Queues each line once the one before it is back.
    void JudgeInTurn(const std::vector<std::string>& lines) {
        for (const std::string& strLine : lines) {
            Queue(strLine);
            ASSERT_TRUE(RunUntilResults(m_Created.size())) << strLine;
        }
    }
};

// How a line comes to be held for the service.
enum class HeldBecause { NeverAnswered, WentAway };

struct HeldCase {
    const char* szName;
    HeldBecause because;
    const char* szWaitedFor;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.szName;
}

class HeldLine : public OutageRulesTest, public testing::WithParamInterface<HeldCase> {};

// A line held for the service waits for it until its deadline, however short
// the transfers' own time limit is: it is not a transfer.
TEST_P(HeldLine, WaitsUntilItsDeadlineNotTheTransferTimeLimit) {
    const HeldCase& c = GetParam();
    constexpr long DEADLINE_MS = 1200;
    ChatFilterThread::m_nTransferTimeoutMs = 150;
    ChatFilterThread::m_nFailuresBeforeProbing = 1;
    ChatFilterThread::m_nMaxAttempts = 3;
    ChatFilterThread::m_nBackoffBaseMs = 20;
    ChatFilterThread::m_nBackoffCeilingMs = 80;
    const ReservedPort port;
    if (c.because == HeldBecause::WentAway) {
        auto pServer = std::make_unique<ScriptedServer>(
            AnswerProbeThen([](const std::string&) { return GoodVerdict(); }), port.Port());
        ASSERT_TRUE(MakeAvailable(*pServer));
    } else {
        ChatFilterThread::m_ChatFilterAddress = port.CheckUrl();
    }
    ChatFilterThread::m_nVerdictDeadlineMs = DEADLINE_MS;

    StdoutCapture capture;
    ChatFilterMessage* pMsg = Queue("65:65:held");
    ASSERT_TRUE(RunTicksUntilResults(1));
    const std::string strPrinted = capture.Stop();

    EXPECT_EQ(pMsg->m_eOutcome, Outcome::DeadlinePassed);
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    // libcurl's clock may end a transfer a fraction of a millisecond early.
    EXPECT_GE(pMsg->m_TimeTaken, milliseconds(DEADLINE_MS - 5));
    EXPECT_NE(strPrinted.find("No verdict within the deadline ('" + std::string(c.szWaitedFor) +
                              "') - '65:65:held'.\n\r"),
              std::string::npos)
        << strPrinted;
    EXPECT_EQ(strPrinted.find("Curl error"), std::string::npos) << strPrinted;
}

INSTANTIATE_TEST_SUITE_P(
    Outages, HeldLine,
    testing::Values(HeldCase{"TakenToWatchItsDeadline", HeldBecause::NeverAnswered,
                             "the chat filter is unavailable"},
                    HeldCase{"FailedWhileTheServiceWentAway", HeldBecause::WentAway,
                             "Couldn't connect to server"}),
    [](const testing::TestParamInfo<HeldCase>& info) { return info.param.szName; });

// Lines in the order queued: 'F' fails before reaching the service, 'P' is judged.
struct FailureRunCase {
    const char* szName;
    std::string strLines;
    size_t nTimesUnavailable;
};

void PrintTo(const FailureRunCase& c, std::ostream* os) {
    *os << c.szName;
}

class FailureRun : public OutageRulesTest, public testing::WithParamInterface<FailureRunCase> {};

// Only failures in a row count: a line the service judged starts the count
// again, so runs each shorter than the setting never make it unavailable.
TEST_P(FailureRun, MakesTheServiceUnavailableOnlyWhenNoSuccessBreaksIt) {
    const FailureRunCase& c = GetParam();
    ChatFilterThread::m_nFailuresBeforeProbing = 3;
    ScriptedServer server(AnswerProbeThen([](const std::string& strRequestLine) {
        return strRequestLine.find("fail") != std::string::npos ? Reply::CloseWithoutAnswer()
                                                                : GoodVerdict();
    }));
    ASSERT_TRUE(MakeAvailable(server));
    std::vector<std::string> lines;
    for (const char cKind : c.strLines) {
        lines.push_back(std::string("65:65:") + (cKind == 'F' ? "fail " : "pass ") +
                        std::to_string(lines.size()));
    }
    StdoutCapture capture;
    ASSERT_NO_FATAL_FAILURE(JudgeInTurn(lines));
    ASSERT_TRUE(RunUntil([&] { return m_pWorker->m_bServerAvailable; }));
    const std::string strPrinted = capture.Stop();

    EXPECT_EQ(Occurrences(strPrinted, UNAVAILABLE), c.nTimesUnavailable) << strPrinted;
    EXPECT_EQ(Snapshot().m_nProbes, 1 + c.nTimesUnavailable);
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(m_Created[i]->m_Result,
                  c.strLines[i] == 'F' ? ChatFilterMessage::FR_Error : ChatFilterMessage::FR_Good)
            << lines[i];
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, FailureRun,
    testing::Values(FailureRunCase{"EachRunShorterThanTheSetting", "FFPFFPFFPFF", 0},
                    FailureRunCase{"ARunAsLongAsTheSetting", "PFFPFFF", 1}),
    [](const testing::TestParamInfo<FailureRunCase>& info) { return info.param.szName; });

// A name that no name server knows is a service that cannot be reached: the
// lines that find no address count toward an outage like refused connections.
TEST_F(OutageRulesTest, NamesThatCannotBeLookedUpMakeTheServiceUnavailable) {
    ChatFilterThread::m_nFailuresBeforeProbing = 2;
    ChatFilterThread::m_nBackoffBaseMs = 50;
    ChatFilterThread::m_nBackoffCeilingMs = 200;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    // A label longer than DNS allows (63 bytes) fails its lookup at once,
    // without asking any name server, so the test needs none.
    const std::string strUnknown =
        "http://" + std::string(64, 'q') + ".invalid:" + std::to_string(server.Port()) + "/check";
    ChatFilterThread::m_ChatFilterAddress = strUnknown;

    StdoutCapture capture;
    ChatFilterMessage* pFirst = Queue("65:65:one");
    Queue("65:65:two");
    Queue("65:65:three");
    ASSERT_TRUE(RunUntil([&] { return !m_pWorker->m_bServerAvailable; }));
    EXPECT_EQ(m_Results, std::vector<ChatFilterMessage*>{pFirst}) << "the others wait";
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ASSERT_TRUE(RunUntilResults(3));
    const std::string strPrinted = capture.Stop();

    EXPECT_EQ(strPrinted, TransferErrorLine("Couldn't resolve host name", "65:65:one") +
                              "Chat filter unavailable - '" + strUnknown +
                              "' (Couldn't resolve host name).\n\r" +
                              AvailableLine(server.CheckUrl()));
    EXPECT_EQ(pFirst->m_eOutcome, Outcome::TransferFailed);
    for (size_t i = 1; i < m_Created.size(); ++i) {
        EXPECT_EQ(m_Created[i]->m_Result, ChatFilterMessage::FR_Good) << m_Created[i]->m_strText;
    }
}

// A line's answer says the service is back as well as a probe could: while
// the probe hangs, the lines held for the service go at once.
TEST_F(OutageRulesTest, AnAnswerToALineInFlightMakesTheServiceAvailableAtOnce) {
    ChatFilterThread::m_nFailuresBeforeProbing = 1;
    ChatFilterThread::m_nBackoffCeilingMs = 0;
    std::mutex mutex;
    std::condition_variable released;
    bool bRelease = false;
    std::atomic<size_t> nProbes{0};
    ScriptedServer server([&](const std::string& strRequestLine) {
        std::unique_lock<std::mutex> lock(mutex);
        if (strRequestLine == PROBE_REQUEST_LINE) {
            return nProbes++ == 0 ? GoodVerdict() : Reply::Hold();
        }
        if (strRequestLine == "GET /check?text=held HTTP/1.1") {
            released.wait_for(lock, std::chrono::seconds(10), [&] { return bRelease; });
            return GoodVerdict();
        }
        return strRequestLine == "GET /check?text=reset HTTP/1.1" ? Reply::ResetAfter("")
                                                                  : GoodVerdict();
    });
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pHeld = Queue("65:65:held");
    ASSERT_TRUE(RunUntil([&] { return server.RequestLines().size() == 2; }));
    Queue("65:65:reset");
    ASSERT_TRUE(RunUntil([&] { return !m_pWorker->m_bServerAvailable && nProbes >= 2; }));
    ChatFilterMessage* pWaiting = Queue("65:65:waits for the service");
    RunCycles(3);
    ASSERT_EQ(pWaiting->m_Result, ChatFilterMessage::FR_Waiting);

    StdoutCapture capture;
    {
        std::lock_guard<std::mutex> lock(mutex);
        bRelease = true;
    }
    released.notify_all();
    ASSERT_TRUE(RunUntilResults(3));
    EXPECT_EQ(capture.Stop(), AvailableLine(server.CheckUrl()));
    EXPECT_EQ(pHeld->m_Result, ChatFilterMessage::FR_Good);
    EXPECT_EQ(pWaiting->m_Result, ChatFilterMessage::FR_Good);
    EXPECT_EQ(nProbes.load(), 2u) << "the hanging probe was the last";
}

// How a service that is reached is slow.
struct SlowCase {
    const char* szName;
    bool bKeepsConnections;
    long nTransferTimeoutMs;
    ChatFilterMessage::FilterResult result;
};

void PrintTo(const SlowCase& c, std::ostream* os) {
    *os << c.szName;
}

class SlowService : public OutageRulesTest, public testing::WithParamInterface<SlowCase> {};

// A service that takes its time has still been reached, even when a line's
// time limit or a kept connection's short wait ends a transfer first: the
// worker never gives it up for unavailable, however few failures that takes.
TEST_P(SlowService, IsNeverGivenUpForUnavailable) {
    const SlowCase& c = GetParam();
    constexpr auto ANSWERS_AFTER = milliseconds(300);
    ChatFilterThread::m_nFailuresBeforeProbing = 1;
    ChatFilterThread::m_nReusedConnectionAnswerWaitMs = 100;
    ScriptedServer server([&](const std::string& strRequestLine) {
        const bool bProbe = strRequestLine == PROBE_REQUEST_LINE;
        if (!bProbe) {
            std::this_thread::sleep_for(ANSWERS_AFTER);
        }
        const std::string strBody = bProbe ? "{}" : VerdictBody('0');
        return c.bKeepsConnections ? Reply::KeepOpen(KeepAliveHttpResponse(200, strBody))
                                   : Reply::Bytes(HttpResponse(200, strBody));
    });
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterThread::m_nTransferTimeoutMs = c.nTransferTimeoutMs;

    StdoutCapture capture;
    ASSERT_NO_FATAL_FAILURE(JudgeInTurn({"65:65:one", "65:65:two", "65:65:three"}));
    const std::string strPrinted = capture.Stop();

    EXPECT_EQ(strPrinted.find(UNAVAILABLE), std::string::npos) << strPrinted;
    EXPECT_TRUE(m_pWorker->m_bServerAvailable);
    EXPECT_EQ(Snapshot().m_nProbes, 1u);
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, c.result) << pMsg->m_strText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Services, SlowService,
    testing::Values(SlowCase{"SlowOnFreshConnections", false, 5000, ChatFilterMessage::FR_Good},
                    SlowCase{"SlowerThanTheShortWaitOnKeptConnections", true, 5000,
                             ChatFilterMessage::FR_Good},
                    SlowCase{"SlowerThanTheTimeLimit", false, 150, ChatFilterMessage::FR_Error}),
    [](const testing::TestParamInfo<SlowCase>& info) { return info.param.szName; });

// After the n-th failed probe the next waits the base doubled n - 1 times, up
// to the ceiling, drawn between half of that and all of it. The bounds allow a
// busy machine two ceilings of lateness, for each wait and for all of them
// together, never a wait shorter than its draw.
TEST_F(OutageRulesTest, ProbesBackOffDoublingUpToTheCeilingWithinTheUpperHalf) {
    constexpr long BASE_MS = 40;
    constexpr long CEILING_MS = 160;
    constexpr size_t PROBES = 11;
    constexpr auto LATE_BY_AT_MOST = milliseconds(2 * CEILING_MS);
    ChatFilterThread::m_nBackoffBaseMs = BASE_MS;
    ChatFilterThread::m_nBackoffCeilingMs = CEILING_MS;
    ScriptedServer server([](const std::string&) { return Reply::CloseWithoutAnswer(); });
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();

    StdoutCapture capture;
    ASSERT_TRUE(RunUntil([&] { return server.RequestTimes().size() >= PROBES; }));
    capture.Stop();

    const std::vector<Clock::time_point> probes = server.RequestTimes();
    long nWaitMs = BASE_MS;
    milliseconds allWaits{0};
    for (size_t nFailed = 1; nFailed < PROBES; ++nFailed) {
        const auto gap = probes[nFailed] - probes[nFailed - 1];
        EXPECT_GE(gap, milliseconds(nWaitMs) / 2) << "after failure " << nFailed;
        EXPECT_LE(gap, milliseconds(nWaitMs) + LATE_BY_AT_MOST) << "after failure " << nFailed;
        allWaits += milliseconds(nWaitMs);
        nWaitMs = std::min(2 * nWaitMs, CEILING_MS);
    }
    EXPECT_LE(probes[PROBES - 1] - probes[0], allWaits + LATE_BY_AT_MOST);
}

}  // namespace
