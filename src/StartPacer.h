#ifndef QUILLON_START_PACER_H
#define QUILLON_START_PACER_H

#include <cstddef>

#include "WorkerSettings.h"

namespace Korvane {

// What one poll cycle may start: a budget earned by the time since the
// previous cycle, within a floor and a ceiling, raised while a backlog
// grows; and the set-up time a cycle may spend, a share of the host's tick,
// at what a transfer and a new TLS connection have cost the step lately.
class StartPacer {
public:
    explicit StartPacer(WorkerClock::time_point now) : m_LastStartCycle(now) {}

    // A host that pumps rarely gets a budget in proportion to the time
    // between its pumps; one that pumps without pause gets the floor. Learns
    // the host's tick from that time.
    size_t Budget(WorkerClock::time_point now, const WorkerSettings& settings);
    // The budget is earned from now on, not while lines could not go out.
    void EarnFrom(WorkerClock::time_point now) { m_LastStartCycle = now; }
    // Whether the cycle's taking stopped at its budget with lines still
    // queued: the next budgets are earned faster until a cycle finds the
    // queue empty.
    void NoteBacklog(bool bStoppedAtTheBudget, bool bQueueEmptied);
    // The set-up time one cycle may spend: its share of the host's tick,
    // within the ceiling.
    double SetUpMicros(const WorkerSettings& settings) const;
    // Whether one more start fits the cycle's set-up time, nStarted made.
    bool NextStartFits(WorkerClock::time_point setUpStart, size_t nStarted,
                       WorkerClock::time_point now, const WorkerSettings& settings) const;
    // New TLS connections one step may begin: as many handshakes as the
    // set-up time holds at what they have cost, and one at least.
    size_t HandshakesPerStep(const WorkerSettings& settings) const;
    void NoteStarted(size_t nStarted) { m_nStartedThisCycle = nStarted; }
    size_t StartedThisCycle() const { return m_nStartedThisCycle; }
    // Learns from one step what a transfer started, ended or moved on costs
    // it, and apart from that what a TLS handshake it completed cost. No
    // sample counts for more than twice what was learnt: a step the machine
    // gave to others is not the transfers' cost.
    void LearnStepCost(WorkerClock::duration step, size_t nEndedOrHandshaking,
                       size_t nHandshakesDone);
    double MicrosPerTransferStep() const { return m_dMicrosPerTransferStep; }
    double MicrosPerHandshake() const { return m_dMicrosPerHandshake; }
    double TickMicros() const { return m_dTickMicros; }

    // A new connection on loopback costs about the first guess.
    static constexpr double FIRST_GUESS_MICROS_PER_TRANSFER_STEP = 20.0;
    // A full handshake with an ECDHE key exchange and a chain to verify.
    static constexpr double FIRST_GUESS_MICROS_PER_HANDSHAKE = 1500.0;

private:
    WorkerClock::time_point m_LastStartCycle;
    size_t m_nStartedThisCycle = 0;
    double m_dMicrosPerTransferStep = FIRST_GUESS_MICROS_PER_TRANSFER_STEP;
    double m_dMicrosPerHandshake = FIRST_GUESS_MICROS_PER_HANDSHAKE;
    // 0 until the second cycle tells it.
    double m_dTickMicros = 0.0;
    // How many times the starts a second the budget is earned at.
    double m_dBacklogFactor = 1.0;
};

}  // namespace Korvane

#endif
