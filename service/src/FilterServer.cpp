#include "FilterServer.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "CheckAnswer.h"

namespace quillon_service {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

const char JSON_TYPE[] = "application/json";
// OpenSSL accepts at most 32 bytes of session context; this one has 22 without its terminating
// zero.
const unsigned char SESSION_CONTEXT[] = "quillon-filter-service";
// The check URL with the longest chat line fits many times over.
constexpr uint32_t MAX_HEADER_BYTES = 64 * 1024;
// Only refused methods carry a body; it is read so that the refusal can be answered.
constexpr uint64_t MAX_BODY_BYTES = 64 * 1024;
// A TLS handshake, or the closing exchange, may take this long.
constexpr std::chrono::seconds TLS_EXCHANGE_TIME{10};
// After accept failed for want of descriptors or memory, before trying again.
constexpr std::chrono::milliseconds ACCEPT_RETRY{100};

// Tells errors of the HTTP parser from timeouts, cancellations and socket errors by their
// category, which the http::error values share. The two exceptions mean that the client closed the
// connection before or in the middle of a request, so no refusal is written for them.
bool IsParseError(const error_code& ec) {
    return ec.category() == http::make_error_code(http::error::bad_target).category() &&
           ec != http::error::end_of_stream && ec != http::error::partial_message;
}

// The status of the answer to a request that could not be read.
unsigned RefusalStatus(const error_code& ec) {
    if (ec == http::error::header_limit) {
        return 431;
    }
    if (ec == http::error::body_limit) {
        return 413;
    }
    return 400;
}

// Shortages that can pass as connections end. Accept pauses for these, but goes straight on to the
// next client after other accept errors.
bool IsTransientAcceptError(const error_code& ec) {
    return ec == net::error::no_descriptors || ec == net::error::no_buffer_space ||
           ec == net::error::no_memory;
}

}  // namespace

// The sockets, the TLS context, an event loop for each thread, and the
// connections that Stop must reach. A connection lives on one loop, run by one
// thread: threads sharing one loop hand every event over to each other, which
// cost a connection that carries one answer 1 ms instead of 0.2 ms.
class FilterServer::Network {
public:
    Network(const TlsFiles& tls, size_t nThreads)
        : loops(MakeLoops(nThreads)), acceptor(*loops.front()), acceptRetry(*loops.front()) {
        // Without a work guard, run() would return at once on a loop that has no connection yet,
        // and connections assigned to it later would not be served.
        for (const auto& pLoop : loops) {
            m_KeepRunning.push_back(net::make_work_guard(*pLoop));
        }
        // A constructor has no result to return, so a failed load is kept here until Bind reports
        // it.
        m_bTlsUsable = LoadTls(tls);
    }

    bool TlsUsable() const { return m_bTlsUsable; }

    // Remembers how to end a connection; the key forgets it again.
    uint64_t Remember(std::function<void()> finish) {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        // Keys count up and are not reused, so forgetting one connection cannot remove the entry
        // of a later one.
        const uint64_t nKey = m_nNextKey++;
        m_Finishers.emplace(nKey, std::move(finish));
        return nKey;
    }
    void Forget(uint64_t nKey) {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        m_Finishers.erase(nKey);
    }
    // Copied, so that none runs under the lock a connection's end takes.
    std::vector<std::function<void()>> Finishers() {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<std::function<void()>> finishers;
        finishers.reserve(m_Finishers.size());
        for (const auto& entry : m_Finishers) {
            finishers.push_back(entry.second);
        }
        return finishers;
    }

    // Each connection goes to the next loop in turn; called by the acceptor alone.
    net::io_context& NextLoop() { return *loops[m_nNextLoop++ % loops.size()]; }
    // From then on, a loop ends once it has nothing left to do.
    void LetLoopsEnd() {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        for (auto& keepRunning : m_KeepRunning) {
            keepRunning.reset();
        }
    }

    // Stop sets this before it copies the finishers, and a connection registers its finisher
    // before its first step reads this. A connection too late for the copy therefore finds the
    // flag set.
    std::atomic<bool> bStopRequested{false};

private:
    static std::vector<std::unique_ptr<net::io_context>> MakeLoops(size_t nThreads) {
        std::vector<std::unique_ptr<net::io_context>> loops;
        // Zero threads still give one loop, which the acceptor needs. The argument 1 tells Asio
        // that a single thread runs the loop.
        for (size_t nLoop = 0; nLoop < std::max<size_t>(nThreads, 1); ++nLoop) {
            loops.push_back(std::make_unique<net::io_context>(1));
        }
        return loops;
    }
    bool LoadTls(const TlsFiles& tls);

    // Declared before the event loops, which may end connections as they go.
    std::mutex m_Mutex;
    std::map<uint64_t, std::function<void()>> m_Finishers;
    uint64_t m_nNextKey = 0;
    bool m_bTlsUsable = false;
    size_t m_nNextLoop = 0;

public:
    // Must stay ahead of the work guards, the acceptor and the retry timer: these are built on the
    // loops and have to be destroyed before them.
    std::vector<std::unique_ptr<net::io_context>> loops;

private:
    std::vector<net::executor_work_guard<net::io_context::executor_type>> m_KeepRunning;

public:
    ssl::context tlsContext{ssl::context::tls_server};
    // On the first loop, with its retry timer.
    tcp::acceptor acceptor;
    net::steady_timer acceptRetry;
};

bool FilterServer::Network::LoadTls(const TlsFiles& tls) {
    if (tls.strCertificate.empty()) {
        return true;
    }
    error_code ec;
    tlsContext.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                               ssl::context::no_sslv3 | ssl::context::no_compression,
                           ec);
    tlsContext.use_certificate_chain_file(tls.strCertificate, ec);
    if (ec) {
        return false;
    }
    tlsContext.use_private_key_file(tls.strKey, ssl::context::pem, ec);
    if (ec || SSL_CTX_check_private_key(tlsContext.native_handle()) != 1) {
        return false;
    }
    if (!tls.strClientCa.empty()) {
        tlsContext.load_verify_file(tls.strClientCa, ec);
        STACK_OF(X509_NAME)* pNames = SSL_load_client_CA_file(tls.strClientCa.c_str());
        if (ec || pNames == nullptr) {
            return false;
        }
        // Tells clients which issuers count, so one with several certificates can choose.
        SSL_CTX_set_client_CA_list(tlsContext.native_handle(), pNames);
        tlsContext.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
    }
    // Without a session context, OpenSSL refuses to resume the session of a
    // client it asked for a certificate, and ends the handshake instead.
    SSL_CTX_set_session_id_context(tlsContext.native_handle(), SESSION_CONTEXT,
                                   sizeof(SESSION_CONTEXT) - 1);
    if (!tls.bResumeSessions) {
        // TLS 1.2 resumes from the cache or a ticket, TLS 1.3 from a ticket alone.
        SSL_CTX_set_session_cache_mode(tlsContext.native_handle(), SSL_SESS_CACHE_OFF);
        SSL_CTX_set_options(tlsContext.native_handle(), SSL_OP_NO_TICKET);
        SSL_CTX_set_num_tickets(tlsContext.native_handle(), 0);
    }
    return true;
}

// One client's connection: requests read and answered in turn, on one loop,
// until the client leaves, idles past the timeout or reaches the
// request limit, or the server stops.
template <class Stream>
class FilterServer::Connection : public std::enable_shared_from_this<Connection<Stream>> {
    static constexpr bool TLS = !std::is_same<Stream, beast::tcp_stream>::value;

public:
    // The trailing arguments build the stream: the socket alone for plain TCP, the socket and the
    // TLS context for TLS.
    template <class... StreamArguments>
    Connection(FilterServer& server, std::string strPeer, StreamArguments&&... arguments)
        : m_Server(server),
          m_Network(*server.m_pNetwork),
          m_strPeer(std::move(strPeer)),
          m_Stream(std::forward<StreamArguments>(arguments)...) {}
    // Runs when the last handler holding the connection is gone, possibly on another thread than
    // the one that registered it; the table's mutex covers that.
    ~Connection() { m_Network.Forget(m_nKey); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    void Start() {
        // The table must not own the connection: its entry is erased only by the destructor, which
        // a shared pointer stored there would keep from running.
        std::weak_ptr<Connection> weak = this->weak_from_this();
        m_nKey = m_Network.Remember([weak] {
            if (const auto pConnection = weak.lock()) {
                // Stop calls this on its own thread, while the stream and the flags belong to the
                // connection's loop, so the work is handed over to that loop.
                net::post(pConnection->m_Stream.get_executor(),
                          [pConnection] { pConnection->Finish(); });
            }
        });
        // Start is called on the acceptor's loop; from here on the connection is touched on its
        // own loop only. The captured pointer keeps it alive until the first step has run.
        net::post(m_Stream.get_executor(), [self = this->shared_from_this()] {
            if (self->m_Network.bStopRequested) {
                self->CloseNow();
            } else if constexpr (TLS) {
                self->Handshake();
            } else {
                self->ReadRequest();
            }
        });
    }

private:
    // Wraps a member function as a completion handler that owns the connection while the operation
    // is pending. The defaulted size lets one wrapper serve handshake and shutdown, which report
    // only an error, as well as reads and writes, which also report a byte count.
    auto Then(void (Connection::*pStep)(error_code)) {
        return [self = this->shared_from_this(), pStep](error_code ec, size_t = 0) {
            ((*self).*pStep)(ec);
        };
    }

    void Handshake() {
        m_bWaiting = true;
        beast::get_lowest_layer(m_Stream).expires_after(TLS_EXCHANGE_TIME);
        m_Stream.async_handshake(ssl::stream_base::server, Then(&Connection::OnHandshake));
    }
    void OnHandshake(error_code ec) {
        m_bWaiting = false;
        if (ec || m_bFinishing) {
            CloseNow();
            return;
        }
        if (SSL_session_reused(m_Stream.native_handle()) == 1) {
            ++m_Server.m_nResumedHandshakes;
        } else {
            ++m_Server.m_nFullHandshakes;
        }
        ReadRequest();
    }

    void ReadRequest() {
        m_Parser.emplace();
        m_Parser->header_limit(MAX_HEADER_BYTES);
        m_Parser->body_limit(MAX_BODY_BYTES);
        m_bWaiting = true;
        // Covers the wait for the next request as well as its reading.
        beast::get_lowest_layer(m_Stream).expires_after(m_Server.m_KeepAlive.idleTimeout);
        http::async_read(m_Stream, m_Buffer, *m_Parser, Then(&Connection::OnRead));
    }
    void OnRead(error_code ec) {
        m_bWaiting = false;
        if (IsParseError(ec) && !m_bFinishing) {
            const unsigned nStatus = RefusalStatus(ec);
            m_strRequestId.clear();
            Write(Reply{nStatus, ErrorBody("request refused (" + std::to_string(nStatus) + ")"),
                        false},
                  "-", "-", 11, false);
            return;
        }
        if (ec) {
            CloseNow();
            return;
        }
        const auto& request = m_Parser->get();
        ++m_nRequests;
        const size_t nLimit = m_Server.m_KeepAlive.nRequestsPerConnection;
        const bool bKeep =
            request.keep_alive() && !m_bFinishing && (nLimit == 0 || m_nRequests < nLimit);
        const std::string strMethod(request.method_string());
        const std::string strTarget(request.target());
        const auto id = request.find(REQUEST_ID_HEADER);
        m_strRequestId.clear();
        if (id != request.end()) {
            const std::string_view value(id->value().data(), id->value().size());
            if (IsEchoableRequestId(value)) {
                m_strRequestId = value;
            }
        }
        Write(m_Server.Answer(strMethod, strTarget), strMethod, strTarget, request.version(),
              bKeep);
    }

    void Write(Reply reply, std::string strMethod, std::string strTarget, unsigned nVersion,
               bool bKeep) {
        m_Answer = {};
        m_Answer.version(nVersion);
        m_Answer.result(reply.nStatus);
        m_Answer.set(http::field::content_type, JSON_TYPE);
        if (reply.bAllowHeader) {
            m_Answer.set(http::field::allow, "GET, HEAD");
        }
        if (!m_strRequestId.empty()) {
            m_Answer.set(REQUEST_ID_HEADER, m_strRequestId);
        }
        m_Answer.keep_alive(bKeep);
        m_Answer.body() = std::move(reply.strBody);
        m_Answer.prepare_payload();
        m_strMethod = std::move(strMethod);
        m_strTarget = std::move(strTarget);
        beast::get_lowest_layer(m_Stream).expires_after(TLS_EXCHANGE_TIME);
        if (m_strMethod == "HEAD") {
            m_HeadAnswer.emplace(m_Answer.base());
            http::async_write(m_Stream, *m_HeadAnswer, Then(&Connection::OnWritten));
        } else {
            http::async_write(m_Stream, m_Answer, Then(&Connection::OnWritten));
        }
    }
    void OnWritten(error_code ec) {
        m_HeadAnswer.reset();
        if (ec) {
            CloseNow();
            return;
        }
        m_Server.Answered(m_strPeer, m_strMethod, m_strTarget, m_Answer.result_int(),
                          m_strRequestId, m_Answer.body());
        if (!m_Answer.keep_alive() || m_bFinishing) {
            Close();
            return;
        }
        ReadRequest();
    }

    // Ends the connection after its last answer: TLS says goodbye first.
    void Close() {
        // Decided at compile time, because a plain TCP stream has no async_shutdown to call.
        if constexpr (TLS) {
            // A stop need not wait for the client's goodbye.
            m_bWaiting = true;
            beast::get_lowest_layer(m_Stream).expires_after(TLS_EXCHANGE_TIME);
            m_Stream.async_shutdown(Then(&Connection::OnShutDown));
        } else {
            error_code ec;
            // Ends only the sending side, after the answer. No further step is started, so the
            // connection is destroyed when the current handler ends, which closes the socket.
            m_Stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        }
    }
    void OnShutDown(error_code /*ec*/) { CloseNow(); }
    void CloseNow() { beast::get_lowest_layer(m_Stream).close(); }

    // The server stops: a connection waiting for a request ends now, one
    // writing an answer ends once it is written.
    void Finish() {
        // Set before cancelling: a cancelled step ends with an error and closes the connection,
        // but one that had already completed runs its handler normally and needs the flag. A
        // request read at that moment is still answered, with keep-alive off.
        m_bFinishing = true;
        if (m_bWaiting) {
            beast::get_lowest_layer(m_Stream).cancel();
        }
    }

    FilterServer& m_Server;
    Network& m_Network;
    const std::string m_strPeer;
    Stream m_Stream;
    beast::flat_buffer m_Buffer;
    std::optional<http::request_parser<http::string_body>> m_Parser;
    http::response<http::string_body> m_Answer;
    std::optional<http::response<http::empty_body>> m_HeadAnswer;
    std::string m_strMethod;
    std::string m_strTarget;
    // The id the request carried, echoed on its answer; empty when none is.
    std::string m_strRequestId;
    uint64_t m_nKey = 0;
    size_t m_nRequests = 0;
    // True while a handshake, a read or a TLS shutdown is pending, and false during a write, so
    // that Finish does not cut off an answer.
    bool m_bWaiting = false;
    bool m_bFinishing = false;
};

FilterServer::FilterServer(const WordList& words, size_t nThreads, bool bLogRequests,
                           const TlsFiles& tls, const KeepAlive& keepAlive)
    : m_Words(words),
      m_bLogRequests(bLogRequests),
      m_bTls(!tls.strCertificate.empty()),
      m_KeepAlive(keepAlive),
      m_pNetwork(std::make_unique<Network>(tls, nThreads)),
      m_nPort(-1),
      m_nAnsweredRequests(0),
      m_nVerdicts(0),
      m_nAcceptedConnections(0),
      m_nResumedHandshakes(0),
      m_nFullHandshakes(0) {}

// Defined here, where Network is a complete type, as deleting it requires.
FilterServer::~FilterServer() = default;

bool FilterServer::Bind(const std::string& strAddress, int nPort, std::string& strError) {
    if (!m_pNetwork->TlsUsable()) {
        strError = "cannot use the certificate, its key or the client CA file";
        return false;
    }
    const std::string strWhere =
        "cannot listen on " + strAddress + " port " + std::to_string(nPort);
    error_code ec;
    tcp::resolver resolver(*m_pNetwork->loops.front());
    const auto endpoints =
        resolver.resolve(strAddress, std::to_string(nPort),
                         tcp::resolver::passive | tcp::resolver::numeric_service, ec);
    if (ec || endpoints.empty()) {
        strError = strWhere + ": no such address";
        return false;
    }
    // Only the first resolved address is used, even if a host name has several.
    const tcp::endpoint endpoint = endpoints.begin()->endpoint();
    tcp::acceptor& acceptor = m_pNetwork->acceptor;
    // Address reuse only: a second service on a port that is taken fails to
    // bind instead of silently sharing it.
    if (acceptor.open(endpoint.protocol(), ec) ||
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec) ||
        acceptor.bind(endpoint, ec) || acceptor.listen(LISTEN_BACKLOG, ec)) {
        strError = strWhere + ": " + ec.message();
        // An acceptor left open could not be opened again by another call to Bind.
        error_code ignored;
        acceptor.close(ignored);
        return false;
    }
    m_strAddress = strAddress;
    // Read back from the socket, since port 0 asks the system to choose one.
    m_nPort = acceptor.local_endpoint(ec).port();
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
    Network& network = *m_pNetwork;
    if (!network.bStopRequested) {
        // Posted, so that accepting starts on the first loop, the only one that uses the acceptor
        // while the server runs.
        net::post(network.acceptor.get_executor(), [this] { Accept(); });
    }
    std::vector<std::thread> helpers;
    // The calling thread runs loop 0 itself, so four loops need three helpers. Serve returns only
    // when all of them have ended.
    for (size_t nLoop = 1; nLoop < network.loops.size(); ++nLoop) {
        net::io_context& loop = *network.loops[nLoop];
        helpers.emplace_back([&loop] { loop.run(); });
    }
    network.loops.front()->run();
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

void FilterServer::Stop() {
    Network& network = *m_pNetwork;
    network.bStopRequested = true;
    // The acceptor and its timer are not thread-safe, so they are closed and cancelled on the loop
    // that uses them.
    net::post(network.acceptor.get_executor(), [&network] {
        error_code ignored;
        network.acceptor.close(ignored);
        network.acceptRetry.cancel();
    });
    for (const auto& finish : network.Finishers()) {
        finish();
    }
    // Serve can now return once the remaining connections have ended. A slow client may delay that
    // by the deadline of its write and, with TLS, of the closing exchange, 10 seconds each.
    network.LetLoopsEnd();
}

void FilterServer::Accept() {
    Network& network = *m_pNetwork;
    // The new socket belongs to the next loop, but this handler runs on the acceptor's loop. One
    // accept is pending at a time, so the turn counter needs no lock.
    network.acceptor.async_accept(network.NextLoop(), [this, &network](error_code ec,
                                                                       tcp::socket socket) {
        // Once Stop has closed the acceptor, the chain ends here. The check also catches a retry
        // timer that had already fired when Stop cancelled it.
        if (!network.acceptor.is_open() || ec == net::error::operation_aborted) {
            return;
        }
        if (IsTransientAcceptError(ec)) {
            // The waiting client stays queued after such an error, so accepting again at once
            // would fail in a tight loop.
            network.acceptRetry.expires_after(ACCEPT_RETRY);
            network.acceptRetry.async_wait([this](error_code waited) {
                if (!waited) {
                    Accept();
                }
            });
            return;
        }
        if (!ec) {
            ++m_nAcceptedConnections;
            error_code peerError;
            const tcp::endpoint peer = socket.remote_endpoint(peerError);
            std::string strPeer = peer.address().to_string() + ":" + std::to_string(peer.port());
            if (m_bTls) {
                std::make_shared<Connection<beast::ssl_stream<beast::tcp_stream>>>(
                    *this, std::move(strPeer), std::move(socket), network.tlsContext)
                    ->Start();
            } else {
                std::make_shared<Connection<beast::tcp_stream>>(*this, std::move(strPeer),
                                                                std::move(socket))
                    ->Start();
            }
        }
        Accept();
    });
}

uint64_t FilterServer::AnsweredRequests() const {
    return m_nAnsweredRequests;
}

uint64_t FilterServer::Verdicts() const {
    return m_nVerdicts;
}

uint64_t FilterServer::AcceptedConnections() const {
    return m_nAcceptedConnections;
}

uint64_t FilterServer::ResumedHandshakes() const {
    return m_nResumedHandshakes;
}

uint64_t FilterServer::FullHandshakes() const {
    return m_nFullHandshakes;
}

FilterServer::Reply FilterServer::Answer(const std::string& strMethod,
                                         const std::string& strTarget) {
    // Compares the part before '?', or the whole target when there is none: "/check?text=a"
    // matches, "/checks" and "/check/" do not.
    const bool bCheckPath = strTarget.compare(0, strTarget.find('?'), CHECK_PATH) == 0;
    if (strMethod != "GET" && strMethod != "HEAD") {
        if (bCheckPath) {
            return {405, ErrorBody("the check path answers GET only"), true};
        }
        return {404, ErrorBody("not found"), false};
    }
    if (!bCheckPath) {
        return {404, ErrorBody("not found"), false};
    }
    // The qualified name is needed because the member function Answer hides the struct of the same
    // name.
    const quillon_service::Answer answer = AnswerCheck(m_Words, strTarget);
    if (answer.bVerdict) {
        // Counted when the verdict is formed, before it is written, so a failed write leaves it in
        // this count but not among the answered requests.
        ++m_nVerdicts;
    }
    return {static_cast<unsigned>(answer.nStatus), answer.strBody, false};
}

// The request's id is logged as "-" when it carried none that is echoed.
void FilterServer::Answered(const std::string& strPeer, const std::string& strMethod,
                            const std::string& strTarget, unsigned nStatus,
                            const std::string& strRequestId, const std::string& strBody) {
    ++m_nAnsweredRequests;
    if (m_bLogRequests) {
        printf("%s %s %s %u %s %s\n", strPeer.c_str(), strMethod.c_str(), strTarget.c_str(),
               nStatus, strRequestId.empty() ? "-" : strRequestId.c_str(), strBody.c_str());
    }
}

}  // namespace quillon_service
