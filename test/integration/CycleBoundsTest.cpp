// Each line handed back costs the host its verdict line, so lines that fall
// due together, or that the cache answers together while the service is
// away, come back over several cycles: at most a cycle's share in each, in
// the order they were queued.
#include <algorithm>
#include <chrono>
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
using quillon_test::GoodVerdict;
using quillon_test::Reply;
using quillon_test::ReservedPort;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr size_t LINES = 10;
constexpr long DEADLINE_MS = 1000;

// Where the lines are when they come back together.
enum class Together {
    HeldForTheService,
    WaitingForTheSameText,
    InTheCacheWhileAway,
    QueuedWhileTheServiceAnswers,
    BetweenAttempts
};

struct BoundCase {
    const char* szName;
    Together where;
    size_t nShare;
    Outcome outcome;
};

void PrintTo(const BoundCase& c, std::ostream* os) {
    *os << c.szName;
}

class CycleShare : public quillon_test::FilterServiceTest,
                   public testing::WithParamInterface<BoundCase> {
protected:
    CycleShare() {
        ChatFilterThread::m_nBackoffBaseMs = 20;
        ChatFilterThread::m_nBackoffCeilingMs = 80;
    }

    // The service judges "gg", then goes away: the cache holds "gg" and the
    // worker gives the service up after one line it could not send.
    void JudgeThenLoseTheService() {
        ChatFilterThread::m_nFailuresBeforeProbing = 1;
        auto pServer = std::make_unique<ScriptedServer>(
            AnswerProbeThen([](const std::string&) { return GoodVerdict(); }), m_Port.Port());
        ASSERT_TRUE(MakeAvailable(*pServer));
        Queue("65:65:gg");
        ASSERT_TRUE(RunUntilResults(1));
        pServer.reset();
        Queue("65:65:never sent");
        ASSERT_TRUE(RunUntilResults(2));
        ASSERT_FALSE(m_pWorker->m_bServerAvailable);
    }

    // Lines the worker took and holds until the service is back, all of
    // them past their deadline now.
    std::vector<ChatFilterMessage*> HeldLinesPastTheirDeadline() {
        ChatFilterThread::m_nVerdictDeadlineMs = DEADLINE_MS;
        JudgeThenLoseTheService();
        std::vector<ChatFilterMessage*> lines;
        for (size_t i = 0; i < LINES; ++i) {
            lines.push_back(Queue("65:65:held " + std::to_string(i)));
        }
        EXPECT_TRUE(RunUntil([&] {
            return InboundCount() == 0 && Snapshot().m_nQueuedLines == LINES;
        })) << "the worker holds them all";
        SleepPastTheDeadlineOf(lines);
        return lines;
    }

    // Lines that wait for the answer to the first one's text, which is still
    // on its way: the host lowered the deadline, so all of them are past it.
    std::vector<ChatFilterMessage*> FollowersPastTheirDeadline() {
        m_pServer = std::make_unique<ScriptedServer>(
            AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
        EXPECT_TRUE(MakeAvailable(*m_pServer));
        Queue("65:65:gg");
        std::vector<ChatFilterMessage*> lines;
        for (size_t i = 0; i < LINES; ++i) {
            lines.push_back(Queue("65:65:gg"));
        }
        EXPECT_TRUE(RunUntil([&] { return Snapshot().m_nWaitingForSameText == LINES; }));
        std::this_thread::sleep_for(milliseconds(20));
        ChatFilterThread::m_nVerdictDeadlineMs = 10;
        return lines;
    }

    // Lines still in the owner's queue, all of them past their deadline now,
    // while the service answers.
    std::vector<ChatFilterMessage*> QueuedLinesPastTheirDeadline() {
        m_pServer = std::make_unique<ScriptedServer>(
            AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
        EXPECT_TRUE(MakeAvailable(*m_pServer));
        ChatFilterThread::m_nVerdictDeadlineMs = DEADLINE_MS;
        std::vector<ChatFilterMessage*> lines;
        for (size_t i = 0; i < LINES; ++i) {
            lines.push_back(Queue("65:65:queued " + std::to_string(i)));
        }
        SleepPastTheDeadlineOf(lines);
        return lines;
    }

    // Lines that a busy service asked to come back later, the host lowered
    // the deadline meanwhile, so all of them are past it.
    std::vector<ChatFilterMessage*> LinesBetweenAttemptsPastTheirDeadline() {
        ChatFilterThread::m_nMaxAttempts = 3;
        m_pServer = std::make_unique<ScriptedServer>(AnswerProbeThen([](const std::string&) {
            return Reply::Bytes(
                "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 5\r\nContent-Length: 0\r\n"
                "Connection: close\r\n\r\n");
        }));
        EXPECT_TRUE(MakeAvailable(*m_pServer));
        ChatFilterThread::m_nVerdictDeadlineMs = 30000;
        std::vector<ChatFilterMessage*> lines;
        for (size_t i = 0; i < LINES; ++i) {
            lines.push_back(Queue("65:65:busy " + std::to_string(i)));
        }
        EXPECT_TRUE(RunUntil([&] { return Snapshot().m_nAwaitingRetry == LINES; }));
        std::this_thread::sleep_for(milliseconds(20));
        ChatFilterThread::m_nVerdictDeadlineMs = 10;
        return lines;
    }

    // Lines queued while the service is away whose text the cache holds.
    std::vector<ChatFilterMessage*> LinesTheCacheAnswersWhileAway() {
        JudgeThenLoseTheService();
        std::vector<ChatFilterMessage*> lines;
        for (size_t i = 0; i < LINES; ++i) {
            lines.push_back(Queue("65:65:gg"));
        }
        return lines;
    }

    size_t InboundCount() const { return m_Filter.TakeSnapshot().m_nQueuedLines; }

    static void SleepPastTheDeadlineOf(const std::vector<ChatFilterMessage*>& lines) {
        std::this_thread::sleep_until(lines.back()->m_QueuedAt + milliseconds(DEADLINE_MS + 50));
    }

    ReservedPort m_Port;
    std::unique_ptr<ScriptedServer> m_pServer;
};

TEST_P(CycleShare, LinesThatComeBackTogetherAreSpreadOverCycles) {
    const BoundCase& c = GetParam();
    StdoutCapture capture;
    std::vector<ChatFilterMessage*> lines;
    switch (c.where) {
        case Together::HeldForTheService:
            ChatFilterThread::m_nMaxExpiredPerCycle = c.nShare;
            ASSERT_NO_FATAL_FAILURE(lines = HeldLinesPastTheirDeadline());
            break;
        case Together::WaitingForTheSameText:
            ChatFilterThread::m_nMaxExpiredPerCycle = c.nShare;
            ASSERT_NO_FATAL_FAILURE(lines = FollowersPastTheirDeadline());
            break;
        case Together::QueuedWhileTheServiceAnswers:
            ChatFilterThread::m_nMaxExpiredPerCycle = c.nShare;
            ASSERT_NO_FATAL_FAILURE(lines = QueuedLinesPastTheirDeadline());
            break;
        case Together::BetweenAttempts:
            ChatFilterThread::m_nMaxExpiredPerCycle = c.nShare;
            ASSERT_NO_FATAL_FAILURE(lines = LinesBetweenAttemptsPastTheirDeadline());
            break;
        case Together::InTheCacheWhileAway:
            ChatFilterThread::m_nMaxCacheHitsPerCycle = c.nShare;
            ASSERT_NO_FATAL_FAILURE(lines = LinesTheCacheAnswersWhileAway());
            break;
    }
    ASSERT_EQ(lines.size(), LINES);
    const std::set<const ChatFilterMessage*> ours(lines.begin(), lines.end());
    std::vector<const ChatFilterMessage*> back;
    std::vector<size_t> perCycle;
    const Clock::time_point giveUp = Clock::now() + DEADLINE;
    while (back.size() < LINES && Clock::now() < giveUp) {
        const size_t nBefore = m_Results.size();
        RunCycles(1);
        size_t nOurs = 0;
        for (size_t i = nBefore; i < m_Results.size(); ++i) {
            if (ours.count(m_Results[i]) != 0) {
                back.push_back(m_Results[i]);
                ++nOurs;
            }
        }
        if (nOurs != 0) {
            perCycle.push_back(nOurs);
        }
    }
    capture.Stop();

    ASSERT_EQ(back, std::vector<const ChatFilterMessage*>(lines.begin(), lines.end()))
        << "each once, in the order queued";
    EXPECT_EQ(*std::max_element(perCycle.begin(), perCycle.end()), c.nShare);
    EXPECT_GE(perCycle.size(), (LINES + c.nShare - 1) / c.nShare);
    for (const ChatFilterMessage* pMsg : lines) {
        EXPECT_EQ(pMsg->m_eOutcome, c.outcome) << pMsg->m_strText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shares, CycleShare,
    testing::Values(BoundCase{"HeldLinesPastTheirDeadline", Together::HeldForTheService, 3,
                              Outcome::DeadlinePassed},
                    BoundCase{"LinesWaitingForTheSameTextPastTheirDeadline",
                              Together::WaitingForTheSameText, 3, Outcome::DeadlinePassed},
                    BoundCase{"CacheAnswersWhileTheServiceIsAway", Together::InTheCacheWhileAway, 2,
                              Outcome::CachedVerdict},
                    BoundCase{"QueuedLinesPastTheirDeadlineWhileTheServiceAnswers",
                              Together::QueuedWhileTheServiceAnswers, 3, Outcome::DeadlinePassed},
                    BoundCase{"LinesBetweenAttemptsPastTheirDeadline", Together::BetweenAttempts, 3,
                              Outcome::DeadlinePassed}),
    [](const testing::TestParamInfo<BoundCase>& info) { return info.param.szName; });

}  // namespace
