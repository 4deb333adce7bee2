#ifndef QUILLON_WORKER_SETTINGS_H
#define QUILLON_WORKER_SETTINGS_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace Korvane {

using WorkerClock = std::chrono::steady_clock;

// What the worker's rooms follow, copied from the host's settings once per
// poll cycle, so that one cycle works to one set of them.
struct WorkerSettings {
    std::string m_strAddress;
    size_t m_nMaxTextLength = 0;
    long m_nTransferTimeoutMs = 0;
    size_t m_nMaxRequestsInFlight = 0;
    size_t m_nMaxIdleConnections = 0;
    size_t m_nMinStartsPerCycle = 0;
    size_t m_nStartsPerSecond = 0;
    size_t m_nMaxStartsPerCycle = 0;
    size_t m_nMaxRefusalsPerCycle = 0;
    long m_nMaxSetUpMicrosPerCycle = 0;
    int32_t m_nUpdateSharePercent = 0;
    long m_nVerdictDeadlineMs = 0;
    size_t m_nMaxExpiredPerCycle = 0;
    int32_t m_nFailuresBeforeProbing = 0;
    long m_nBackoffBaseMs = 0;
    long m_nBackoffCeilingMs = 0;
    int32_t m_nMaxAttempts = 0;
    int32_t m_nRetryBudgetPercent = 0;
    int32_t m_nRetryBudgetFloor = 0;
    int32_t m_nHedgePercent = 0;
    int32_t m_nHedgeDelayPercentOfP99 = 0;
    long m_nHedgeDelayFloorMs = 0;
    long m_nHedgeDelayCeilingMs = 0;
    long m_nReusedConnectionAnswerWaitMs = 0;
    long m_nVerdictCacheLifetimeMs = 0;
    long m_nVerdictCacheOutageLifetimeMs = 0;
    size_t m_nVerdictCacheMaxEntries = 0;
    size_t m_nVerdictCacheMaxBytes = 0;
    size_t m_nMaxCacheHitsPerCycle = 0;
    bool m_bCoalesceIdenticalLines = false;

    // Lines a cycle always takes, and answers from the cache it gives at most.
    size_t AlwaysTaken() const { return m_nMinStartsPerCycle > 0 ? m_nMinStartsPerCycle : 1; }
    size_t MostExpiries() const { return m_nMaxExpiredPerCycle > 0 ? m_nMaxExpiredPerCycle : 1; }
    size_t MostCacheAnswers() const {
        return m_nMaxCacheHitsPerCycle > 0 ? m_nMaxCacheHitsPerCycle : 1;
    }
};

// A line's deadline counts from when it was queued, its time limit from when
// the worker took it; 0 is none.
inline WorkerClock::time_point DeadlineOf(WorkerClock::time_point queuedAt,
                                          const WorkerSettings& settings) {
    return queuedAt + std::chrono::milliseconds(settings.m_nVerdictDeadlineMs);
}

inline bool PastTheDeadline(WorkerClock::time_point queuedAt, WorkerClock::time_point now,
                            const WorkerSettings& settings) {
    return settings.m_nVerdictDeadlineMs > 0 && now >= DeadlineOf(queuedAt, settings);
}

inline bool PastTheTimeLimit(WorkerClock::time_point takenAt, WorkerClock::time_point now,
                             const WorkerSettings& settings) {
    return settings.m_nTransferTimeoutMs > 0 &&
           now - takenAt >= std::chrono::milliseconds(settings.m_nTransferTimeoutMs);
}

}  // namespace Korvane

#endif
