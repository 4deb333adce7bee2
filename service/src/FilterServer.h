#ifndef QUILLON_SERVICE_FILTER_SERVER_H
#define QUILLON_SERVICE_FILTER_SERVER_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "WordList.h"

namespace quillon_service {

// How deep the kernel may queue connections that are not accepted yet
// (net.core.somaxconn caps it), so a client opening a few hundred at once is
// not refused.
constexpr int LISTEN_BACKLOG = 4096;

// PEM files for https; with no certificate the service speaks plain http.
struct TlsFiles {
    std::string strCertificate;
    std::string strKey;
    // Set, a client must show a certificate issued by one of these CAs.
    std::string strClientCa;
    // Off, every connection makes a full handshake: no session cache, no tickets.
    bool bResumeSessions = true;
};

// How long a client may keep a connection: idle between requests, and in
// answers. An answer that reaches the limit says "Connection: close".
struct KeepAlive {
    std::chrono::seconds idleTimeout{75};
    size_t nRequestsPerConnection = 1000;  // 0: no limit
};

// The HTTP side of the filter service: answers the check path from a word list.
// Connections are served by events on a few threads, so a kept connection
// costs a socket and a buffer, not a thread.
class FilterServer {
public:
    FilterServer(const WordList& words, size_t nThreads, bool bLogRequests,
                 const TlsFiles& tls = TlsFiles(), const KeepAlive& keepAlive = KeepAlive());
    ~FilterServer();
    FilterServer(const FilterServer&) = delete;
    FilterServer& operator=(const FilterServer&) = delete;

    // Binds and listens; port 0 takes any free port. False with a reason on failure.
    bool Bind(const std::string& strAddress, int nPort, std::string& strError);
    int Port() const;
    // The check URL that clients should be given, e.g. http://127.0.0.1:8461/check,
    // or https:// with a certificate.
    std::string CheckUrl() const;

    // Answers requests on nThreads threads (this one among them) until Stop;
    // call it once, after a successful Bind.
    void Serve();
    // From any thread, before or during Serve (which must be called): Serve
    // then returns once the answers under way are written and logged.
    void Stop();

    uint64_t AnsweredRequests() const;
    uint64_t Verdicts() const;
    // Connections accepted since the start: fewer than the answers when
    // clients keep them.
    uint64_t AcceptedConnections() const;
    // TLS handshakes completed, those that resumed a session and those that did not.
    uint64_t ResumedHandshakes() const;
    uint64_t FullHandshakes() const;

private:
    class Network;
    template <class Stream>
    class Connection;

    // The answer to one request, counted as a verdict when it carries one.
    struct Reply {
        unsigned nStatus;
        std::string strBody;
        bool bAllowHeader;
    };
    // Takes the next connection, and again after each.
    void Accept();
    Reply Answer(const std::string& strMethod, const std::string& strTarget);
    void Answered(const std::string& strPeer, const std::string& strMethod,
                  const std::string& strTarget, unsigned nStatus, const std::string& strRequestId,
                  const std::string& strBody);

    const WordList& m_Words;
    const bool m_bLogRequests;
    const bool m_bTls;
    const KeepAlive m_KeepAlive;
    std::unique_ptr<Network> m_pNetwork;
    std::string m_strAddress;
    int m_nPort;
    std::atomic<uint64_t> m_nAnsweredRequests;
    std::atomic<uint64_t> m_nVerdicts;
    std::atomic<uint64_t> m_nAcceptedConnections;
    std::atomic<uint64_t> m_nResumedHandshakes;
    std::atomic<uint64_t> m_nFullHandshakes;
};

}  // namespace quillon_service

#endif
