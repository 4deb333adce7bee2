// A silent request's hedge and which answer judges the line; the retry
// budget and the attempts bound under a service that fails everything; a
// busy answer's Retry-After for every line.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using Outcome = Korvane::ChatFilterMessage::Outcome;
using quillon_test::AnswerProbeThen;
using quillon_test::HttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::Reply;
using quillon_test::RequestsFor;
using quillon_test::ScriptedServer;
using quillon_test::VerdictBody;

namespace {

using std::chrono::milliseconds;

constexpr auto SERVER_WAIT = milliseconds(10000);

std::string RequestLineOf(const std::string& strJudged) {
    return "GET /check?text=" + strJudged + " HTTP/1.1";
}

class HedgeAndBudgetTest : public quillon_test::FilterServiceTest {
protected:
    HedgeAndBudgetTest() {
        ChatFilterThread::m_nMaxAttempts = 3;
        ChatFilterThread::m_nBackoffBaseMs = 10;
        ChatFilterThread::m_nBackoffCeilingMs = 20;
        ChatFilterThread::m_nHedgeDelayFloorMs = 10;
        ChatFilterThread::m_nHedgeDelayCeilingMs = 50;
    }
    // Lines "65:65:lineN" for N below nCount, queued at once.
    void QueueNumberedLines(size_t nCount) {
        for (size_t i = 0; i < nCount; ++i) {
            Queue("65:65:line" + std::to_string(i));
        }
    }
    // The most requests one line's text got.
    static size_t MostRequestsForOneLine(const ScriptedServer& server, size_t nLines) {
        size_t nMost = 0;
        for (size_t i = 0; i < nLines; ++i) {
            nMost = std::max(nMost, RequestsFor(server, RequestLineOf("line" + std::to_string(i))));
        }
        return nMost;
    }
    static size_t LineRequests(const ScriptedServer& server) {
        return server.RequestLines().size() - RequestsFor(server, PROBE_REQUEST_LINE);
    }
};

// Which of a line's two requests answers: the other stays silent until the
// client cancels it.
enum class Answers { TheHedge, TheFirstAfterTheHedgeWentOut };

void PrintTo(Answers answers, std::ostream* os) {
    *os << (answers == Answers::TheHedge ? "TheHedge" : "TheFirstAfterTheHedgeWentOut");
}

class HedgeRace : public HedgeAndBudgetTest, public testing::WithParamInterface<Answers> {};

// A line sent after the slow one is answered at once, so the slow one's
// instance is the slow one, not the service.
TEST_P(HedgeRace, TheFirstAnswerJudgesTheLineAndTheOtherTransferIsCancelled) {
    const Answers answers = GetParam();
    std::mutex mutex;
    std::condition_variable hedgeArrived;
    size_t nAsked = 0;
    ScriptedServer server(AnswerProbeThen([&](const std::string& strRequestLine) {
        if (strRequestLine != RequestLineOf("slow")) {
            return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
        }
        std::unique_lock<std::mutex> lock(mutex);
        const size_t nThis = ++nAsked;
        hedgeArrived.notify_all();
        if (nThis == 1 && answers == Answers::TheFirstAfterTheHedgeWentOut) {
            hedgeArrived.wait_for(lock, SERVER_WAIT, [&] { return nAsked == 2; });
            return Reply::Bytes(HttpResponse(200, VerdictBody('1')));
        }
        if (nThis == 2 && answers == Answers::TheHedge) {
            return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
        }
        return Reply::Hold();
    }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue("65:65:slow");
    RunCycles(1);
    Queue("65:65:quick");
    ASSERT_TRUE(RunUntilResults(2));

    const bool bHedgeWon = answers == Answers::TheHedge;
    EXPECT_EQ(pMsg->m_Result, bHedgeWon ? ChatFilterMessage::FR_Good : ChatFilterMessage::FR_Bad);
    EXPECT_EQ(RequestsFor(server, RequestLineOf("slow")), 2u);
    EXPECT_EQ(pMsg->m_nAttempts, 2);
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    EXPECT_EQ(snapshot.m_nHedgesSent, 1u);
    EXPECT_EQ(snapshot.m_nHedgesWon, bHedgeWon ? 1u : 0u);
    EXPECT_EQ(snapshot.m_nInFlight, 0u);
    // Every answer closes its connection: one left open is the silent request's.
    EXPECT_TRUE(RunUntil([&] { return Snapshot().m_nOpenConnections == 0; }))
        << "the silent request was not cancelled";
}

INSTANTIATE_TEST_SUITE_P(Answers, HedgeRace,
                         testing::Values(Answers::TheHedge, Answers::TheFirstAfterTheHedgeWentOut),
                         [](const testing::TestParamInfo<Answers>& info) {
                             return info.param == Answers::TheHedge
                                        ? "TheHedge"
                                        : "TheFirstAfterTheHedgeWentOut";
                         });

// A service that answers its requests in turn, however slowly, gets no
// hedge: a second request would wait behind the first.
TEST_F(HedgeAndBudgetTest, ASlowRequestThatNoAnswerOvertookGetsNoHedge) {
    std::mutex mutex;
    std::condition_variable firstAnswered;
    bool bFirstAnswered = false;
    ScriptedServer server(AnswerProbeThen([&](const std::string& strRequestLine) {
        std::unique_lock<std::mutex> lock(mutex);
        if (strRequestLine == RequestLineOf("first")) {
            std::this_thread::sleep_for(milliseconds(200));
            bFirstAnswered = true;
            firstAnswered.notify_all();
        } else {
            firstAnswered.wait_for(lock, SERVER_WAIT, [&] { return bFirstAnswered; });
        }
        return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
    }));
    ASSERT_TRUE(MakeAvailable(server));
    Queue("65:65:first");
    RunCycles(1);
    Queue("65:65:second");
    ASSERT_TRUE(RunUntilResults(2));
    EXPECT_EQ(Snapshot().m_nHedgesSent, 0u);
    EXPECT_EQ(LineRequests(server), 2u);
}

// A service slow for every line gets hedges for a share of its requests only.
TEST_F(HedgeAndBudgetTest, HedgesStayWithinTheirShareWhenEveryLineIsSlow) {
    constexpr size_t LINES = 80;
    ChatFilterThread::m_nHedgePercent = 5;
    ScriptedServer server(AnswerProbeThen([](const std::string&) {
        std::this_thread::sleep_for(milliseconds(300));
        return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
    }));
    ASSERT_TRUE(MakeAvailable(server));
    QueueNumberedLines(LINES);
    ASSERT_TRUE(RunUntilResults(LINES));
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    EXPECT_GE(snapshot.m_nHedgesSent, 1u);
    // The share of the requests with the hedge among them, and the first hedge of all.
    EXPECT_LE(snapshot.m_nHedgesSent, 1 + (LINES + snapshot.m_nHedgesSent) * 5 / 100);
    // A hedge cancelled as it went out may never reach the service.
    EXPECT_LE(LineRequests(server), LINES + snapshot.m_nHedgesSent);
    EXPECT_GE(LineRequests(server), LINES);
    EXPECT_EQ(snapshot.m_nOutcomes[static_cast<size_t>(Outcome::Verdict)], LINES);
}

// A service that fails every line: how it fails, and the outcome each line ends with.
struct FailingService {
    const char* szName;
    Reply (*reply)();
    Outcome outcome;
};

void PrintTo(const FailingService& service, std::ostream* os) {
    *os << service.szName;
}

Reply BusyWithoutRetryAfter() {
    return Reply::Bytes(HttpResponse(503, ""));
}

Reply ResetWithoutAnswer() {
    return Reply::ResetAfter("");
}

class FailingEverything : public HedgeAndBudgetTest,
                          public testing::WithParamInterface<FailingService> {};

// Retries stay within a fifth of the first attempts and the floor, and the
// lines past it end with their outcome at once.
TEST_P(FailingEverything, RetriesStayWithinTheBudget) {
    constexpr size_t LINES = 100;
    ChatFilterThread::m_nRetryBudgetPercent = 20;
    ChatFilterThread::m_nRetryBudgetFloor = 10;
    ChatFilterThread::m_nFailuresBeforeProbing = 0;
    const FailingService& failing = GetParam();
    ScriptedServer server(AnswerProbeThen([&](const std::string&) { return failing.reply(); }));
    ASSERT_TRUE(MakeAvailable(server));
    QueueNumberedLines(LINES);
    ASSERT_TRUE(RunUntilResults(LINES));

    EXPECT_GE(LineRequests(server), LINES);
    EXPECT_LE(LineRequests(server), LINES + LINES * 20 / 100 + 10);
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    EXPECT_EQ(snapshot.m_nOutcomes[static_cast<size_t>(failing.outcome)], LINES);
    EXPECT_GT(snapshot.m_nOverRetryBudget, 0u);
}

// However often the service is given up and probed back, each line makes at
// most its three transfers.
TEST_P(FailingEverything, NoLineMakesMoreThanItsAttemptsWhateverDetoursItTakes) {
    constexpr size_t LINES = 30;
    ChatFilterThread::m_nRetryBudgetPercent = 0;
    ChatFilterThread::m_nFailuresBeforeProbing = 2;
    const FailingService& failing = GetParam();
    ScriptedServer server(AnswerProbeThen([&](const std::string&) { return failing.reply(); }));
    ASSERT_TRUE(MakeAvailable(server));
    QueueNumberedLines(LINES);
    ASSERT_TRUE(RunUntilResults(LINES));

    EXPECT_EQ(MostRequestsForOneLine(server, LINES), 3u);
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_LE(pMsg->m_nAttempts, 3) << pMsg->m_strText;
    }
    EXPECT_EQ(Snapshot().m_nOutcomes[static_cast<size_t>(failing.outcome)], LINES);
}

INSTANTIATE_TEST_SUITE_P(
    Services, FailingEverything,
    testing::Values(FailingService{"Busy", BusyWithoutRetryAfter, Outcome::ServiceBusy},
                    FailingService{"Reset", ResetWithoutAnswer, Outcome::TransferFailed}),
    [](const testing::TestParamInfo<FailingService>& info) { return info.param.szName; });

std::string BusyFor(const std::string& strRetryAfter) {
    return "HTTP/1.1 503 Service Unavailable\r\nRetry-After: " + strRetryAfter +
           "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

// One line's busy answer holds back another line's retry, which its own
// back-off would have sent long before.
TEST_F(HedgeAndBudgetTest, ABusyAnswersRetryAfterPausesEveryLinesRetries) {
    std::mutex mutex;
    size_t nBusy = 0;
    size_t nReset = 0;
    ScriptedServer server(AnswerProbeThen([&](const std::string& strRequestLine) {
        std::lock_guard<std::mutex> lock(mutex);
        if (strRequestLine == RequestLineOf("busy") && nBusy++ == 0) {
            return Reply::Bytes(BusyFor("1"));
        }
        if (strRequestLine == RequestLineOf("reset") && nReset++ == 0) {
            return Reply::ResetAfter("");
        }
        return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
    }));
    ASSERT_TRUE(MakeAvailable(server));
    Queue("65:65:busy");
    ASSERT_TRUE(RunUntil([&] { return Snapshot().m_nAwaitingRetry == 1; }));
    Queue("65:65:reset");
    ASSERT_TRUE(RunUntilResults(2));

    const std::vector<std::string> lines = server.RequestLines();
    const auto times = server.RequestTimes();
    const auto firstOf = [&](const std::string& strLine, size_t nSkip) {
        size_t nSeen = 0;
        for (size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == strLine && nSeen++ == nSkip) {
                return times[i];
            }
        }
        ADD_FAILURE() << "no request " << nSkip << " for " << strLine;
        return times.front();
    };
    const auto busyAt = firstOf(RequestLineOf("busy"), 0);
    EXPECT_GE(firstOf(RequestLineOf("reset"), 1) - busyAt, milliseconds(1000));
    EXPECT_GE(firstOf(RequestLineOf("busy"), 1) - busyAt, milliseconds(1000));
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
}

// Past the deadline, Retry-After means "not before the deadline": the line
// ends with the busy answer, however large the number, and never sooner.
class OverlongRetryAfter : public HedgeAndBudgetTest,
                           public testing::WithParamInterface<const char*> {};

TEST_P(OverlongRetryAfter, MeansNotBeforeTheDeadline) {
    ChatFilterThread::m_nVerdictDeadlineMs = 5000;
    const std::string strRetryAfter = GetParam();
    ScriptedServer server(
        AnswerProbeThen([&](const std::string&) { return Reply::Bytes(BusyFor(strRetryAfter)); }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue("65:65:busy");
    ASSERT_TRUE(RunUntilResults(1));
    EXPECT_EQ(pMsg->m_eOutcome, Outcome::ServiceBusy);
    EXPECT_EQ(RequestsFor(server, RequestLineOf("busy")), 1u);
}

INSTANTIATE_TEST_SUITE_P(Values, OverlongRetryAfter,
                         testing::Values("99999999999", "18446744074", "9223372037"),
                         [](const testing::TestParamInfo<const char*>& info) {
                             return std::string("Seconds") + info.param;
                         });

}  // namespace
