#include "Http2TestService.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace quillon_test {

namespace {

using Clock = std::chrono::steady_clock;

// How long a connection it has closed its side of waits for the client to close.
constexpr std::chrono::seconds DRAIN_LIMIT{2};
constexpr int POLL_MS = 20;
// A request is answered this long after it came, as by a service that takes
// a moment to judge: the streams a client sends together are read together.
constexpr std::chrono::milliseconds ANSWER_DELAY{2};
constexpr size_t READ_CHUNK = 16384;
// The flood adds no frame while this much of it waits to be written.
constexpr size_t FLOOD_BACKLOG = 65536;
constexpr uint8_t HEADERS_FRAME = 0x1;
constexpr uint8_t PING_FRAME = 0x6;
constexpr uint8_t CONTINUATION_FRAME = 0x9;
constexpr size_t PING_PAYLOAD = 8;
// HPACK's static table: ":status: 200".
constexpr char STATUS_200_INDEXED = static_cast<char>(0x88);

const std::string GOOD_BODY = "{\"result-code\": 0, \"badwords\": []}";
const std::string BAD_BODY = "{\"result-code\": 1, \"badwords\": [\"darn\"]}";

// The judged text of a request's path: what follows "text=".
std::string TextOf(const std::string& strPath) {
    const size_t nAt = strPath.find("text=");
    if (nAt == std::string::npos) {
        return std::string();
    }
    const size_t nStart = nAt + 5;
    return strPath.substr(nStart, strPath.find('&', nStart) - nStart);
}

void AppendFrameHeader(std::string& out, size_t nLength, uint8_t nType, int32_t nStream) {
    out.push_back(static_cast<char>((nLength >> 16) & 0xff));
    out.push_back(static_cast<char>((nLength >> 8) & 0xff));
    out.push_back(static_cast<char>(nLength & 0xff));
    out.push_back(static_cast<char>(nType));
    // No flag: neither END_HEADERS nor END_STREAM.
    out.push_back('\0');
    const uint32_t nId = static_cast<uint32_t>(nStream) & 0x7fffffffu;
    for (int nShift = 24; nShift >= 0; nShift -= 8) {
        out.push_back(static_cast<char>((nId >> nShift) & 0xff));
    }
}

// Literal header fields, never indexed, that a header block may carry on and on.
std::string FloodFragment() {
    const std::string strName = "x-flood";
    const std::string strValue(100, 'a');
    std::string strField;
    strField.push_back('\0');
    strField.push_back(static_cast<char>(strName.size()));
    strField += strName;
    strField.push_back(static_cast<char>(strValue.size()));
    strField += strValue;
    std::string strFragment;
    for (int i = 0; i < 9; ++i) {
        strFragment += strField;
    }
    return strFragment;
}

int SelectH2(SSL* /*pSsl*/, const unsigned char** ppOut, unsigned char* pnOutLength,
             const unsigned char* pIn, unsigned int nInLength, void* /*pArg*/) {
    for (unsigned int i = 0; i < nInLength; i += 1u + pIn[i]) {
        if (pIn[i] == 2 && i + 3 <= nInLength && memcmp(pIn + i + 1, "h2", 2) == 0) {
            *ppOut = pIn + i + 1;
            *pnOutLength = 2;
            return SSL_TLSEXT_ERR_OK;
        }
    }
    return SSL_TLSEXT_ERR_ALERT_FATAL;
}

bool IsNameOf(const uint8_t* pName, size_t nLength, const char* szName) {
    return nLength == strlen(szName) && memcmp(pName, szName, nLength) == 0;
}

}  // namespace

struct Http2TestService::Tls {
    SSL_CTX* pContext = nullptr;
    ~Tls() { SSL_CTX_free(pContext); }
};

// One client connection: TLS, then an nghttp2 server session over it. Every
// call into OpenSSL starts with an empty error queue: the queue is the
// thread's, and an error one connection left there would make SSL_get_error
// fail the next connection's call.
struct Http2TestService::Connection {
    Connection(Http2TestService& service, int nFd, SSL* pSsl)
        : service(service), nFd(nFd), pSsl(pSsl) {}
    ~Connection() {
        nghttp2_session_del(pSession);
        SSL_free(pSsl);
        close(nFd);
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Moves the connection on as far as it goes without waiting.
    void Step();
    bool Done() const { return bDone; }
    bool WantsToWrite() const { return !strOut.empty() || (bFloodStarted && !FloodIsOver()); }
    // Something is due within a few milliseconds: an answer, or the final GOAWAY.
    bool HasWorkDue() const { return !due.empty() || (bShutdownNoticed && !bFinalGoawaySent); }

    // The request on the stream has come whole.
    void Take(int32_t nStream);
    void NotePingAcknowledged();
    static ssize_t ReadBody(nghttp2_session* pSession, int32_t nStream, uint8_t* pBuffer,
                            size_t nLength, uint32_t* pnFlags, nghttp2_data_source* pSource,
                            void* pUser);

private:
    bool HasASuccessor() const;
    bool Handshake();
    bool Read();
    void Produce();
    void Answer(int32_t nStream);
    // A GOAWAY whose last stream is the last one read.
    void SubmitFinalGoaway();
    bool Write();
    bool FloodIsOver() const;
    void AppendFloodFrame();
    void StartDraining();
    void Drain();

public:
    Http2TestService& service;
    int nFd;
    SSL* pSsl;
    nghttp2_session* pSession = nullptr;
    std::map<int32_t, std::string> paths;
    std::map<int32_t, std::string> requestIds;
    std::map<int32_t, std::string> bodies;

private:
    bool bHandshaken = false;
    std::string strOut;
    // Requests to answer, oldest first, with when each is due.
    std::vector<std::pair<int32_t, Clock::time_point>> due;
    // The graceful GOAWAY: its notice, when the last answer went, and its end.
    bool bShutdownNoticed = false;
    Clock::time_point lastAnsweredAt;
    size_t nAnswers = 0;
    bool bFinalGoawaySent = false;
    // The stream answered with a flood, once a request came: a header block
    // that never ends, or PING frames.
    int32_t nFloodStream = 0;
    bool bFloodStarted = false;
    size_t nFloodFrames = 0;

    size_t nPingsAcknowledged = 0;
    bool bDraining = false;
    Clock::time_point drainingSince;
    bool bDone = false;
};

// nghttp2's callbacks, with the connection as their user data.
struct ConnectionEvents {
    using Connection = Http2TestService::Connection;

    static bool IsRequestHead(const nghttp2_frame* pFrame) {
        return pFrame->hd.type == NGHTTP2_HEADERS && pFrame->headers.cat == NGHTTP2_HCAT_REQUEST;
    }
    static int OnHeader(nghttp2_session* /*pSession*/, const nghttp2_frame* pFrame,
                        const uint8_t* pName, size_t nName, const uint8_t* pValue, size_t nValue,
                        uint8_t /*nFlags*/, void* pUser) {
        auto& connection = *static_cast<Connection*>(pUser);
        if (!IsRequestHead(pFrame)) {
            return 0;
        }
        const std::string strValue(reinterpret_cast<const char*>(pValue), nValue);
        if (IsNameOf(pName, nName, ":path")) {
            connection.paths[pFrame->hd.stream_id] = strValue;
        } else if (IsNameOf(pName, nName, "x-request-id")) {
            connection.requestIds[pFrame->hd.stream_id] = strValue;
        }
        return 0;
    }
    static int OnFrame(nghttp2_session* /*pSession*/, const nghttp2_frame* pFrame, void* pUser) {
        auto& connection = *static_cast<Connection*>(pUser);
        if (pFrame->hd.type == NGHTTP2_PING && (pFrame->hd.flags & NGHTTP2_FLAG_ACK) != 0) {
            connection.NotePingAcknowledged();
        }
        const bool bRequestEnds =
            (pFrame->hd.type == NGHTTP2_HEADERS || pFrame->hd.type == NGHTTP2_DATA) &&
            (pFrame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (bRequestEnds) {
            connection.Take(pFrame->hd.stream_id);
        }
        return 0;
    }
    static int OnStreamClose(nghttp2_session* /*pSession*/, int32_t nStream,
                             uint32_t /*nErrorCode*/, void* pUser) {
        auto& connection = *static_cast<Connection*>(pUser);
        connection.paths.erase(nStream);
        connection.requestIds.erase(nStream);
        connection.bodies.erase(nStream);
        return 0;
    }
};

Http2TestService::Http2TestService(Behaviour eBehaviour, const std::string& strCertificateFile,
                                   const std::string& strKeyFile, uint32_t nMaxStreams)
    : m_eBehaviour(eBehaviour), m_nMaxStreams(nMaxStreams), m_pTls(new Tls) {
    m_pTls->pContext = SSL_CTX_new(TLS_server_method());
    if (m_pTls->pContext == nullptr ||
        SSL_CTX_use_certificate_chain_file(m_pTls->pContext, strCertificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(m_pTls->pContext, strKeyFile.c_str(), SSL_FILETYPE_PEM) != 1) {
        throw std::runtime_error("Http2TestService: cannot use " + strCertificateFile);
    }
    SSL_CTX_set_min_proto_version(m_pTls->pContext, TLS1_2_VERSION);
    SSL_CTX_set_mode(m_pTls->pContext,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_CTX_set_alpn_select_cb(m_pTls->pContext, SelectH2, nullptr);

    m_nListener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    if (m_nListener < 0 || bind(m_nListener, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
        listen(m_nListener, 1024) != 0 ||
        getsockname(m_nListener, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        if (m_nListener >= 0) {
            close(m_nListener);
        }
        throw std::runtime_error("Http2TestService: cannot listen on 127.0.0.1");
    }
    m_nPort = ntohs(address.sin_port);
    m_nWake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    m_Thread = std::thread([this] { Serve(); });
}

Http2TestService::~Http2TestService() {
    m_bStop = true;
    const uint64_t nOne = 1;
    if (write(m_nWake, &nOne, sizeof(nOne)) < 0) {
        // The thread sees the flag within a poll's wait.
    }
    m_Thread.join();
    m_Open.clear();
    close(m_nListener);
    close(m_nWake);
}

std::string Http2TestService::CheckUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_nPort) + "/check";
}

size_t Http2TestService::MostRequestsForOneText() const {
    const std::lock_guard<std::mutex> lock(m_Mutex);
    size_t nMost = 0;
    for (const auto& entry : m_RequestsByText) {
        nMost = std::max(nMost, entry.second);
    }
    return nMost;
}

void Http2TestService::NoteRequest(const std::string& strPath) {
    ++m_nRequests;
    const std::string strText = TextOf(strPath);
    if (!strText.empty()) {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_RequestsByText[strText];
    }
}

// A write to a connection the client closed fails with EPIPE instead of
// raising SIGPIPE in the test.
void Http2TestService::Serve() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    while (!m_bStop) {
        std::vector<pollfd> watched{{m_nListener, POLLIN, 0}, {m_nWake, POLLIN, 0}};
        int nWaitMs = POLL_MS;
        for (const auto& entry : m_Open) {
            nWaitMs = entry.second->HasWorkDue() ? 1 : nWaitMs;
            const short nEvents =
                static_cast<short>(POLLIN | (entry.second->WantsToWrite() ? POLLOUT : 0));
            watched.push_back({entry.first, nEvents, 0});
        }
        poll(watched.data(), watched.size(), nWaitMs);
        Accept();
        for (auto entry = m_Open.begin(); entry != m_Open.end();) {
            entry->second->Step();
            entry = entry->second->Done() ? m_Open.erase(entry) : std::next(entry);
        }
    }
}

void Http2TestService::Accept() {
    for (;;) {
        const int nFd = accept4(m_nListener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd < 0) {
            return;
        }
        ++m_nConnections;
        const int nOne = 1;
        setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOne, sizeof(nOne));
        SSL* pSsl = SSL_new(m_pTls->pContext);
        if (pSsl == nullptr || SSL_set_fd(pSsl, nFd) != 1) {
            SSL_free(pSsl);
            close(nFd);
            continue;
        }
        SSL_set_accept_state(pSsl);
        m_Open[nFd] = std::make_unique<Connection>(*this, nFd, pSsl);
        m_nMostConnectionsAtOnce = std::max(m_nMostConnectionsAtOnce.load(), m_Open.size());
    }
}

void Http2TestService::Connection::Step() {
    if (bDraining) {
        Drain();
        return;
    }
    if (!bHandshaken && !Handshake()) {
        return;
    }
    if (!Read()) {
        bDone = true;
        return;
    }
    Produce();
    if (!Write()) {
        bDone = true;
        return;
    }
    const bool bFinished = bFloodStarted ? FloodIsOver()
                                         : nghttp2_session_want_read(pSession) == 0 &&
                                               nghttp2_session_want_write(pSession) == 0;
    if (strOut.empty() && bFinished) {
        StartDraining();
    }
}

// False until the handshake is over; a client that does not offer h2 is refused.
bool Http2TestService::Connection::Handshake() {
    ERR_clear_error();
    const int nResult = SSL_do_handshake(pSsl);
    if (nResult != 1) {
        const int nError = SSL_get_error(pSsl, nResult);
        bDone = nError != SSL_ERROR_WANT_READ && nError != SSL_ERROR_WANT_WRITE;
        return false;
    }
    nghttp2_session_callbacks* pCallbacks = nullptr;
    nghttp2_session_callbacks_new(&pCallbacks);
    nghttp2_session_callbacks_set_on_header_callback(pCallbacks, ConnectionEvents::OnHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(pCallbacks, ConnectionEvents::OnFrame);
    nghttp2_session_callbacks_set_on_stream_close_callback(pCallbacks,
                                                           ConnectionEvents::OnStreamClose);
    const int nCreated = nghttp2_session_server_new(&pSession, pCallbacks, this);
    nghttp2_session_callbacks_del(pCallbacks);
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, service.m_nMaxStreams}};
    if (nCreated != 0 || nghttp2_submit_settings(pSession, NGHTTP2_FLAG_NONE, settings, 1) != 0) {
        bDone = true;
        return false;
    }
    bHandshaken = true;
    return true;
}

// False once the client has gone or sent what cannot be read.
bool Http2TestService::Connection::Read() {
    uint8_t buffer[READ_CHUNK];
    for (;;) {
        ERR_clear_error();
        const int nRead = SSL_read(pSsl, buffer, sizeof(buffer));
        if (nRead <= 0) {
            const int nError = SSL_get_error(pSsl, nRead);
            return nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE;
        }
        // Once a header block has begun, nothing the client says changes it;
        // a PING flood reads the client's acknowledgements.
        const bool bDeaf = bFloodStarted && service.m_eBehaviour != Behaviour::PingFlood;
        if (!bDeaf && nghttp2_session_mem_recv(pSession, buffer, static_cast<size_t>(nRead)) < 0) {
            return false;
        }
    }
}

// What nghttp2 has to send, or the flood: PING frames, or a HEADERS frame
// without END_HEADERS, after which HTTP/2 allows only its CONTINUATION frames.
void Http2TestService::Connection::Produce() {
    const Clock::time_point now = Clock::now();
    size_t nAnswered = 0;
    while (nAnswered < due.size() && due[nAnswered].second <= now) {
        Answer(due[nAnswered++].first);
    }
    due.erase(due.begin(), due.begin() + static_cast<std::ptrdiff_t>(nAnswered));
    const Behaviour eBehaviour = service.m_eBehaviour;
    if (nAnswered > 0 && eBehaviour == Behaviour::AbruptGoawayAfterEveryAnswer) {
        SubmitFinalGoaway();
    }
    nAnswers += nAnswered;
    const bool bRetiring =
        eBehaviour == Behaviour::GoawayAfterEveryAnswer ||
        (eBehaviour == Behaviour::GoawayAfterManyAnswers && nAnswers >= ANSWERS_PER_CONNECTION);
    if (nAnswered > 0 && bRetiring) {
        lastAnsweredAt = now;
        if (!bShutdownNoticed) {
            nghttp2_submit_shutdown_notice(pSession);
            bShutdownNoticed = true;
            ++service.m_nRetirements;
            service.m_nRetirementsWithASuccessor += HasASuccessor() ? 1 : 0;
        }
    }
    if (bShutdownNoticed && !bFinalGoawaySent && due.empty() && paths.empty() &&
        now - lastAnsweredAt >= GOAWAY_GRACE) {
        SubmitFinalGoaway();
        bFinalGoawaySent = true;
    }
    if (!bFloodStarted) {
        const uint8_t* pData = nullptr;
        for (ssize_t nBytes = 0; (nBytes = nghttp2_session_mem_send(pSession, &pData)) > 0;) {
            strOut.append(reinterpret_cast<const char*>(pData), static_cast<size_t>(nBytes));
        }
        if (nFloodStream == 0) {
            return;
        }
        if (eBehaviour == Behaviour::ContinuationFlood) {
            AppendFrameHeader(strOut, 1, HEADERS_FRAME, nFloodStream);
            strOut.push_back(STATUS_200_INDEXED);
        }
        bFloodStarted = true;
    }
    while (strOut.size() < FLOOD_BACKLOG && !FloodIsOver()) {
        AppendFloodFrame();
        ++nFloodFrames;
    }
}

// Another connection of the client is open and not retiring itself.
bool Http2TestService::Connection::HasASuccessor() const {
    return std::any_of(service.m_Open.begin(), service.m_Open.end(), [this](const auto& entry) {
        return entry.second.get() != this && !entry.second->bShutdownNoticed;
    });
}

bool Http2TestService::Connection::FloodIsOver() const {
    return nFloodFrames >=
           (service.m_eBehaviour == Behaviour::PingFlood ? MOST_PINGS : MOST_CONTINUATIONS);
}

void Http2TestService::Connection::AppendFloodFrame() {
    if (service.m_eBehaviour == Behaviour::PingFlood) {
        AppendFrameHeader(strOut, PING_PAYLOAD, PING_FRAME, 0);
        strOut.append(PING_PAYLOAD, static_cast<char>(nFloodFrames & 0x7f));
        return;
    }
    static const std::string FRAGMENT = FloodFragment();
    AppendFrameHeader(strOut, FRAGMENT.size(), CONTINUATION_FRAME, nFloodStream);
    strOut += FRAGMENT;
}

void Http2TestService::Connection::SubmitFinalGoaway() {
    nghttp2_submit_goaway(pSession, NGHTTP2_FLAG_NONE,
                          nghttp2_session_get_last_proc_stream_id(pSession), NGHTTP2_NO_ERROR,
                          nullptr, 0);
}

bool Http2TestService::Connection::Write() {
    while (!strOut.empty()) {
        ERR_clear_error();
        const int nWritten = SSL_write(pSsl, strOut.data(),
                                       static_cast<int>(std::min<size_t>(strOut.size(), INT_MAX)));
        if (nWritten <= 0) {
            const int nError = SSL_get_error(pSsl, nWritten);
            return nError == SSL_ERROR_WANT_WRITE || nError == SSL_ERROR_WANT_READ;
        }
        strOut.erase(0, static_cast<size_t>(nWritten));
    }
    return true;
}

// Its side closed, the connection waits for the client to close, so that no
// reset cuts off what the client has yet to read.
void Http2TestService::Connection::StartDraining() {
    ERR_clear_error();
    SSL_shutdown(pSsl);
    shutdown(nFd, SHUT_WR);
    bDraining = true;
    drainingSince = Clock::now();
}

void Http2TestService::Connection::Drain() {
    char buffer[READ_CHUNK];
    for (;;) {
        const ssize_t nRead = recv(nFd, buffer, sizeof(buffer), MSG_DONTWAIT);
        if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            bDone = true;
            return;
        }
        if (nRead < 0) {
            break;
        }
    }
    bDone = Clock::now() - drainingSince > DRAIN_LIMIT;
}

void Http2TestService::Connection::NotePingAcknowledged() {
    ++nPingsAcknowledged;
    service.m_nMostPingsAcknowledged =
        std::max(service.m_nMostPingsAcknowledged.load(), nPingsAcknowledged);
}

void Http2TestService::Connection::Take(int32_t nStream) {
    service.NoteRequest(paths[nStream]);
    const bool bFloods = service.m_eBehaviour == Behaviour::ContinuationFlood ||
                         service.m_eBehaviour == Behaviour::PingFlood;
    if (bFloods && !TextOf(paths[nStream]).empty()) {
        if (nFloodStream == 0) {
            nFloodStream = nStream;
        }
        return;
    }
    due.emplace_back(nStream, Clock::now() + ANSWER_DELAY);
}

void Http2TestService::Connection::Answer(int32_t nStream) {
    const std::string& strPath = paths[nStream];
    std::string& strBody = bodies[nStream];
    strBody = TextOf(strPath).find("darn") != std::string::npos ? BAD_BODY : GOOD_BODY;
    const std::string strLength = std::to_string(strBody.size());
    const std::string& strId = requestIds[nStream];
    const auto Header = [](const char* szName, const std::string& strValue) {
        return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(szName)),
                          reinterpret_cast<uint8_t*>(const_cast<char*>(strValue.data())),
                          strlen(szName), strValue.size(), NGHTTP2_NV_FLAG_NONE};
    };
    static const std::string STATUS = "200";
    static const std::string TYPE = "application/json";
    const nghttp2_nv headers[] = {Header(":status", STATUS), Header("content-type", TYPE),
                                  Header("content-length", strLength),
                                  Header("x-request-id", strId)};
    nghttp2_data_provider body{};
    body.read_callback = ReadBody;
    nghttp2_submit_response(pSession, nStream, headers, strId.empty() ? 3 : 4, &body);
}

ssize_t Http2TestService::Connection::ReadBody(nghttp2_session* /*pSession*/, int32_t nStream,
                                               uint8_t* pBuffer, size_t nLength, uint32_t* pnFlags,
                                               nghttp2_data_source* /*pSource*/, void* pUser) {
    std::string& strBody = static_cast<Connection*>(pUser)->bodies[nStream];
    const size_t nCopied = std::min(nLength, strBody.size());
    memcpy(pBuffer, strBody.data(), nCopied);
    strBody.erase(0, nCopied);
    if (strBody.empty()) {
        *pnFlags |= NGHTTP2_DATA_FLAG_EOF;
    }
    return static_cast<ssize_t>(nCopied);
}

}  // namespace quillon_test
