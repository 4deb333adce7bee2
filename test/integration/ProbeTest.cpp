
/*
 * Points the worker at loopback servers and ports that answer, refuse, stall or break off, and
 * checks what its first request, the probe, makes of each. A test sets the static address and
 * limits of ChatFilterThread before the cycles that are to use them, captures stdout and runs poll
 * cycles until m_bServerAvailable turns true or enough probes have failed. m_pConnectionTest is
 * non-null while a probe is out, which is how the tests tell a pending probe from an ended one.
 * The console text, the requests the server saw and the queued line are then compared with what
 * that outcome calls for. The last tests cover proxies in the environment and passwords in the
 * address.
 */
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "LoopbackPorts.h"
#include "Queues.h"
#include "ServiceHarness.h"
#include "Transcript.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::AnswerProbeThen;
using quillon_test::AvailableLine;
using quillon_test::ChunkedHttpResponse;
using quillon_test::FilterServiceTest;
using quillon_test::FullBacklogListener;
using quillon_test::HttpResponse;
using quillon_test::Occurrences;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::ProbeFailureLine;
using quillon_test::Repeated;
using quillon_test::Reply;
using quillon_test::ReservedPort;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::TEST_LINE;
using quillon_test::TEST_LINE_REQUEST;
using quillon_test::TransferErrorLine;
using quillon_test::VerdictBody;

namespace {

class ProbeTest : public FilterServiceTest {
protected:
    // Runs poll cycles until nCount probes have ended without success,
    // calling afterFailure in each cycle that ended one.
    bool RunUntilFailedProbes(size_t nCount, const std::function<void()>& afterFailure = nullptr) {
        // A failure is counted for each cycle that leaves no probe pending. That is right only
        // while every ended probe is replaced in the very next cycle: a pause between probes would
        // be counted as further failures.
        size_t nFailed = 0;
        // Stops on success too, so a probe that unexpectedly gets an answer ends the run early
        // instead of using up the time RunUntil allows.
        const bool bDone =
            RunUntil([&] { return nFailed == nCount || m_pWorker->m_bServerAvailable; },
                     [&] {
                         if (m_pWorker->m_pConnectionTest != nullptr) {
                             return;
                         }
                         ++nFailed;
                         if (afterFailure) {
                             // Runs between two probes, before the next cycle can start another,
                             // so the callback sees the worker with no transfer of a probe under
                             // way.
                             afterFailure();
                         }
                     });
        // The cycle in which a probe succeeds also leaves m_pConnectionTest null and so raises
        // nFailed; the flag is checked again here to keep a success from passing as the last
        // failure.
        return bDone && !m_pWorker->m_bServerAvailable;
    }
};

struct AnsweringCase {
    const char* szName;
    Reply reply;
};

// GoogleTest finds this overload by argument-dependent lookup and names the case in failure
// messages; without it the struct would be dumped as raw bytes.
void PrintTo(const AnsweringCase& c, std::ostream* os) {
    *os << c.szName;
}

class ProbeOfAnsweringService : public ProbeTest,
                                public testing::WithParamInterface<AnsweringCase> {};

// Any complete HTTP answer makes the service available, whatever its status or body. The probe
// takes a cycle of its own: the queued line is still untouched when it succeeds and goes out only
// in later cycles.
TEST_P(ProbeOfAnsweringService, ReportsAvailabilityOnceAndSendsFromTheNextCycle) {
    // The line is answered as usual; only the probe gets the case's reply.
    ScriptedServer server([&](const std::string& strRequestLine) {
        return strRequestLine == PROBE_REQUEST_LINE
                   ? GetParam().reply
                   : Reply::Bytes(HttpResponse(200, "{\"result-code\": 0}"));
    });
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    // Queued before the first cycle, so that the line is already waiting while the probe is out
    // and would show up in the request order if it were sent too early.
    ChatFilterMessage* pMsg = Queue(TEST_LINE);

    StdoutCapture capture;
    ASSERT_TRUE(RunUntil([&] { return m_pWorker->m_bServerAvailable; }));
    // The cycle that found the service available took no message.
    EXPECT_EQ(pMsg->GetNumReferences(), 2u);
    EXPECT_EQ(m_pWorker->m_pConnectionTest, nullptr);
    EXPECT_TRUE(m_pWorker->m_RequestsList.empty());
    ASSERT_TRUE(RunUntilResults(1));
    // Compares the whole output, so a second availability line or any error line fails the test as
    // well.
    EXPECT_EQ(capture.Stop(), AvailableLine(server.CheckUrl()));

    // Exact list and order: one probe, then the line. A repeated probe after success would add an
    // entry.
    const std::vector<std::string> expected = {PROBE_REQUEST_LINE, TEST_LINE_REQUEST};
    EXPECT_EQ(server.RequestLines(), expected);
    EXPECT_EQ(m_Results.front(), pMsg);
}

// 404 and 500 are here because an error status still proves that something answers. The 60000-byte
// body stays below the 65536-byte cap with 5536 bytes to spare for the headers.
INSTANTIATE_TEST_SUITE_P(
    StatusAndBody, ProbeOfAnsweringService,
    testing::Values(AnsweringCase{"Status200", Reply::Bytes(HttpResponse(200, VerdictBody('0')))},
                    AnsweringCase{"Status404", Reply::Bytes(HttpResponse(404, "no such page"))},
                    AnsweringCase{"Status500", Reply::Bytes(HttpResponse(500, ""))},
                    AnsweringCase{"LongBodyWithinTheCap",
                                  Reply::Bytes(HttpResponse(200, std::string(60000, 'x')))},
                    AnsweringCase{"Chunked", Reply::Bytes(ChunkedHttpResponse({"{}", "[]"}))},
                    AnsweringCase{"OneByteAtATime",
                                  Reply::OneByteAtATime(HttpResponse(200, "{}"))}),
    [](const testing::TestParamInfo<AnsweringCase>& info) { return info.param.szName; });

// Where the probe is sent. ServerOverFtp and ServerOverTls use the scripted server's own host and
// port and change only the scheme.
enum class Target { RefusingPort, FullBacklogPort, ServerOverFtp, ServerOverTls, Server };

struct FailingCase {
    const char* szName;
    Target target;
    // Matters only where the probe gets as far as the server; the cases that never connect to it
    // carry Reply::Hold() to fill the field.
    Reply reply;
    const char* szReason;  // libcurl's text for the transfer result
    // The transfers' time limit; 0 keeps the default.
    long nTimeLimitMs = 0;
    // Over https libcurl's own words may follow the reason, and they vary.
    bool bWordsFollow = false;
};

void PrintTo(const FailingCase& c, std::ostream* os) {
    *os << c.szName;
}

class FailedProbe : public ProbeTest, public testing::WithParamInterface<FailingCase> {};

// Once a probe has failed nothing is in flight, so no connection is open, nor
// counted as open.
TEST_P(FailedProbe, PrintsItsReasonIsRepeatedEveryCycleWhileMessagesWaitAndLeavesNoConnection) {
    const FailingCase& c = GetParam();
    constexpr size_t ATTEMPTS = 3;
    if (c.nTimeLimitMs > 0) {
        ChatFilterThread::m_nTransferTimeoutMs = c.nTimeLimitMs;
    }
    // All three endpoints exist in every case, and only the address decides which one the probe
    // meets. The server's counters can therefore also show that it was left alone.
    ReservedPort refusingPort;
    FullBacklogListener fullBacklog;
    ScriptedServer server([&](const std::string&) { return c.reply; });
    std::string strAddress = server.CheckUrl();
    if (c.target == Target::RefusingPort) {
        strAddress = refusingPort.CheckUrl();
    } else if (c.target == Target::FullBacklogPort) {
        strAddress = fullBacklog.CheckUrl();
    } else if (c.target == Target::ServerOverFtp) {
        // substr(4) drops "http" and keeps the rest from "://" on, so the host, port and path stay
        // those of the scripted server.
        strAddress = "ftp" + strAddress.substr(4);
    } else if (c.target == Target::ServerOverTls) {
        strAddress = "https" + strAddress.substr(4);
    }
    ChatFilterThread::m_ChatFilterAddress = strAddress;
    ChatFilterMessage* pMsg = Queue(TEST_LINE);

    StdoutCapture capture;
    // Two counts for each failed probe, the worker's own and the snapshot's, so three attempts
    // give six entries, all expected to be 0.
    std::vector<int64_t> counted;
    ASSERT_TRUE(RunUntilFailedProbes(ATTEMPTS, [&] {
        counted.push_back(m_pWorker->CountResources().m_nOpenSockets);
        counted.push_back(Snapshot().m_nOpenConnections);
    }));
    const std::string strPrinted = capture.Stop();
    if (!c.bWordsFollow) {
        EXPECT_EQ(strPrinted, Repeated(ProbeFailureLine(strAddress, c.szReason), ATTEMPTS));
    } else {
        const std::string strLine = ProbeFailureLine(strAddress, c.szReason);
        // Cuts the expected line just before its closing parenthesis. The remaining start matches
        // whether or not libcurl adds words after the reason.
        const std::string strStart = strLine.substr(0, strLine.rfind(')'));
        EXPECT_EQ(Occurrences(strPrinted, strStart), ATTEMPTS) << strPrinted;
        // The starts alone would not reveal extra lines; counting line ends as well shows that
        // nothing else was printed.
        EXPECT_EQ(Occurrences(strPrinted, "\n\r"), ATTEMPTS) << strPrinted;
    }
    EXPECT_EQ(counted, std::vector<int64_t>(2 * ATTEMPTS, 0));

    EXPECT_FALSE(m_pWorker->m_bServerAvailable);
    EXPECT_EQ(m_pWorker->m_pConnectionTest, nullptr);
    // Over TLS the TCP connection is made but no HTTP request follows, hence one connection and no
    // request per attempt. FTP is refused before connecting, so it counts none, and a plain Server
    // case gives three of each over three attempts.
    const size_t nConnectionsPerAttempt =
        c.target == Target::Server || c.target == Target::ServerOverTls ? 1 : 0;
    const size_t nRequestsPerAttempt = c.target == Target::Server ? 1 : 0;
    EXPECT_EQ(server.ConnectionCount(), nConnectionsPerAttempt * ATTEMPTS);
    EXPECT_EQ(server.RequestLines(),
              std::vector<std::string>(nRequestsPerAttempt * ATTEMPTS, PROBE_REQUEST_LINE));
    // The line must still be queued after three failures, neither sent nor failed. Having taken it
    // out of the worker's queue, the test has to release it itself.
    std::vector<ChatFilterMessage*> inbound = TakeInbound();
    EXPECT_EQ(inbound, std::vector<ChatFilterMessage*>{pMsg});
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Waiting);
    ReleaseAll(inbound);
}

// Promises 100 body bytes and delivers 17. How the connection then ends decides the reason: a
// reset is a receive failure, an orderly close a partial file.
const std::string CUT_SHORT =
    "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"result-code\": 0";

// NotHttp shares its reason with FtpScheme though it does reach the server: libcurl reports an
// answer without an HTTP status line, which it would have to take for HTTP/0.9, as an unsupported
// protocol. The two 300 ms limits keep the cases that can end only by timing out short.
INSTANTIATE_TEST_SUITE_P(
    Causes, FailedProbe,
    testing::Values(FailingCase{"NothingListening", Target::RefusingPort, Reply::Hold(),
                                "Couldn't connect to server"},
                    FailingCase{"ConnectTimesOut", Target::FullBacklogPort, Reply::Hold(),
                                "Timeout was reached", 300},
                    FailingCase{"TlsHandshakeUnanswered", Target::ServerOverTls, Reply::Hold(),
                                "Timeout was reached", 300, true},
                    FailingCase{"FtpScheme", Target::ServerOverFtp, Reply::Hold(),
                                "Unsupported protocol"},
                    FailingCase{"ClosedWithoutAnswer", Target::Server, Reply::CloseWithoutAnswer(),
                                "Server returned nothing (no headers, no data)"},
                    FailingCase{"NotHttp", Target::Server, Reply::Bytes("SSH-2.0-OpenSSH_9.2\r\n"),
                                "Unsupported protocol"},
                    FailingCase{"ResetBeforeAnswer", Target::Server, Reply::ResetAfter(""),
                                "Failure when receiving data from the peer"},
                    FailingCase{"ResetInBody", Target::Server, Reply::ResetAfter(CUT_SHORT),
                                "Failure when receiving data from the peer"},
                    FailingCase{"BodyCutShort", Target::Server, Reply::Bytes(CUT_SHORT),
                                "Transferred a partial file"},
                    FailingCase{"EndlessHeaders", Target::Server,
                                Reply::Endless("HTTP/1.1 200 OK\r\n", "X-A: b\r\n"),
                                "Answer larger than 65536 bytes"},
                    // The probe drops its body, but an endless one still ends at the cap.
                    FailingCase{"EndlessBody", Target::Server,
                                Reply::Endless("HTTP/1.1 200 OK\r\n\r\n", std::string(16384, ' ')),
                                "Answer larger than 65536 bytes"}),
    [](const testing::TestParamInfo<FailingCase>& info) { return info.param.szName; });

// The service accepts the probe and stays silent, so only the transfer time limit can end it. The
// start is taken before the first cycle, which makes the measured time cover the whole probe.
TEST_F(ProbeTest, UnansweredProbeEndsAtTheTransferTimeLimitAndIsReplacedNextCycle) {
    ChatFilterThread::m_nTransferTimeoutMs = 300;
    ScriptedServer server([](const std::string&) { return Reply::Hold(); });
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();

    StdoutCapture capture;
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntilFailedProbes(1));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    // Exactly one cycle: the replacement probe has to start in it, without a pause.
    m_pWorker->Run();
    EXPECT_NE(m_pWorker->m_pConnectionTest, nullptr);
    // Waits until the second request has arrived, so the new probe is known to be really sent. It
    // has a 300 ms limit of its own and is still pending, which is why only one failure line is
    // expected.
    ASSERT_TRUE(RunUntil([&] { return server.RequestLines().size() == 2; }));
    EXPECT_EQ(capture.Stop(), ProbeFailureLine(server.CheckUrl(), "Timeout was reached"));

    // Not before the limit; libcurl's clock counts whole milliseconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300 - 2));
    EXPECT_FALSE(m_pWorker->m_bServerAvailable);
    // The timed-out probe's connection was closed by the worker.
    EXPECT_TRUE(server.WaitForClosedByClient(1, std::chrono::seconds(5)));
}

// One line that fails to connect does not by itself end availability, so no new probe starts. This
// holds while m_nFailuresBeforeProbing is above 1; with a setting of 1 a single failure is enough
// to start an outage.
TEST_F(ProbeTest, ServiceGoneAfterAvailabilityIsNeverProbedAgain) {
    auto pServer = std::make_unique<ScriptedServer>(
        AnswerProbeThen([](const std::string&) { return Reply::Bytes(HttpResponse(200, "")); }));
    ASSERT_TRUE(MakeAvailable(*pServer));
    // Destroying the server frees its port, so the line queued next is refused.
    pServer.reset();

    ChatFilterMessage* pMsg = Queue("30:alice:bob:hi there");
    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(1));
    // Gives a probe that should not exist time to appear, either as a failure line in the captured
    // output or as a non-null m_pConnectionTest.
    RunCycles(100);
    EXPECT_EQ(capture.Stop(),
              TransferErrorLine("Couldn't connect to server", "30:alice:bob:hi there"));

    ASSERT_EQ(m_Results.size(), 1u);
    EXPECT_EQ(m_Results.front(), pMsg);
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_TRUE(m_pWorker->m_bServerAvailable);
    EXPECT_EQ(m_pWorker->m_pConnectionTest, nullptr);
}

// A proxy named in the environment must not divert the transfers from the
// configured address (this test runs in a process of its own).
TEST_F(ProbeTest, ProxySettingsInTheEnvironmentAreNotUsed) {
    // Nothing listens on this port, so a transfer that went through the proxy would fail and the
    // service would never become available.
    ReservedPort deadProxy;
    const std::string strProxy = "http://127.0.0.1:" + std::to_string(deadProxy.Port());
    for (const char* szName : {"http_proxy", "HTTP_PROXY", "ALL_PROXY", "all_proxy"}) {
        setenv(szName, strProxy.c_str(), 1);
    }
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(TEST_LINE);
    ASSERT_TRUE(RunUntilResults(1));
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
    EXPECT_EQ(server.RequestLines().back(), TEST_LINE_REQUEST);
}

struct MaskedCase {
    const char* szName;
    std::string strUserInfo;  // put between "http://" and "127.0.0.1:PORT/check"
    std::string strShown;     // the same as the console shows it
};

void PrintTo(const MaskedCase& c, std::ostream* os) {
    *os << c.szName;
}

// Shared by two suites: one whose addresses have a predictable outcome, and one whose raw
// characters leave it to libcurl how the address is read.
class MaskedAddressTest : public ProbeTest, public testing::WithParamInterface<MaskedCase> {
protected:
    // What one failed probe of the case's address at a port that refuses prints.
    std::string PrintedByAFailedProbe() {
        // Kept in a member because the port is known only at run time and the tests need the same
        // text for the line they expect; it is empty until this method has run.
        m_strHostAndPath = "127.0.0.1:" + std::to_string(m_RefusingPort.Port()) + "/check";
        ChatFilterThread::m_ChatFilterAddress =
            "http://" + GetParam().strUserInfo + m_strHostAndPath;
        StdoutCapture failing;
        // EXPECT rather than ASSERT, since a fatal assertion returns without a value and cannot be
        // used in a function that returns a string.
        EXPECT_TRUE(RunUntilFailedProbes(1));
        return failing.Stop();
    }

    // A member, so the port stays reserved for the whole test and no other socket takes it between
    // building the address and probing it.
    ReservedPort m_RefusingPort;
    std::string m_strHostAndPath;
};

using AddressWithUserInfo = MaskedAddressTest;

// Checks both console lines that show the address. The failed probe leaves the worker unavailable,
// so changing the address is enough to have a later probe go to the live server.
TEST_P(AddressWithUserInfo, ShowsNoPasswordOnTheConsoleButSendsIt) {
    const MaskedCase& c = GetParam();
    const std::string strPrinted = PrintedByAFailedProbe();
    EXPECT_EQ(strPrinted, ProbeFailureLine("http://" + c.strShown + m_strHostAndPath,
                                           "Couldn't connect to server"));

    ScriptedServer server([](const std::string&) { return Reply::Bytes(HttpResponse(200, "{}")); });
    const std::string strServedHostAndPath =
        "127.0.0.1:" + std::to_string(server.Port()) + "/check";
    ChatFilterThread::m_ChatFilterAddress = "http://" + c.strUserInfo + strServedHostAndPath;
    StdoutCapture answered;
    ASSERT_TRUE(RunUntil([&] { return m_pWorker->m_bServerAvailable; }));
    EXPECT_EQ(answered.Stop(), AvailableLine("http://" + c.strShown + strServedHostAndPath));
    // The transfer itself still logs in with the password.
    ASSERT_EQ(server.RequestHeads().size(), 1u);
    // Compares two truths: the header is there exactly when the address has an '@'. A user name
    // without a password therefore still logs in, while the empty case must send no header.
    EXPECT_EQ(server.RequestHeads().front().find("Authorization: Basic ") != std::string::npos,
              c.strUserInfo.find('@') != std::string::npos);
}

// The mask runs from the first colon to the '@': "quillon:a:b:c@" becomes "quillon:***@", and an
// empty password is masked like any other. Without a colon there is nothing to hide.
// Percent-encoded characters in the user name are shown as written, not decoded.
INSTANTIATE_TEST_SUITE_P(
    Addresses, AddressWithUserInfo,
    testing::Values(MaskedCase{"NoUserInfo", "", ""},
                    MaskedCase{"UserAndPassword", "quillon:s3cret@", "quillon:***@"},
                    MaskedCase{"UserOnly", "quillon@", "quillon@"},
                    MaskedCase{"EmptyPassword", "quillon:@", "quillon:***@"},
                    MaskedCase{"ColonsInPassword", "quillon:a:b:c@", "quillon:***@"},
                    MaskedCase{"EncodedCharacters", "qu%40l:p%3Aw%40d@", "qu%40l:***@"}),
    [](const testing::TestParamInfo<MaskedCase>& info) { return info.param.szName; });

using AddressWithRawCharactersInItsPassword = MaskedAddressTest;

// libcurl reads these addresses in its own way, or refuses them: whatever the
// probe's fate, its console line shows no part of the password.
TEST_P(AddressWithRawCharactersInItsPassword, ShowsNoPartOfThePasswordOnTheConsole) {
    const std::string strPrinted = PrintedByAFailedProbe();
    // Ends at the opening parenthesis, because the reason after it depends on how libcurl took the
    // address.
    const std::string strShown = "CURL: Cannot connect to chat filter http://" +
                                 GetParam().strShown + m_strHostAndPath + " (";
    // rfind with position 0 can match only at the very start, which makes this a prefix check.
    EXPECT_EQ(strPrinted.rfind(strShown, 0), 0u) << strPrinted;
    // Searches the whole output, the reason included, for the piece of the password before the raw
    // character, which all four cases share.
    EXPECT_EQ(strPrinted.find("s3cr"), std::string::npos) << strPrinted;
}

// A raw '/', '?' or '#' normally ends the host part of a URL, so masking that stopped there would
// miss the '@' and leave the password visible. With a raw '@' the mask has to reach the last one,
// or the "t" would show.
INSTANTIATE_TEST_SUITE_P(Addresses, AddressWithRawCharactersInItsPassword,
                         testing::Values(MaskedCase{"At", "quillon:s3cr@t@", "quillon:***@"},
                                         MaskedCase{"Slash", "quillon:s3cr/t@", "quillon:***@"},
                                         MaskedCase{"Question", "quillon:s3cr?t@", "quillon:***@"},
                                         MaskedCase{"Hash", "quillon:s3cr#t@", "quillon:***@"}),
                         [](const testing::TestParamInfo<MaskedCase>& info) {
                             return info.param.szName;
                         });

}  // namespace
