#ifndef QUILLON_TEST_SCRIPTED_SERVER_H
#define QUILLON_TEST_SCRIPTED_SERVER_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillon_test {

// What the server does with a connection once it has read the request head.
struct Reply {
    enum class Kind {
        Send,      // the bytes, then a graceful close (FIN, wait for the client to close)
        Close,     // close at once without a byte
        Hold,      // never answer; keep the connection until the client or the server ends it
        Reset,     // the bytes, then an abortive close (RST)
        KeepOpen,  // the bytes, then the next request on the same connection
        Endless,   // the bytes, then strPiece over and over until the client goes away
    };

    static Reply Bytes(std::string strBytes);
    static Reply OneByteAtATime(std::string strBytes);
    static Reply CloseWithoutAnswer();
    static Reply Hold();
    static Reply ResetAfter(std::string strBytes);
    // Keeps the connection for the next request; closes it once it has been
    // idle for nIdleMs (-1: never).
    static Reply KeepOpen(std::string strBytes, int nIdleMs = -1);
    // Keeps the connection open, but closes it without an answer as soon as
    // the next request has arrived on it, as a server that gave up on it would.
    static Reply KeepOpenThenDropTheNextRequest(std::string strBytes);
    static Reply Endless(std::string strBytes, std::string strPiece);

    Kind kind = Kind::Close;
    std::string strBytes;
    bool bOneByteAtATime = false;
    int nIdleMs = -1;
    bool bDropTheNextRequest = false;
    std::string strPiece;
};

// A complete HTTP/1.1 reply with Content-Length and "Connection: close".
std::string HttpResponse(int nStatus, const std::string& strBody);
// The same without "Connection: close", for a connection kept open.
std::string KeepAliveHttpResponse(int nStatus, const std::string& strBody);
// A 200 reply whose body is sent in the given chunks with chunked transfer encoding.
std::string ChunkedHttpResponse(const std::vector<std::string>& chunks);

// Stands in a reply for the X-Request-Id of the request it answers: the
// server writes that id there (nothing when the request had none).
extern const char* const ECHOED_REQUEST_ID;
// The reply with an X-Request-Id header that echoes the request's id, or
// that carries strId instead.
std::string EchoingRequestId(const std::string& strResponse,
                             const std::string& strId = ECHOED_REQUEST_ID);
// The value of a request head's X-Request-Id header; empty when it has none.
std::string RequestIdIn(const std::string& strHead);
// The head with that value written as "<id>", for a test that compares heads
// whole while the ids are the worker's own.
std::string WithRequestIdMasked(const std::string& strHead);

// An HTTP server on 127.0.0.1 that answers each connection by a script: the
// responder maps the request line ("GET /check HTTP/1.1") to a Reply. Every
// connection is served on a thread of its own, so held connections never
// block others. The destructor ends every connection and joins every thread.
class ScriptedServer {
public:
    using Responder = std::function<Reply(const std::string& strRequestLine)>;

    // Port 0 picks an ephemeral port; the address is another of 127.0.0.0/8
    // for a test that moves the service.
    explicit ScriptedServer(Responder responder, uint16_t nPort = 0,
                            const std::string& strAddress = "127.0.0.1");
    ~ScriptedServer();
    ScriptedServer(const ScriptedServer&) = delete;
    ScriptedServer& operator=(const ScriptedServer&) = delete;

    uint16_t Port() const { return m_nPort; }
    // "http://ADDRESS:PORT/check"
    std::string CheckUrl() const;

    // In the order in which the heads were complete.
    std::vector<std::string> RequestLines() const;
    std::vector<std::string> RequestHeads() const;
    // For every request, in the same order: which accepted connection (0, 1, ...) carried it.
    std::vector<size_t> RequestConnections() const;
    // For every request, in the same order: when its head was complete.
    std::vector<std::chrono::steady_clock::time_point> RequestTimes() const;
    // Accepted connections, whether or not a request head arrived on them.
    size_t ConnectionCount() const;
    // Replies of kind Send or Reset whose bytes have all been written.
    size_t RepliesSent() const;
    // Connections that the client closed (or reset) after sending its request head.
    size_t ClosedByClientCount() const;
    // Connections kept open that the server closed because they stayed idle.
    size_t ClosedWhileIdleCount() const;
    // Connections the server has closed, whichever side ended them: a client
    // then finds the close on its socket.
    size_t ConnectionsEnded() const;

    // Each waits at most nTimeout and tells whether the condition came true.
    bool WaitForRequests(size_t nCount, std::chrono::milliseconds nTimeout) const;
    bool WaitForRepliesSent(size_t nCount, std::chrono::milliseconds nTimeout) const;
    bool WaitForConnectionsEnded(size_t nCount, std::chrono::milliseconds nTimeout) const;
    bool WaitForClosedByClient(size_t nCount, std::chrono::milliseconds nTimeout) const;
    // Until the client has closed the connection that carried this request line.
    bool WaitForClosedByClient(const std::string& strRequestLine,
                               std::chrono::milliseconds nTimeout) const;
    // Until the client has closed nCount connections kept open while the
    // server waited for a request on them.
    bool WaitForKeptOpenClosedByClient(size_t nCount, std::chrono::milliseconds nTimeout) const;

private:
    struct Exchange {
        std::string strHead;
        std::string strRequestLine;
        size_t nConnection = 0;
        bool bClosedByClient = false;
        std::chrono::steady_clock::time_point at;
    };

    void AcceptLoop();
    void Serve(int nFd, size_t nConnection);
    enum class Served { KeptOpen, Ended, ClosedByClient };
    // Serves one request, or only reads it when bDrop; when the connection
    // stays open for the next, keptOpen says for how long.
    Served ServeRequest(int nFd, size_t nConnection, bool bDrop, Reply& keptOpen);
    bool ReadHead(int nFd, std::string& strHead);
    bool SendBytes(int nFd, const std::string& strBytes, bool bOneByteAtATime);
    // Reads and discards until the client closes; false on stop or after nTimeoutMs (-1: none).
    bool AwaitClientClose(int nFd, int nTimeoutMs);
    // Waits for nEvents on nFd; false on stop or after nTimeoutMs (-1: none).
    bool WaitReady(int nFd, short nEvents, int nTimeoutMs) const;
    bool StopSignalledWithin(int nTimeoutMs) const;
    bool WaitFor(const std::function<bool()>& condition, std::chrono::milliseconds nTimeout) const;
    void Stop();
    // One field of every exchange so far, in order.
    template <typename Field>
    std::vector<Field> FieldOfEveryExchange(Field Exchange::*pField) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        std::vector<Field> fields;
        for (const Exchange& exchange : m_Exchanges) {
            fields.push_back(exchange.*pField);
        }
        return fields;
    }

    Responder m_Responder;
    int m_nListenFd;
    int m_StopPipe[2];
    uint16_t m_nPort;
    std::string m_strAddress;

    mutable std::mutex m_Mutex;
    mutable std::condition_variable m_Changed;
    bool m_bStopping;
    std::vector<Exchange> m_Exchanges;
    size_t m_nConnections;
    size_t m_nRepliesSent;
    size_t m_nClosedWhileIdle;
    size_t m_nKeptOpenClosedByClient;
    size_t m_nConnectionsEnded;
    std::vector<std::thread> m_ConnectionThreads;
    std::thread m_AcceptThread;
};

}  // namespace quillon_test

#endif
