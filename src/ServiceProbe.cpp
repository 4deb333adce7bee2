#include "WorkerPolicy.h"

namespace Korvane {

size_t DropProbeBody(void* /*contents*/, size_t size, size_t nmemb, void* /*userp*/) {
    return size * nmemb;
}

// Ends the probe in flight: with szFailure null it succeeded, otherwise
// szFailure says why not, and a new probe follows after a back-off.
void WorkerPolicy::FinishProbe(const char* szFailure) {
    const WorkerClock::time_point now = WorkerClock::now();
    if (szFailure == nullptr) {
        NoteTheServiceBack(now);
    } else {
        m_Health.ProbeFailed(szFailure, m_Settings.m_strAddress, now, m_Settings);
    }
    EndTheProbe();
}

void WorkerPolicy::NoteTheServiceBack(WorkerClock::time_point now) {
    m_Health.ProbeSucceeded(m_Settings.m_strAddress, now);
    m_Pacer.EarnFrom(now);
}

void WorkerPolicy::EndTheProbe() {
    FilterRequest*& pProbe = m_Worker.m_pConnectionTest;
    if (pProbe != nullptr) {
        EndTransfer(*pProbe);
        delete pProbe;
        pProbe = nullptr;
    }
}

// Starts the probe's transfer once the service's addresses are known: a fresh
// connection, so a probe never rides on a connection an earlier one left. The
// probe holds its transfer while it waits; its multi handle is set once the
// transfer runs.
void WorkerPolicy::StartProbe() {
    FilterRequest& probe = *m_Worker.m_pConnectionTest;
    if (probe.m_pTransfer == nullptr) {
        probe.m_pTransfer = m_Transport.Take();
        if (probe.m_pTransfer == nullptr) {
            FinishProbe(curl_easy_strerror(CURLE_FAILED_INIT));
            return;
        }
    }
    const WorkerClock::time_point now = WorkerClock::now();
    switch (m_Transport.RequireAddresses(probe.m_TakenAt, now)) {
        case HttpTransport::Addresses::Failed:
            FinishProbe(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
            return;
        case HttpTransport::Addresses::Pending:
            if (PastTheTimeLimit(probe.m_TakenAt, now, m_Settings)) {
                FinishProbe(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
            }
            return;
        case HttpTransport::Addresses::Known:
            break;
    }
    if (!m_Transport.SettingsRefusal().empty()) {
        FinishProbe(m_Transport.SettingsRefusal().c_str());
        return;
    }
    if (!StartTransfer(probe, true)) {
        FinishProbe(curl_easy_strerror(CURLE_FAILED_INIT));
    }
}

void WorkerPolicy::UpdateMessageConnection() {
    FilterRequest*& pProbe = m_Worker.m_pConnectionTest;
    if (!m_Health.IsAvailable() && pProbe == nullptr) {
        if (!m_Health.ProbeDue(WorkerClock::now())) {
            return;
        }
        pProbe = new FilterRequest(nullptr, m_Worker.m_pOwner, nullptr, nullptr, nullptr);
        pProbe->m_TakenAt = WorkerClock::now();
        ++m_Counters.m_nProbes;
    }
    if (pProbe == nullptr) {
        return;
    }
    if (pProbe->m_pCurlM == nullptr) {
        StartProbe();
        if (pProbe == nullptr || pProbe->m_pCurlM == nullptr) {
            return;
        }
    }
    PerformTransfers();
    if (pProbe->m_pTransfer->m_bEnded) {
        const HttpTransfer& transfer = *pProbe->m_pTransfer;
        FinishProbe(transfer.m_Result == CURLE_OK ? nullptr : transfer.FailureReason().c_str());
    }
}

}  // namespace Korvane
