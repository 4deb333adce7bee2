#ifndef QUILLON_TEST_SAVED_WORKER_SETTINGS_H
#define QUILLON_TEST_SAVED_WORKER_SETTINGS_H

#include <cstddef>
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
    Korvane::ChatFilterThread::HttpVersion m_eHttpVersion;
};

}  // namespace quillon_test

#endif
