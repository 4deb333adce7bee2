#ifndef QUILLON_WORKER_COUNTERS_H
#define QUILLON_WORKER_COUNTERS_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "ChatDataInterface.h"
#include "WorkerSettings.h"

namespace Korvane {

// Times taken (AddMessage to hand-back, a transfer to its answer) over a
// window of 10 to 20 seconds: two histograms of 10 s each, the older one
// dropped as a new one begins. Percentiles are within a quarter of a power
// of two.
class LatencyWindow {
public:
    struct Figures {
        uint64_t m_nSamples = 0;
        std::chrono::microseconds m_P50{0};
        std::chrono::microseconds m_P99{0};
        std::chrono::microseconds m_Max{0};
    };
    void Add(std::chrono::microseconds taken, WorkerClock::time_point now);
    Figures Read(WorkerClock::time_point now) const;

private:
    // Four buckets to each power of two of microseconds.
    static constexpr size_t BUCKETS = 4 * 40;
    struct Histogram {
        std::array<uint32_t, BUCKETS> m_nCounts{};
        uint64_t m_nSamples = 0;
        int64_t m_nMaxMicros = 0;
    };
    static constexpr WorkerClock::duration WINDOW_HALF = std::chrono::seconds(10);
    static size_t BucketOf(int64_t nMicros);
    static int64_t UpperBoundOf(size_t nBucket);
    static int64_t Percentile(double dShare, const Histogram& older, const Histogram& newer);
    void Rotate(WorkerClock::time_point now);

    Histogram m_Older;
    Histogram m_Newer;
    WorkerClock::time_point m_NewerSince;
};

// What the worker has done since it was made, for the snapshot.
struct WorkerCounters {
    std::array<uint64_t, ChatFilterMessage::OUTCOME_COUNT> m_nOutcomes{};
    uint64_t m_nRetries = 0;
    uint64_t m_nProbes = 0;
    uint64_t m_nConnectionsReused = 0;
    uint64_t m_nLinesCoalesced = 0;
    uint64_t m_nHedgesSent = 0;
    uint64_t m_nHedgesWon = 0;
    uint64_t m_nOverRetryBudget = 0;
    LatencyWindow m_Latency;
    // From a transfer's start to the end of an answer that judged its line:
    // what the hedge delay is learned from.
    LatencyWindow m_AnswerTimes;

    // A line the owner has now, with what it took.
    void CountHandedBack(const ChatFilterMessage& msg, WorkerClock::time_point now) {
        ++m_nOutcomes[static_cast<size_t>(msg.m_eOutcome)];
        m_Latency.Add(msg.m_TimeTaken, now);
    }
};

}  // namespace Korvane

#endif
