#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <new>
#include <string_view>
#include <utility>

#include "HttpTransport.h"
#include "NameLookup.h"

namespace Korvane {

namespace {

long LocalPortOf(const sockaddr_storage& address) {
    if (address.ss_family == AF_INET) {
        return ntohs(reinterpret_cast<const sockaddr_in&>(address).sin_port);
    }
    if (address.ss_family == AF_INET6) {
        return ntohs(reinterpret_cast<const sockaddr_in6&>(address).sin6_port);
    }
    return 0;
}

// The host has no descriptor or memory left.
bool IsShortage(int nError) {
    return nError == EMFILE || nError == ENFILE || nError == ENOBUFS || nError == ENOMEM;
}

// libcurl keeps every header line of an answer and spends as much work on a
// short line as on hundreds of body bytes, so each line counts with this many
// bytes beside its own: the default cap then admits about 120 header lines,
// where a verdict answer has a handful.
constexpr size_t HEADER_LINE_COST_BYTES = 512;

enum class Unread { Nothing, Bytes, PeerClosed };

// What one TLS connection's records brought within the current second, and
// the answers' header lines and bodies read from them; kept with OpenSSL's
// connection and freed with it.
struct TlsTraffic {
    std::chrono::steady_clock::time_point m_SecondStart;
    size_t m_nRecordBytes = 0;
    size_t m_nAnswerBytes = 0;
    bool m_bCut = false;
};

constexpr size_t TLS_RECORD_HEADER_BYTES = 5;
// An answer's header lines reach libcurl's callbacks only when its own
// transfer's turn comes, after the transfer that reads the connection has
// read the answers before it: each transfer in flight may have this many
// bytes on the way uncounted, three times a verdict's HTTP/2 answer.
constexpr size_t ANSWER_ON_THE_WAY_BYTES = 512;

void FreeTlsTraffic(void* /*pParent*/, void* pTraffic, CRYPTO_EX_DATA* /*pData*/, int /*nIndex*/,
                    long /*nArgument*/, void* /*pArgument*/) {
    delete static_cast<TlsTraffic*>(pTraffic);
}

int TlsTrafficIndex() {
    static const int nIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTlsTraffic);
    return nIndex;
}

TlsTraffic* TrafficOf(const SSL* pTls) {
    return static_cast<TlsTraffic*>(SSL_get_ex_data(pTls, TlsTrafficIndex()));
}

// A second's counts start over once it has passed.
void StartTheSecondIfOver(TlsTraffic& traffic, std::chrono::steady_clock::time_point now) {
    if (now - traffic.m_SecondStart >= std::chrono::seconds(1)) {
        traffic.m_SecondStart = now;
        traffic.m_nRecordBytes = 0;
        traffic.m_nAnswerBytes = 0;
    }
}

// The descriptor still names the socket of that inode.
bool IsOpenSocket(curl_socket_t nFd, ino_t nInode) {
    struct stat status {};
    return fstat(nFd, &status) == 0 && S_ISSOCK(status.st_mode) && status.st_ino == nInode;
}

// What waits unread on a connection that should be quiet.
Unread PeekUnread(curl_socket_t nFd) {
    char cByte = 0;
    const ssize_t nRead = recv(nFd, &cByte, 1, MSG_PEEK | MSG_DONTWAIT);
    return nRead > 0 ? Unread::Bytes : nRead == 0 ? Unread::PeerClosed : Unread::Nothing;
}

// Counts the answer's bytes; false once they are more than a host wants to hold.
bool AdmitAnswerBytes(HttpTransfer& transfer, size_t nBytes) {
    transfer.m_nAnswerBytes += nBytes;
    transfer.m_bAnswerTooLarge = transfer.m_nAnswerBytes > transfer.m_nMaxAnswerBytes;
    return !transfer.m_bAnswerTooLarge;
}

bool HeaderNameIs(const char* szLine, size_t nLength, const char* szName) {
    const size_t nNameLength = strlen(szName);
    return nLength > nNameLength && strncasecmp(szLine, szName, nNameLength) == 0;
}

// Notes what the answer's framing rests on: its status, its lengths and whether
// it is chunked. A new status line (after a 100 Continue) starts over, and so
// does what the answer said of the request's id.
void NoteFraming(HttpTransfer& transfer, const char* szLine, size_t nLength) {
    if (HeaderNameIs(szLine, nLength, "HTTP/")) {
        const char* szBlank = static_cast<const char*>(memchr(szLine, ' ', nLength));
        transfer.m_nStatus = szBlank != nullptr ? strtol(szBlank + 1, nullptr, 10) : 0;
        transfer.m_nContentLengths = 0;
        transfer.m_bChunked = false;
        transfer.m_bOwnIdEchoed = false;
        transfer.m_bOtherIdEchoed = false;
    } else if (HeaderNameIs(szLine, nLength, "Content-Length:")) {
        ++transfer.m_nContentLengths;
    } else if (HeaderNameIs(szLine, nLength, "Transfer-Encoding:")) {
        transfer.m_bChunked = true;
    }
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Notes whether a header line of the answer echoes the request's id: the
// value, without the white space around it, is the id or another.
void NoteEchoedRequestId(HttpTransfer& transfer, const std::string& strName, const char* szLine,
                         size_t nLength) {
    const size_t nName = strName.size();
    if (transfer.m_szRequestId[0] == '\0' || nLength <= nName || szLine[nName] != ':' ||
        strncasecmp(szLine, strName.c_str(), nName) != 0) {
        return;
    }
    size_t nStart = nName + 1;
    size_t nEnd = nLength;
    while (nEnd > nStart &&
           (IsBlank(szLine[nEnd - 1]) || szLine[nEnd - 1] == '\r' || szLine[nEnd - 1] == '\n')) {
        --nEnd;
    }
    while (nStart < nEnd && IsBlank(szLine[nStart])) {
        ++nStart;
    }
    const std::string_view value(szLine + nStart, nEnd - nStart);
    if (value == std::string_view(transfer.m_szRequestId)) {
        transfer.m_bOwnIdEchoed = true;
    } else {
        transfer.m_bOtherIdEchoed = true;
    }
}

}  // namespace

void HttpTransfer::NoteHeaderLine(const std::string& strRequestIdHeader, const char* szLine,
                                  size_t nLength) {
    NoteFraming(*this, szLine, nLength);
    NoteEchoedRequestId(*this, strRequestIdHeader, szLine, nLength);
}

// The bytes after such an answer cannot be placed, so its connection goes.
bool HttpTransfer::FramingIsUnusual() const {
    const bool bBodyless = m_nStatus == 204 || m_nStatus == 304;
    const bool bAnnouncesBody = m_nContentLengths > 0 || m_bChunked;
    return (bBodyless && bAnnouncesBody) || m_nContentLengths > 1 ||
           (m_nContentLengths > 0 && m_bChunked);
}

// Whether the answer that ended the transfer is its request's own. One that is
// not leaves no connection behind that carries it: the answers after it on an
// HTTP/1.1 connection would be out of step too. An HTTP/2 stream cannot take
// another's answer, so its connection stays for the other streams: an id that
// is not its own there comes from behind a proxy.
void HttpTransport::JudgeTheAnswer(HttpTransfer& transfer) {
    long nHttpVersion = 0;
    transfer.m_bMultiplexed =
        transfer.m_bSent &&
        curl_easy_getinfo(transfer.m_pCurlE, CURLINFO_HTTP_VERSION, &nHttpVersion) == CURLE_OK &&
        nHttpVersion >= CURL_HTTP_VERSION_2_0;
    const char* szNotOwn = CheckConnectionAfterAnswer(transfer) ? WhyTheIdIsNotItsOwn(transfer)
                                                                : "bytes after the answer";
    if (szNotOwn == nullptr) {
        return;
    }
    transfer.m_bAnswerNotOwn = true;
    transfer.m_szNotOwnBecause = szNotOwn;
    ++m_nAnswersNotTheirOwn;
    CloseAfterAnswerNotItsOwn(transfer);
}

// Null when the answer's id, or its lack of one, says nothing against it. The
// service is learnt to echo ids from an answer that echoed its own, sent to
// the address it has now.
const char* HttpTransport::WhyTheIdIsNotItsOwn(const HttpTransfer& transfer) {
    if (transfer.m_szRequestId[0] == '\0' || transfer.m_nStatus == 0) {
        return nullptr;
    }
    if (transfer.m_bOtherIdEchoed) {
        return "another request's id";
    }
    if (transfer.m_bOwnIdEchoed) {
        m_bServiceEchoesIds |= transfer.m_nAddressGeneration == m_nAddressGeneration;
        return nullptr;
    }
    return m_bServiceEchoesIds && transfer.m_bReusedConnection ? "no request id" : nullptr;
}

// The first answer found not its own on a connection is the one the console
// tells of; an HTTP/1.1 connection is shut down, and libcurl drops it, whether
// it idles or carries the next request already.
void HttpTransport::CloseAfterAnswerNotItsOwn(HttpTransfer& transfer) {
    const auto known = m_Connections.find(transfer.m_nLocalPort);
    Connection* pConnection =
        known != m_Connections.end() && known->second.m_nId == transfer.m_nConnectionId
            ? &known->second
            : nullptr;
    transfer.m_bFirstNotOwnOnConnection = pConnection == nullptr || !pConnection->m_bNotOwnReported;
    if (pConnection != nullptr) {
        pConnection->m_bNotOwnReported = true;
    }
    if (transfer.m_bMultiplexed) {
        return;
    }
    curl_socket_t nFd = pConnection != nullptr ? pConnection->m_nSocket : CURL_SOCKET_BAD;
    if (nFd == CURL_SOCKET_BAD &&
        curl_easy_getinfo(transfer.m_pCurlE, CURLINFO_ACTIVESOCKET, &nFd) != CURLE_OK) {
        nFd = CURL_SOCKET_BAD;
    }
    if (nFd != CURL_SOCKET_BAD) {
        shutdown(nFd, SHUT_RDWR);
    }
}

// A request on a kept connection with no answer byte after the short wait: the
// connection most likely died while idle (a NAT or firewall forgot it).
size_t HttpTransport::ConnectionsInUse() const {
    return m_nConnectionsWithUsers + (m_nTransfersStarted - m_nTransfersOnConnections);
}

// The connection's handshake has just ended, before its first request.
void HttpTransport::NoteHandshake(HttpTransfer& transfer) {
    bool bResumed = false;
    if (transfer.m_bTls && TlsContext::Resumed(transfer.m_pCurlE, bResumed)) {
        ++(bResumed ? m_nResumedHandshakes : m_nFullHandshakes);
    }
}

// Makes the socket of a new connection as libcurl would, and notes when the
// host has no descriptor or memory left for it, so the line can wait instead.
curl_socket_t HttpTransport::OpenConnectionSocket(void* clientp, curlsocktype /*purpose*/,
                                                  curl_sockaddr* pAddress) {
    auto* pTransfer = static_cast<HttpTransfer*>(clientp);
    const int nFd = socket(pAddress->family, pAddress->socktype, pAddress->protocol);
    if (nFd < 0) {
        pTransfer->m_bOutOfResources = IsShortage(errno);
        return CURL_SOCKET_BAD;
    }
    if (!pTransfer->m_pTransport->NoteOpenSocket(*pTransfer, nFd)) {
        pTransfer->m_bOutOfResources = IsShortage(errno);
        close(nFd);
        return CURL_SOCKET_BAD;
    }
    ++pTransfer->m_nSocketsOpened;
    pTransfer->m_pTransport->NoteConnectAttempt(*pTransfer, &pAddress->addr);
    pTransfer->m_pTransport->m_NewConnections.NoteOpened(Clock::now());
    return nFd;
}

// libcurl tries the addresses of a family one after the other: when it goes
// on to the next, the last one refused or stayed silent for its share of the
// time limit.
void HttpTransport::NoteConnectAttempt(HttpTransfer& transfer, const sockaddr* pAddress) {
    const ServiceAddress address = ServiceAddress::Of(pAddress);
    ServiceAddress& last = transfer.m_LastTried[address.m_nFamily == AF_INET6 ? 1 : 0];
    if (last.IsSet()) {
        m_pNameLookup->NoteRefused(last);
    }
    last = address;
}

// Counts the socket as open; false, with errno set, when it cannot be noted.
bool HttpTransport::NoteOpenSocket(HttpTransfer& transfer, curl_socket_t nFd) {
    struct stat status {};
    if (fstat(nFd, &status) != 0) {
        return false;
    }
    try {
        m_OpenSockets.insert_or_assign(nFd, status.st_ino);
    } catch (const std::bad_alloc&) {
        // Inside libcurl's callback: raised once the cycle's work is done.
        m_pDeferredFailure = std::current_exception();
        errno = ENOMEM;
        return false;
    }
    if (transfer.m_nSocketsToCheck < HttpTransfer::SOCKETS_CHECKED) {
        transfer.m_SocketsToCheck[transfer.m_nSocketsToCheck] = {nFd, status.st_ino};
    }
    ++transfer.m_nSocketsToCheck;
    return true;
}

// libcurl 7.88 closes a socket whose connect it gave up on (a connect that
// timed out, a transfer removed while connecting) itself, without the close
// callback. It does so before the transfer ends or while it is removed, so
// then each socket the transfer opened is checked: one whose descriptor no
// longer names it was closed unseen. When a newer socket took the
// descriptor, the count holds that one.
void HttpTransport::ForgetSocketsClosedUnseen(HttpTransfer& transfer) {
    if (transfer.m_nSocketsToCheck > HttpTransfer::SOCKETS_CHECKED) {
        for (auto known = m_OpenSockets.begin(); known != m_OpenSockets.end();) {
            known = IsOpenSocket(known->first, known->second) ? std::next(known)
                                                              : m_OpenSockets.erase(known);
        }
    }
    const size_t nNoted = std::min(transfer.m_nSocketsToCheck, HttpTransfer::SOCKETS_CHECKED);
    for (size_t i = 0; i < nNoted; ++i) {
        const HttpTransfer::OpenedSocket& opened = transfer.m_SocketsToCheck[i];
        const auto known = m_OpenSockets.find(opened.m_nFd);
        if (known != m_OpenSockets.end() && known->second == opened.m_nInode &&
            !IsOpenSocket(opened.m_nFd, opened.m_nInode)) {
            m_OpenSockets.erase(known);
        }
    }
    transfer.m_nSocketsToCheck = 0;
}

int HttpTransport::CloseConnectionSocket(void* clientp, curl_socket_t nFd) {
    auto* pTransport = static_cast<HttpTransport*>(clientp);
    pTransport->m_OpenSockets.erase(nFd);
    const auto known = pTransport->m_LocalPortOfSocket.find(nFd);
    if (known != pTransport->m_LocalPortOfSocket.end()) {
        pTransport->ForgetConnection(known->second);
    }
    pTransport->NoteClosed(nFd);
    return close(nFd);
}

// libcurl closes a connection to a service that multiplexes once the
// service retired it, after as many requests as it allows one connection.
// A few requests tell nothing: a service that sends every connection away
// is the new-connection bound's.
void HttpTransport::NoteClosed(curl_socket_t nFd) {
    constexpr size_t FEWEST_REQUESTS_LEARNT = 20;
    sockaddr_storage local{};
    socklen_t nLength = sizeof(local);
    if (getsockname(nFd, reinterpret_cast<sockaddr*>(&local), &nLength) != 0) {
        return;
    }
    const auto carried = m_RequestsOnConnection.find(LocalPortOf(local));
    if (carried == m_RequestsOnConnection.end()) {
        return;
    }
    if (ServiceMultiplexes() && carried->second >= FEWEST_REQUESTS_LEARNT) {
        m_nRequestsBeforeRetirement = carried->second;
    }
    m_RequestsOnConnection.erase(carried);
}

// Every multiplexed connection is within a tenth of its retirement, or of
// the transfers in flight, from it: the next transfer goes on a new one, so
// that lines never wait for its handshake.
bool HttpTransport::SuccessorDue(Clock::time_point now) {
    if (m_nRequestsBeforeRetirement == 0 || m_bSuccessorUnderway || !ServiceMultiplexes() ||
        !m_NewConnections.MayOpen(now)) {
        return false;
    }
    const size_t nLead = std::max(m_nRequestsBeforeRetirement / 10, m_nTransfersStarted);
    return !m_RequestsOnConnection.empty() &&
           std::all_of(m_RequestsOnConnection.begin(), m_RequestsOnConnection.end(),
                       [&](const auto& carried) {
                           return carried.second + nLead >= m_nRequestsBeforeRetirement;
                       });
}

void HttpTransport::ForgetConnection(long nLocalPort) {
    const auto known = m_Connections.find(nLocalPort);
    if (known != m_Connections.end()) {
        if (known->second.m_nUsers > 0) {
            --m_nConnectionsWithUsers;
        }
        m_LocalPortOfSocket.erase(known->second.m_nSocket);
        m_Connections.erase(known);
    }
}

// The transfer no longer counts among its connection's users.
void HttpTransport::StopUsingConnection(HttpTransfer& transfer) {
    if (!transfer.m_bUsesConnection) {
        return;
    }
    transfer.m_bUsesConnection = false;
    --m_nTransfersOnConnections;
    const auto known = m_Connections.find(transfer.m_nLocalPort);
    if (known == m_Connections.end() || known->second.m_nId != transfer.m_nConnectionId) {
        return;
    }
    Connection& connection = known->second;
    if (std::exchange(transfer.m_bWentOutBeforeMultiplexing, false)) {
        --connection.m_nUsersBeforeMultiplexing;
    }
    if (--connection.m_nUsers == 0) {
        --m_nConnectionsWithUsers;
    }
}

// Once libcurl has seen a connection multiplex, it gives it no more streams
// than the service allows. The count stands once every ended transfer is
// off it: libcurl may hand a stream to the next within the step that ended one.
void HttpTransport::NoteStreamsInFlight() {
    for (const auto& entry : m_Connections) {
        const Connection& connection = entry.second;
        if (connection.m_bMultiplexed && connection.m_nUsersBeforeMultiplexing == 0) {
            m_nMostStreamsOnAConnection =
                std::max(m_nMostStreamsOnAConnection, connection.m_nUsers);
        }
    }
}

// The connection a request is about to go out on, now in its use; a new one
// is noted, its socket still unknown. libcurl may try a transfer again on
// another connection, which then takes it from the first.
HttpTransport::Connection& HttpTransport::UseConnection(HttpTransfer& transfer, const char* szPeer,
                                                        long nPeerPort, long nLocalPort) {
    StopUsingConnection(transfer);
    transfer.m_nLocalPort = nLocalPort;
    auto known = m_Connections.find(nLocalPort);
    if (known == m_Connections.end() || !transfer.m_bReusedConnection ||
        known->second.m_nPeerPort != nPeerPort || known->second.m_strPeer != szPeer) {
        ForgetConnection(nLocalPort);
        known =
            m_Connections
                .insert_or_assign(nLocalPort, Connection{CURL_SOCKET_BAD, nPeerPort, szPeer,
                                                         &transfer, Clock::time_point{}, 0, false,
                                                         ++m_nConnectionsNoted, false, 0})
                .first;
    }
    Connection& connection = known->second;
    connection.m_pUser = &transfer;
    size_t& nCarried = m_RequestsOnConnection[nLocalPort];
    nCarried = transfer.m_bReusedConnection ? nCarried + 1 : 1;
    if (nCarried == 1) {
        // A successor begun ahead is open, or another connection is.
        m_bSuccessorUnderway = false;
    }
    if (connection.m_nUsers++ == 0) {
        ++m_nConnectionsWithUsers;
    }
    if (!connection.m_bMultiplexed) {
        ++connection.m_nUsersBeforeMultiplexing;
        transfer.m_bWentOutBeforeMultiplexing = true;
    }
    ++m_nTransfersOnConnections;
    transfer.m_bUsesConnection = true;
    transfer.m_nConnectionId = connection.m_nId;
    return connection;
}

// Called by libcurl once the connection is ready and before the request goes
// out. libcurl 7.88 gives no CURLINFO_ACTIVESOCKET here, so the connection is
// found by its local port. It reuses a kept connection even when unread bytes
// wait on it, and would read them as this request's answer: such a connection
// is dropped and the request aborted before a byte is sent. A service that
// echoes ids needs no such look: on a kept connection an answer without this
// request's id is not taken, whenever its bytes came, so the look would only
// spare a resend now and then at a system call for every request.
int HttpTransport::CheckConnectionBeforeRequest(void* clientp, char* szPeer, char* /*szLocal*/,
                                                int nPeerPort, int nLocalPort) {
    auto* pTransfer = static_cast<HttpTransfer*>(clientp);
    long nNewConnections = 0;
    curl_easy_getinfo(pTransfer->m_pCurlE, CURLINFO_NUM_CONNECTS, &nNewConnections);
    pTransfer->m_bReusedConnection = nNewConnections == 0;
    if (!pTransfer->m_bReusedConnection) {
        pTransfer->m_pTransport->m_pNameLookup->NoteAnswered(ServiceAddress::Parse(szPeer));
        pTransfer->m_pTransport->NoteHandshake(*pTransfer);
    }
    // An attempt of the other family that was still under way was given up, not refused.
    std::fill(std::begin(pTransfer->m_LastTried), std::end(pTransfer->m_LastTried),
              ServiceAddress());
    // No exception may pass through libcurl: with no memory to note the
    // connection, nothing is sent, the line waits as for any shortage, and
    // the failure is raised once the cycle's work is done.
    const Connection* pConnection = nullptr;
    try {
        pConnection =
            &pTransfer->m_pTransport->UseConnection(*pTransfer, szPeer, nPeerPort, nLocalPort);
    } catch (const std::bad_alloc&) {
        pTransfer->m_bOutOfResources = true;
        pTransfer->m_pTransport->m_pDeferredFailure = std::current_exception();
        return CURL_PREREQFUNC_ABORT;
    }
    pTransfer->m_bSent = true;
    pTransfer->m_SentAt = Clock::now();
    if (pTransfer->m_bTls) {
        WatchTls(*pTransfer);
    }
    const Connection& connection = *pConnection;
    const curl_socket_t nFd = connection.m_nSocket;
    if (pTransfer->m_bReusedConnection && !connection.m_bMultiplexed && nFd != CURL_SOCKET_BAD &&
        !pTransfer->m_pTransport->m_bServiceEchoesIds && PeekUnread(nFd) != Unread::Nothing) {
        pTransfer->m_bAnswerNotOwn = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// After an answer, while the transfer is still attached and its connection
// still its own: a connection with unusual framing, or a kept one with bytes
// behind the answer, is shut down, and libcurl drops it instead of reusing it;
// a clean one is noted for the check before its next request. False when bytes
// followed the answer on a kept connection.
bool HttpTransport::CheckConnectionAfterAnswer(HttpTransfer& transfer) {
    if (!transfer.m_bSent) {
        return true;
    }
    StopUsingConnection(transfer);
    const auto known = m_Connections.find(transfer.m_nLocalPort);
    if (known == m_Connections.end()) {
        return true;
    }
    Connection& connection = known->second;
    if (transfer.m_bMultiplexed) {
        connection.m_bMultiplexed = true;
        m_bServiceMultiplexes = true;
    }
    if (connection.m_pUser != &transfer && !connection.m_bMultiplexed) {
        // The next transfer took the connection already, and checked it first.
        return true;
    }
    connection.m_pUser = nullptr;
    connection.m_LastUsed = Clock::now();
    // A known socket is still open: its close would have forgotten the
    // connection. A new connection's socket is asked for once.
    curl_socket_t nFd = connection.m_nSocket;
    if (nFd == CURL_SOCKET_BAD) {
        if (curl_easy_getinfo(transfer.m_pCurlE, CURLINFO_ACTIVESOCKET, &nFd) != CURLE_OK ||
            nFd == CURL_SOCKET_BAD) {
            // libcurl closed it.
            ForgetConnection(transfer.m_nLocalPort);
            return true;
        }
        connection.m_nSocket = nFd;
        m_LocalPortOfSocket[nFd] = transfer.m_nLocalPort;
    }
    if (connection.m_bMultiplexed) {
        return true;
    }
    const bool bBytesFollowed = transfer.m_bReusedConnection && PeekUnread(nFd) == Unread::Bytes;
    if (bBytesFollowed || transfer.FramingIsUnusual()) {
        shutdown(nFd, SHUT_RDWR);
    }
    return !bBytesFollowed;
}

// libcurl 7.88 gives OpenSSL's connection once it is set up, and reads a
// connection until its socket is empty, whatever the bytes are: a service
// that sends PING frames without end kept one Update reading for half a
// second. Every record a watched connection reads passes CountTlsRecord,
// inside that loop. Without memory to watch it, the connection goes unwatched.
void HttpTransport::WatchTls(HttpTransfer& transfer) {
    // libcurl may send a transfer again on another connection.
    transfer.m_pTls = nullptr;
    curl_tlssessioninfo* pInfo = nullptr;
    if (curl_easy_getinfo(transfer.m_pCurlE, CURLINFO_TLS_SSL_PTR, &pInfo) != CURLE_OK ||
        pInfo == nullptr || pInfo->backend != CURLSSLBACKEND_OPENSSL ||
        pInfo->internals == nullptr) {
        return;
    }
    SSL* pTls = static_cast<SSL*>(pInfo->internals);
    if (TrafficOf(pTls) == nullptr) {
        auto* pTraffic = new (std::nothrow) TlsTraffic;
        if (pTraffic == nullptr || SSL_set_ex_data(pTls, TlsTrafficIndex(), pTraffic) != 1) {
            delete pTraffic;
            return;
        }
        pTraffic->m_SecondStart = Clock::now();
        SSL_set_msg_callback(pTls, CountTlsRecord);
        SSL_set_msg_callback_arg(pTls, transfer.m_pTransport);
    }
    transfer.m_pTls = pTls;
}

// OpenSSL tells of every record's header as it reads it.
void HttpTransport::CountTlsRecord(int nWriting, int /*nVersion*/, int nContentType,
                                   const void* pBuffer, size_t nLength, SSL* pTls, void* pArg) {
    if (nWriting != 0 || nContentType != SSL3_RT_HEADER || nLength < TLS_RECORD_HEADER_BYTES) {
        return;
    }
    const auto* pHeader = static_cast<const unsigned char*>(pBuffer);
    const size_t nBody = (size_t{pHeader[3]} << 8) | pHeader[4];
    static_cast<HttpTransport*>(pArg)->NoteTlsRecord(pTls, TLS_RECORD_HEADER_BYTES + nBody);
}

// A connection that brings more than its answers hold, by more than the
// setting and the answers on the way within a second, reads from then on as
// closed by the service:
// OpenSSL drops the record, libcurl's read loop ends, and libcurl fails the
// transfers on it and closes it.
void HttpTransport::NoteTlsRecord(SSL* pTls, size_t nBytes) {
    TlsTraffic* pTraffic = TrafficOf(pTls);
    const size_t nMost = m_Settings.m_nMaxOverheadBytesPerSecond;
    if (pTraffic == nullptr || pTraffic->m_bCut || nMost == 0) {
        return;
    }
    StartTheSecondIfOver(*pTraffic, Clock::now());
    pTraffic->m_nRecordBytes += nBytes;
    const size_t nOnTheWay = m_nTransfersStarted * ANSWER_ON_THE_WAY_BYTES;
    if (pTraffic->m_nRecordBytes > pTraffic->m_nAnswerBytes + nOnTheWay + nMost) {
        pTraffic->m_bCut = true;
        SSL_set_shutdown(pTls, SSL_get_shutdown(pTls) | SSL_RECEIVED_SHUTDOWN);
    }
}

void HttpTransport::CreditAnswerBytes(const HttpTransfer& transfer, size_t nBytes) {
    TlsTraffic* pTraffic = transfer.m_pTls != nullptr ? TrafficOf(transfer.m_pTls) : nullptr;
    if (pTraffic != nullptr) {
        pTraffic->m_nAnswerBytes += nBytes;
    }
}

size_t HttpTransport::ReceiveHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* pTransfer = static_cast<HttpTransfer*>(userdata);
    const size_t nBytes = size * nitems;
    CreditAnswerBytes(*pTransfer, nBytes);
    if (!AdmitAnswerBytes(*pTransfer, nBytes + HEADER_LINE_COST_BYTES)) {
        return 0;
    }
    pTransfer->NoteHeaderLine(pTransfer->m_pTransport->m_strRequestIdHeader, buffer, nBytes);
    return nBytes;
}

// Every body counts against the cap, the probe's too, though it drops it.
size_t HttpTransport::ReceiveBody(void* contents, size_t size, size_t nmemb, void* userp) {
    auto* pTransfer = static_cast<HttpTransfer*>(userp);
    CreditAnswerBytes(*pTransfer, size * nmemb);
    if (!AdmitAnswerBytes(*pTransfer, size * nmemb)) {
        return 0;
    }
    return pTransfer->m_pfnBody(contents, size, nmemb, pTransfer->m_pBodyData);
}

}  // namespace Korvane
