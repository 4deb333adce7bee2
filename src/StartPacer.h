#ifndef QUILLON_START_PACER_H
#define QUILLON_START_PACER_H

#include <cstddef>

#include "WorkerSettings.h"

namespace Korvane {

// What one poll cycle may start: a budget earned by the time since the
// previous cycle, within a floor and a ceiling, and the set-up time a cycle
// may spend, at what a transfer has cost the step lately.
class StartPacer {
public:
    explicit StartPacer(WorkerClock::time_point now) : m_LastStartCycle(now) {}

    // A host that pumps rarely gets a budget in proportion to the time
    // between its pumps; one that pumps without pause gets the floor.
    size_t Budget(WorkerClock::time_point now, const WorkerSettings& settings);
    // The budget is earned from now on, not while lines could not go out.
    void EarnFrom(WorkerClock::time_point now) { m_LastStartCycle = now; }
    // Over https a new connection's handshake costs a step far more.
    void ExpectHandshakes();
    // Whether one more start fits the cycle's set-up time, nStarted made.
    bool NextStartFits(WorkerClock::time_point setUpStart, size_t nStarted,
                       WorkerClock::time_point now, const WorkerSettings& settings) const;
    void NoteStarted(size_t nStarted) { m_nStartedThisCycle = nStarted; }
    // Learns from one step what a transfer started, ended or moved on in a
    // handshake costs it.
    void LearnStepCost(WorkerClock::duration step, size_t nEndedOrHandshaking);
    double MicrosPerTransferStep() const { return m_dMicrosPerTransferStep; }

    // A new connection on loopback costs about the first guess.
    static constexpr double FIRST_GUESS_MICROS_PER_TRANSFER_STEP = 20.0;
    static constexpr double FIRST_GUESS_MICROS_PER_TLS_TRANSFER_STEP = 250.0;

private:
    WorkerClock::time_point m_LastStartCycle;
    size_t m_nStartedThisCycle = 0;
    double m_dMicrosPerTransferStep = FIRST_GUESS_MICROS_PER_TRANSFER_STEP;
};

}  // namespace Korvane

#endif
