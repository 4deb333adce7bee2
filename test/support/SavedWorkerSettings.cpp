#include "SavedWorkerSettings.h"

using Korvane::ChatFilterThread;

namespace quillon_test {

SavedWorkerSettings::SavedWorkerSettings() {
    Save(ChatFilterThread::m_ChatFilterAddress);
    Save(ChatFilterThread::m_nTransferTimeoutMs);
    Save(ChatFilterThread::m_nMaxRequestsInFlight);
    Save(ChatFilterThread::m_bReuseConnections);
    Save(ChatFilterThread::m_nMaxIdleConnections);
    Save(ChatFilterThread::m_nMinStartsPerCycle);
    Save(ChatFilterThread::m_nStartsPerSecond);
    Save(ChatFilterThread::m_nMaxConnectionIdleSeconds);
    Save(ChatFilterThread::m_nReusedConnectionAnswerWaitMs);
    Save(ChatFilterThread::m_nNameRefreshSeconds);
    Save(ChatFilterThread::m_nMaxAnswerBytes);
    Save(ChatFilterThread::m_nMaxStartsPerCycle);
    Save(ChatFilterThread::m_nMaxRefusalsPerCycle);
    Save(ChatFilterThread::m_nMaxSetUpMicrosPerCycle);
    Save(ChatFilterThread::m_nUpdateSharePercent);
    Save(ChatFilterThread::m_nIdleTrimSeconds);
    Save(ChatFilterThread::m_RequestHeaders);
    Save(ChatFilterThread::m_strCaFile);
    Save(ChatFilterThread::m_strCaDirectory);
    Save(ChatFilterThread::m_strCaPem);
    Save(ChatFilterThread::m_strClientCertificateFile);
    Save(ChatFilterThread::m_strClientKeyFile);
    Save(ChatFilterThread::m_strConsoleLineEnd);
    Save(ChatFilterThread::m_eHttpVersion);
    Save(ChatFilterThread::m_nMaxNewConnectionsPerSecond);
    Save(ChatFilterThread::m_nMaxOverheadBytesPerSecond);
    Save(ChatFilterThread::m_nVerdictDeadlineMs);
    Save(ChatFilterThread::m_nFailuresBeforeProbing);
    Save(ChatFilterThread::m_nBackoffBaseMs);
    Save(ChatFilterThread::m_nBackoffCeilingMs);
    Save(ChatFilterThread::m_nMaxAttempts);
    Save(ChatFilterThread::m_nRetryBudgetPercent);
    Save(ChatFilterThread::m_nRetryBudgetFloor);
    Save(ChatFilterThread::m_nHedgePercent);
    Save(ChatFilterThread::m_nHedgeDelayPercentOfP99);
    Save(ChatFilterThread::m_nHedgeDelayFloorMs);
    Save(ChatFilterThread::m_nHedgeDelayCeilingMs);
    Save(ChatFilterThread::m_nMaxExpiredPerCycle);
    Save(ChatFilterThread::m_nVerdictCacheLifetimeMs);
    Save(ChatFilterThread::m_nVerdictCacheOutageLifetimeMs);
    Save(ChatFilterThread::m_nVerdictCacheMaxEntries);
    Save(ChatFilterThread::m_nVerdictCacheMaxBytes);
    Save(ChatFilterThread::m_nMaxCacheHitsPerCycle);
    Save(ChatFilterThread::m_bCoalesceIdenticalLines);
    Save(ChatFilterThread::m_strRequestIdHeader);
}

SavedWorkerSettings::~SavedWorkerSettings() {
    for (const std::function<void()>& restore : m_Restores) {
        restore();
    }
}

// Call it after the settings have been saved, or these values stay in force for later tests. The
// back-off base keeps its value; only the ceiling is changed.
void EveryFailureAtOnce() {
    ChatFilterThread::m_nVerdictDeadlineMs = 0;
    ChatFilterThread::m_nFailuresBeforeProbing = 0;
    ChatFilterThread::m_nBackoffCeilingMs = 0;
    // This counts attempts, not retries, so "no retry" is 1 rather than 0.
    ChatFilterThread::m_nMaxAttempts = 1;
}

}  // namespace quillon_test
