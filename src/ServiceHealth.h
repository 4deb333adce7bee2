#ifndef QUILLON_SERVICE_HEALTH_H
#define QUILLON_SERVICE_HEALTH_H

#include <cstdint>
#include <random>
#include <string>

#include "WorkerSettings.h"

namespace Korvane {

// Whether lines go to the service: probes until it answers, then a run of
// transfers that never reached it makes it unavailable again. Failed probes
// wait a back-off, and the console says what changed, summing up failures
// of one kind. The availability and the console's "it has said so" are the
// worker's own members, which hosts read.
class ServiceHealth {
public:
    ServiceHealth(bool& bAvailable, bool& bUnreachableSaid, WorkerClock::time_point now,
                  uint64_t nJitterSeed);

    bool IsAvailable() const { return m_bAvailable; }
    WorkerClock::time_point AvailabilitySince() const { return m_AvailabilitySince; }
    bool ProbeDue(WorkerClock::time_point now) const { return now >= m_NextProbeAt; }

    void ProbeSucceeded(const std::string& strAddress, WorkerClock::time_point now);
    void ProbeFailed(const std::string& strFailure, const std::string& strAddress,
                     WorkerClock::time_point now, const WorkerSettings& settings);
    // Whether the next transfer that never reaches the service would be the one too many.
    bool NextUnreachedEndsAvailability(const WorkerSettings& settings) const {
        return settings.m_nFailuresBeforeProbing > 0 && m_bAvailable &&
               m_nUnreachedInARow + 1 >= settings.m_nFailuresBeforeProbing;
    }
    // A transfer that reached the service ends the run of failures, and the
    // probes' back-off.
    void NoteReached() {
        m_nUnreachedInARow = 0;
        m_nProbeFailures = 0;
        m_bReachedSinceAvailable = true;
    }
    // A transfer that never reached it; the one too many makes it unavailable.
    void NoteUnreached(const std::string& strFailure, const std::string& strAddress,
                       WorkerClock::time_point now, const WorkerSettings& settings);
    // The wait before the nFailures-th attempt after a failure: the base
    // doubled for each failure before it, up to the ceiling, drawn between
    // half of that and all of it.
    WorkerClock::duration Backoff(int32_t nFailures, const WorkerSettings& settings);

private:
    void NoteReasonPrinted(const std::string& strFailure, WorkerClock::time_point now);

    bool& m_bAvailable;
    bool& m_bUnreachableSaid;
    WorkerClock::time_point m_AvailabilitySince;
    // Transfers in a row, since the service last answered, that never reached it.
    int32_t m_nUnreachedInARow = 0;
    // A transfer reached the service since a probe last found it.
    bool m_bReachedSinceAvailable = false;
    // Probes failed in a row, or found the service for lines that then
    // reached nothing, and when the next may start.
    int32_t m_nProbeFailures = 0;
    WorkerClock::time_point m_NextProbeAt;
    // What the console last said of failing probes, when, and failures since
    // that it did not print.
    std::string m_strProbeFailure;
    WorkerClock::time_point m_ProbeLineAt;
    uint32_t m_nProbeFailuresUnprinted = 0;
    // Jitter of the back-offs, so that hosts restarted together do not retry together.
    std::minstd_rand m_Jitter;
};

}  // namespace Korvane

#endif
