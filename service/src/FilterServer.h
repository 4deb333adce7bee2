#ifndef QUILLON_SERVICE_FILTER_SERVER_H
#define QUILLON_SERVICE_FILTER_SERVER_H

#include <httplib.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "WordList.h"

namespace quillon_service {

// How deep the kernel may queue connections that are not accepted yet
// (net.core.somaxconn caps it). httplib's own backlog of 5 overflows as soon
// as a client opens a few hundred connections at once.
constexpr int LISTEN_BACKLOG = 4096;

// PEM files for https; with no certificate the service speaks plain http.
struct TlsFiles {
    std::string strCertificate;
    std::string strKey;
    // Set, a client must show a certificate issued by one of these CAs.
    std::string strClientCa;
};

// The HTTP side of the filter service: answers the check path from a word list.
class FilterServer {
public:
    FilterServer(const WordList& words, size_t nThreads, bool bLogRequests,
                 const TlsFiles& tls = TlsFiles());
    FilterServer(const FilterServer&) = delete;
    FilterServer& operator=(const FilterServer&) = delete;

    // Binds and listens; port 0 takes any free port. False with a reason on failure.
    bool Bind(const std::string& strAddress, int nPort, std::string& strError);
    int Port() const;
    // The check URL that clients should be given, e.g. http://127.0.0.1:8461/check,
    // or https:// with a certificate.
    std::string CheckUrl() const;

    // Answers requests until Stop; call it once, after a successful Bind.
    void Serve();
    // From any thread, before or during Serve (which must be called): makes Serve return.
    void Stop();

    uint64_t AnsweredRequests() const;
    uint64_t Verdicts() const;

private:
    // Reaches the listening socket that httplib keeps to itself, over http or https.
    class ListeningSocket {
    public:
        virtual ~ListeningSocket() = default;
        virtual socket_t Descriptor() const = 0;
        bool Deepen(int nBacklog) const;
        int BoundPort() const;
    };
    template <class HttpServer>
    class Listening : public HttpServer, public ListeningSocket {
    public:
        using HttpServer::HttpServer;
        socket_t Descriptor() const override { return this->svr_sock_; }
    };

    void HandleCheck(const httplib::Request& request, httplib::Response& response);
    void LogRequest(const httplib::Request& request, const httplib::Response& response);

    const WordList& m_Words;
    bool m_bLogRequests;
    bool m_bTls;
    std::unique_ptr<httplib::Server> m_pServer;
    const ListeningSocket* m_pListening;
    std::string m_strAddress;
    int m_nPort;
    std::atomic<bool> m_bStopRequested;
    std::atomic<bool> m_bServeReturned;
    std::atomic<uint64_t> m_nAnsweredRequests;
    std::atomic<uint64_t> m_nVerdicts;
};

}  // namespace quillon_service

#endif
