#include "StartPacer.h"

#include <algorithm>

namespace Korvane {

// The ceiling holds whatever came before: a hitch of the host, a long probe,
// or an Update made long by expensive starts, which would earn a bigger
// budget for the next one.
size_t StartPacer::Budget(WorkerClock::time_point now, const WorkerSettings& settings) {
    const double dSeconds = std::chrono::duration<double>(now - m_LastStartCycle).count();
    m_LastStartCycle = now;
    const double dEarned = dSeconds * static_cast<double>(settings.m_nStartsPerSecond);
    const size_t nCeiling = settings.m_nMaxStartsPerCycle;
    const size_t nEarned =
        dEarned < static_cast<double>(nCeiling) ? static_cast<size_t>(dEarned) : nCeiling;
    return std::max(settings.m_nMinStartsPerCycle, nEarned);
}

void StartPacer::ExpectHandshakes() {
    m_dMicrosPerTransferStep =
        std::max(m_dMicrosPerTransferStep, FIRST_GUESS_MICROS_PER_TLS_TRANSFER_STEP);
}

// The time the taking has used so far, and the step that will send the
// starts: most of a start's cost comes in that step, after the taking.
bool StartPacer::NextStartFits(WorkerClock::time_point setUpStart, size_t nStarted,
                               WorkerClock::time_point now, const WorkerSettings& settings) const {
    const double dTakenMicros = std::chrono::duration<double, std::micro>(now - setUpStart).count();
    const double dSendingMicros = static_cast<double>(nStarted + 1) * m_dMicrosPerTransferStep;
    return dTakenMicros + dSendingMicros <= static_cast<double>(settings.m_nMaxSetUpMicrosPerCycle);
}

// Answers read, requests sent and handshakes cost the step alike, so none is
// mistaken for another.
void StartPacer::LearnStepCost(WorkerClock::duration step, size_t nEndedOrHandshaking) {
    const size_t nTransfers = m_nStartedThisCycle + nEndedOrHandshaking;
    m_nStartedThisCycle = 0;
    if (nTransfers == 0) {
        return;
    }
    const double dMicros = std::chrono::duration<double, std::micro>(step).count();
    const double dSample = dMicros / static_cast<double>(nTransfers);
    m_dMicrosPerTransferStep = 0.75 * m_dMicrosPerTransferStep + 0.25 * dSample;
}

}  // namespace Korvane
