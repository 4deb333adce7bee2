#include "SavedWorkerSettings.h"

using Korvane::ChatFilterThread;

namespace quillon_test {

SavedWorkerSettings::SavedWorkerSettings()
    : m_strAddress(ChatFilterThread::m_ChatFilterAddress),
      m_nTransferTimeoutMs(ChatFilterThread::m_nTransferTimeoutMs),
      m_nMaxRequestsInFlight(ChatFilterThread::m_nMaxRequestsInFlight),
      m_bReuseConnections(ChatFilterThread::m_bReuseConnections),
      m_nMaxIdleConnections(ChatFilterThread::m_nMaxIdleConnections),
      m_nMinStartsPerCycle(ChatFilterThread::m_nMinStartsPerCycle),
      m_nStartsPerSecond(ChatFilterThread::m_nStartsPerSecond),
      m_nMaxConnectionIdleSeconds(ChatFilterThread::m_nMaxConnectionIdleSeconds),
      m_nReusedConnectionAnswerWaitMs(ChatFilterThread::m_nReusedConnectionAnswerWaitMs),
      m_nNameRefreshSeconds(ChatFilterThread::m_nNameRefreshSeconds),
      m_nMaxAnswerBytes(ChatFilterThread::m_nMaxAnswerBytes),
      m_nMaxStartsPerCycle(ChatFilterThread::m_nMaxStartsPerCycle),
      m_nMaxRefusalsPerCycle(ChatFilterThread::m_nMaxRefusalsPerCycle),
      m_nMaxSetUpMicrosPerCycle(ChatFilterThread::m_nMaxSetUpMicrosPerCycle),
      m_RequestHeaders(ChatFilterThread::m_RequestHeaders),
      m_strCaFile(ChatFilterThread::m_strCaFile),
      m_strCaDirectory(ChatFilterThread::m_strCaDirectory),
      m_strCaPem(ChatFilterThread::m_strCaPem),
      m_strClientCertificateFile(ChatFilterThread::m_strClientCertificateFile),
      m_strClientKeyFile(ChatFilterThread::m_strClientKeyFile),
      m_strConsoleLineEnd(ChatFilterThread::m_strConsoleLineEnd),
      m_eHttpVersion(ChatFilterThread::m_eHttpVersion),
      m_nVerdictDeadlineMs(ChatFilterThread::m_nVerdictDeadlineMs),
      m_nFailuresBeforeProbing(ChatFilterThread::m_nFailuresBeforeProbing),
      m_nBackoffBaseMs(ChatFilterThread::m_nBackoffBaseMs),
      m_nBackoffCeilingMs(ChatFilterThread::m_nBackoffCeilingMs),
      m_nMaxAttempts(ChatFilterThread::m_nMaxAttempts),
      m_nMaxExpiredPerCycle(ChatFilterThread::m_nMaxExpiredPerCycle),
      m_nVerdictCacheLifetimeMs(ChatFilterThread::m_nVerdictCacheLifetimeMs),
      m_nVerdictCacheOutageLifetimeMs(ChatFilterThread::m_nVerdictCacheOutageLifetimeMs),
      m_nVerdictCacheMaxEntries(ChatFilterThread::m_nVerdictCacheMaxEntries),
      m_nVerdictCacheMaxBytes(ChatFilterThread::m_nVerdictCacheMaxBytes),
      m_nMaxCacheHitsPerCycle(ChatFilterThread::m_nMaxCacheHitsPerCycle),
      m_bCoalesceIdenticalLines(ChatFilterThread::m_bCoalesceIdenticalLines),
      m_strRequestIdHeader(ChatFilterThread::m_strRequestIdHeader) {}

SavedWorkerSettings::~SavedWorkerSettings() {
    ChatFilterThread::m_ChatFilterAddress = m_strAddress;
    ChatFilterThread::m_nTransferTimeoutMs = m_nTransferTimeoutMs;
    ChatFilterThread::m_nMaxRequestsInFlight = m_nMaxRequestsInFlight;
    ChatFilterThread::m_bReuseConnections = m_bReuseConnections;
    ChatFilterThread::m_nMaxIdleConnections = m_nMaxIdleConnections;
    ChatFilterThread::m_nMinStartsPerCycle = m_nMinStartsPerCycle;
    ChatFilterThread::m_nStartsPerSecond = m_nStartsPerSecond;
    ChatFilterThread::m_nMaxConnectionIdleSeconds = m_nMaxConnectionIdleSeconds;
    ChatFilterThread::m_nReusedConnectionAnswerWaitMs = m_nReusedConnectionAnswerWaitMs;
    ChatFilterThread::m_nNameRefreshSeconds = m_nNameRefreshSeconds;
    ChatFilterThread::m_nMaxAnswerBytes = m_nMaxAnswerBytes;
    ChatFilterThread::m_nMaxStartsPerCycle = m_nMaxStartsPerCycle;
    ChatFilterThread::m_nMaxRefusalsPerCycle = m_nMaxRefusalsPerCycle;
    ChatFilterThread::m_nMaxSetUpMicrosPerCycle = m_nMaxSetUpMicrosPerCycle;
    ChatFilterThread::m_RequestHeaders = m_RequestHeaders;
    ChatFilterThread::m_strCaFile = m_strCaFile;
    ChatFilterThread::m_strCaDirectory = m_strCaDirectory;
    ChatFilterThread::m_strCaPem = m_strCaPem;
    ChatFilterThread::m_strClientCertificateFile = m_strClientCertificateFile;
    ChatFilterThread::m_strClientKeyFile = m_strClientKeyFile;
    ChatFilterThread::m_strConsoleLineEnd = m_strConsoleLineEnd;
    ChatFilterThread::m_eHttpVersion = m_eHttpVersion;
    ChatFilterThread::m_nVerdictDeadlineMs = m_nVerdictDeadlineMs;
    ChatFilterThread::m_nFailuresBeforeProbing = m_nFailuresBeforeProbing;
    ChatFilterThread::m_nBackoffBaseMs = m_nBackoffBaseMs;
    ChatFilterThread::m_nBackoffCeilingMs = m_nBackoffCeilingMs;
    ChatFilterThread::m_nMaxAttempts = m_nMaxAttempts;
    ChatFilterThread::m_nMaxExpiredPerCycle = m_nMaxExpiredPerCycle;
    ChatFilterThread::m_nVerdictCacheLifetimeMs = m_nVerdictCacheLifetimeMs;
    ChatFilterThread::m_nVerdictCacheOutageLifetimeMs = m_nVerdictCacheOutageLifetimeMs;
    ChatFilterThread::m_nVerdictCacheMaxEntries = m_nVerdictCacheMaxEntries;
    ChatFilterThread::m_nVerdictCacheMaxBytes = m_nVerdictCacheMaxBytes;
    ChatFilterThread::m_nMaxCacheHitsPerCycle = m_nMaxCacheHitsPerCycle;
    ChatFilterThread::m_bCoalesceIdenticalLines = m_bCoalesceIdenticalLines;
    ChatFilterThread::m_strRequestIdHeader = m_strRequestIdHeader;
}

void EveryFailureAtOnce() {
    ChatFilterThread::m_nVerdictDeadlineMs = 0;
    ChatFilterThread::m_nFailuresBeforeProbing = 0;
    ChatFilterThread::m_nBackoffCeilingMs = 0;
    ChatFilterThread::m_nMaxAttempts = 1;
}

}  // namespace quillon_test
