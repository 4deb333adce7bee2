/*
 * Drives the chat filter worker against scripted HTTP servers on the local host and checks what
 * goes out, what comes back and what is printed. In the usual path a test brings the service to
 * the available state through an answered probe, queues chat lines, runs poll cycles until the
 * results are in, then compares verdicts, captured console text and the server's record of
 * requests. Settings are static members of the worker class, so a test that changes the address, a
 * limit or the headers changes them for every worker alive at that moment. Where the change must
 * not touch the probe, it comes after the probe has succeeded.
 */
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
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

using Korvane::ChatFilter;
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
using quillon_test::REJECTED_LINE;
using quillon_test::Reply;
using quillon_test::ReservedPort;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::TEST_LINE;
using quillon_test::TEST_LINE_REQUEST;
using quillon_test::TransferErrorLine;
using quillon_test::VerdictBody;
using quillon_test::WithRequestIdMasked;

namespace {

// Upper bound for waits on the server's side and for the gate below, so that a missing event fails
// the test instead of hanging it.
constexpr std::chrono::seconds WAIT{5};
// The printed lines, each without its "\n\r".
std::vector<std::string> Lines(const std::string& strOutput) {
    // Text after the last terminator is dropped: "a\n\rb\n\rc" yields "a" and "b". Two terminators
    // in a row yield an empty entry, because nStart then equals nEnd.
    std::vector<std::string> lines;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strOutput.find("\n\r", nStart)) != std::string::npos;
         nStart = nEnd + 2) {
        lines.push_back(strOutput.substr(nStart, nEnd - nStart));
    }
    return lines;
}

using RequestTest = FilterServiceTest;

// One chat line and the query text it must turn into. The expected text is written out by hand
// rather than computed with the worker's encoder, so an encoding mistake cannot cancel itself out.
struct SentCase {
    const char* szName;
    std::string strChatLine;
    std::string strJudgedText;  // as it appears in the query
};

// GoogleTest finds this overload by the argument's type and uses it in failure messages; without
// it the parameter would be shown as raw bytes. The other case types have one for the same reason.
void PrintTo(const SentCase& c, std::ostream* os) {
    *os << c.szName;
}

class SentLine : public RequestTest, public testing::WithParamInterface<SentCase> {};

TEST_P(SentLine, ReachesTheServiceAsOneGetOfTheCheckAddressWithTheEncodedText) {
    const SentCase& c = GetParam();
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    // The probe has to succeed first, and it leaves its own request line at the server, which is
    // why the expected list below starts with it.
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(c.strChatLine);

    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(1));
    // A line that is judged Good causes no console output from the worker; printing verdicts is
    // left to the front end.
    EXPECT_EQ(capture.Stop(), "");

    const std::string strRequestLine = "GET /check?text=" + c.strJudgedText + " HTTP/1.1";
    const std::vector<std::string> expectedLines = {PROBE_REQUEST_LINE, strRequestLine};
    // Comparing the whole list also rules out a second request for the same line.
    ASSERT_EQ(server.RequestLines(), expectedLines);
    // No header of the worker's own but the request's id, no body.
    EXPECT_EQ(WithRequestIdMasked(server.RequestHeads().back()),
              strRequestLine + "\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                  "\r\nAccept: */*\r\nX-Request-Id: <id>\r\n\r\n");
    // The same message object that was queued comes back, not a copy, with its verdict written
    // into it.
    EXPECT_EQ(m_Results.front(), pMsg);
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
}

// The text sent is what follows the mode and names, so "30:alice:bob:hi there" sends "hi%20there"
// and neither name. An empty text is still sent. The longest encoded case has 85 exclamation marks
// at three bytes each plus one letter, 85 * 3 + 1 = 256, the same encoded length as 256 plain
// letters.
INSTANTIATE_TEST_SUITE_P(
    ChatLines, SentLine,
    testing::Values(SentCase{"GroupLine", TEST_LINE, "This%20is%20a%20test%21"},
                    SentCase{"PrivateLine", "30:alice:bob:hi there", "hi%20there"},
                    SentCase{"EmptyJudgedText", "65:65:", ""},
                    SentCase{"Longest", "65:65:" + std::string(256, 'a'), std::string(256, 'a')},
                    SentCase{"LongestEncoded", "65:65:" + std::string(85, '!') + "a",
                             [] {
                                 std::string strEncoded;
                                 for (int i = 0; i < 85; ++i) {
                                     strEncoded += "%21";
                                 }
                                 return strEncoded + "a";
                             }()}),
    [](const testing::TestParamInfo<SentCase>& info) { return info.param.szName; });

// A line the worker turns down before sending anything. No reason is stored, since every case must
// print the same rejection line.
struct RefusedCase {
    const char* szName;
    std::string strChatLine;
};

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.szName;
}

class RefusedLine : public RequestTest, public testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedLine, ComesBackAsErrorInTheSameCycleWithoutAConnection) {
    // The handler would hold any request after the probe, so a line sent by mistake would stay in
    // the request list and the checks after the first cycle would catch it.
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(GetParam().strChatLine);

    StdoutCapture capture;
    // A single cycle has to be enough, because a refusal needs no answer from the network.
    RunCycles(1);
    EXPECT_EQ(capture.Stop(), REJECTED_LINE);
    ASSERT_EQ(m_Results, std::vector<ChatFilterMessage*>{pMsg});
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_TRUE(m_pWorker->m_RequestsList.empty());

    // Further cycles show that the refused message is not handed back a second time and that no
    // late connection is made for it.
    RunCycles(50);
    EXPECT_EQ(m_Results.size(), 1u);
    EXPECT_EQ(server.ConnectionCount(), 1u) << "only the probe may have connected";
}

// The limit applies to the encoded text: 85 * 3 + 2 = 257 bytes is one too many, and 86 blanks are
// refused although they are just 86 bytes before encoding, because they become 258. The last two
// cases are refused for their form, not their length.
INSTANTIATE_TEST_SUITE_P(
    ChatLines, RefusedLine,
    testing::Values(RefusedCase{"OneByteTooLong", "65:65:" + std::string(257, 'a')},
                    RefusedCase{"EncodedOneByteTooLong", "65:65:" + std::string(85, '!') + "ab"},
                    RefusedCase{"ShortButEncodedTooLong", "65:65:" + std::string(86, ' ')},
                    RefusedCase{"NotAChatLine", "hello world"},
                    RefusedCase{"ModeratorLine", "85:a:b"}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return info.param.szName; });

// Ways for a connection to fail, each mapped to an address in the test below. They cover a connect
// that does not complete, one that is refused, a reset after the request, and a TLS handshake that
// gets no reply.
enum class FaultyPeer { FullBacklog, Refusing, Resetting, SilentOverTls };

struct ConnectionFaultCase {
    const char* szName;
    FaultyPeer peer;
    // How the line that tells of each line's failure starts: over https
    // libcurl's own words follow the reason.
    const char* szFailureLineStart;
    // A verdict deadline that ends the lines first; 0 leaves them to the time limit.
    long nDeadlineMs = 0;
};

void PrintTo(const ConnectionFaultCase& c, std::ostream* os) {
    *os << c.szName;
}

class LineOnAFailedConnection : public RequestTest,
                                public testing::WithParamInterface<ConnectionFaultCase> {};

// Lines in flight together fail with their connections (over https those
// behind the first wait for it, to learn whether it carries HTTP/2); once all
// are back nothing is in flight, so no connection is open, nor counted as open.
TEST_P(LineOnAFailedConnection, ComesBackAsErrorAndLeavesNoConnection) {
    constexpr size_t LINES = 3;
    const ConnectionFaultCase& c = GetParam();
    // Exactly one of the two limits is non-zero in each case, so the expected failure text can
    // come from just one of them: 300 ms of transfer time, or the case's own verdict deadline.
    ChatFilterThread::m_nTransferTimeoutMs = c.nDeadlineMs > 0 ? 0 : 300;
    ChatFilterThread::m_nVerdictDeadlineMs = c.nDeadlineMs;
    // The probe's connection closes after its answer.
    ScriptedServer service([](const std::string&) { return Reply::Bytes(HttpResponse(200, "")); });
    ASSERT_TRUE(MakeAvailable(service));
    // Starting from zero sockets makes the zero at the end meaningful: whatever was opened in
    // between belongs to the lines.
    ASSERT_EQ(m_pWorker->CountResources().m_nOpenSockets, 0);
    // All peers are set up for every case, though a case uses just one, so that the table of
    // addresses can be built in one place.
    FullBacklogListener fullBacklog;
    ReservedPort refusing;
    ScriptedServer peer([](const std::string&) { return Reply::ResetAfter(""); });
    // For the TLS case, substr(4) cuts the leading "http" and keeps the rest from "://" on, so the
    // https address leads to the same plain server and port.
    const std::map<FaultyPeer, std::string> addresses = {
        {FaultyPeer::FullBacklog, fullBacklog.CheckUrl()},
        {FaultyPeer::Refusing, refusing.CheckUrl()},
        {FaultyPeer::Resetting, peer.CheckUrl()},
        // It waits for a request head, which a TLS handshake never sends.
        {FaultyPeer::SilentOverTls, "https" + peer.CheckUrl().substr(4)}};
    // The address is switched after the probe was answered by the healthy service. Had it been set
    // earlier, the worker would not have become available and no line would have been taken.
    ChatFilterThread::m_ChatFilterAddress = addresses.at(c.peer);
    for (size_t i = 0; i < LINES; ++i) {
        Queue("65:65:line-" + std::to_string(i));
    }

    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(LINES));
    const std::string strPrinted = capture.Stop();
    // Each line must report its own failure once. Comparing just the start of the text leaves room
    // for what varies after it.
    EXPECT_EQ(Occurrences(strPrinted, c.szFailureLineStart), LINES) << strPrinted;
    for (const ChatFilterMessage* pMsg : m_Results) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    }
    EXPECT_TRUE(m_pWorker->m_RequestsList.empty());
    EXPECT_EQ(m_pWorker->CountResources().m_nOpenSockets, 0);
    EXPECT_EQ(Snapshot().m_nOpenConnections, 0);
    // Idle connections are checked apart from open ones, since a connection kept for reuse would
    // be a leftover here as well.
    EXPECT_EQ(Snapshot().m_nIdleConnections, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Faults, LineOnAFailedConnection,
    testing::Values(
        ConnectionFaultCase{"ConnectTimesOut", FaultyPeer::FullBacklog,
                            "Curl error processing the filter request! ('Timeout was reached')"},
        // The line is given up while its connect is still under way.
        ConnectionFaultCase{"DeadlinePassesWhileConnecting", FaultyPeer::FullBacklog,
                            "No verdict within the deadline (", 300},
        ConnectionFaultCase{"Refused", FaultyPeer::Refusing,
                            "Curl error processing the filter request! ('Couldn't connect to "
                            "server')"},
        ConnectionFaultCase{"ResetBeforeAnswer", FaultyPeer::Resetting,
                            "Curl error processing the filter request! ('Failure when receiving "
                            "data from the peer')"},
        ConnectionFaultCase{"TlsHandshakeUnanswered", FaultyPeer::SilentOverTls,
                            "Curl error processing the filter request! ('Timeout was reached"}),
    [](const testing::TestParamInfo<ConnectionFaultCase>& info) { return info.param.szName; });

// A reply of the service together with what it must lead to. An empty transfer error means that
// nothing may be printed, even when the verdict is Error because the body could not be understood.
struct OutcomeCase {
    const char* szName;
    Reply reply;
    std::string strTransferError;  // libcurl's text, empty when the transfer succeeds
    ChatFilterMessage::FilterResult verdict;
};

void PrintTo(const OutcomeCase& c, std::ostream* os) {
    *os << c.szName;
}

class Outcome : public RequestTest, public testing::WithParamInterface<OutcomeCase> {};

TEST_P(Outcome, MessageComesBackExactlyOnceWithTheVerdictOfTheBody) {
    const OutcomeCase& c = GetParam();
    const std::string strChatLine = "30:alice:bob:hi there";
    ScriptedServer server(AnswerProbeThen([&](const std::string&) { return c.reply; }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(strChatLine);

    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(1));
    // The extra cycles would bring out a duplicate result or a retry; the exact comparison of the
    // results and the request count below depend on them.
    RunCycles(50);
    EXPECT_EQ(capture.Stop(),
              c.strTransferError.empty() ? "" : TransferErrorLine(c.strTransferError, strChatLine));

    ASSERT_EQ(m_Results, std::vector<ChatFilterMessage*>{pMsg});
    EXPECT_EQ(pMsg->m_Result, c.verdict);
    EXPECT_TRUE(m_pWorker->m_RequestsList.empty());
    // Two requests are the probe and the line, so a failed transfer is not tried again.
    EXPECT_EQ(server.RequestLines().size(), 2u);
}

// Shortens the table below for cases in which just the body matters and the status is 200.
Reply Body(const std::string& strBody) {
    return Reply::Bytes(HttpResponse(200, strBody));
}

// Announces 100 bytes, more than a verdict body holds, so a reply built from this head ends or
// stalls before the announced length is reached.
const std::string CUT_SHORT_HEAD =
    "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n";

// The single character after the first tag, which includes one blank, decides: "10" reads as 1 and
// gives Bad, "01" reads as 0 and gives Good, while a second blank gives Error. The status code
// does not count, as a 500 with a verdict shows. The body with a NUL byte needs an explicit length
// of 20, since building the string from the bare literal would stop after the brace. Bodies padded
// with 60000 and 70000 blanks lie on either side of the 65536 byte cap.
INSTANTIATE_TEST_SUITE_P(
    Bodies, Outcome,
    testing::Values(
        OutcomeCase{"Zero", Body(VerdictBody('0')), "", ChatFilterMessage::FR_Good},
        OutcomeCase{"One", Body(VerdictBody('1')), "", ChatFilterMessage::FR_Bad},
        OutcomeCase{"Two", Body(VerdictBody('2')), "", ChatFilterMessage::FR_Error},
        OutcomeCase{"NoBlank", Body("{\"result-code\":0}"), "", ChatFilterMessage::FR_Error},
        OutcomeCase{"TwoBlanks", Body("{\"result-code\":  0}"), "", ChatFilterMessage::FR_Error},
        OutcomeCase{"Ten", Body("{\"result-code\": 10}"), "", ChatFilterMessage::FR_Bad},
        OutcomeCase{"ZeroOne", Body("{\"result-code\": 01}"), "", ChatFilterMessage::FR_Good},
        OutcomeCase{"TagAtEnd", Body("{\"result-code\": "), "", ChatFilterMessage::FR_Error},
        OutcomeCase{"FirstTagDecides", Body("{\"result-code\": x, \"result-code\": 0}"), "",
                    ChatFilterMessage::FR_Error},
        OutcomeCase{"NulBeforeTag", Body(std::string("{\0\"result-code\": 0}", 20)), "",
                    ChatFilterMessage::FR_Error},
        OutcomeCase{"NoTag", Body("<html>busy</html>"), "", ChatFilterMessage::FR_Error},
        OutcomeCase{"Status500", Reply::Bytes(HttpResponse(500, VerdictBody('1'))), "",
                    ChatFilterMessage::FR_Bad},
        OutcomeCase{"LongBody", Body(std::string(60000, ' ') + VerdictBody('1')), "",
                    ChatFilterMessage::FR_Bad},
        OutcomeCase{"BodyOverTheCap", Body(std::string(70000, ' ') + VerdictBody('1')),
                    "Answer larger than 65536 bytes", ChatFilterMessage::FR_Error},
        OutcomeCase{
            "VerdictFirstThenEndlessBody",
            Reply::Endless("HTTP/1.1 200 OK\r\n\r\n" + VerdictBody('0'), std::string(4096, ' ')),
            "Answer larger than 65536 bytes", ChatFilterMessage::FR_Error},
        OutcomeCase{"EndlessHeaders", Reply::Endless("HTTP/1.1 200 OK\r\n", "X-A: b\r\n"),
                    "Answer larger than 65536 bytes", ChatFilterMessage::FR_Error},
        OutcomeCase{"Chunked", Reply::Bytes(ChunkedHttpResponse({"{\"result-", "code\": ", "1}"})),
                    "", ChatFilterMessage::FR_Bad},
        OutcomeCase{"OneByteAtATime", Reply::OneByteAtATime(HttpResponse(200, VerdictBody('0'))),
                    "", ChatFilterMessage::FR_Good},
        OutcomeCase{"BodyUntilClose",
                    Reply::Bytes("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + VerdictBody('1')),
                    "", ChatFilterMessage::FR_Bad},
        OutcomeCase{"EmptyBody", Body(""), "", ChatFilterMessage::FR_Error},
        OutcomeCase{"EmptyBodyStatus500", Reply::Bytes(HttpResponse(500, "")), "",
                    ChatFilterMessage::FR_Error},
        OutcomeCase{"ClosedWithoutAnswer", Reply::CloseWithoutAnswer(),
                    "Server returned nothing (no headers, no data)", ChatFilterMessage::FR_Error},
        OutcomeCase{"ResetBeforeAnswer", Reply::ResetAfter(""),
                    "Failure when receiving data from the peer", ChatFilterMessage::FR_Error},
        OutcomeCase{"NotHttp", Reply::Bytes("SSH-2.0-OpenSSH_9.2\r\n"), "Unsupported protocol",
                    ChatFilterMessage::FR_Error},
        // A verdict in a body cut short is not the service's word on the line.
        OutcomeCase{"PartOfBodyThenClose", Reply::Bytes(CUT_SHORT_HEAD + VerdictBody('1')),
                    "Transferred a partial file", ChatFilterMessage::FR_Error},
        OutcomeCase{"PartOfBodyThenReset", Reply::ResetAfter(CUT_SHORT_HEAD + VerdictBody('0')),
                    "Failure when receiving data from the peer", ChatFilterMessage::FR_Error}),
    [](const testing::TestParamInfo<OutcomeCase>& info) { return info.param.szName; });

// The cap counts every header line with its 512 bytes of weight, and the body.
TEST_F(RequestTest, AnAnswerOfExactlyTheCapIsReadAndOneByteMoreIsNot) {
    // The answer is assembled by hand rather than with the response helper, because its exact size
    // must be known to place the cap on the byte.
    const std::string strBody = VerdictBody('1');
    const std::string strStatus = "HTTP/1.1 200 OK\r\n";
    const std::string strLength = "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
    // The 2 is the blank line's "\r\n". The status line, the length line and that blank line count
    // as three header lines, adding 3 * 512 = 1536 bytes to the bytes really sent.
    const size_t nAnswerBytes = strStatus.size() + strLength.size() + 2 + 3 * 512 + strBody.size();
    ScriptedServer server(AnswerProbeThen([&](const std::string&) {
        return Reply::Bytes(strStatus + strLength + "\r\n" + strBody);
    }));
    ASSERT_TRUE(MakeAvailable(server));
    // The same line twice: the second is sent too, and meets the lower cap.
    ChatFilterThread::m_nVerdictCacheMaxEntries = 0;

    // Set after the probe, whose answer is therefore not measured against this tight cap.
    ChatFilterThread::m_nMaxAnswerBytes = nAnswerBytes;
    ChatFilterMessage* pAtTheCap = Queue(TEST_LINE);
    ASSERT_TRUE(RunUntilResults(1));
    EXPECT_EQ(pAtTheCap->m_Result, ChatFilterMessage::FR_Bad);

    // The answer stays the same and the cap drops by one byte, so the cap alone explains the
    // different outcome.
    ChatFilterThread::m_nMaxAnswerBytes = nAnswerBytes - 1;
    ChatFilterMessage* pOverTheCap = Queue(TEST_LINE);
    StdoutCapture capture;
    // Results add up over the test, so the second message is awaited as a total of two.
    ASSERT_TRUE(RunUntilResults(2));
    EXPECT_EQ(capture.Stop(),
              TransferErrorLine("Answer larger than " + std::to_string(nAnswerBytes - 1) + " bytes",
                                TEST_LINE));
    EXPECT_EQ(pOverTheCap->m_Result, ChatFilterMessage::FR_Error);
}

TEST_F(RequestTest, UnansweredRequestEndsAtTheTransferTimeLimitAsError) {
    ChatFilterThread::m_nTransferTimeoutMs = 300;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(TEST_LINE);

    StdoutCapture capture;
    // The clock starts before the first cycle that can take the message. The measured time
    // therefore includes the whole transfer and cannot come out shorter than the limit for reasons
    // of the test's own.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(RunUntilResults(1));
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(capture.Stop(), TransferErrorLine("Timeout was reached", TEST_LINE));

    // Not before the limit; libcurl's clock counts whole milliseconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(300 - 2));
    ASSERT_EQ(m_Results, std::vector<ChatFilterMessage*>{pMsg});
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_TRUE(m_pWorker->m_RequestsList.empty());
    // The server has to see the connection go, which shows that the timed out request was really
    // ended and not just reported as failed.
    EXPECT_TRUE(server.WaitForClosedByClient(TEST_LINE_REQUEST, WAIT));
}

TEST_F(RequestTest, ATimeLimitReachedAfterAVerdictArrivedIsStillAnError) {
    ChatFilterThread::m_nTransferTimeoutMs = 300;
    // The verdict arrives, the rest of the announced body never does.
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::KeepOpen(CUT_SHORT_HEAD + VerdictBody('0')); }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(TEST_LINE);

    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(1));
    EXPECT_EQ(capture.Stop(), TransferErrorLine("Timeout was reached", TEST_LINE));
    // The part received would read as Good. An incomplete transfer must outweigh it, or a
    // truncated answer could let a line through.
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
}

// Does nothing when called. It serves as a recognisable address, different from both SIG_DFL and
// SIG_IGN, so that any replacement shows.
void HostSigpipeHandler(int) {}

TEST_F(RequestTest, TransfersLeaveTheHostsSignalHandlingAlone) {
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    struct sigaction hostHandler = {};
    hostHandler.sa_handler = HostSigpipeHandler;
    struct sigaction saved = {};
    ASSERT_EQ(sigaction(SIGPIPE, &hostHandler, &saved), 0);

    // Signal dispositions are process-wide, so a thread of the test sees any
    // change made inside the worker's transfers while the poll cycles run.
    std::atomic<bool> bSampling{true};
    std::atomic<size_t> nChanged{0};
    std::thread sampler([&] {
        while (bSampling) {
            struct sigaction current = {};
            // With a null new action, sigaction just reports the current one, so sampling does not
            // disturb what it measures.
            sigaction(SIGPIPE, nullptr, &current);
            nChanged += current.sa_handler == HostSigpipeHandler ? 0 : 1;
        }
    });
    // The outcome is kept and asserted further down. A fatal assertion here would return from the
    // test with the thread still joinable, which ends the process, and would leave the test's
    // handler installed.
    const bool bAvailable = MakeAvailable(server);
    Queue(TEST_LINE);
    RunCycles(20000);
    bSampling = false;
    sampler.join();
    // Restored after the join, since the sampler would otherwise count the test's own restoration
    // as a change.
    sigaction(SIGPIPE, &saved, nullptr);

    ASSERT_TRUE(bAvailable);
    // The held request must still be in the list; this shows that a transfer really was under way
    // while the sampler looked.
    ASSERT_EQ(m_pWorker->m_RequestsList.size(), 1u);
    EXPECT_EQ(nChanged, 0u);
}

// Replies are held back until the test opens the gate, so that every
// answered request can finish in one chosen poll cycle.
class Gate {
public:
    // The flag is set under the mutex and stays set, so a reply that arrives after the opening
    // passes at once instead of missing the notification.
    void Open() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bOpen = true;
        m_Opened.notify_all();
    }
    // Returns false if the gate stays shut for the whole wait. The predicate guards against
    // spurious wake-ups and covers a gate that was opened before the call.
    bool Pass() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Opened.wait_for(lock, WAIT, [&] { return m_bOpen; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Opened;
    bool m_bOpen = false;
};

TEST_F(RequestTest, RequestsFinishingInOneCycleComeBackInListOrder) {
    // The held text sits in the middle on purpose: the results must skip it and still keep the
    // order of those around it.
    const std::vector<std::string> texts = {"first", "second", "held", "fourth", "fifth"};
    const std::string strHeldRequest = "GET /check?text=held HTTP/1.1";
    // Declared before the server because the handler refers to it; locals are destroyed in reverse
    // order, so the gate outlives the server.
    Gate gate;
    ScriptedServer server(AnswerProbeThen([&](const std::string& strRequestLine) {
        if (strRequestLine == strHeldRequest) {
            return Reply::Hold();
        }
        const char cCode = strRequestLine == "GET /check?text=second HTTP/1.1" ? '1' : '0';
        // If the gate does not open in time the connection is closed without an answer, so the
        // test fails on its checks instead of blocking a handler for good.
        return gate.Pass() ? Reply::Bytes(HttpResponse(200, VerdictBody(cCode)))
                           : Reply::CloseWithoutAnswer();
    }));
    ASSERT_TRUE(MakeAvailable(server));
    std::vector<ChatFilterMessage*> messages;
    for (const std::string& strText : texts) {
        messages.push_back(Queue("65:65:" + strText));
    }

    // All six requests, the probe and five lines, must have reached the server before the gate
    // opens. Otherwise a late one might not finish in the chosen cycle.
    ASSERT_TRUE(RunUntil([&] { return server.RequestLines().size() == 1 + texts.size(); }));
    ASSERT_TRUE(m_Results.empty());
    gate.Open();
    // Five replies are expected, the probe's and four for lines; the held request has none.
    // Waiting for them before the single cycle lets that cycle find all the answers already sent.
    ASSERT_TRUE(server.WaitForRepliesSent(1 + texts.size() - 1, WAIT));
    RunCycles(1);

    const std::vector<ChatFilterMessage*> expected = {messages[0], messages[1], messages[3],
                                                      messages[4]};
    EXPECT_EQ(m_Results, expected);
    EXPECT_EQ(messages[0]->m_Result, ChatFilterMessage::FR_Good);
    EXPECT_EQ(messages[1]->m_Result, ChatFilterMessage::FR_Bad);
    EXPECT_EQ(messages[3]->m_Result, ChatFilterMessage::FR_Good);
    EXPECT_EQ(messages[4]->m_Result, ChatFilterMessage::FR_Good);
    // The unanswered request stays behind in the list, unaffected by the removal of its neighbours
    // on both sides.
    ASSERT_EQ(m_pWorker->m_RequestsList.size(), 1u);
    EXPECT_EQ(m_pWorker->m_RequestsList.front().m_pMsg, messages[2]);
}

TEST_F(RequestTest, RequestListNeverExceedsTheCapAndTheRestWaitInOrder) {
    constexpr size_t CAP = 4;
    ChatFilterThread::m_nMaxRequestsInFlight = CAP;
    // Nothing is answered, so the time limit is what frees places in the list and lets the waiting
    // lines move up.
    ChatFilterThread::m_nTransferTimeoutMs = 300;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    std::vector<ChatFilterMessage*> messages;
    for (int i = 0; i < 10; ++i) {
        // The third line is refused, and refused lines take no place in the list.
        messages.push_back(Queue(i == 2 ? "not a chat line" : "65:65:line " + std::to_string(i)));
    }
    // Turns a message into its position in the order of queueing, which the checks below compare
    // as plain numbers.
    auto IndexOf = [&](const ChatFilterMessage* pMsg) {
        return std::find(messages.begin(), messages.end(), pMsg) - messages.begin();
    };

    StdoutCapture capture;
    RunCycles(1);
    std::vector<long> firstTaken;
    for (const ChatFilterThread::FilterRequest& request : m_pWorker->m_RequestsList) {
        firstTaken.push_back(IndexOf(request.m_pMsg));
    }
    EXPECT_EQ(firstTaken, (std::vector<long>{0, 1, 3, 4}));
    EXPECT_EQ(m_Results, std::vector<ChatFilterMessage*>{messages[2]});

    long nNextExpected = 5;
    size_t nLargestList = 0;
    bool bInOrder = true;
    // The second callback watches the list while the cycles run. Positions must rise within the
    // list, and a newcomer must be exactly the next one expected. A list of 3, 4, 5, 6 moves the
    // expectation from 5 to 7; finding 6 while 5 was still expected would clear the flag.
    ASSERT_TRUE(RunUntil(
        [&] { return m_Results.size() == messages.size(); },
        [&] {
            nLargestList = std::max(nLargestList, m_pWorker->m_RequestsList.size());
            long nPrevious = -1;
            for (const ChatFilterThread::FilterRequest& request : m_pWorker->m_RequestsList) {
                const long nIndex = IndexOf(request.m_pMsg);
                bInOrder = bInOrder && nIndex > nPrevious;
                if (nIndex >= nNextExpected) {
                    bInOrder = bInOrder && nIndex == nNextExpected;
                    ++nNextExpected;
                }
                nPrevious = nIndex;
            }
        }));
    const std::string strOutput = capture.Stop();

    EXPECT_EQ(nLargestList, CAP);
    EXPECT_TRUE(bInOrder) << "messages were not taken oldest first";
    // Reaching 10 shows that each waiting line was actually seen in the list, so the order check
    // did not pass for lack of newcomers.
    EXPECT_EQ(nNextExpected, 10);
    std::vector<std::string> expectedLines = {"Cannot process chat message."};
    for (int i = 0; i < 10; ++i) {
        if (i != 2) {
            expectedLines.push_back(
                Lines(TransferErrorLine("Timeout was reached", messages[i]->m_strText)).front());
        }
    }
    std::vector<std::string> lines = Lines(strOutput);
    // Both sides are sorted because the order in which timed out lines are reported is not part of
    // this test; that each is reported exactly once is.
    std::sort(lines.begin(), lines.end());
    std::sort(expectedLines.begin(), expectedLines.end());
    EXPECT_EQ(lines, expectedLines);
    for (ChatFilterMessage* pMsg : messages) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    }
    // Ten requests: the probe plus ten messages less the refused one.
    EXPECT_EQ(server.RequestLines().size(), 1 + messages.size() - 1);
}

TEST_F(RequestTest, DestroyingWorkersEndsRequestsAndProbeInFlightSilently) {
    ScriptedServer service(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(service));
    std::vector<ChatFilterMessage*> messages;
    for (int i = 0; i < 3; ++i) {
        messages.push_back(Queue("65:65:line " + std::to_string(i)));
    }
    // Four requests, the probe and three lines, must have arrived so that the worker is destroyed
    // with all its transfers truly in flight.
    ASSERT_TRUE(RunUntil([&] { return service.RequestLines().size() == 4; }));

    ScriptedServer silentService([](const std::string&) { return Reply::Hold(); });
    // The new address serves the second worker's probe. The first worker's requests are already
    // under way to the other server, and it runs no more cycles.
    ChatFilterThread::m_ChatFilterAddress = silentService.CheckUrl();
    auto pProber = std::make_unique<ChatFilterThread>(&m_Filter);
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // The probing worker is run directly because the fixture's helpers drive the fixture's own
    // worker. The deadline ends the loop if no probe arrives.
    while (silentService.RequestLines().empty() && std::chrono::steady_clock::now() < deadline) {
        pProber->Run();
    }
    ASSERT_EQ(silentService.RequestLines().size(), 1u);
    // Confirms that the probe is still pending, so the destructor below has an unfinished transfer
    // to clean up.
    ASSERT_NE(pProber->m_pConnectionTest, nullptr);

    StdoutCapture capture;
    m_pWorker.reset();
    pProber.reset();
    EXPECT_EQ(capture.Stop(), "");
    for (ChatFilterMessage* pMsg : messages) {
        // One reference left means the destroyed worker gave up its own, and the result still
        // reads Waiting because no verdict was made up for an aborted request.
        EXPECT_EQ(pMsg->GetNumReferences(), 1u);
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Waiting);
    }
    // Every connection in flight was closed by the worker, none left to the process's end.
    EXPECT_TRUE(service.WaitForClosedByClient(4, WAIT));
    // The held probe of the second worker has to be closed as well, apart from the four
    // connections to the first server.
    EXPECT_TRUE(silentService.WaitForClosedByClient(1, WAIT));
}

TEST_F(RequestTest, DestroyingTheFrontEndEndsItsProbeInFlightSilently) {
    ScriptedServer silentService([](const std::string&) { return Reply::Hold(); });
    ChatFilterThread::m_ChatFilterAddress = silentService.CheckUrl();
    // Queued before the service is known to be available, so the message must stay in the inbound
    // queue while the probe goes unanswered.
    ChatFilterMessage* pMsg = Queue(TEST_LINE);
    // A front end of the test's own, separate from the fixture's, so that its destruction can be
    // timed to fall within the probe.
    auto pFrontEnd = std::make_unique<ChatFilter>();
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (silentService.RequestLines().empty() && std::chrono::steady_clock::now() < deadline) {
        pFrontEnd->Update();
    }
    ASSERT_EQ(silentService.RequestLines().size(), 1u);

    StdoutCapture capture;
    pFrontEnd.reset();
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_TRUE(silentService.WaitForClosedByClient(1, WAIT));
    // The message is still waiting after the front end is gone, neither lost nor judged. The test
    // takes it out and releases it itself.
    EXPECT_EQ(TakeInbound(), std::vector<ChatFilterMessage*>{pMsg});
    pMsg->Release();
}

TEST_F(RequestTest, FrontEndPrintsEveryVerdictInTheCycleItComesBack) {
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    // The address is set directly and the fixture's helper is not used, because the front end does
    // its own probing here; the line saying the service is available is therefore part of the
    // expected output.
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ChatFilterMessage* pGood = Queue(TEST_LINE);
    ChatFilterMessage* pRefused = Queue("not a chat line");

    StdoutCapture capture;
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // The front end consumes the results itself, so the reference counts tell when it is done:
    // each message is finished once a single reference remains.
    while ((pGood->GetNumReferences() > 1 || pRefused->GetNumReferences() > 1) &&
           std::chrono::steady_clock::now() < deadline) {
        m_Filter.Update();
    }
    // The refused line was queued second but is printed first. It needs no transfer and comes back
    // in the cycle that takes it, while the good line has to wait for its answer.
    EXPECT_EQ(capture.Stop(), AvailableLine(server.CheckUrl()) + REJECTED_LINE +
                                  "******* Error: not a chat line.\n\r"
                                  "******* Good : 65:65:This is a test!.\n\r");
}

// The host's headers follow the worker's own on the probe and on every line,
// and their values never reach the console, not even when a line fails.
TEST_F(RequestTest, HostHeadersGoWithTheProbeAndEveryLineAndStayOffTheConsole) {
    // Set before the probe so that the probe has to carry them too. The second has no blank after
    // its colon and must go out exactly as written.
    ChatFilterThread::m_RequestHeaders = {"Authorization: Bearer s3cret-token",
                                          "X-Api-Key:k3y-value"};
    // One line succeeds and the other gets no answer, which covers the console output of both
    // paths in one run.
    ScriptedServer server(AnswerProbeThen([](const std::string& strRequestLine) {
        return strRequestLine == TEST_LINE_REQUEST
                   ? Reply::Bytes(HttpResponse(200, VerdictBody('0')))
                   : Reply::CloseWithoutAnswer();
    }));
    // Capturing starts before the probe, so output that the probe causes is searched for header
    // values as well.
    StdoutCapture capture;
    ASSERT_TRUE(MakeAvailable(server));
    Queue(TEST_LINE);
    Queue("65:65:this one fails");
    ASSERT_TRUE(RunUntilResults(2));
    const std::string strPrinted = capture.Stop();

    const std::string strHeaders = "\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                                   "\r\nAccept: */*\r\nX-Request-Id: <id>\r\n"
                                   "Authorization: Bearer s3cret-token\r\n"
                                   "X-Api-Key:k3y-value\r\n\r\n";
    std::vector<std::string> heads = server.RequestHeads();
    std::transform(heads.begin(), heads.end(), heads.begin(), WithRequestIdMasked);
    ASSERT_EQ(heads.size(), 3u);
    // The probe is known to be first, since no line was queued until it had been answered.
    EXPECT_EQ(heads[0], PROBE_REQUEST_LINE + strHeaders);
    // The two lines go out on two connections at once, so either may arrive first.
    EXPECT_NE(std::find(heads.begin() + 1, heads.end(), TEST_LINE_REQUEST + strHeaders),
              heads.end());
    // Searching for short pieces of the values rather than whole ones also catches a header
    // printed in part.
    EXPECT_EQ(strPrinted.find("s3cret"), std::string::npos) << strPrinted;
    EXPECT_EQ(strPrinted.find("k3y"), std::string::npos) << strPrinted;
    // Proves that the failing line really was reported; without it the two searches above would
    // also pass on empty output.
    EXPECT_NE(strPrinted.find("Curl error"), std::string::npos) << strPrinted;
}

// A set of headers the worker must refuse and the reason it must give. The same reason is expected
// from the probe and from a line.
struct RefusedHeaderCase {
    const char* szName;
    std::vector<std::string> headers;
    std::string strReason;
    // The default is a valid name, so a case that tests ordinary headers can leave it out; the
    // cases on the id header itself pass an empty header list and override this.
    std::string strRequestIdHeader = "X-Request-Id";
};

void PrintTo(const RefusedHeaderCase& c, std::ostream* os) {
    *os << c.szName;
}

class RefusedHeader : public RequestTest, public testing::WithParamInterface<RefusedHeaderCase> {};

const char REQUEST_ID_HEADER_REFUSAL[] =
    "The request id header is not a header name of at most 64 characters that quillon does not "
    "set otherwise, and is refused";

// Accepts lower case hexadecimal digits alone, at the exact length. Upper case would fail, and the
// order check on ids below relies on the fixed width.
bool IsRequestId(const std::string& strId) {
    return strId.size() == ChatFilterMessage::REQUEST_ID_LENGTH &&
           strId.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Every request, the probe's too, carries an id no other request of the
// worker carries: the worker's prefix, then its count. A line names the
// request that judged it. Another worker has another prefix; with the
// setting empty, no id goes out.
TEST_F(RequestTest, EveryRequestCarriesAnIdOfItsOwnThatItsLineNames) {
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    ASSERT_TRUE(MakeAvailable(server));
    // Each line is finished before the next is queued, so the requests reach the server in the
    // order in which their ids were given out.
    for (const char* szLine : {"65:65:one", "65:65:two", "65:65:three"}) {
        Queue(szLine);
        ASSERT_TRUE(RunUntilResults(m_Results.size() + 1));
    }
    std::vector<std::string> ids;
    for (const std::string& strHead : server.RequestHeads()) {
        ids.push_back(quillon_test::RequestIdIn(strHead));
        EXPECT_TRUE(IsRequestId(ids.back())) << strHead;
    }
    // One probe and three lines. From here on ids[0] belongs to the probe and ids[i] to the line
    // created at i - 1.
    ASSERT_EQ(ids.size(), 4u);
    for (size_t i = 1; i < ids.size(); ++i) {
        // The first 12 characters are the worker's prefix, the rest its count. Comparing the
        // counts as strings follows their numeric order because they have equal width and the
        // digits sort before the letters in ASCII, so "09" comes before "0a".
        EXPECT_EQ(ids[i].substr(0, 12), ids[0].substr(0, 12));
        EXPECT_GT(ids[i].substr(12), ids[i - 1].substr(12));
        EXPECT_EQ(m_Created[i - 1]->m_szRequestId, ids[i]);
    }

    // The new worker is built before the assignment destroys the old one, so two workers exist for
    // a moment and must still have different prefixes.
    m_pWorker = std::make_unique<ChatFilterThread>(&m_Filter);
    ASSERT_TRUE(MakeAvailable(server));
    EXPECT_NE(quillon_test::RequestIdIn(server.RequestHeads().back()).substr(0, 12),
              ids[0].substr(0, 12));

    ChatFilterThread::m_strRequestIdHeader.clear();
    ChatFilterMessage* pMsg = Queue("65:65:four");
    ASSERT_TRUE(RunUntilResults(m_Results.size() + 1));
    EXPECT_EQ(server.RequestHeads().back().find("X-Request-Id"), std::string::npos);
    // Without an id header the message names no request, yet it is judged as usual.
    EXPECT_STREQ(pMsg->m_szRequestId, "");
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
}

// Nothing is sent while a header is refused: the probe says which one and
// why, and a line taken meanwhile comes back as an Error with that reason.
TEST_P(RefusedHeader, StopsEveryTransferAndSaysWhichHeader) {
    const RefusedHeaderCase& c = GetParam();
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ChatFilterThread::m_RequestHeaders = c.headers;
    // Kept because the middle of the test needs the valid setting back to get a probe through.
    const std::string strIdHeader = ChatFilterThread::m_strRequestIdHeader;
    ChatFilterThread::m_strRequestIdHeader = c.strRequestIdHeader;
    StdoutCapture probeCapture;
    // Three cycles give three failure lines: a refused header does not stop the probing, it is
    // checked and reported again in each cycle.
    RunCycles(3);
    const std::string strProbes = probeCapture.Stop();
    EXPECT_EQ(strProbes, quillon_test::Repeated(
                             quillon_test::ProbeFailureLine(server.CheckUrl(), c.strReason), 3));
    EXPECT_TRUE(server.RequestLines().empty());

    // With valid settings the service becomes available, which is needed before a line is taken at
    // all. The faulty settings then return, so that the line meets them on its own transfer.
    ChatFilterThread::m_RequestHeaders.clear();
    ChatFilterThread::m_strRequestIdHeader = strIdHeader;
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterThread::m_RequestHeaders = c.headers;
    ChatFilterThread::m_strRequestIdHeader = c.strRequestIdHeader;
    ChatFilterMessage* pMsg = Queue(TEST_LINE);
    StdoutCapture lineCapture;
    ASSERT_TRUE(RunUntilResults(1));
    // The line fails with the same reason as the probe, this time in the wording of a transfer
    // error, although no transfer reached the server.
    EXPECT_EQ(lineCapture.Stop(), TransferErrorLine(c.strReason, TEST_LINE));
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    // The one request on record is the probe sent while the settings were valid; neither the
    // refused probes nor the line left a trace.
    EXPECT_EQ(server.RequestLines(), std::vector<std::string>{PROBE_REQUEST_LINE});
}

// Headers are counted from 1, and the reason names the position, not the content. Names quillon
// sets itself are matched without regard to case, so "host" and "x-request-id" are caught. A value
// of just a blank counts as missing. The header with a NUL byte needs its length of 14 spelled out
// to keep the byte after the NUL, and 65 characters is one more than an id header name may have.
INSTANTIATE_TEST_SUITE_P(
    RequestHeaders, RefusedHeader,
    testing::Values(
        RefusedHeaderCase{"CarriageReturn",
                          {"X-Api-Key: a\rInjected: 1"},
                          "Request header 1 holds a CR, LF or NUL byte and is refused"},
        RefusedHeaderCase{"LineFeedInTheSecond",
                          {"X-Trace: 1", "X-Api-Key: a\nInjected: 1"},
                          "Request header 2 holds a CR, LF or NUL byte and is refused"},
        RefusedHeaderCase{"Nul",
                          {std::string("X-Api-Key: a\0b", 14)},
                          "Request header 1 holds a CR, LF or NUL byte and is refused"},
        RefusedHeaderCase{"NoColon",
                          {"X-Api-Key k"},
                          "Request header 1 is not a 'Name: value' line and is refused"},
        RefusedHeaderCase{"NoValue",
                          {"X-Api-Key: "},
                          "Request header 1 is not a 'Name: value' line and is refused"},
        RefusedHeaderCase{"SpaceInTheName",
                          {"X Api Key: k"},
                          "Request header 1 is not a 'Name: value' line and is refused"},
        RefusedHeaderCase{"QuillonsOwnHost",
                          {"host: elsewhere.example"},
                          "Request header 1 (Host) is one quillon sets itself and is refused"},
        RefusedHeaderCase{
            "QuillonsOwnRequestId",
            {"X-Trace: 1", "x-request-id: mine"},
            "Request header 2 (X-Request-Id) is one quillon sets itself and is refused"},
        RefusedHeaderCase{"RequestIdHeaderNotAName", {}, REQUEST_ID_HEADER_REFUSAL, "Request Id"},
        RefusedHeaderCase{
            "RequestIdHeaderTooLong", {}, REQUEST_ID_HEADER_REFUSAL, std::string(65, 'X')},
        RefusedHeaderCase{"RequestIdHeaderIsHost", {}, REQUEST_ID_HEADER_REFUSAL, "Host"}),
    [](const testing::TestParamInfo<RefusedHeaderCase>& info) { return info.param.szName; });

}  // namespace
