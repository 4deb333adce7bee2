#ifndef QUILLON_RETRY_BUDGET_H
#define QUILLON_RETRY_BUDGET_H

#include <array>
#include <cstdint>

#include "WorkerSettings.h"

namespace Korvane {

// The transfers lines make beyond their first, against the first ones, over
// the last ten seconds: retries, resends on a fresh connection and hedges
// together stay within a share of the first attempts, so a service that
// fails everything gets little more than one request a line. A busy answer's
// Retry-After pauses every line's retries and hedges until then.
class RetryBudget {
public:
    void NoteFirstAttempt(WorkerClock::time_point now);
    // A transfer beyond a line's first; hedges are counted apart as well.
    void NoteExtra(WorkerClock::time_point now, bool bHedge);

    // One more transfer beyond a line's first fits the budget now.
    bool AllowsExtra(WorkerClock::time_point now, const WorkerSettings& settings) const;
    // A hedge fits it, and the share of hedges among recent requests.
    bool AllowsHedge(WorkerClock::time_point now, const WorkerSettings& settings) const;

    void PauseUntil(WorkerClock::time_point until);
    bool Paused(WorkerClock::time_point now) const { return now < m_PausedUntil; }

private:
    static constexpr size_t SECONDS = 10;
    struct Second {
        int64_t m_nSecond = -1;
        uint64_t m_nFirst = 0;
        uint64_t m_nExtra = 0;
        uint64_t m_nHedges = 0;
    };
    struct Totals {
        uint64_t m_nFirst = 0;
        uint64_t m_nExtra = 0;
        uint64_t m_nHedges = 0;
    };
    static int64_t SecondOf(WorkerClock::time_point now);
    static bool ExtraFits(const Totals& recent, const WorkerSettings& settings);
    Second& Current(WorkerClock::time_point now);
    Totals Recent(WorkerClock::time_point now) const;

    std::array<Second, SECONDS> m_Seconds{};
    WorkerClock::time_point m_PausedUntil{};
};

}  // namespace Korvane

#endif
