#include "StartPacer.h"

#include <algorithm>

namespace Korvane {

namespace {

// A longer tick is believed soon: a host that pumped without pause while it
// loaded starts ticking, and its first ticks need their share. A shorter one
// slowly, as what a hitch lent goes back. No sample counts for more than a
// second; a share of any tick is held to the ceiling anyway.
constexpr double LONGEST_TICK_MICROS = 1e6;
constexpr double LONGER_TICK_WEIGHT = 0.5;
constexpr double SHORTER_TICK_WEIGHT = 0.1;
// A backlog doubles the pace each cycle it grows, up to this many times.
constexpr double MOST_BACKLOG_FACTOR = 64.0;

double Learnt(double dSoFar, double dSample) {
    return 0.75 * dSoFar + 0.25 * std::min(dSample, 2.0 * dSoFar);
}

}  // namespace

// The ceiling holds whatever came before: a hitch of the host, a long probe,
// or an Update made long by expensive starts, which would earn a bigger
// budget for the next one.
size_t StartPacer::Budget(WorkerClock::time_point now, const WorkerSettings& settings) {
    const double dSeconds = std::chrono::duration<double>(now - m_LastStartCycle).count();
    m_LastStartCycle = now;
    const double dSample = std::min(dSeconds * 1e6, LONGEST_TICK_MICROS);
    const double dWeight = dSample > m_dTickMicros ? LONGER_TICK_WEIGHT : SHORTER_TICK_WEIGHT;
    m_dTickMicros =
        m_dTickMicros == 0.0 ? dSample : (1.0 - dWeight) * m_dTickMicros + dWeight * dSample;
    const double dEarned =
        dSeconds * static_cast<double>(settings.m_nStartsPerSecond) * m_dBacklogFactor;
    const size_t nCeiling = settings.m_nMaxStartsPerCycle;
    const size_t nEarned =
        dEarned < static_cast<double>(nCeiling) ? static_cast<size_t>(dEarned) : nCeiling;
    return std::max(settings.m_nMinStartsPerCycle, nEarned);
}

void StartPacer::NoteBacklog(bool bStoppedAtTheBudget, bool bQueueEmptied) {
    if (bQueueEmptied) {
        m_dBacklogFactor = 1.0;
    } else if (bStoppedAtTheBudget) {
        m_dBacklogFactor = std::min(2.0 * m_dBacklogFactor, MOST_BACKLOG_FACTOR);
    }
}

// Before the second cycle there is no tick to take a share of: the ceiling.
double StartPacer::SetUpMicros(const WorkerSettings& settings) const {
    const double dCeiling = static_cast<double>(settings.m_nMaxSetUpMicrosPerCycle);
    if (m_dTickMicros == 0.0 || settings.m_nUpdateSharePercent <= 0) {
        return dCeiling;
    }
    const double dShare =
        m_dTickMicros * static_cast<double>(settings.m_nUpdateSharePercent) / 100.0;
    return std::min(dShare, dCeiling);
}

// The time the taking has used so far, and the step that will send the
// starts: most of a start's cost comes in that step, after the taking.
bool StartPacer::NextStartFits(WorkerClock::time_point setUpStart, size_t nStarted,
                               WorkerClock::time_point now, const WorkerSettings& settings) const {
    const double dTakenMicros = std::chrono::duration<double, std::micro>(now - setUpStart).count();
    const double dSendingMicros = static_cast<double>(nStarted + 1) * m_dMicrosPerTransferStep;
    return dTakenMicros + dSendingMicros <= SetUpMicros(settings);
}

// A step that begins them spends little on them: the cost comes in the step
// that reads the service's reply, which this bounds as well.
size_t StartPacer::HandshakesPerStep(const WorkerSettings& settings) const {
    const double dHeld = SetUpMicros(settings) / m_dMicrosPerHandshake;
    return dHeld >= 1.0 ? static_cast<size_t>(dHeld) : 1;
}

// Answers read, requests sent and handshakes cost the step alike, so none is
// mistaken for another; what a step with completed handshakes cost beyond
// that is theirs.
void StartPacer::LearnStepCost(WorkerClock::duration step, size_t nEndedOrHandshaking,
                               size_t nHandshakesDone) {
    const size_t nTransfers = m_nStartedThisCycle + nEndedOrHandshaking;
    m_nStartedThisCycle = 0;
    const double dMicros = std::chrono::duration<double, std::micro>(step).count();
    if (nHandshakesDone > 0) {
        const double dOthers = static_cast<double>(nTransfers) * m_dMicrosPerTransferStep;
        const double dSample =
            std::max(0.0, dMicros - dOthers) / static_cast<double>(nHandshakesDone);
        m_dMicrosPerHandshake = Learnt(m_dMicrosPerHandshake, dSample);
        return;
    }
    if (nTransfers == 0) {
        return;
    }
    m_dMicrosPerTransferStep =
        Learnt(m_dMicrosPerTransferStep, dMicros / static_cast<double>(nTransfers));
}

}  // namespace Korvane
