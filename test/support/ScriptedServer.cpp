#include "ScriptedServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <utility>

namespace quillon_test {

namespace {

// Checked before each read, so a head can pass this limit by up to one 4096-byte buffer before
// ReadHead gives up.
constexpr size_t MAX_HEAD_BYTES = 64 * 1024;
constexpr int ONE_BYTE_PAUSE_MS = 1;
// A client that takes longer than this to close after a full reply is dropped.
constexpr int CLIENT_CLOSE_GRACE_MS = 10000;

// Any other status gets a filler phrase, so 503 is sent as "HTTP/1.1 503 Status". HTTP clients go
// by the number, not the phrase.
const char* ReasonPhrase(int nStatus) {
    switch (nStatus) {
        case 200:
            return "OK";
        case 404:
            return "Not Found";
        case 500:
            return "Internal Server Error";
        default:
            return "Status";
    }
}

// strHeader must be empty or consist of whole header lines ending in CRLF, because the CRLF
// written after it forms the blank line that closes the head. A body of "ok" gives
// "Content-Length: 2".
std::string ResponseWithHeader(int nStatus, const std::string& strBody,
                               const std::string& strHeader) {
    std::ostringstream response;
    response << "HTTP/1.1 " << nStatus << ' ' << ReasonPhrase(nStatus) << "\r\n"
             << "Content-Length: " << strBody.size() << "\r\n"
             << strHeader << "\r\n"
             << strBody;
    return response.str();
}

// Prints errno, so it has to be called right after the failing call, before another call can
// overwrite the value.
[[noreturn]] void Fail(const char* szWhat, uint16_t nPort) {
    fprintf(stderr, "ScriptedServer: %s on 127.0.0.1:%u: %s\n", szWhat, nPort, strerror(errno));
    abort();
}

}  // namespace

Reply Reply::Bytes(std::string strBytes) {
    Reply reply;
    reply.kind = Kind::Send;
    reply.strBytes = std::move(strBytes);
    return reply;
}

Reply Reply::OneByteAtATime(std::string strBytes) {
    Reply reply = Bytes(std::move(strBytes));
    reply.bOneByteAtATime = true;
    return reply;
}

// Relies on Kind::Close being the default kind of a Reply.
Reply Reply::CloseWithoutAnswer() {
    return Reply();
}

Reply Reply::Hold() {
    Reply reply;
    reply.kind = Kind::Hold;
    return reply;
}

Reply Reply::ResetAfter(std::string strBytes) {
    Reply reply;
    reply.kind = Kind::Reset;
    reply.strBytes = std::move(strBytes);
    return reply;
}

Reply Reply::KeepOpen(std::string strBytes, int nIdleMs) {
    Reply reply = Bytes(std::move(strBytes));
    reply.kind = Kind::KeepOpen;
    reply.nIdleMs = nIdleMs;
    return reply;
}

Reply Reply::Endless(std::string strBytes, std::string strPiece) {
    Reply reply = Bytes(std::move(strBytes));
    reply.kind = Kind::Endless;
    reply.strPiece = std::move(strPiece);
    return reply;
}

// The idle limit stays at -1, so the server waits for the next request however long it takes.
// Serve passes the flag on as bDrop when that request arrives.
Reply Reply::KeepOpenThenDropTheNextRequest(std::string strBytes) {
    Reply reply = KeepOpen(std::move(strBytes));
    reply.bDropTheNextRequest = true;
    return reply;
}

std::string HttpResponse(int nStatus, const std::string& strBody) {
    return ResponseWithHeader(nStatus, strBody, "Connection: close\r\n");
}

std::string KeepAliveHttpResponse(int nStatus, const std::string& strBody) {
    return ResponseWithHeader(nStatus, strBody, "");
}

// Chunk sizes are hexadecimal, so a chunk of 16 bytes is announced as "10". An empty chunk would
// be written as "0", which marks the end of the body, so chunks after it would no longer belong to
// the reply.
std::string ChunkedHttpResponse(const std::vector<std::string>& chunks) {
    std::ostringstream response;
    response << "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
    for (const std::string& strChunk : chunks) {
        response << std::hex << strChunk.size() << "\r\n" << strChunk << "\r\n";
    }
    response << "0\r\n\r\n";
    return response.str();
}

ScriptedServer::ScriptedServer(Responder responder, uint16_t nPort, const std::string& strAddress)
    : m_Responder(std::move(responder)),
      m_nListenFd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)),
      m_StopPipe{-1, -1},
      m_nPort(nPort),
      m_strAddress(strAddress),
      m_bStopping(false),
      m_nConnections(0),
      m_nRepliesSent(0),
      m_nClosedWhileIdle(0),
      m_nKeptOpenClosedByClient(0),
      m_nConnectionsEnded(0) {
    if (m_nListenFd < 0 || pipe2(m_StopPipe, O_CLOEXEC) != 0) {
        Fail("cannot create a socket", nPort);
    }
    const int nReuse = 1;
    setsockopt(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, &nReuse, sizeof(nReuse));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    socklen_t nLength = sizeof(address);
    if (inet_pton(AF_INET, strAddress.c_str(), &address.sin_addr) != 1 ||
        bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
        listen(m_nListenFd, SOMAXCONN) != 0 ||
        getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        Fail("cannot listen", nPort);
    }
    m_nPort = ntohs(address.sin_port);
    m_AcceptThread = std::thread(&ScriptedServer::AcceptLoop, this);
}

ScriptedServer::~ScriptedServer() {
    Stop();
}

std::string ScriptedServer::CheckUrl() const {
    return "http://" + m_strAddress + ":" + std::to_string(m_nPort) + "/check";
}

std::vector<std::string> ScriptedServer::RequestLines() const {
    return FieldOfEveryExchange(&Exchange::strRequestLine);
}

std::vector<size_t> ScriptedServer::RequestConnections() const {
    return FieldOfEveryExchange(&Exchange::nConnection);
}

std::vector<std::chrono::steady_clock::time_point> ScriptedServer::RequestTimes() const {
    return FieldOfEveryExchange(&Exchange::at);
}

size_t ScriptedServer::ClosedWhileIdleCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nClosedWhileIdle;
}

bool ScriptedServer::WaitForKeptOpenClosedByClient(size_t nCount,
                                                   std::chrono::milliseconds nTimeout) const {
    return WaitFor([&] { return m_nKeptOpenClosedByClient >= nCount; }, nTimeout);
}

const char* const ECHOED_REQUEST_ID = "{echoed request id}";

std::string EchoingRequestId(const std::string& strResponse, const std::string& strId) {
    const size_t nStatusLineEnd = strResponse.find("\r\n") + 2;
    return strResponse.substr(0, nStatusLineEnd) + "X-Request-Id: " + strId + "\r\n" +
           strResponse.substr(nStatusLineEnd);
}

namespace {

// Where the value of the head's X-Request-Id header starts, and its length.
bool FindRequestId(const std::string& strHead, size_t& nStart, size_t& nLength) {
    static const std::string NAME = "\r\nX-Request-Id: ";
    const size_t nName = strHead.find(NAME);
    if (nName == std::string::npos) {
        return false;
    }
    nStart = nName + NAME.size();
    nLength = strHead.find("\r\n", nStart) - nStart;
    return true;
}

}  // namespace

std::string RequestIdIn(const std::string& strHead) {
    size_t nStart = 0;
    size_t nLength = 0;
    return FindRequestId(strHead, nStart, nLength) ? strHead.substr(nStart, nLength) : "";
}

std::string WithRequestIdMasked(const std::string& strHead) {
    size_t nStart = 0;
    size_t nLength = 0;
    std::string strMasked = strHead;
    if (FindRequestId(strHead, nStart, nLength)) {
        strMasked.replace(nStart, nLength, "<id>");
    }
    return strMasked;
}

std::vector<std::string> ScriptedServer::RequestHeads() const {
    return FieldOfEveryExchange(&Exchange::strHead);
}

size_t ScriptedServer::ConnectionCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nConnections;
}

size_t ScriptedServer::ConnectionsEnded() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nConnectionsEnded;
}

// KeepOpen replies are counted too, Endless ones are not.
size_t ScriptedServer::RepliesSent() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_nRepliesSent;
}

size_t ScriptedServer::ClosedByClientCount() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    size_t nClosed = 0;
    for (const Exchange& exchange : m_Exchanges) {
        nClosed += exchange.bClosedByClient ? 1 : 0;
    }
    return nClosed;
}

bool ScriptedServer::WaitForRequests(size_t nCount, std::chrono::milliseconds nTimeout) const {
    return WaitFor([&] { return m_Exchanges.size() >= nCount; }, nTimeout);
}

bool ScriptedServer::WaitForRepliesSent(size_t nCount, std::chrono::milliseconds nTimeout) const {
    return WaitFor([&] { return m_nRepliesSent >= nCount; }, nTimeout);
}

bool ScriptedServer::WaitForConnectionsEnded(size_t nCount,
                                             std::chrono::milliseconds nTimeout) const {
    return WaitFor([&] { return m_nConnectionsEnded >= nCount; }, nTimeout);
}

bool ScriptedServer::WaitForClosedByClient(size_t nCount,
                                           std::chrono::milliseconds nTimeout) const {
    return WaitFor(
        [&] {
            // Counted here rather than through ClosedByClientCount, which would lock m_Mutex a
            // second time and deadlock, as WaitFor already holds it.
            size_t nClosed = 0;
            for (const Exchange& exchange : m_Exchanges) {
                nClosed += exchange.bClosedByClient ? 1 : 0;
            }
            return nClosed >= nCount;
        },
        nTimeout);
}

bool ScriptedServer::WaitForClosedByClient(const std::string& strRequestLine,
                                           std::chrono::milliseconds nTimeout) const {
    return WaitFor(
        [&] {
            // The same request line may occur in several exchanges; one closed by the client is
            // enough.
            for (const Exchange& exchange : m_Exchanges) {
                if (exchange.strRequestLine == strRequestLine && exchange.bClosedByClient) {
                    return true;
                }
            }
            return false;
        },
        nTimeout);
}

// The condition is evaluated with m_Mutex held; a stopping server ends every wait.
bool ScriptedServer::WaitFor(const std::function<bool()>& condition,
                             std::chrono::milliseconds nTimeout) const {
    std::unique_lock<std::mutex> lock(m_Mutex);
    m_Changed.wait_for(lock, nTimeout, [&] { return m_bStopping || condition(); });
    // Evaluated again so that the result reflects the condition itself, not whether the wait ended
    // by notification, timeout or stop.
    return condition();
}

void ScriptedServer::AcceptLoop() {
    while (WaitReady(m_nListenFd, POLLIN, -1)) {
        const int nFd = accept4(m_nListenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (nFd < 0) {
            continue;
        }
        std::lock_guard<std::mutex> lock(m_Mutex);
        // The thread list and the connection number change under one lock, so numbers follow the
        // order of acceptance: 0, 1, 2.
        m_ConnectionThreads.emplace_back(&ScriptedServer::Serve, this, nFd, m_nConnections++);
        m_Changed.notify_all();
    }
}

void ScriptedServer::Serve(int nFd, size_t nConnection) {
    Reply keptOpen;
    Served served = ServeRequest(nFd, nConnection, false, keptOpen);
    while (served == Served::KeptOpen) {
        if (!WaitReady(nFd, POLLIN, keptOpen.nIdleMs)) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_nClosedWhileIdle += m_bStopping ? 0 : 1;
            m_Changed.notify_all();
            break;
        }
        served = ServeRequest(nFd, nConnection, keptOpen.bDropTheNextRequest, keptOpen);
        if (served == Served::ClosedByClient) {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_nKeptOpenClosedByClient += m_bStopping ? 0 : 1;
            m_Changed.notify_all();
        }
    }
    close(nFd);
    std::lock_guard<std::mutex> lock(m_Mutex);
    ++m_nConnectionsEnded;
    m_Changed.notify_all();
}

ScriptedServer::Served ScriptedServer::ServeRequest(int nFd, size_t nConnection, bool bDrop,
                                                    Reply& keptOpen) {
    std::string strHead;
    if (!ReadHead(nFd, strHead)) {
        return Served::ClosedByClient;
    }
    const std::string strRequestLine = strHead.substr(0, strHead.find("\r\n"));
    size_t nIndex;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        nIndex = m_Exchanges.size();
        m_Exchanges.push_back(Exchange{strHead, strRequestLine, nConnection, false,
                                       std::chrono::steady_clock::now()});
        m_Changed.notify_all();
    }
    Reply reply = bDrop ? Reply::CloseWithoutAnswer() : m_Responder(strRequestLine);
    const std::string strEchoed = RequestIdIn(strHead);
    for (size_t nAt; (nAt = reply.strBytes.find(ECHOED_REQUEST_ID)) != std::string::npos;) {
        reply.strBytes.replace(nAt, strlen(ECHOED_REQUEST_ID), strEchoed);
    }
    bool bClosedByClient = false;
    switch (reply.kind) {
        case Reply::Kind::KeepOpen:
            if (!SendBytes(nFd, reply.strBytes, reply.bOneByteAtATime)) {
                return Served::Ended;
            }
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                ++m_nRepliesSent;
                m_Changed.notify_all();
            }
            keptOpen = reply;
            return Served::KeptOpen;
        case Reply::Kind::Send:
            if (SendBytes(nFd, reply.strBytes, reply.bOneByteAtATime)) {
                shutdown(nFd, SHUT_WR);
                {
                    std::lock_guard<std::mutex> lock(m_Mutex);
                    ++m_nRepliesSent;
                    m_Changed.notify_all();
                }
                bClosedByClient = AwaitClientClose(nFd, CLIENT_CLOSE_GRACE_MS);
            }
            break;
        case Reply::Kind::Reset:
            if (SendBytes(nFd, reply.strBytes, reply.bOneByteAtATime)) {
                const linger abortive{1, 0};
                setsockopt(nFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
                std::lock_guard<std::mutex> lock(m_Mutex);
                ++m_nRepliesSent;
                m_Changed.notify_all();
            }
            break;
        case Reply::Kind::Endless:
            if (SendBytes(nFd, reply.strBytes, false)) {
                while (SendBytes(nFd, reply.strPiece, false)) {
                }
                bClosedByClient = !StopSignalledWithin(0);
            }
            break;
        case Reply::Kind::Hold:
            bClosedByClient = AwaitClientClose(nFd, -1);
            break;
        case Reply::Kind::Close:
            break;
    }
    if (bClosedByClient) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Exchanges[nIndex].bClosedByClient = true;
        m_Changed.notify_all();
    }
    return Served::Ended;
}

// Returns false when the client closes, on a socket error, on an oversized head and on stop.
// ServeRequest reports all of these as ClosedByClient, which is why Serve checks m_bStopping
// before counting.
bool ScriptedServer::ReadHead(int nFd, std::string& strHead) {
    char buffer[4096];
    while (strHead.find("\r\n\r\n") == std::string::npos) {
        if (strHead.size() > MAX_HEAD_BYTES || !WaitReady(nFd, POLLIN, -1)) {
            return false;
        }
        const ssize_t nRead = recv(nFd, buffer, sizeof(buffer), 0);
        if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        if (nRead > 0) {
            strHead.append(buffer, static_cast<size_t>(nRead));
        }
    }
    // Keeps the head with its blank line and discards whatever came after it in the same read.
    strHead.resize(strHead.find("\r\n\r\n") + 4);
    return true;
}

bool ScriptedServer::SendBytes(int nFd, const std::string& strBytes, bool bOneByteAtATime) {
    size_t nSent = 0;
    while (nSent < strBytes.size()) {
        // Pauses before each byte but the first, so 100 bytes take 99 pauses; a stop cuts the
        // pause short.
        if (bOneByteAtATime && nSent > 0 && StopSignalledWithin(ONE_BYTE_PAUSE_MS)) {
            return false;
        }
        if (!WaitReady(nFd, POLLOUT, -1)) {
            return false;
        }
        const size_t nWanted = bOneByteAtATime ? 1 : strBytes.size() - nSent;
        // The socket is non-blocking and may take only part of the bytes, hence the loop.
        // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE
        // that would kill the test program.
        const ssize_t nWritten = send(nFd, strBytes.data() + nSent, nWanted, MSG_NOSIGNAL);
        if (nWritten < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        }
        if (nWritten > 0) {
            nSent += static_cast<size_t>(nWritten);
        }
    }
    return true;
}

// The timeout applies to each wait, so it starts anew whenever the client sends something. A reset
// counts as a close.
bool ScriptedServer::AwaitClientClose(int nFd, int nTimeoutMs) {
    char buffer[4096];
    while (WaitReady(nFd, POLLIN, nTimeoutMs)) {
        const ssize_t nRead = recv(nFd, buffer, sizeof(buffer), 0);
        if (nRead == 0 || (nRead < 0 && errno != EAGAIN && errno != EINTR)) {
            return true;
        }
    }
    return false;
}

bool ScriptedServer::WaitReady(int nFd, short nEvents, int nTimeoutMs) const {
    // The stop byte is never read from the pipe, so it stays visible to every thread and a single
    // write wakes them all. Stop wins when both descriptors are ready.
    pollfd fds[2] = {{m_StopPipe[0], POLLIN, 0}, {nFd, nEvents, 0}};
    int nReady;
    while ((nReady = poll(fds, 2, nTimeoutMs)) < 0 && errno == EINTR) {
    }
    return nReady > 0 && (fds[0].revents & POLLIN) == 0;
}

// With 0 it merely checks; with a longer time it doubles as a pause that a stop interrupts.
bool ScriptedServer::StopSignalledWithin(int nTimeoutMs) const {
    pollfd stop = {m_StopPipe[0], POLLIN, 0};
    int nReady;
    while ((nReady = poll(&stop, 1, nTimeoutMs)) < 0 && errno == EINTR) {
    }
    return nReady > 0;
}

// The flag comes before the byte, so threads woken by the pipe already see it. The joins run
// without m_Mutex, which the connection threads need to finish, and the descriptors are closed
// last because those threads still poll them. A responder that is running is waited for, not
// interrupted.
void ScriptedServer::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bStopping = true;
        m_Changed.notify_all();
    }
    const char cStop = 's';
    while (write(m_StopPipe[1], &cStop, 1) < 0 && errno == EINTR) {
    }
    m_AcceptThread.join();
    // The accept thread is gone, so nothing adds connection threads any more.
    for (std::thread& connection : m_ConnectionThreads) {
        connection.join();
    }
    close(m_nListenFd);
    close(m_StopPipe[0]);
    close(m_StopPipe[1]);
}

}  // namespace quillon_test
