#ifndef QUILLON_SERVICE_SERVICE_OPTIONS_H
#define QUILLON_SERVICE_SERVICE_OPTIONS_H

#include <cstddef>
#include <string>

namespace quillon_service {

// Above 1024, so that an ordinary user may listen on it.
constexpr int DEFAULT_PORT = 8461;

enum class RequestLog { Quiet, Normal, Verbose };

struct ServiceOptions {
    std::string strListenAddress = "127.0.0.1";
    int nPort = DEFAULT_PORT;
    std::string strWordsPath;  // empty: the built-in default list
    size_t nThreads = 0;       // 0 until parsed: DefaultThreadCount()
    RequestLog eLog = RequestLog::Normal;
    long nIdleTimeoutSeconds = 75;
    long nRequestsPerConnection = 1000;  // 0: no limit
    // PEM files; with a certificate and its key the service speaks https.
    std::string strCertificatePath;
    std::string strKeyPath;
    std::string strClientCaPath;
    // Off, every https connection makes a full handshake (for measuring their cost).
    bool bResumeSessions = true;
    bool bHelp = false;
    bool bVersion = false;
};

size_t DefaultThreadCount();

// Parses the command line (argv[0] is the program). False with a reason on a
// bad option or value; options.bHelp is set for --help, options.bVersion for --version.
bool ParseOptions(int argc, char** argv, ServiceOptions& options, std::string& strError);

std::string UsageText();

}  // namespace quillon_service

#endif
