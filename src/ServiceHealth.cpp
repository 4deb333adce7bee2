#include "ServiceHealth.h"

#include <algorithm>

#include "ChatText.h"
#include "WorkerConsole.h"

namespace Korvane {

namespace {

// Repeated failures of one kind print one line this often.
constexpr auto PROBE_SUMMARY_INTERVAL = std::chrono::seconds(10);

}  // namespace

ServiceHealth::ServiceHealth(bool& bAvailable, bool& bUnreachableSaid, WorkerClock::time_point now,
                             uint64_t nJitterSeed)
    : m_bAvailable(bAvailable),
      m_bUnreachableSaid(bUnreachableSaid),
      m_AvailabilitySince(now),
      m_NextProbeAt(now),
      m_Jitter(static_cast<std::minstd_rand::result_type>(nJitterSeed)) {}

// The probes' back-off goes on until a line reaches the service: a service
// that answers probes and fails every line is given up and probed ever more
// slowly, not every few milliseconds.
void ServiceHealth::ProbeSucceeded(const std::string& strAddress, WorkerClock::time_point now) {
    m_bUnreachableSaid = false;
    m_bAvailable = true;
    m_bReachedSinceAvailable = false;
    m_AvailabilitySince = now;
    m_nUnreachedInARow = 0;
    WorkerConsole::PrintLine("Chat filter available - '%s'.",
                             ChatText::MaskedAddress(strAddress).c_str());
}

// The console says when the service cannot be reached and when the reason
// changes; while it stays the same, one line every PROBE_SUMMARY_INTERVAL
// counts the failures. With no back-off every failure prints its line.
void ServiceHealth::ProbeFailed(const std::string& strFailure, const std::string& strAddress,
                                WorkerClock::time_point now, const WorkerSettings& settings) {
    ++m_nProbeFailures;
    m_NextProbeAt = now + Backoff(m_nProbeFailures, settings);
    const std::string strMasked = ChatText::MaskedAddress(strAddress);
    if (settings.m_nBackoffCeilingMs <= 0 || !m_bUnreachableSaid ||
        strFailure != m_strProbeFailure) {
        WorkerConsole::PrintLine("CURL: Cannot connect to chat filter %s (%s).", strMasked.c_str(),
                                 strFailure.c_str());
        NoteReasonPrinted(strFailure, now);
        return;
    }
    ++m_nProbeFailuresUnprinted;
    if (now - m_ProbeLineAt >= PROBE_SUMMARY_INTERVAL) {
        WorkerConsole::PrintLine(
            "CURL: Still cannot connect to chat filter %s (%s), %u more attempts.",
            strMasked.c_str(), strFailure.c_str(), m_nProbeFailuresUnprinted);
        m_ProbeLineAt = now;
        m_nProbeFailuresUnprinted = 0;
    }
}

// Lines wait while probes find out when it is back.
void ServiceHealth::NoteUnreached(const std::string& strFailure, const std::string& strAddress,
                                  WorkerClock::time_point now, const WorkerSettings& settings) {
    if (settings.m_nFailuresBeforeProbing <= 0 || !m_bAvailable ||
        ++m_nUnreachedInARow < settings.m_nFailuresBeforeProbing) {
        return;
    }
    m_bAvailable = false;
    m_AvailabilitySince = now;
    if (m_bReachedSinceAvailable) {
        m_nProbeFailures = 0;
        m_NextProbeAt = now;
    } else {
        m_NextProbeAt = now + Backoff(++m_nProbeFailures, settings);
    }
    WorkerConsole::PrintLine("Chat filter unavailable - '%s' (%s).",
                             ChatText::MaskedAddress(strAddress).c_str(), strFailure.c_str());
    // The probes' failures of the same kind go into the summary line.
    NoteReasonPrinted(strFailure, now);
}

void ServiceHealth::NoteReasonPrinted(const std::string& strFailure, WorkerClock::time_point now) {
    m_bUnreachableSaid = true;
    m_strProbeFailure = strFailure;
    m_ProbeLineAt = now;
    m_nProbeFailuresUnprinted = 0;
}

WorkerClock::duration ServiceHealth::Backoff(int32_t nFailures, const WorkerSettings& settings) {
    const long nBaseMs = settings.m_nBackoffBaseMs;
    const long nCeilingMs = settings.m_nBackoffCeilingMs;
    if (nCeilingMs <= 0 || nBaseMs <= 0) {
        return WorkerClock::duration::zero();
    }
    long nWaitMs = nBaseMs;
    for (int32_t i = 1; i < nFailures && nWaitMs < nCeilingMs; ++i) {
        nWaitMs *= 2;
    }
    nWaitMs = std::min(nWaitMs, nCeilingMs);
    std::uniform_int_distribution<long> share(nWaitMs * 500, nWaitMs * 1000);
    return std::chrono::microseconds(share(m_Jitter));
}

}  // namespace Korvane
