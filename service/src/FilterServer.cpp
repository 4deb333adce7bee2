#include "FilterServer.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "CheckAnswer.h"

namespace quillon_service {

namespace {

const char JSON_TYPE[] = "application/json";
const unsigned char SESSION_CONTEXT[] = "quillon-filter-service";

// Unlike httplib's default (SO_REUSEPORT), a second service on a port that is
// taken fails to bind instead of silently sharing it.
void ReuseAddressOnly(socket_t sock) {
    const int nYes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &nYes, sizeof(nYes));
}

httplib::Server::HandlerResponse RefuseOtherMethods(const httplib::Request& request,
                                                    httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD") {
        return httplib::Server::HandlerResponse::Unhandled;
    }
    if (request.path == CHECK_PATH) {
        response.status = 405;
        response.set_header("Allow", "GET, HEAD");
        response.set_content(ErrorBody("the check path answers GET only"), JSON_TYPE);
    } else {
        response.status = 404;
        response.set_content(ErrorBody("not found"), JSON_TYPE);
    }
    return httplib::Server::HandlerResponse::Handled;
}

// Answers that httplib makes on its own (unknown path, unreadable request) get a JSON body too.
void FillEmptyErrorBody(const httplib::Request& /*request*/, httplib::Response& response) {
    if (!response.body.empty()) {
        return;
    }
    const std::string strMessage =
        response.status == 404 ? "not found"
                               : "request refused (" + std::to_string(response.status) + ")";
    response.set_content(ErrorBody(strMessage), JSON_TYPE);
}

}  // namespace

bool FilterServer::ListeningSocket::Deepen(int nBacklog) const {
    return ::listen(Descriptor(), nBacklog) == 0;
}

int FilterServer::ListeningSocket::BoundPort() const {
    sockaddr_storage address{};
    socklen_t nLength = sizeof(address);
    if (getsockname(Descriptor(), reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        return -1;
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    return ntohs(reinterpret_cast<const sockaddr_in*>(&address)->sin_port);
}

FilterServer::FilterServer(const WordList& words, size_t nThreads, bool bLogRequests,
                           const TlsFiles& tls)
    : m_Words(words),
      m_bLogRequests(bLogRequests),
      m_bTls(!tls.strCertificate.empty()),
      m_pListening(nullptr),
      m_nPort(-1),
      m_bStopRequested(false),
      m_bServeReturned(false),
      m_nAnsweredRequests(0),
      m_nVerdicts(0) {
    if (m_bTls) {
        auto pServer = std::make_unique<Listening<httplib::SSLServer>>(
            tls.strCertificate.c_str(), tls.strKey.c_str(),
            tls.strClientCa.empty() ? nullptr : tls.strClientCa.c_str());
        // Without a session context, OpenSSL refuses to resume the session of a
        // client it asked for a certificate, and ends the handshake instead.
        if (SSL_CTX* pContext = pServer->ssl_context()) {
            SSL_CTX_set_session_id_context(pContext, SESSION_CONTEXT, sizeof(SESSION_CONTEXT) - 1);
        }
        m_pListening = pServer.get();
        m_pServer = std::move(pServer);
    } else {
        auto pServer = std::make_unique<Listening<httplib::Server>>();
        m_pListening = pServer.get();
        m_pServer = std::move(pServer);
    }
    m_pServer->new_task_queue = [nThreads] { return new httplib::ThreadPool(nThreads); };
    m_pServer->set_socket_options(ReuseAddressOnly);
    // quillon opens a connection per request and never reuses it; waiting for a
    // second request on it would only hold a worker thread until quillon closes.
    m_pServer->set_keep_alive_max_count(1);
    m_pServer->set_pre_routing_handler(RefuseOtherMethods);
    m_pServer->Get(CHECK_PATH,
                   [this](const httplib::Request& request, httplib::Response& response) {
                       HandleCheck(request, response);
                   });
    m_pServer->set_error_handler(FillEmptyErrorBody);
    m_pServer->set_logger(
        [this](const httplib::Request& request, const httplib::Response& response) {
            LogRequest(request, response);
        });
}

bool FilterServer::Bind(const std::string& strAddress, int nPort, std::string& strError) {
    if (!m_pServer->is_valid()) {
        strError = "cannot use the certificate, its key or the client CA file";
        return false;
    }
    errno = 0;
    if (!m_pServer->bind_to_port(strAddress, nPort)) {
        const std::string strReason = errno != 0 ? std::strerror(errno) : "no such address";
        strError =
            "cannot listen on " + strAddress + " port " + std::to_string(nPort) + ": " + strReason;
        return false;
    }
    if (!m_pListening->Deepen(LISTEN_BACKLOG)) {
        strError = std::string("cannot set the listen backlog: ") + std::strerror(errno);
        return false;
    }
    m_strAddress = strAddress;
    m_nPort = m_pListening->BoundPort();
    return true;
}

int FilterServer::Port() const {
    return m_nPort;
}

std::string FilterServer::CheckUrl() const {
    const bool bIpv6 = m_strAddress.find(':') != std::string::npos;
    const std::string strHost = bIpv6 ? "[" + m_strAddress + "]" : m_strAddress;
    return (m_bTls ? "https://" : "http://") + strHost + ":" + std::to_string(m_nPort) + CHECK_PATH;
}

void FilterServer::Serve() {
    if (!m_bStopRequested) {
        m_pServer->listen_after_bind();
    }
    m_bServeReturned = true;
}

void FilterServer::Stop() {
    m_bStopRequested = true;
    // httplib only marks itself running once its accept loop starts, and a stop
    // before that is lost: wait until it runs or Serve has given up on it.
    while (!m_pServer->is_running() && !m_bServeReturned) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    m_pServer->stop();
}

uint64_t FilterServer::AnsweredRequests() const {
    return m_nAnsweredRequests;
}

uint64_t FilterServer::Verdicts() const {
    return m_nVerdicts;
}

void FilterServer::HandleCheck(const httplib::Request& request, httplib::Response& response) {
    const Answer answer = AnswerCheck(m_Words, request.target);
    response.status = answer.nStatus;
    response.set_content(answer.strBody, JSON_TYPE);
    if (answer.bVerdict) {
        ++m_nVerdicts;
    }
}

void FilterServer::LogRequest(const httplib::Request& request, const httplib::Response& response) {
    ++m_nAnsweredRequests;
    if (m_bLogRequests) {
        printf("%s:%d %s %s %d %s\n", request.remote_addr.c_str(), request.remote_port,
               request.method.c_str(), request.target.c_str(), response.status,
               response.body.c_str());
    }
}

}  // namespace quillon_service
