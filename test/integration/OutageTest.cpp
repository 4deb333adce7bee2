/*
 * Runs the chat filter worker against loopback services that refuse, stay silent, answer late or
 * follow a script, and checks how queued lines end. A test changes static settings on
 * ChatFilterThread, queues lines, then drives poll cycles until enough lines have come back. It
 * judges the run by the handed-back messages, the snapshot counters, the captured console text
 * and, in some tests, the requests the server saw. The settings are shared by the whole process,
 * so the fixture's constructor sets its values first and a test body overrides them afterwards.
 * Where a line has to be sent at once, the service is made available before the line is queued.
 */
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPorts.h"
#include "Queues.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using Outcome = Korvane::ChatFilterMessage::Outcome;
using quillon_test::AnswerProbeThen;
using quillon_test::AvailableLine;
using quillon_test::GoodVerdict;
using quillon_test::HandBackRecorder;
using quillon_test::HttpResponse;
using quillon_test::ProbeFailureLine;
using quillon_test::Reply;
using quillon_test::RequestsFor;
using quillon_test::ReservedPort;
using quillon_test::ScriptedServer;
using quillon_test::SilentListener;
using quillon_test::StdoutCapture;
using quillon_test::VerdictBody;

namespace {

// The pause between poll cycles. It also sets how many cycles fit into a wait: 400 ms holds at
// most about 80, which the back-off test uses as its upper bound.
constexpr auto TICK = std::chrono::milliseconds(5);
// Long enough for a transfer on loopback, short enough for a test to wait out.
constexpr long SHORT_DEADLINE_MS = 400;
// The deadline is checked once a tick; a loaded machine may be late by far more.
constexpr auto LATE_BY_AT_MOST = std::chrono::milliseconds(1500);

// Counts matches by searching again one character after the start of the last one, so overlapping
// matches count too: "aa" occurs twice in "aaa". The loop ends because each search starts further
// along than the match before it.
size_t Occurrences(const std::string& strText, const std::string& strPart) {
    size_t nCount = 0;
    for (size_t nAt = strText.find(strPart); nAt != std::string::npos;
         nAt = strText.find(strPart, nAt + 1)) {
        ++nCount;
    }
    return nCount;
}

// The worker as a host runs it: a deadline, retries, back-off and a return
// to probing, with times short enough for a test.
class OutageTest : public quillon_test::FilterServiceTest {
protected:
    // These values are in place before a test body runs, so a test needs to set only what differs.
    // The 5000 ms deadline is far above the waits of the tests that expect verdicts, such as a
    // one-second Retry-After, so in those tests a line does not expire by accident. Back-off
    // between 10 and 40 ms lets several probes happen within a few hundred milliseconds.
    OutageTest() {
        ChatFilterThread::m_nVerdictDeadlineMs = 5000;
        ChatFilterThread::m_nFailuresBeforeProbing = 3;
        ChatFilterThread::m_nBackoffBaseMs = 10;
        ChatFilterThread::m_nBackoffCeilingMs = 40;
        ChatFilterThread::m_nMaxAttempts = 3;
    }

    // One poll cycle a tick, as a host's loop runs it.
    bool RunTicksUntil(const std::function<bool()>& done) {
        // The sleep gives the worker real time between cycles; back-off, deadlines and retries are
        // measured in time and not in cycles. The result is false when the condition was not met,
        // so callers that depend on it assert it.
        return RunUntil(done, [] { std::this_thread::sleep_for(TICK); });
    }
    // Compares with "at least" because one cycle may hand back several lines and step over the
    // exact count.
    bool RunTicksUntilResults(size_t nCount) {
        return RunTicksUntil([&] { return m_Results.size() >= nCount; });
    }
    // Ends by the clock alone, whatever the worker does meanwhile. The steady clock keeps a change
    // of the system time from stretching or cutting the wait.
    void RunTicksFor(std::chrono::milliseconds duration) {
        const auto end = std::chrono::steady_clock::now() + duration;
        RunTicksUntil([&] { return std::chrono::steady_clock::now() >= end; });
    }
    // Returns the pointers in the order queued, so a test can compare them with m_Results directly
    // and check identity, order and duplicates in one go. The number in each text tells the lines
    // apart in a failure message.
    std::vector<ChatFilterMessage*> QueueLines(size_t nCount) {
        std::vector<ChatFilterMessage*> lines;
        for (size_t i = 0; i < nCount; ++i) {
            lines.push_back(Queue("65:65:line " + std::to_string(i)));
        }
        return lines;
    }
};

// Where the service is when the lines are queued.
enum class Unreachable { DownFromTheStart, BlackHole, SlowerThanTheDeadline };

class Unanswered : public OutageTest, public testing::WithParamInterface<Unreachable> {};

// Whatever keeps the verdict away, each line comes back once, as an Error
// saying its deadline passed, soon after that deadline and long before the
// transfer's own time limit.
TEST_P(Unanswered, LineComesBackOnceWhenItsDeadlinePasses) {
    ChatFilterThread::m_nVerdictDeadlineMs = SHORT_DEADLINE_MS;
    // Declared outside the switch so that the one that gets made lives until the test ends. Made
    // inside a case, it would be gone before the lines are queued, and the address would no longer
    // behave as the case needs.
    std::unique_ptr<ReservedPort> pRefusing;
    std::unique_ptr<SilentListener> pBlackHole;
    std::unique_ptr<ScriptedServer> pSlow;
    switch (GetParam()) {
        case Unreachable::DownFromTheStart:
            pRefusing = std::make_unique<ReservedPort>();
            ChatFilterThread::m_ChatFilterAddress = pRefusing->CheckUrl();
            break;
        case Unreachable::BlackHole:
            pBlackHole = std::make_unique<SilentListener>();
            ChatFilterThread::m_ChatFilterAddress = pBlackHole->CheckUrl();
            break;
        // The probe is answered here and only the lines are held, so the worker sees an available
        // service and really sends them. The other two cases never get past the probe.
        case Unreachable::SlowerThanTheDeadline:
            pSlow = std::make_unique<ScriptedServer>(
                AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
            ChatFilterThread::m_ChatFilterAddress = pSlow->CheckUrl();
            break;
    }
    const bool bLineSent = GetParam() == Unreachable::SlowerThanTheDeadline;
    StdoutCapture capture;
    // Gives the slow service time to answer the probe before lines are queued, so that they are
    // sent and not left waiting. At one cycle per 5 ms this is up to ten cycles.
    RunTicksFor(std::chrono::milliseconds(50));
    const std::vector<ChatFilterMessage*> lines = {Queue("65:65:one"), Queue("65:65:two"),
                                                   Queue("65:65:three")};
    ASSERT_TRUE(RunTicksUntilResults(lines.size()));
    // The wait above stops as soon as three results are in. These extra cycles give a line that is
    // handed back twice the time to show up as a fourth result.
    RunTicksFor(std::chrono::milliseconds(50));
    const std::string strPrinted = capture.Stop();

    // Stops the test on a mismatch, since the checks below walk m_Results and would say little
    // about the wrong messages.
    ASSERT_EQ(m_Results, lines) << "each once, in the order queued";
    for (const ChatFilterMessage* pMsg : m_Results) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
        EXPECT_EQ(pMsg->m_eOutcome, Outcome::DeadlinePassed);
        // libcurl's clock may end a transfer a fraction of a millisecond early.
        EXPECT_GE(pMsg->m_TimeTaken, std::chrono::milliseconds(SHORT_DEADLINE_MS - 5));
        // With the bound above, the time taken must lie from 395 ms up to, but not including, 1900
        // ms.
        EXPECT_LT(pMsg->m_TimeTaken,
                  std::chrono::milliseconds(SHORT_DEADLINE_MS) + LATE_BY_AT_MOST);
        // An attempt counts only once a line is sent. Lines that wait for a probe to succeed
        // expire with 0 attempts; against the slow service each was sent once and held, which
        // makes 1.
        EXPECT_EQ(pMsg->m_nAttempts, bLineSent ? 1 : 0);
    }
    EXPECT_EQ(Occurrences(strPrinted, "No verdict within the deadline"), lines.size())
        << strPrinted;
    // The outcome counters are indexed by the enum's numeric value, hence the cast.
    EXPECT_EQ(Snapshot().m_nOutcomes[static_cast<size_t>(Outcome::DeadlinePassed)], lines.size());
}

INSTANTIATE_TEST_SUITE_P(Services, Unanswered,
                         testing::Values(Unreachable::DownFromTheStart, Unreachable::BlackHole,
                                         Unreachable::SlowerThanTheDeadline),
                         [](const testing::TestParamInfo<Unreachable>& info) {
                             switch (info.param) {
                                 case Unreachable::DownFromTheStart:
                                     return "DownFromTheStart";
                                 case Unreachable::BlackHole:
                                     return "BlackHole";
                                 case Unreachable::SlowerThanTheDeadline:
                                     // Leaves the switch for the return below it, so the lambda
                                     // ends in a return even for a value no case names.
                                     break;
                             }
                             return "SlowerThanTheDeadline";
                         });

// After three connections refused in a row the service has gone away: the
// console says so once, lines wait instead of failing, probes back off
// without a line each, and when the service is back every line is judged.
TEST_F(OutageTest, ServiceThatGoesAwayIsProbedAgainAndItsLinesWaitForIt) {
    // Lives for the whole test so that both servers can listen on the same port. The worker's
    // address is not touched in between, so it can find the second server only by probing the old
    // address again.
    const ReservedPort port;
    auto pServer = std::make_unique<ScriptedServer>(
        AnswerProbeThen([](const std::string&) { return GoodVerdict(); }), port.Port());
    ASSERT_TRUE(MakeAvailable(*pServer));
    // Goes away before any line is queued, so the first connection made for a line is already
    // refused.
    pServer.reset();

    StdoutCapture capture;
    // Five lines are more than the three failures that send the worker back to probing. Some have
    // therefore been tried and refused while others may not have been sent at all, and both kinds
    // must survive.
    const std::vector<ChatFilterMessage*> lines = QueueLines(5);
    ASSERT_TRUE(RunTicksUntil([&] { return !m_pWorker->m_bServerAvailable; }));
    RunTicksFor(std::chrono::milliseconds(300));
    const ChatFilterThread::Snapshot away = Snapshot();
    EXPECT_FALSE(away.m_bServiceAvailable);
    // Pauses of at most 40 ms leave room for about seven probes in 300 ms. Asking for four leaves
    // slack for a loaded machine.
    EXPECT_GE(away.m_nProbes, 4u) << "probes go on, backing off";
    EXPECT_TRUE(m_Results.empty()) << "no line fails while the service is away";

    pServer = std::make_unique<ScriptedServer>(
        AnswerProbeThen([](const std::string&) { return GoodVerdict(); }), port.Port());
    ASSERT_TRUE(RunTicksUntilResults(lines.size()));
    const std::string strPrinted = capture.Stop();

    // Compares the whole output, so one extra line for a repeated probe failure would break it.
    // What the first availability printed is not in it, since the capture began later.
    EXPECT_EQ(strPrinted, "Chat filter unavailable - '" + port.CheckUrl() +
                              "' (Couldn't connect to server).\n\r" +
                              AvailableLine(port.CheckUrl()));
    // Compared as sets because lines that were tried before the outage need not come back in the
    // order queued. A set hides duplicates, so the size of m_Results is checked separately below.
    std::set<ChatFilterMessage*> back(m_Results.begin(), m_Results.end());
    EXPECT_EQ(back, std::set<ChatFilterMessage*>(lines.begin(), lines.end()));
    EXPECT_EQ(m_Results.size(), lines.size());
    for (const ChatFilterMessage* pMsg : m_Results) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
        EXPECT_EQ(pMsg->m_eOutcome, Outcome::Verdict);
    }
    EXPECT_TRUE(Snapshot().m_bServiceAvailable);
}

// Probes that keep failing for one reason print one line; a new reason
// prints one more.
TEST_F(OutageTest, ProbesBackOffAndTheConsoleSaysEachReasonOnce) {
    const ReservedPort refusing;
    ScriptedServer silent([](const std::string&) { return Reply::CloseWithoutAnswer(); });
    ChatFilterThread::m_ChatFilterAddress = refusing.CheckUrl();
    StdoutCapture capture;
    RunTicksFor(std::chrono::milliseconds(400));
    // Read before the address changes, so that the count covers only probes of the refusing port.
    const uint64_t nRefusedProbes = Snapshot().m_nProbes;
    // Changed under a running worker without a restart. The next probes reach a server that closes
    // without answering, which is a new reason and so earns the second console line.
    ChatFilterThread::m_ChatFilterAddress = silent.CheckUrl();
    RunTicksFor(std::chrono::milliseconds(400));
    const std::string strPrinted = capture.Stop();

    EXPECT_GE(nRefusedProbes, 5u);
    // One probe per 5 ms cycle would make 400 / 5 = 80 of them. Staying below that shows cycles
    // without a new probe; the lower bound of five shows that probing did not stop.
    EXPECT_LT(nRefusedProbes, 400u / 5u) << "the probes back off";
    EXPECT_EQ(strPrinted, ProbeFailureLine(refusing.CheckUrl(), "Couldn't connect to server") +
                              ProbeFailureLine(silent.CheckUrl(),
                                               "Server returned nothing (no headers, no data)"));
}

// A host that stalls past the transfer's time limit finds its lines timed
// out with nothing read: they go again and get their verdicts.
TEST_F(OutageTest, StalledHostGetsVerdictsInsteadOfTimeOuts) {
    // Must lie below the 500 ms stall and well below the 5000 ms deadline. The stall then ends the
    // transfer but not the line, which still has time for another attempt.
    ChatFilterThread::m_nTransferTimeoutMs = 200;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    const std::vector<ChatFilterMessage*> lines = {Queue("65:65:one"), Queue("65:65:two")};
    // One cycle starts the transfers; then nothing runs the worker while the clock passes the
    // limit. By the next cycle the answers have had time to arrive, but the transfers are already
    // overdue.
    RunCycles(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    StdoutCapture capture;
    ASSERT_TRUE(RunTicksUntilResults(lines.size()));
    capture.Stop();
    for (const ChatFilterMessage* pMsg : m_Results) {
        EXPECT_EQ(pMsg->m_eOutcome, Outcome::Verdict) << pMsg->m_strText;
        // The first attempt is the one that timed out during the stall, the second brings the
        // verdict. That is one retry per line, so the retry counter below equals the number of
        // lines.
        EXPECT_EQ(pMsg->m_nAttempts, 2);
    }
    EXPECT_EQ(Snapshot().m_nRetries, lines.size());
}

// While the service is away the worker holds only the oldest queued line,
// which tells when any of them is due: a queue of any length costs one.
TEST_F(OutageTest, QueuedLinesAreWatchedThroughTheOldestAlone) {
    ChatFilterThread::m_nVerdictDeadlineMs = SHORT_DEADLINE_MS;
    const ReservedPort refusing;
    ChatFilterThread::m_ChatFilterAddress = refusing.CheckUrl();
    constexpr size_t LINES = 1000;
    const std::vector<ChatFilterMessage*> lines = QueueLines(LINES);
    StdoutCapture capture;
    // A few cycles are enough for the worker to take its one line. They must finish well inside
    // the 400 ms deadline, or lines would already be coming back when the counts are read.
    RunCycles(3);
    const ChatFilterThread::Snapshot waiting = Snapshot();
    EXPECT_EQ(waiting.m_nQueuedLines, LINES);
    // The worker's snapshot above counts all 1000 lines. The filter's own count is 999, and the
    // difference is the single line the worker has taken out of the queue.
    EXPECT_EQ(m_Filter.TakeSnapshot().m_nQueuedLines, LINES - 1);
    EXPECT_TRUE(m_Results.empty());
    ASSERT_TRUE(RunTicksUntilResults(LINES));
    capture.Stop();
    EXPECT_EQ(m_Results, lines) << "each once, in the order queued";
    EXPECT_EQ(Snapshot().m_nQueuedLines, 0u);
}

// A queue that falls due all at once comes back over several cycles, each
// handing back as many as a cycle may, in order and each line once.
TEST_F(OutageTest, QueueThatFallsDueAtOnceComesBackOverSeveralCycles) {
    ChatFilterThread::m_nVerdictDeadlineMs = 100;
    // At 50 lines a cycle, 2000 lines need at least 40 cycles.
    ChatFilterThread::m_nMaxExpiredPerCycle = 50;
    const ReservedPort refusing;
    ChatFilterThread::m_ChatFilterAddress = refusing.CheckUrl();
    constexpr size_t LINES = 2000;
    const std::vector<ChatFilterMessage*> lines = QueueLines(LINES);
    StdoutCapture capture;
    // No cycle runs during this sleep, so every line is past its 100 ms deadline when the first
    // one does. Had cycles run meanwhile, lines could have expired in small groups and never
    // reached the limit.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    size_t nMostInOneCycle = 0;
    size_t nBefore = 0;
    ASSERT_TRUE(RunUntil([&] { return m_Results.size() >= LINES; },
                         [&] {
                             // Measures what one cycle added to the results. The old size has to
                             // be used before it is replaced, or each difference would come out as
                             // zero.
                             nMostInOneCycle =
                                 std::max(nMostInOneCycle, m_Results.size() - nBefore);
                             nBefore = m_Results.size();
                         }));
    capture.Stop();
    // Equality checks both sides: no cycle handed back more than the limit, and at least one
    // reached it.
    EXPECT_EQ(nMostInOneCycle, 50u);
    EXPECT_EQ(m_Results, lines) << "each once, in the order queued";
}

// Every way a line can end shows in its outcome, its status and its attempts.
struct EndingCase {
    const char* szName;
    std::string strText;
    // Each request for the line gets the next reply; the last one repeats.
    std::vector<Reply> replies;
    // How many times the line may be sent; nAttempts below is how often it really was. The two
    // differ when an answer comes early or the line is not sent at all.
    int32_t nMaxAttempts;
    Outcome outcome;
    // 0 when no answer was read, either because the line was never sent or because the connection
    // closed without one.
    int32_t nHttpStatus;
    int32_t nAttempts;
    // The libcurl result of the last transfer. It is 0 for a line that was never sent and also for
    // a busy answer such as 429, since the transfer itself succeeded. The cases expect 23 for an
    // answer over the size cap and 52 for a connection closed without an answer.
    int32_t nCurlCode;
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the struct as raw bytes.
void PrintTo(const EndingCase& c, std::ostream* os) {
    *os << c.szName;
}

class Ending : public OutageTest, public testing::WithParamInterface<EndingCase> {};

// Answers each line's requests in turn from the case's script.
ScriptedServer::Responder InTurn(std::vector<Reply> replies) {
    // The position is shared through a pointer because a std::function may be copied with its
    // lambda; each copy would otherwise start the script again from its first reply.
    auto pNext = std::make_shared<size_t>(0);
    return [replies, pNext](const std::string&) {
        // Two replies asked for three times give indexes 0, 1 and 1. The script needs at least one
        // reply, because size() - 1 wraps around for an empty one.
        const size_t nAt = std::min((*pNext)++, replies.size() - 1);
        return replies[nAt];
    };
}

TEST_P(Ending, LineSaysWhatHappenedToIt) {
    const EndingCase& c = GetParam();
    ChatFilterThread::m_nMaxAttempts = c.nMaxAttempts;
    // A service that resets every line would be probed again in between.
    ChatFilterThread::m_nFailuresBeforeProbing = 0;
    // The probe has its own answer and does not use up a reply, so the script begins with the
    // line's first request.
    ScriptedServer server(AnswerProbeThen(InTurn(c.replies)));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterThread::m_nMaxAnswerBytes = 4096;
    ChatFilterMessage* pMsg = Queue(c.strText);
    StdoutCapture capture;
    ASSERT_TRUE(RunTicksUntilResults(1));
    capture.Stop();
    EXPECT_EQ(pMsg->m_eOutcome, c.outcome);
    // Holds in both directions: a verdict must not be marked as an error, and any other ending
    // must be.
    EXPECT_EQ(pMsg->m_Result == ChatFilterMessage::FR_Error, c.outcome != Outcome::Verdict);
    EXPECT_EQ(pMsg->m_nHttpStatus, c.nHttpStatus);
    EXPECT_EQ(pMsg->m_nAttempts, c.nAttempts);
    EXPECT_EQ(pMsg->m_nCurlCode, c.nCurlCode);
    // One request for the probe plus one per attempt. A line that is refused before sending leaves
    // just the probe.
    EXPECT_EQ(server.RequestLines().size(), 1u + static_cast<size_t>(c.nAttempts));
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    EXPECT_EQ(snapshot.m_nOutcomes[static_cast<size_t>(c.outcome)], 1u);
    // Even a line that was never sent adds a latency sample, while the probe adds none. With a
    // single sample the maximum has to equal that line's own time.
    EXPECT_EQ(snapshot.m_nLatencySamples, 1u);
    EXPECT_EQ(snapshot.m_LatencyMax, pMsg->m_TimeTaken);
}

// A complete answer with an empty body. Retry-After counts in seconds, so a line that gets this
// must wait at least one second before it is sent again.
const std::string BUSY_FOR_A_SECOND =
    "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: 0\r\n"
    "Connection: close\r\n\r\n";

// After the text and the replies come the attempts allowed, the outcome, the HTTP status, the
// attempts made and the libcurl code. ResetThenJudged and ResetWithOneAttempt share their replies:
// with 3 attempts allowed the second request gets the verdict (200, 2 attempts), with 1 the line
// ends as TransferFailed (status 0, 1 attempt). The busy cases draw the same contrast, but keep
// the status of the last answer. TooLong is 306 characters and, like NotAChatLine, is never sent.
INSTANTIATE_TEST_SUITE_P(
    Lines, Ending,
    testing::Values(
        EndingCase{"Judged", "65:65:fine", {GoodVerdict()}, 3, Outcome::Verdict, 200, 1, 0},
        EndingCase{
            "NotAChatLine", "12:nothing", {GoodVerdict()}, 3, Outcome::NotAChatLine, 0, 0, 0},
        EndingCase{"TooLong",
                   "65:65:" + std::string(300, 'x'),
                   {GoodVerdict()},
                   3,
                   Outcome::TooLong,
                   0,
                   0,
                   0},
        EndingCase{"NoResultCode",
                   "65:65:fine",
                   {Reply::Bytes(HttpResponse(200, "{}"))},
                   3,
                   Outcome::NoResultCode,
                   200,
                   1,
                   0},
        EndingCase{"AnswerTooLarge",
                   "65:65:fine",
                   {Reply::Bytes(HttpResponse(200, std::string(10000, ' ')))},
                   3,
                   Outcome::AnswerTooLarge,
                   200,
                   1,
                   23},
        EndingCase{"ResetThenJudged",
                   "65:65:fine",
                   {Reply::CloseWithoutAnswer(), GoodVerdict()},
                   3,
                   Outcome::Verdict,
                   200,
                   2,
                   0},
        EndingCase{"ResetEveryTime",
                   "65:65:fine",
                   {Reply::CloseWithoutAnswer()},
                   3,
                   Outcome::TransferFailed,
                   0,
                   3,
                   52},
        EndingCase{"ResetWithOneAttempt",
                   "65:65:fine",
                   {Reply::CloseWithoutAnswer(), GoodVerdict()},
                   1,
                   Outcome::TransferFailed,
                   0,
                   1,
                   52},
        EndingCase{"BusyThenJudged",
                   "65:65:fine",
                   {Reply::Bytes(BUSY_FOR_A_SECOND), GoodVerdict()},
                   3,
                   Outcome::Verdict,
                   200,
                   2,
                   0},
        EndingCase{"BusyEveryTime",
                   "65:65:fine",
                   {Reply::Bytes(HttpResponse(429, "slow down"))},
                   3,
                   Outcome::ServiceBusy,
                   429,
                   3,
                   0},
        EndingCase{"BusyWithOneAttempt",
                   "65:65:fine",
                   {Reply::Bytes(HttpResponse(503, "")), GoodVerdict()},
                   1,
                   Outcome::ServiceBusy,
                   503,
                   1,
                   0}),
    [](const testing::TestParamInfo<EndingCase>& info) { return info.param.szName; });

// A busy answer's Retry-After is waited out.
TEST_F(OutageTest, RetryAfterIsWaitedOut) {
    ScriptedServer server(
        AnswerProbeThen(InTurn({Reply::Bytes(BUSY_FOR_A_SECOND), GoodVerdict()})));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue("65:65:fine");
    ASSERT_TRUE(RunTicksUntilResults(1));
    EXPECT_EQ(pMsg->m_eOutcome, Outcome::Verdict);
    // The fixture's back-off ends at 40 ms, so a full second can only come from the header. There
    // is no upper bound here, since a slow machine may take longer.
    EXPECT_GE(pMsg->m_TimeTaken, std::chrono::seconds(1));
}

// A muted player's lines come back once each, in the next Update, whether
// the worker held them or the inbound queue did, and none is ever sent.
TEST(Withdraw, MutedPlayersLinesComeBackOnceAndAreNeverSent) {
    // This test does not use the fixture, so it has to look after the shared settings itself. The
    // object must exist before the first assignment below.
    const quillon_test::SavedWorkerSettings saved;
    ChatFilterThread::m_nBackoffBaseMs = 1;
    ChatFilterThread::m_nBackoffCeilingMs = 5;
    const ReservedPort refusing;
    ChatFilterThread::m_ChatFilterAddress = refusing.CheckUrl();
    HandBackRecorder filter;
    std::vector<ChatFilterMessage*> lines;
    for (const char* szFrom : {"ada", "brook", "ada", "brook", "ada"}) {
        ChatFilterMessage* pMsg = quillon_test::NewMessage("65:65:" + std::string(szFrom) + " " +
                                                           std::to_string(lines.size()));
        // The predicate passed to Withdraw reads this field. The name in the text serves the later
        // checks of the requests and the console.
        pMsg->m_strFromName = szFrom;
        filter.AddMessage(pMsg);
        lines.push_back(pMsg);
    }
    StdoutCapture capture;
    // With the port refusing, these cycles let the worker take a line without being able to send
    // it. The rest stay in the inbound queue, so the withdrawal has to reach both places.
    for (int i = 0; i < 3; ++i) {
        filter.Update();
    }
    ASSERT_EQ(filter.TakeSnapshot().m_nQueuedLines, lines.size());
    EXPECT_EQ(
        filter.Withdraw([](const ChatFilterMessage& msg) { return msg.m_strFromName == "ada"; }),
        3u);
    EXPECT_TRUE(filter.m_Back.empty()) << "not from inside the call";
    // The withdrawn lines have already left the count although they have not been handed back yet.
    EXPECT_EQ(filter.TakeSnapshot().m_nQueuedLines, 2u);

    // Starts only after the withdrawal. If one of ada's lines were still queued, it would now be
    // sent and appear among the requests.
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    // Bounds the loop, so a line that never comes back fails the size check below instead of
    // hanging the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (filter.m_Back.size() < lines.size() && std::chrono::steady_clock::now() < deadline) {
        filter.Update();
        std::this_thread::sleep_for(TICK);
    }
    const std::string strPrinted = capture.Stop();

    ASSERT_EQ(filter.m_Back.size(), lines.size());
    // The size check above guarantees that three elements exist. The withdrawn lines come first
    // because the next Update returns them, before brook's lines have got their verdicts.
    const std::vector<const ChatFilterMessage*> withdrawn(filter.m_Back.begin(),
                                                          filter.m_Back.begin() + 3);
    EXPECT_EQ(withdrawn, (std::vector<const ChatFilterMessage*>{lines[0], lines[2], lines[4]}));
    for (const ChatFilterMessage* pMsg : filter.m_Back) {
        const bool bMuted = pMsg->m_strFromName == "ada";
        EXPECT_EQ(pMsg->m_eOutcome, bMuted ? Outcome::Withdrawn : Outcome::Verdict);
        EXPECT_EQ(pMsg->m_Result,
                  bMuted ? ChatFilterMessage::FR_Error : ChatFilterMessage::FR_Good);
        EXPECT_EQ(pMsg->m_nAttempts, bMuted ? 0 : 1);
    }
    for (const std::string& strRequest : server.RequestLines()) {
        EXPECT_EQ(strRequest.find("ada"), std::string::npos) << strRequest;
    }
    EXPECT_EQ(server.RequestLines().size(), 3u) << "the probe and brook's two lines";
    EXPECT_EQ(Occurrences(strPrinted, "******* Error: 65:65:ada"), 3u) << strPrinted;
    EXPECT_EQ(filter.TakeSnapshot().m_nOutcomes[static_cast<size_t>(Outcome::Withdrawn)], 3u);
    // After being handed back, a line has only the test's own reference left, which is given up
    // here. The recorder's list points to the same messages, so this has to come after the last
    // use of it.
    for (ChatFilterMessage* pMsg : lines) {
        EXPECT_EQ(pMsg->GetNumReferences(), 1u);
        pMsg->Release();
    }
}

}  // namespace
