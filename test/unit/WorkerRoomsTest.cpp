// The worker's rooms on their own, driven by a clock the test holds: back-off
// and outages, the start budget, the cache's lifetimes and bounds, latency,
// the states of lines and their hand-back.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <list>
#include <new>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "LineLedger.h"
#include "Queues.h"
#include "SameTextLines.h"
#include "ServiceHealth.h"
#include "StartPacer.h"
#include "VerdictCache.h"
#include "WorkerConsole.h"
#include "WorkerCounters.h"

using Korvane::ChatDataInterface;
using Korvane::ChatFilterMessage;
using Korvane::LatencyWindow;
using Korvane::LineLedger;
using Korvane::LineState;
using Korvane::SameTextLines;
using Korvane::ServiceHealth;
using Korvane::StartPacer;
using Korvane::VerdictCache;
using Korvane::WaitingLine;
using Korvane::WorkerClock;
using Korvane::WorkerCounters;
using Korvane::WorkerSettings;
using quillon_test::StdoutCapture;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

const WorkerClock::time_point START = WorkerClock::time_point() + std::chrono::hours(1);

WorkerSettings HealthSettings() {
    WorkerSettings settings;
    settings.m_nFailuresBeforeProbing = 3;
    settings.m_nBackoffBaseMs = 100;
    settings.m_nBackoffCeilingMs = 2000;
    return settings;
}

class Health : public testing::Test {
protected:
    bool m_bAvailable = false;
    bool m_bSaid = false;
    ServiceHealth m_Health{m_bAvailable, m_bSaid, START, 1};
    StdoutCapture m_Console;
};

TEST_F(Health, EachBackoffIsDrawnBetweenHalfAndAllOfTheDoubledBaseUpToTheCeiling) {
    const WorkerSettings settings = HealthSettings();
    const long nExpectedMs[] = {100, 200, 400, 800, 1600, 2000, 2000};
    for (int32_t nFailures = 1; nFailures <= 7; ++nFailures) {
        SCOPED_TRACE(nFailures);
        const long nFullMs = nExpectedMs[nFailures - 1];
        for (int nDraw = 0; nDraw < 50; ++nDraw) {
            const WorkerClock::duration wait = m_Health.Backoff(nFailures, settings);
            ASSERT_GE(wait, milliseconds(nFullMs / 2));
            ASSERT_LE(wait, milliseconds(nFullMs));
        }
    }
    WorkerSettings none = settings;
    none.m_nBackoffCeilingMs = 0;
    EXPECT_EQ(m_Health.Backoff(3, none), WorkerClock::duration::zero());
}

TEST_F(Health, AFailedProbeWaitsItsBackoffBeforeTheNext) {
    const WorkerSettings settings = HealthSettings();
    EXPECT_TRUE(m_Health.ProbeDue(START));
    m_Health.ProbeFailed("refused", "http://filter/check", START, settings);
    EXPECT_FALSE(m_Health.ProbeDue(START + milliseconds(49)));
    EXPECT_TRUE(m_Health.ProbeDue(START + milliseconds(100)));
    m_Health.ProbeFailed("refused", "http://filter/check", START, settings);
    EXPECT_FALSE(m_Health.ProbeDue(START + milliseconds(99)));
    EXPECT_TRUE(m_Health.ProbeDue(START + milliseconds(200)));
    EXPECT_FALSE(m_bAvailable);
    EXPECT_TRUE(m_bSaid);
}

TEST_F(Health, OnlyARunOfFailuresMakesTheServiceUnavailable) {
    const WorkerSettings settings = HealthSettings();
    m_Health.ProbeSucceeded("http://user:secret@filter/check", START);
    for (int nRun = 0; nRun < 5; ++nRun) {
        m_Health.NoteUnreached("refused", "http://filter/check", START, settings);
        m_Health.NoteUnreached("refused", "http://filter/check", START, settings);
        m_Health.NoteReached();
    }
    EXPECT_TRUE(m_Health.IsAvailable()) << "a success ends each run";
    EXPECT_FALSE(m_Health.NextUnreachedEndsAvailability(settings));
    m_Health.NoteUnreached("refused", "http://filter/check", START, settings);
    m_Health.NoteUnreached("refused", "http://filter/check", START, settings);
    EXPECT_TRUE(m_Health.NextUnreachedEndsAvailability(settings));
    m_Health.NoteUnreached("refused", "http://user:secret@filter/check", START + seconds(1),
                           settings);
    EXPECT_FALSE(m_Health.IsAvailable());
    EXPECT_FALSE(m_bAvailable);
    EXPECT_EQ(m_Health.AvailabilitySince(), START + seconds(1));
    EXPECT_TRUE(m_Health.ProbeDue(START + seconds(1)));
    const std::string strConsole = m_Console.Stop();
    EXPECT_EQ(strConsole.find("secret"), std::string::npos) << strConsole;
    EXPECT_NE(strConsole.find("Chat filter unavailable - 'http://user:***@filter/check' "
                              "(refused)."),
              std::string::npos)
        << strConsole;
}

// A service that answers probes and fails every line is given up and probed
// again ever more slowly; one line that reaches it ends the back-off.
TEST_F(Health, AnAvailabilityThatReachedNothingBacksTheProbesOff) {
    const WorkerSettings settings = HealthSettings();
    const auto fallAway = [&](WorkerClock::time_point at) {
        m_Health.ProbeSucceeded("http://filter/check", at);
        for (int i = 0; i < settings.m_nFailuresBeforeProbing; ++i) {
            m_Health.NoteUnreached("reset", "http://filter/check", at, settings);
        }
        ASSERT_FALSE(m_Health.IsAvailable());
    };
    fallAway(START);
    EXPECT_FALSE(m_Health.ProbeDue(START + milliseconds(49)));
    EXPECT_TRUE(m_Health.ProbeDue(START + milliseconds(100)));
    fallAway(START + seconds(1));
    EXPECT_FALSE(m_Health.ProbeDue(START + seconds(1) + milliseconds(99)));
    EXPECT_TRUE(m_Health.ProbeDue(START + seconds(1) + milliseconds(200)));

    m_Health.ProbeSucceeded("http://filter/check", START + seconds(2));
    m_Health.NoteReached();
    for (int i = 0; i < settings.m_nFailuresBeforeProbing; ++i) {
        m_Health.NoteUnreached("refused", "http://filter/check", START + seconds(2), settings);
    }
    EXPECT_TRUE(m_Health.ProbeDue(START + seconds(2)))
        << "a service that was reached is probed at once";
}

TEST_F(Health, NoSettingForOutagesKeepsTheServiceAvailable) {
    WorkerSettings settings = HealthSettings();
    settings.m_nFailuresBeforeProbing = 0;
    m_Health.ProbeSucceeded("http://filter/check", START);
    for (int i = 0; i < 10; ++i) {
        m_Health.NoteUnreached("refused", "http://filter/check", START, settings);
    }
    EXPECT_TRUE(m_Health.IsAvailable());
}

TEST_F(Health, RepeatedFailuresOfOneKindAreSummedUpEveryTenSeconds) {
    const WorkerSettings settings = HealthSettings();
    for (int i = 0; i <= 4; ++i) {
        m_Health.ProbeFailed("refused", "http://filter/check", START + seconds(i), settings);
    }
    m_Health.ProbeFailed("refused", "http://filter/check", START + seconds(10), settings);
    // Each summary counts the failures since the one before.
    m_Health.ProbeFailed("refused", "http://filter/check", START + seconds(15), settings);
    m_Health.ProbeFailed("refused", "http://filter/check", START + seconds(20), settings);
    m_Health.ProbeFailed("reset", "http://filter/check", START + seconds(21), settings);
    EXPECT_EQ(m_Console.Stop(),
              "CURL: Cannot connect to chat filter http://filter/check (refused).\n\r"
              "CURL: Still cannot connect to chat filter http://filter/check (refused), 5 more "
              "attempts.\n\r"
              "CURL: Still cannot connect to chat filter http://filter/check (refused), 2 more "
              "attempts.\n\r"
              "CURL: Cannot connect to chat filter http://filter/check (reset).\n\r");
}

// Every line that shows the service's address hides its password.
TEST_F(Health, NoConsoleLineShowsTheAddresssPassword) {
    const WorkerSettings settings = HealthSettings();
    const std::string strAddress = "https://quillon:s3cret@filter.example/check";
    m_Health.ProbeFailed("refused", strAddress, START, settings);
    m_Health.ProbeFailed("refused", strAddress, START + seconds(11), settings);
    m_Health.ProbeSucceeded(strAddress, START + seconds(12));
    m_Health.NoteUnreached("reset", strAddress, START + seconds(13), HealthSettings());
    m_Health.NoteUnreached("reset", strAddress, START + seconds(13), HealthSettings());
    m_Health.NoteUnreached("reset", strAddress, START + seconds(13), HealthSettings());
    Korvane::WorkerConsole::PrintAnswerNotItsOwn(strAddress.c_str(), "another request's id");
    const std::string strMasked = "https://quillon:***@filter.example/check";
    EXPECT_EQ(m_Console.Stop(),
              "CURL: Cannot connect to chat filter " + strMasked + " (refused).\n\r" +
                  "CURL: Still cannot connect to chat filter " + strMasked +
                  " (refused), 1 more attempts.\n\r" + "Chat filter available - '" + strMasked +
                  "'.\n\r" + "Chat filter unavailable - '" + strMasked + "' (reset).\n\r" +
                  "Chat filter answer not its own - '" + strMasked +
                  "' (another request's id).\n\r");
}

// A cycle's shares set to 0 still let one line of each kind through, so
// that no setting stalls the lines.
TEST(Settings, EachShareOfACycleIsAtLeastOne) {
    WorkerSettings settings;
    settings.m_nMinStartsPerCycle = 0;
    settings.m_nMaxCacheHitsPerCycle = 0;
    settings.m_nMaxExpiredPerCycle = 0;
    EXPECT_EQ(settings.AlwaysTaken(), 1u);
    EXPECT_EQ(settings.MostCacheAnswers(), 1u);
    EXPECT_EQ(settings.MostExpiries(), 1u);
    settings.m_nMaxExpiredPerCycle = 7;
    EXPECT_EQ(settings.MostExpiries(), 7u);
}

WorkerSettings PacerSettings() {
    WorkerSettings settings;
    settings.m_nMinStartsPerCycle = 8;
    settings.m_nStartsPerSecond = 4000;
    settings.m_nMaxStartsPerCycle = 128;
    settings.m_nMaxSetUpMicrosPerCycle = 1000;
    return settings;
}

TEST(Pacer, TheBudgetIsEarnedByTimeWithinTheFloorAndTheCeiling) {
    const WorkerSettings settings = PacerSettings();
    StartPacer pacer(START);
    EXPECT_EQ(pacer.Budget(START + microseconds(500), settings), 8u) << "the floor";
    EXPECT_EQ(pacer.Budget(START + microseconds(500) + milliseconds(10), settings), 40u);
    EXPECT_EQ(pacer.Budget(START + seconds(5), settings), 128u) << "the ceiling";
    pacer.EarnFrom(START + seconds(10));
    EXPECT_EQ(pacer.Budget(START + seconds(10) + milliseconds(20), settings), 80u);
}

TEST(Pacer, AStartFitsWhileTheSetUpTimeAndTheStepItCostsAreWithinTheBound) {
    const WorkerSettings settings = PacerSettings();
    StartPacer pacer(START);
    // 20 us a transfer at first: 49 sent in one step fit 1,000 us, 50 do not.
    EXPECT_TRUE(pacer.NextStartFits(START, 48, START + microseconds(10), settings));
    EXPECT_FALSE(pacer.NextStartFits(START, 49, START + microseconds(30), settings));
    EXPECT_FALSE(pacer.NextStartFits(START, 0, START + microseconds(990), settings));
    // The start weighed is sent by the step too: 50 starts of 20 us fill the bound.
    EXPECT_TRUE(pacer.NextStartFits(START, 49, START, settings));
    EXPECT_FALSE(pacer.NextStartFits(START, 50, START, settings));
}

// New TLS connections a step may begin: what the set-up time holds at what
// a handshake has cost, one at least.
TEST(Pacer, AStepBeginsTheHandshakesItsSetUpTimeHoldsAndOneAtLeast) {
    WorkerSettings settings = PacerSettings();
    settings.m_nMaxSetUpMicrosPerCycle = 4000;
    StartPacer pacer(START);
    EXPECT_EQ(pacer.HandshakesPerStep(settings), 2u) << "1,500 us each";
    settings.m_nMaxSetUpMicrosPerCycle = 1000;
    EXPECT_EQ(pacer.HandshakesPerStep(settings), 1u);

    // A step that completed two handshakes: what its transfers did not cost is theirs.
    pacer.NoteStarted(2);
    pacer.LearnStepCost(microseconds(3040), 0, 2);
    EXPECT_DOUBLE_EQ(pacer.MicrosPerHandshake(), 0.75 * 1500.0 + 0.25 * 1500.0);
    EXPECT_DOUBLE_EQ(pacer.MicrosPerTransferStep(), 20.0) << "not mistaken for a transfer's";
    pacer.NoteStarted(2);
    pacer.LearnStepCost(microseconds(640), 0, 1);
    EXPECT_DOUBLE_EQ(pacer.MicrosPerHandshake(), 0.75 * 1500.0 + 0.25 * 600.0);
    settings.m_nMaxSetUpMicrosPerCycle = 4000;
    EXPECT_EQ(pacer.HandshakesPerStep(settings), 3u) << "1,275 us each";
}

// 60 Hz, then 30 Hz, then 60 Hz: a tenth of the tick, at most the ceiling.
// A longer tick is believed within a few, a shorter one slowly.
TEST(Pacer, TheSetUpTimeIsAShareOfTheHostsTickWithinTheCeiling) {
    WorkerSettings settings = PacerSettings();
    settings.m_nUpdateSharePercent = 10;
    settings.m_nMaxSetUpMicrosPerCycle = 5000;
    StartPacer pacer(START);
    EXPECT_DOUBLE_EQ(pacer.SetUpMicros(settings), 5000.0) << "no tick seen yet";
    WorkerClock::time_point now = START;
    for (int i = 0; i < 100; ++i) {
        pacer.Budget(now += microseconds(16667), settings);
    }
    EXPECT_NEAR(pacer.SetUpMicros(settings), 1666.7, 0.1);
    settings.m_nMaxSetUpMicrosPerCycle = 1000;
    EXPECT_DOUBLE_EQ(pacer.SetUpMicros(settings), 1000.0);
    settings.m_nMaxSetUpMicrosPerCycle = 5000;
    for (int i = 0; i < 10; ++i) {
        pacer.Budget(now += microseconds(33333), settings);
    }
    EXPECT_NEAR(pacer.SetUpMicros(settings), 3333.3, 5.0) << "within ten ticks";
    for (int i = 0; i < 10; ++i) {
        pacer.Budget(now += microseconds(16667), settings);
    }
    EXPECT_GT(pacer.SetUpMicros(settings), 2000.0) << "ten ticks are not enough to believe it";
    for (int i = 0; i < 100; ++i) {
        pacer.Budget(now += microseconds(16667), settings);
    }
    EXPECT_NEAR(pacer.SetUpMicros(settings), 1666.7, 0.1);
    pacer.Budget(now += seconds(5), settings);
    EXPECT_NEAR(pacer.TickMicros(), 0.5 * 16667.0 + 0.5 * 1e6, 1.0) << "a hitch counts as 1 s";
    EXPECT_DOUBLE_EQ(pacer.SetUpMicros(settings), 5000.0) << "held to the ceiling";
    settings.m_nUpdateSharePercent = 0;
    EXPECT_DOUBLE_EQ(pacer.SetUpMicros(settings), 5000.0);
}

TEST(Pacer, ABacklogEarnsTheBudgetFasterUntilACycleFindsTheQueueEmpty) {
    WorkerSettings settings = PacerSettings();
    settings.m_nMaxStartsPerCycle = 1000;
    StartPacer pacer(START);
    WorkerClock::time_point now = START;
    EXPECT_EQ(pacer.Budget(now += milliseconds(16), settings), 64u);
    pacer.NoteBacklog(false, false);
    EXPECT_EQ(pacer.Budget(now += milliseconds(16), settings), 64u) << "stopped by set-up time";
    pacer.NoteBacklog(true, false);
    EXPECT_EQ(pacer.Budget(now += milliseconds(16), settings), 128u);
    pacer.NoteBacklog(true, false);
    EXPECT_EQ(pacer.Budget(now += milliseconds(16), settings), 256u);
    pacer.NoteBacklog(true, false);
    EXPECT_EQ(pacer.Budget(now += milliseconds(16), settings), 512u);
    pacer.NoteBacklog(true, false);
    EXPECT_EQ(pacer.Budget(now += milliseconds(16), settings), 1000u) << "the ceiling holds";
    pacer.NoteBacklog(false, true);
    EXPECT_EQ(pacer.Budget(now += milliseconds(16), settings), 64u);
}

// No sample counts for more than twice the estimate: a step the machine gave
// to others is not what transfers cost.
TEST(Pacer, TheStepCostIsLearntFromEveryStepThatMovedTransfers) {
    StartPacer pacer(START);
    pacer.NoteStarted(10);
    pacer.LearnStepCost(microseconds(300), 0, 0);
    EXPECT_DOUBLE_EQ(pacer.MicrosPerTransferStep(), 0.75 * 20.0 + 0.25 * 30.0);
    const double dBefore = pacer.MicrosPerTransferStep();
    pacer.LearnStepCost(microseconds(1000), 0, 0);
    EXPECT_DOUBLE_EQ(pacer.MicrosPerTransferStep(), dBefore) << "a step that moved nothing";
    pacer.LearnStepCost(microseconds(40), 4, 0);
    EXPECT_DOUBLE_EQ(pacer.MicrosPerTransferStep(), 0.75 * dBefore + 0.25 * 10.0);
    const double dLow = pacer.MicrosPerTransferStep();
    pacer.LearnStepCost(microseconds(4000), 4, 0);
    EXPECT_DOUBLE_EQ(pacer.MicrosPerTransferStep(), 0.75 * dLow + 0.25 * 2.0 * dLow)
        << "1,000 us a transfer counts as twice the estimate";
}

WorkerSettings CacheSettings() {
    WorkerSettings settings;
    settings.m_nVerdictCacheLifetimeMs = 30000;
    settings.m_nVerdictCacheOutageLifetimeMs = 300000;
    settings.m_nVerdictCacheMaxEntries = 3;
    settings.m_nVerdictCacheMaxBytes = 1 << 20;
    return settings;
}

TEST(Cache, AnEntryAnswersForItsLifetimeAndLongerWhileTheServiceIsAway) {
    const WorkerSettings settings = CacheSettings();
    VerdictCache cache;
    VerdictCache::Found found{};
    cache.Keep("hello", ChatFilterMessage::FR_Bad, "", START, settings);
    ASSERT_TRUE(cache.Answer("hello", true, START + seconds(29), settings, found));
    EXPECT_EQ(found.m_Verdict, ChatFilterMessage::FR_Bad);
    EXPECT_EQ(found.m_Age, seconds(29));
    EXPECT_FALSE(cache.Answer("hello", true, START + seconds(30), settings, found));
    EXPECT_TRUE(cache.Answer("hello", false, START + seconds(299), settings, found));
    EXPECT_FALSE(cache.Answer("hello", false, START + seconds(300), settings, found));
    EXPECT_EQ(cache.Entries(), 0u) << "an entry past every use goes";
    EXPECT_EQ(cache.Hits(), 2u);
    EXPECT_EQ(cache.Misses(), 2u);
}

TEST(Cache, TheLeastRecentlyUsedGoFirstToKeepTheBounds) {
    WorkerSettings settings = CacheSettings();
    VerdictCache cache;
    VerdictCache::Found found{};
    cache.Keep("a", ChatFilterMessage::FR_Good, "", START, settings);
    cache.Keep("b", ChatFilterMessage::FR_Good, "", START, settings);
    cache.Keep("c", ChatFilterMessage::FR_Good, "", START, settings);
    ASSERT_TRUE(cache.Answer("a", true, START, settings, found));
    cache.Keep("d", ChatFilterMessage::FR_Good, "", START, settings);
    EXPECT_FALSE(cache.Answer("b", true, START, settings, found)) << "used least lately";
    EXPECT_TRUE(cache.Answer("a", true, START, settings, found));
    EXPECT_EQ(cache.Entries(), 3u);
    EXPECT_EQ(cache.Evictions(), 1u);

    settings.m_nVerdictCacheMaxBytes = 2 * VerdictCache::BytesOf("x");
    cache.Keep("e", ChatFilterMessage::FR_Good, "", START, settings);
    EXPECT_EQ(cache.Entries(), 2u);
    EXPECT_EQ(cache.Bytes(), 2 * VerdictCache::BytesOf("x"));
}

TEST(Cache, ALongTextCountsItsOwnAllocation) {
    const std::string strShort(std::string().capacity(), 's');
    const std::string strLong(std::string().capacity() + 1, 'l');
    EXPECT_GT(VerdictCache::BytesOf(strLong), VerdictCache::BytesOf(strShort) + strLong.size());
    const WorkerSettings settings = CacheSettings();
    VerdictCache cache;
    cache.Keep(strLong, ChatFilterMessage::FR_Good, "", START, settings);
    EXPECT_EQ(cache.Bytes(), VerdictCache::BytesOf(strLong));
    cache.Keep(strLong, ChatFilterMessage::FR_Bad, "", START, settings);
    EXPECT_EQ(cache.Bytes(), VerdictCache::BytesOf(strLong)) << "kept again, counted once";
}

TEST(Cache, AnEntryKeepsTheIdOfTheRequestThatJudgedIt) {
    const WorkerSettings settings = CacheSettings();
    VerdictCache cache;
    VerdictCache::Found found{};
    cache.Keep("a", ChatFilterMessage::FR_Good, "00000000abcd000000000012", START, settings);
    cache.Keep("b", ChatFilterMessage::FR_Good, "", START, settings);
    ASSERT_TRUE(cache.Answer("a", true, START, settings, found));
    EXPECT_STREQ(found.m_szRequestId, "00000000abcd000000000012");
    ASSERT_TRUE(cache.Answer("b", true, START, settings, found));
    EXPECT_STREQ(found.m_szRequestId, "");
}

TEST(Cache, NoEntriesOrNoBytesTurnItOff) {
    WorkerSettings settings = CacheSettings();
    settings.m_nVerdictCacheMaxBytes = 0;
    VerdictCache cache;
    VerdictCache::Found found{};
    cache.Keep("a", ChatFilterMessage::FR_Good, "", START, settings);
    EXPECT_FALSE(cache.Answer("a", true, START, settings, found));
    EXPECT_EQ(cache.Misses(), 0u) << "a cache turned off counts nothing";
    EXPECT_FALSE(VerdictCache::IsOn(settings));
}

TEST(Latency, PercentilesOverTheLastTenToTwentySeconds) {
    LatencyWindow window;
    for (int i = 1; i <= 100; ++i) {
        window.Add(microseconds(i * 1000), START + milliseconds(i));
    }
    LatencyWindow::Figures figures = window.Read(START + seconds(1));
    EXPECT_EQ(figures.m_nSamples, 100u);
    EXPECT_EQ(figures.m_Max, microseconds(100000));
    EXPECT_GE(figures.m_P50, microseconds(50000));
    EXPECT_LE(figures.m_P50, microseconds(50000 * 5 / 4));
    EXPECT_GE(figures.m_P99, microseconds(99000));
    EXPECT_LE(figures.m_P99, microseconds(100000));
    window.Add(microseconds(3000), START + seconds(2));
    EXPECT_EQ(window.Read(START + seconds(2)).m_Max, microseconds(100000))
        << "the largest, not the last";
    window.Add(microseconds(7), START + seconds(12));
    EXPECT_EQ(window.Read(START + seconds(12)).m_nSamples, 102u) << "the older half stays";
    EXPECT_EQ(window.Read(START + seconds(23)).m_nSamples, 1u);
    EXPECT_EQ(window.Read(START + seconds(33)).m_nSamples, 0u);
}

TEST(Latency, APercentileIsTheSampleAtItsRankRoundedUp) {
    LatencyWindow window;
    for (const int nMicros : {1000, 2000, 3000}) {
        window.Add(microseconds(nMicros), START);
    }
    const LatencyWindow::Figures figures = window.Read(START);
    EXPECT_GE(figures.m_P50, microseconds(2000));
    EXPECT_LT(figures.m_P50, microseconds(3000));
}

// An owner that records what it gets, and can be told to throw.
class RecordingOwner : public ChatDataInterface {
public:
    void AddMessage(ChatFilterMessage*) override {}
    ChatFilterMessage* GetMessage() override { return nullptr; }
    void GetFilteredMessages(std::list<ChatFilterMessage*>&) override {}
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        if (pMsg == m_pOutOfMemoryFor) {
            m_pOutOfMemoryFor = nullptr;
            throw std::bad_alloc();
        }
        pMsg->Acquire();
        m_Received.push_back(pMsg);
        if (pMsg == m_pThrowFor) {
            throw std::runtime_error("handler");
        }
    }
    RecordingOwner() = default;
    RecordingOwner(const RecordingOwner&) = delete;
    RecordingOwner& operator=(const RecordingOwner&) = delete;
    virtual ~RecordingOwner() {
        for (ChatFilterMessage* pMsg : m_Received) {
            pMsg->Release();
        }
    }

    std::vector<ChatFilterMessage*> m_Received;
    ChatFilterMessage* m_pThrowFor = nullptr;
    ChatFilterMessage* m_pOutOfMemoryFor = nullptr;
};

class Lines : public testing::Test {
protected:
    ChatFilterMessage* Line(const std::string& strText) {
        m_Created.push_back(quillon_test::NewMessage(strText));
        return m_Created.back();
    }
    void Queue(ChatFilterMessage* pMsg) {
        m_Ledger.MakeRoomToHandBack(1);
        pMsg->Acquire();
        m_Ledger.QueueHandBack(pMsg);
    }
    ~Lines() override {
        for (ChatFilterMessage* pMsg : m_Created) {
            pMsg->Release();
        }
    }

    std::vector<ChatFilterMessage*> m_Created;
    LineLedger m_Ledger;
    WorkerCounters m_Counters;
    RecordingOwner m_Owner;
};

// A line held again after a transfer keeps its place before the lines
// queued after it, however late it was taken; one short of resources waits
// its turn behind them.
TEST_F(Lines, HeldLinesWaitInTheOrderTheyWereQueuedAndEachStateIsCounted) {
    ChatFilterMessage* pShort = Line("65:65:short of descriptors");
    ChatFilterMessage* pOld = Line("65:65:old");
    ChatFilterMessage* pNew = Line("65:65:new");
    pShort->m_QueuedAt = START - seconds(1);
    pOld->m_QueuedAt = START;
    pNew->m_QueuedAt = START + seconds(1);
    for (ChatFilterMessage* pMsg : {pShort, pOld, pNew}) {
        pMsg->Acquire();
    }
    m_Ledger.Hold(WaitingLine{pNew, START + seconds(2), CURLE_OK, 0, LineState::HeldForService});
    m_Ledger.Hold(
        WaitingLine{pShort, START, CURLE_COULDNT_CONNECT, 1, LineState::ShortOfResources});
    m_Ledger.Hold(
        WaitingLine{pOld, START + seconds(5), CURLE_RECV_ERROR, 1, LineState::HeldForService});
    std::vector<const ChatFilterMessage*> order;
    for (const WaitingLine& line : m_Ledger.Waiting()) {
        order.push_back(line.m_pMsg);
    }
    EXPECT_EQ(order, (std::vector<const ChatFilterMessage*>{pOld, pNew, pShort}));
    EXPECT_EQ(m_Ledger.Count(LineState::HeldForService), 2u);
    EXPECT_EQ(m_Ledger.Count(LineState::ShortOfResources), 1u);
    while (!m_Ledger.Waiting().empty()) {
        ChatFilterMessage* pMsg = m_Ledger.Waiting().front().m_pMsg;
        m_Ledger.Unhold(m_Ledger.Waiting().begin());
        pMsg->Release();
    }
    EXPECT_EQ(m_Ledger.Count(LineState::ShortOfResources), 0u);
    EXPECT_EQ(m_Ledger.Count(LineState::HeldForService), 0u);

    LineState state = LineState::Outside;
    m_Ledger.Change(state, LineState::InFlight);
    m_Ledger.Change(state, LineState::AwaitingRetry);
    EXPECT_EQ(m_Ledger.Count(LineState::InFlight), 0u);
    EXPECT_EQ(m_Ledger.Count(LineState::AwaitingRetry), 1u);
    m_Ledger.Change(state, LineState::Outside);
    EXPECT_EQ(m_Ledger.Count(LineState::AwaitingRetry), 0u);
}

TEST_F(Lines, EveryLineGoesBackOnceInOrderWhenTheHandlerThrowsForOne) {
    ChatFilterMessage* pFirst = Line("65:65:first");
    ChatFilterMessage* pSecond = Line("65:65:second");
    ChatFilterMessage* pThird = Line("65:65:third");
    Queue(pFirst);
    Queue(pSecond);
    Queue(pThird);
    m_Owner.m_pThrowFor = pFirst;
    EXPECT_THROW(m_Ledger.HandBackInTurn(&m_Owner, m_Counters), std::runtime_error);
    EXPECT_EQ(m_Owner.m_Received, (std::vector<ChatFilterMessage*>{pFirst, pSecond, pThird}));
    EXPECT_EQ(m_Ledger.Count(LineState::HandingBack), 0u);
    EXPECT_EQ(m_Counters.m_nOutcomes[static_cast<size_t>(ChatFilterMessage::Outcome::NoResultCode)],
              3u);
}

TEST_F(Lines, AnOwnerOutOfMemoryGetsTheLineAndTheOnesAfterItLater) {
    ChatFilterMessage* pFirst = Line("65:65:first");
    ChatFilterMessage* pSecond = Line("65:65:second");
    Queue(pFirst);
    Queue(pSecond);
    m_Owner.m_pOutOfMemoryFor = pFirst;
    EXPECT_THROW(m_Ledger.HandBackInTurn(&m_Owner, m_Counters), std::bad_alloc);
    EXPECT_TRUE(m_Owner.m_Received.empty());
    EXPECT_EQ(m_Ledger.Count(LineState::HandingBack), 2u);
    m_Ledger.HandBackInTurn(&m_Owner, m_Counters);
    EXPECT_EQ(m_Owner.m_Received, (std::vector<ChatFilterMessage*>{pFirst, pSecond}));
    EXPECT_EQ(pFirst->GetNumReferences(), 2u) << "its creator's and its owner's";
    EXPECT_EQ(m_Counters.m_nOutcomes[static_cast<size_t>(ChatFilterMessage::Outcome::NoResultCode)],
              2u)
        << "a line the owner had no room for is counted once it has it";
}

TEST_F(Lines, TheFirstOfSeveralHandlerExceptionsReachesTheCaller) {
    ChatFilterMessage* pFirst = Line("65:65:first");
    ChatFilterMessage* pSecond = Line("65:65:second");
    Queue(pFirst);
    Queue(pSecond);
    struct ThrowingOwner : RecordingOwner {
        void AddFilteredMessage(ChatFilterMessage* pMsg) override {
            RecordingOwner::AddFilteredMessage(pMsg);
            throw std::runtime_error(pMsg->m_strText);
        }
    } owner;
    try {
        m_Ledger.HandBackInTurn(&owner, m_Counters);
        ADD_FAILURE() << "nothing thrown";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "65:65:first");
    }
    EXPECT_EQ(owner.m_Received, (std::vector<ChatFilterMessage*>{pFirst, pSecond}));
}

TEST_F(Lines, LinesQueuedWhileHandingBackGoInTheNextTurn) {
    ChatFilterMessage* pFirst = Line("65:65:first");
    ChatFilterMessage* pLater = Line("65:65:later");
    Queue(pFirst);
    struct QueueingOwner : RecordingOwner {
        std::function<void()> m_OnFirst;
        void AddFilteredMessage(ChatFilterMessage* pMsg) override {
            RecordingOwner::AddFilteredMessage(pMsg);
            if (m_OnFirst) {
                std::exchange(m_OnFirst, nullptr)();
            }
        }
    } owner;
    owner.m_OnFirst = [&] { Queue(pLater); };
    m_Ledger.HandBackInTurn(&owner, m_Counters);
    EXPECT_EQ(owner.m_Received, std::vector<ChatFilterMessage*>{pFirst});
    m_Ledger.HandBackInTurn(&owner, m_Counters);
    EXPECT_EQ(owner.m_Received, (std::vector<ChatFilterMessage*>{pFirst, pLater}));
}

TEST_F(Lines, FollowersGetTheAnswerAfterTheirLeaderOrGoOnWithoutIt) {
    SameTextLines sameText(m_Ledger);
    int leader = 0;
    int otherLeader = 0;
    ASSERT_TRUE(sameText.Lead("hello", &leader));
    EXPECT_FALSE(sameText.Lead("hello", &otherLeader)) << "one leader a text";
    ChatFilterMessage* pFollower = Line("65:65:hello");
    ASSERT_TRUE(sameText.Follow("hello", pFollower, START));
    EXPECT_FALSE(sameText.Follow("other", pFollower, START));
    EXPECT_EQ(m_Ledger.Count(LineState::FollowingSameText), 1u);

    ChatFilterMessage* pAnswered = Line("65:65:hello");
    pAnswered->m_Result = ChatFilterMessage::FR_Bad;
    pAnswered->m_eOutcome = ChatFilterMessage::Outcome::Verdict;
    pAnswered->m_nHttpStatus = 200;
    sameText.PassOn("hello", &otherLeader, *pAnswered);
    EXPECT_EQ(m_Ledger.Count(LineState::FollowingSameText), 1u) << "not its leader";
    sameText.PassOn("hello", &leader, *pAnswered);
    EXPECT_EQ(m_Ledger.Count(LineState::FollowingSameText), 0u);
    m_Ledger.HandBackInTurn(&m_Owner, m_Counters);
    ASSERT_EQ(m_Owner.m_Received, std::vector<ChatFilterMessage*>{pFollower});
    EXPECT_EQ(pFollower->m_Result, ChatFilterMessage::FR_Bad);
    EXPECT_EQ(pFollower->m_nHttpStatus, 200);

    ASSERT_TRUE(sameText.Lead("again", &leader));
    ChatFilterMessage* pWaiting = Line("65:65:again");
    ASSERT_TRUE(sameText.Follow("again", pWaiting, START));
    sameText.LetGoOn("again", &leader);
    EXPECT_EQ(m_Ledger.Count(LineState::HeldForService), 1u);
    EXPECT_TRUE(sameText.Empty());
}

// A leader that never went out for want of descriptors lets its followers
// wait for them too, each with the time limit it was taken with, not one
// from anew as a line held for the service gets.
TEST_F(Lines, FollowersOfALeaderShortOfResourcesKeepTheirTimeLimits) {
    SameTextLines sameText(m_Ledger);
    int leader = 0;
    ASSERT_TRUE(sameText.Lead("hello", &leader));
    ChatFilterMessage* pFollower = Line("65:65:hello");
    const WorkerClock::time_point takenAt = START + std::chrono::milliseconds(7);
    ASSERT_TRUE(sameText.Follow("hello", pFollower, takenAt));
    sameText.LetGoOnShortOfResources("hello", &leader, CURLE_COULDNT_CONNECT);
    EXPECT_TRUE(sameText.Empty());
    ASSERT_EQ(m_Ledger.Count(LineState::ShortOfResources), 1u);
    const WaitingLine& waiting = m_Ledger.Waiting().front();
    EXPECT_EQ(waiting.m_pMsg, pFollower);
    EXPECT_EQ(waiting.m_TakenAt, takenAt);
    EXPECT_EQ(waiting.m_LastResult, CURLE_COULDNT_CONNECT);
}

TEST_F(Lines, AfterAnAddressChangeNoLineFollowsAnOldTransfer) {
    SameTextLines sameText(m_Ledger);
    int oldLeader = 0;
    int newLeader = 0;
    ASSERT_TRUE(sameText.Lead("hello", &oldLeader));
    ChatFilterMessage* pBefore = Line("65:65:hello");
    ASSERT_TRUE(sameText.Follow("hello", pBefore, START));
    sameText.TakeNoMoreFollowers();
    EXPECT_FALSE(sameText.Follow("hello", Line("65:65:hello"), START));
    ASSERT_TRUE(sameText.Lead("hello", &newLeader));
    ChatFilterMessage* pAfter = Line("65:65:hello");
    ASSERT_TRUE(sameText.Follow("hello", pAfter, START));

    ChatFilterMessage* pAnswered = Line("65:65:hello");
    pAnswered->m_Result = ChatFilterMessage::FR_Good;
    sameText.PassOn("hello", &oldLeader, *pAnswered);
    m_Ledger.HandBackInTurn(&m_Owner, m_Counters);
    EXPECT_EQ(m_Owner.m_Received, std::vector<ChatFilterMessage*>{pBefore})
        << "a line that waited already gets the old answer";
    EXPECT_EQ(m_Ledger.Count(LineState::FollowingSameText), 1u);
}

TEST_F(Lines, AFollowerPastItsDeadlineEndsAloneWithWhatItsLeaderWaitedFor) {
    SameTextLines sameText(m_Ledger);
    int leader = 0;
    WorkerSettings settings;
    settings.m_nVerdictDeadlineMs = 1000;
    ASSERT_TRUE(sameText.Lead("late", &leader));
    ChatFilterMessage* pLate = Line("65:65:late\x1b[2J");
    pLate->m_QueuedAt = START;
    ChatFilterMessage* pInTime = Line("65:65:late");
    pInTime->m_QueuedAt = START + seconds(1);
    ASSERT_TRUE(sameText.Follow("late", pLate, START));
    ASSERT_TRUE(sameText.Follow("late", pInTime, START));
    size_t nRoom = 5;
    StdoutCapture console;
    ASSERT_TRUE(sameText.EndPastTheDeadline(START + seconds(1), settings, nRoom,
                                            [](SameTextLines::Leader, CURLcode& code) {
                                                code = CURLE_OPERATION_TIMEDOUT;
                                                return "waited";
                                            }));
    EXPECT_EQ(console.Stop(),
              "No verdict within the deadline ('waited') - '65:65:late\\x1b[2J'.\n\r");
    EXPECT_EQ(nRoom, 4u);
    m_Ledger.HandBackInTurn(&m_Owner, m_Counters);
    ASSERT_EQ(m_Owner.m_Received, std::vector<ChatFilterMessage*>{pLate});
    EXPECT_EQ(pLate->m_eOutcome, ChatFilterMessage::Outcome::DeadlinePassed);
    EXPECT_EQ(pLate->m_nCurlCode, CURLE_OPERATION_TIMEDOUT);
    EXPECT_EQ(m_Ledger.Count(LineState::FollowingSameText), 1u);
}

}  // namespace
