#ifndef QUILLON_TEST_SAVED_WORKER_SETTINGS_H
#define QUILLON_TEST_SAVED_WORKER_SETTINGS_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ChatFilterThread.h"

namespace quillon_test {

// Puts the worker's class-wide settings back as they were.
class SavedWorkerSettings {
public:
    SavedWorkerSettings();
    ~SavedWorkerSettings();
    SavedWorkerSettings(const SavedWorkerSettings&) = delete;
    SavedWorkerSettings& operator=(const SavedWorkerSettings&) = delete;

private:
    std::string m_strAddress;
    long m_nTransferTimeoutMs;
    size_t m_nMaxRequestsInFlight;
    bool m_bReuseConnections;
    size_t m_nMaxIdleConnections;
    size_t m_nMinStartsPerCycle;
    size_t m_nStartsPerSecond;
    long m_nMaxConnectionIdleSeconds;
    long m_nReusedConnectionAnswerWaitMs;
    long m_nNameRefreshSeconds;
    size_t m_nMaxAnswerBytes;
    size_t m_nMaxStartsPerCycle;
    size_t m_nMaxRefusalsPerCycle;
    long m_nMaxSetUpMicrosPerCycle;
    std::vector<std::string> m_RequestHeaders;
    std::string m_strCaFile;
    std::string m_strCaDirectory;
    std::string m_strCaPem;
    std::string m_strClientCertificateFile;
    std::string m_strClientKeyFile;
    std::string m_strConsoleLineEnd;
    Korvane::ChatFilterThread::HttpVersion m_eHttpVersion;
    long m_nVerdictDeadlineMs;
    int32_t m_nFailuresBeforeProbing;
    long m_nBackoffBaseMs;
    long m_nBackoffCeilingMs;
    int32_t m_nMaxAttempts;
    size_t m_nMaxExpiredPerCycle;
    long m_nVerdictCacheLifetimeMs;
    long m_nVerdictCacheOutageLifetimeMs;
    size_t m_nVerdictCacheMaxEntries;
    size_t m_nVerdictCacheMaxBytes;
    size_t m_nMaxCacheHitsPerCycle;
    bool m_bCoalesceIdenticalLines;
    std::string m_strRequestIdHeader;
};

// No deadline, no retry, no back-off and no return to probing: every failure
// ends its line or probe at once and prints its line, as the tests of those
// failures expect.
void EveryFailureAtOnce();

}  // namespace quillon_test

#endif
