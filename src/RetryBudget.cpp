/*
 * Counts transfers in one slot per second and decides from the recent sums whether another may go.
 * Old counts expire without a timer: writing reuses a stale slot and reading skips it. The Allows
 * methods record nothing, so a transfer counts once NoteFirstAttempt or NoteExtra is called for
 * it.
 */
#include "RetryBudget.h"

#include <algorithm>

namespace Korvane {

int64_t RetryBudget::SecondOf(WorkerClock::time_point now) {
    return std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
}

RetryBudget::Second& RetryBudget::Current(WorkerClock::time_point now) {
    const int64_t nSecond = SecondOf(now);
    // Seconds ten apart share a slot: 1007 lands in slot 7 and wipes what 997 left there, which
    // would otherwise be counted as new.
    Second& second = m_Seconds[static_cast<size_t>(nSecond) % SECONDS];
    if (second.m_nSecond != nSecond) {
        second = Second{};
        second.m_nSecond = nSecond;
    }
    return second;
}

RetryBudget::Totals RetryBudget::Recent(WorkerClock::time_point now) const {
    const int64_t nNow = SecondOf(now);
    Totals totals;
    for (const Second& second : m_Seconds) {
        if (second.m_nSecond > nNow - static_cast<int64_t>(SECONDS)) {
            totals.m_nFirst += second.m_nFirst;
            totals.m_nExtra += second.m_nExtra;
            totals.m_nHedges += second.m_nHedges;
        }
    }
    return totals;
}

void RetryBudget::NoteFirstAttempt(WorkerClock::time_point now) {
    ++Current(now).m_nFirst;
}

void RetryBudget::NoteExtra(WorkerClock::time_point now, bool bHedge) {
    Second& second = Current(now);
    ++second.m_nExtra;
    second.m_nHedges += bHedge ? 1 : 0;
}

bool RetryBudget::ExtraFits(const Totals& recent, const WorkerSettings& settings) {
    if (settings.m_nRetryBudgetPercent <= 0) {
        return true;
    }
    // The division rounds down, so the floor alone lets extras through when traffic is low. With
    // 40 first attempts, 10 percent and a floor of 3, 7 are allowed: the seventh extra goes, the
    // eighth does not.
    const uint64_t nAllowed =
        recent.m_nFirst * static_cast<uint64_t>(settings.m_nRetryBudgetPercent) / 100 +
        static_cast<uint64_t>(std::max(0, settings.m_nRetryBudgetFloor));
    return recent.m_nExtra < nAllowed;
}

bool RetryBudget::AllowsExtra(WorkerClock::time_point now, const WorkerSettings& settings) const {
    return ExtraFits(Recent(now), settings);
}

// The first hedge of a quiet chat goes too: the share is of the requests
// with this one among them.
bool RetryBudget::AllowsHedge(WorkerClock::time_point now, const WorkerSettings& settings) const {
    if (settings.m_nHedgePercent <= 0 || Paused(now)) {
        return false;
    }
    const Totals recent = Recent(now);
    if (!ExtraFits(recent, settings)) {
        return false;
    }
    // Hedges are already within m_nExtra, so they are not added again. At 5 percent with one
    // recent hedge, a second needs 40 requests: 200 <= 200.
    const uint64_t nRequests = recent.m_nFirst + recent.m_nExtra + 1;
    return (recent.m_nHedges + 1) * 100 <=
               nRequests * static_cast<uint64_t>(settings.m_nHedgePercent) ||
           recent.m_nHedges == 0;
}

// A shorter pause arriving later never cuts a longer one short.
void RetryBudget::PauseUntil(WorkerClock::time_point until) {
    m_PausedUntil = std::max(m_PausedUntil, until);
}

}  // namespace Korvane
