#ifndef QUILLON_TEST_HTTP2_TEST_SERVICE_H
#define QUILLON_TEST_HTTP2_TEST_SERVICE_H

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace quillon_test {

// A filter service over https that speaks HTTP/2 only (ALPN "h2"), well or
// with a fault, on 127.0.0.1 at a port the kernel gives, served from a
// thread of its own that the destructor stops. It answers every path: Bad
// for a text holding "darn", Good for any other, echoing X-Request-Id.
class Http2TestService {
public:
    enum class Behaviour {
        // Keeps every connection for as many streams as the client sends.
        WellBehaved,
        // Follows every answer with a GOAWAY that allows no new stream but
        // lets those in flight finish, as in HTTP/2's graceful shutdown (the
        // last stream id 2^31-1, and the final GOAWAY once no request has
        // come for GOAWAY_GRACE), then closes the connection.
        GoawayAfterEveryAnswer,
        // Follows every answer with a GOAWAY whose last stream is the last
        // one read: a stream the client sent after it is refused, and the
        // connection closes once the answered ones are out.
        AbruptGoawayAfterEveryAnswer,
        // Answers the first request for a text on a connection with a header
        // block that never ends: a HEADERS frame and CONTINUATION frames
        // after it until the client goes away (or MOST_CONTINUATIONS have
        // gone). A request without a text, such as a probe's, gets its answer.
        ContinuationFlood,
        // Answers the first request for a text on a connection with PING
        // frames, each of which asks for an acknowledgement, until the
        // client goes away (or MOST_PINGS have gone); a request without a
        // text gets its answer.
        PingFlood,
        // Keeps a connection for ANSWERS_PER_CONNECTION answers, then retires
        // it as GoawayAfterEveryAnswer does, as nginx after its
        // keepalive_requests.
        GoawayAfterManyAnswers,
    };
    static constexpr size_t ANSWERS_PER_CONNECTION = 40;
    static constexpr size_t MOST_CONTINUATIONS = 10000;
    static constexpr size_t MOST_PINGS = 1000000;
    static constexpr std::chrono::milliseconds GOAWAY_GRACE{50};

    static constexpr uint32_t DEFAULT_MAX_STREAMS = 1000;

    // The certificate and key (PEM files) it presents; the streams a
    // connection may have open at once, in its SETTINGS.
    Http2TestService(Behaviour eBehaviour, const std::string& strCertificateFile,
                     const std::string& strKeyFile, uint32_t nMaxStreams = DEFAULT_MAX_STREAMS);
    ~Http2TestService();
    Http2TestService(const Http2TestService&) = delete;
    Http2TestService& operator=(const Http2TestService&) = delete;

    int Port() const { return m_nPort; }
    std::string CheckUrl() const;
    // Since it started: TCP connections accepted, requests read (complete
    // request heads), and the most requests any one text came in.
    size_t ConnectionsAccepted() const { return m_nConnections; }
    size_t Requests() const { return m_nRequests; }
    size_t MostRequestsForOneText() const;
    // The most connections it had open at once, and the most PINGs a
    // connection had acknowledged (each acknowledgement is a PING the client read).
    size_t MostConnectionsAtOnce() const { return m_nMostConnectionsAtOnce; }
    size_t MostPingsAcknowledged() const { return m_nMostPingsAcknowledged; }
    // Connections it began to retire, and of those, the ones retired while
    // the client had another connection open to it already.
    size_t Retirements() const { return m_nRetirements; }
    size_t RetirementsWithASuccessor() const { return m_nRetirementsWithASuccessor; }

    struct Connection;

private:
    void Serve();
    void Accept();
    void NoteRequest(const std::string& strPath);

    Behaviour m_eBehaviour;
    uint32_t m_nMaxStreams;
    struct Tls;
    std::unique_ptr<Tls> m_pTls;
    int m_nListener = -1;
    int m_nWake = -1;
    int m_nPort = 0;
    std::atomic<bool> m_bStop{false};
    std::atomic<size_t> m_nConnections{0};
    std::atomic<size_t> m_nRequests{0};
    std::atomic<size_t> m_nMostConnectionsAtOnce{0};
    std::atomic<size_t> m_nMostPingsAcknowledged{0};
    std::atomic<size_t> m_nRetirements{0};
    std::atomic<size_t> m_nRetirementsWithASuccessor{0};
    mutable std::mutex m_Mutex;
    std::map<std::string, size_t> m_RequestsByText;
    std::map<int, std::unique_ptr<Connection>> m_Open;
    std::thread m_Thread;
};

}  // namespace quillon_test

#endif
