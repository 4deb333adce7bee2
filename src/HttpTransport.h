#ifndef QUILLON_HTTP_TRANSPORT_H
#define QUILLON_HTTP_TRANSPORT_H

#include <curl/curl.h>
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ConnectionPacer.h"
#include "ServiceAddress.h"
#include "TlsContext.h"

// OpenSSL's connection, as libcurl hands it over.
struct ssl_st;

namespace Korvane {

class HttpTransport;
class NameLookup;

// One transfer: an easy handle of the transport's, and what the transport
// learns about its one attempt. A line sent again takes a new transfer.
struct HttpTransfer {
    using Clock = std::chrono::steady_clock;
    // Where a body goes: a libcurl write function with its user pointer.
    using BodySink = size_t (*)(void* contents, size_t size, size_t nmemb, void* userp);
    // A request id: 12 hexadecimal digits of the transport's own random
    // prefix, then 12 of its count of requests.
    static constexpr size_t REQUEST_ID_LENGTH = 24;
    // The longest name the request id's header may have.
    static constexpr size_t MAX_REQUEST_ID_HEADER_NAME = 64;

    // An id written from its prefix and count, NUL-terminated; and read back
    // into them, false for a text that is no such id.
    static void WriteRequestId(uint64_t nPrefix, uint64_t nCount, char* szId);
    static bool ReadRequestId(const char* szId, uint64_t& nPrefix, uint64_t& nCount);

    // Notes what a header line of the answer, as libcurl hands it over, says
    // of its framing (a status line starts over) and whether it echoes the
    // request's id in the header strRequestIdHeader.
    void NoteHeaderLine(const std::string& strRequestIdHeader, const char* szLine, size_t nLength);
    // The answer has a body where none may be, or two ways of telling where
    // its body ends.
    bool FramingIsUnusual() const;
    // The service may have seen the request unless libcurl says nothing was sent.
    bool SentNothing() const;
    // It failed for want of a socket or of memory before a byte was sent: the
    // service never saw it.
    bool NeverSentForWantOfResources() const;
    // Its time ran out before it had a socket of its own.
    bool TimedOutBeforeConnecting() const;
    // It got no answer of its own: the answer it read was not its own (see
    // m_szNotOwnBecause), or the request went out on a kept connection that
    // had bytes waiting, failed before an answer byte, told of its own idle
    // time-out with a 408, or stayed silent.
    bool GotNoAnswerOfItsOwn() const;
    // Its answer is its own beyond doubt: it echoed the request's id, was the
    // first on a fresh connection, or came in an HTTP/2 stream.
    bool AnswerIsProven() const;
    // It ended before any byte of an answer: no connection, a reset, or a time
    // limit with nothing received.
    bool EndedBeforeAnAnswer() const;
    // It ended before an answer without having reached the service: refused
    // or reset, a failed lookup, or a time limit before the request went out.
    bool NeverReachedService() const;
    // The wait a 429 or 503 answer asked for with Retry-After, in seconds, at
    // most a day; 0 when none.
    static constexpr long MOST_RETRY_AFTER_SECONDS = 24 * 60 * 60;
    long RetryAfterSeconds() const;
    // Why it ended without a complete answer, in the console's words; over
    // https with what libcurl found, such as which certificate check failed.
    std::string FailureReason() const;

    CURL* m_pCurlE = nullptr;
    HttpTransport* m_pTransport = nullptr;
    // The address is https.
    bool m_bTls = false;
    // libcurl's own words on the failure, if any.
    char m_szErrorDetail[CURL_ERROR_SIZE] = {};
    // libcurl's result, once the transfer has ended.
    CURLcode m_Result = CURLE_OK;
    bool m_bEnded = false;
    // A socket could not be made for want of descriptors or memory on this host.
    bool m_bOutOfResources = false;
    int32_t m_nSocketsOpened = 0;
    // The sockets it opened that may yet be closed without the close
    // callback, by descriptor and inode; beyond SOCKETS_CHECKED, all are.
    static constexpr size_t SOCKETS_CHECKED = 4;
    struct OpenedSocket {
        curl_socket_t m_nFd;
        ino_t m_nInode;
    };
    OpenedSocket m_SocketsToCheck[SOCKETS_CHECKED] = {};
    size_t m_nSocketsToCheck = 0;
    // Bytes of the answer so far, headers and body, and whether they passed the cap.
    size_t m_nAnswerBytes = 0;
    // Its connection's TLS, over https once the request went out: what its
    // records bring is weighed against the answers read from them.
    ssl_st* m_pTls = nullptr;
    bool m_bAnswerTooLarge = false;
    // The request went out at m_SentAt from local port m_nLocalPort, on a kept
    // connection when m_bReusedConnection.
    bool m_bSent = false;
    bool m_bReusedConnection = false;
    long m_nLocalPort = 0;
    // Counted among the users of the connection m_nConnectionId at m_nLocalPort,
    // and among those that went out before it was seen to multiplex.
    bool m_bUsesConnection = false;
    bool m_bWentOutBeforeMultiplexing = false;
    uint64_t m_nConnectionId = 0;
    // Added to the multi handle at m_StartedAt, and counted as started until it ends.
    bool m_bStarted = false;
    // Sent on a new connection, begun ahead of one the service will retire.
    bool m_bOpensSuccessor = false;
    Clock::time_point m_StartedAt;
    Clock::time_point m_SentAt;
    // The answer cannot be trusted to be this request's own.
    bool m_bAnswerNotOwn = false;
    // Why an answer that came was not its own, for the console; null when it was.
    const char* m_szNotOwnBecause = nullptr;
    // It is the first answer found not its own on its connection.
    bool m_bFirstNotOwnOnConnection = false;
    // The answer came in an HTTP/2 stream.
    bool m_bMultiplexed = false;
    // The request's id, empty when it carries none, and what the answer's
    // header said of it: the same id, or another.
    char m_szRequestId[REQUEST_ID_LENGTH + 1] = {};
    bool m_bOwnIdEchoed = false;
    bool m_bOtherIdEchoed = false;
    // The request id's header line, and the node that puts it in front of
    // the host's headers: rewritten in place for every request, so numbering
    // one allocates nothing.
    char m_szRequestIdLine[MAX_REQUEST_ID_HEADER_NAME + 2 + REQUEST_ID_LENGTH + 1] = {};
    curl_slist m_RequestIdNode{};
    // Which of the service's addresses it was sent to: the transport's count
    // of address changes then.
    uint64_t m_nAddressGeneration = 0;
    // Status and framing headers of the answer, as the header lines arrive.
    long m_nStatus = 0;
    int32_t m_nContentLengths = 0;
    bool m_bChunked = false;
    // The looked-up addresses this transfer gives libcurl's cache, if any.
    curl_slist* m_pResolveEntries = nullptr;
    // The address of each family, IPv4 and IPv6, that it last tried to
    // connect to, until a connection is made.
    ServiceAddress m_LastTried[2];
    // The host's request headers as they were when it started.
    std::shared_ptr<curl_slist> m_pRequestHeaders;
    BodySink m_pfnBody = nullptr;
    void* m_pBodyData = nullptr;
    size_t m_nMaxAnswerBytes = 0;
};

// The filter service over libcurl: one multi handle for every transfer, its
// connection cache kept between lines, a pool of easy handles, the sockets
// counted, the service's name looked up without waiting, and the checks that
// keep an answer with its own request. It knows nothing of chat lines.
class HttpTransport {
public:
    using Clock = std::chrono::steady_clock;

    // The host's settings, read for every poll cycle: strings are the host's
    // own and are only read until the next Follow; "" is unset.
    struct Settings {
        bool m_bReuseConnections = true;
        size_t m_nMaxAnswerBytes = 0;
        long m_nMaxConnectionIdleSeconds = 0;
        long m_nNameRefreshSeconds = 0;
        // Idle connections and spare easy handles kept once all is quiet.
        size_t m_nMaxIdleConnections = 0;
        // Connections the flow needed stay this long after it last needed
        // them, beyond the idle ones; 0 trims them at once.
        long m_nIdleTrimSeconds = 0;
        // Spare easy handles kept while transfers come and go.
        size_t m_nMaxSpareHandles = 0;
        // Most HTTP/2 streams libcurl puts on one connection.
        size_t m_nMaxStreamsPerConnection = 0;
        // HTTP/1.1 even where the service offers HTTP/2 over TLS.
        bool m_bHttp1Only = false;
        // New connections a second to a service known to multiplex; 0 is no bound.
        long m_nMaxNewConnectionsPerSecond = 0;
        // Bytes a TLS connection may bring within a second beyond the header
        // lines and bodies of its answers (control frames, framing, a header
        // block not yet ended); one that brings more is cut at once. 0 is no bound.
        size_t m_nMaxOverheadBytesPerSecond = 0;
        // Trust for https: set, they replace the system's CA store. The
        // in-memory bundle is PEM text and replaces the file.
        const char* m_szCaFile = "";
        const char* m_szCaDirectory = "";
        std::string_view m_CaPem;
        // The client's certificate and key, for a service that wants mutual TLS.
        const char* m_szClientCertificateFile = "";
        const char* m_szClientKeyFile = "";
        // "Name: value" lines sent with every request; null is none.
        const std::vector<std::string>* m_pRequestHeaders = nullptr;
        // The header that carries each request's id and that the service
        // echoes; "" sends none.
        const char* m_szRequestIdHeader = "";
    };

    enum class Addresses { Known, Pending, Failed };

    struct Counts {
        int64_t m_nOpenSockets = 0;
        uint64_t m_nConnectionsOpened = 0;
        uint64_t m_nMultiHandlesMade = 0;
        size_t m_nSpareHandles = 0;
        // Answers that came and were not their requests' own.
        uint64_t m_nAnswersNotTheirOwn = 0;
        // TLS handshakes of new connections, made in full or resuming a session.
        uint64_t m_nFullHandshakes = 0;
        uint64_t m_nResumedHandshakes = 0;
    };

    HttpTransport();
    // Every transfer taken must have been ended.
    ~HttpTransport();
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    // Follows the settings and the service's address, and moves the name lookup on one step.
    void Follow(const Settings& settings, const std::string& strAddress, Clock::time_point now);
    // Reads the trust store an https service is verified with, when it is
    // not read yet for these settings.
    void PrepareTrust(const Settings& settings, const std::string& strAddress);
    uint64_t HandshakesMade() const { return m_nFullHandshakes + m_nResumedHandshakes; }
    // The service answers over HTTP/2, and the settings let it.
    bool ServiceMultiplexes() const { return m_bServiceMultiplexes && !m_Settings.m_bHttp1Only; }
    // The address is https.
    static bool IsTls(const char* szAddress);
    // Why no transfer may start with the settings as they are; empty when one may.
    const std::string& SettingsRefusal() const { return m_strSettingsRefusal; }
    // Whether a transfer could go to the service now: its addresses are known,
    // still being looked up, or not found by a lookup that ended after since.
    Addresses RequireAddresses(Clock::time_point since, Clock::time_point now);

    // A transfer ready to start; null for want of memory.
    HttpTransfer* Take();
    // Starts it with a time limit of nTimeoutMs (0: none), on a fresh connection
    // when bFreshConnection; the body goes to pfnBody. False for want of memory.
    bool Start(HttpTransfer& transfer, const char* szUrl, long nTimeoutMs, bool bFreshConnection,
               HttpTransfer::BodySink pfnBody, void* pBodyData);
    // One non-blocking step of every transfer; libcurl keeps the most
    // connections the flow needed lately, nConnectionsNeeded now, and the
    // idle setting's worth more, closing the oldest idle ones beyond them.
    // Over https to a service that does not multiplex, the step begins at
    // most nNewTlsConnections new connections; transfers beyond wait in
    // libcurl for a connection that frees up or for a later step.
    // Returns the kinds of any libcurl message other than a finished transfer.
    std::vector<int> Perform(size_t nConnectionsNeeded, size_t nNewTlsConnections);
    // Detaches the transfer and keeps its easy handle for the next one.
    void End(HttpTransfer* pTransfer);
    // Nothing in flight and no line waiting: spare handles and idle connections
    // beyond the idle setting and what the flow needed lately go.
    void ReleaseIdle();
    // Rethrows memory that ran out where the transport could not throw, once
    // the cycle's work is done.
    void RaiseDeferredFailure();

    // Whether a transfer may start now within the bound on new connections:
    // always, unless the service has answered in HTTP/2 streams, which share
    // a connection or two. Then one starts while a new connection is allowed,
    // or while the bound owes none and a connection is open, which it shares
    // or waits for: while none may be opened, libcurl keeps to those it has
    // (see Perform). An HTTP/1.1 service needs a connection for every
    // request in flight, and gets them.
    bool MayStartWithinConnectionBound(Clock::time_point now);

    CURLM* Multi() const { return m_pCurlM; }
    Counts CurrentCounts() const;
    // Connections carrying a transfer now, and transfers started that have
    // none yet, each of which may open one: with HTTP/2 many transfers share one.
    size_t ConnectionsInUse() const;

private:
    // A connection as the requests on it see it, by its local port: its socket
    // once an answer on it has ended, its peer, the transfer that uses it now,
    // and when its last answer ended. libcurl may hand a connection to the next
    // transfer within the same step that ended the last one, so only the
    // connection's current user checks it.
    // An HTTP/2 connection carries many transfers at once, each in a stream
    // with its own framing: it is counted, but no transfer checks its bytes.
    struct Connection {
        curl_socket_t m_nSocket;
        long m_nPeerPort;
        std::string m_strPeer;
        const HttpTransfer* m_pUser;
        Clock::time_point m_LastUsed;
        size_t m_nUsers;
        bool m_bMultiplexed;
        // Tells it from a later connection on the same local port.
        uint64_t m_nId;
        // An answer on it was found not its own, and the console told.
        bool m_bNotOwnReported;
        // Its users that went out before an answer showed it multiplexes:
        // libcurl gives a connection still being set up every transfer that
        // finds the others full, beyond the streams the service allows.
        size_t m_nUsersBeforeMultiplexing;
    };

    static curl_socket_t OpenConnectionSocket(void* clientp, curlsocktype purpose,
                                              curl_sockaddr* pAddress);
    void NoteConnectAttempt(HttpTransfer& transfer, const sockaddr* pAddress);
    static int CloseConnectionSocket(void* clientp, curl_socket_t nFd);
    bool NoteOpenSocket(HttpTransfer& transfer, curl_socket_t nFd);
    void ForgetSocketsClosedUnseen(HttpTransfer& transfer);
    static int CheckConnectionBeforeRequest(void* clientp, char* szPeer, char* szLocal,
                                            int nPeerPort, int nLocalPort);
    static size_t ReceiveHeader(char* buffer, size_t size, size_t nitems, void* userdata);
    static void WatchTls(HttpTransfer& transfer);
    static void CountTlsRecord(int nWriting, int nVersion, int nContentType, const void* pBuffer,
                               size_t nLength, ssl_st* pTls, void* pArg);
    static void CreditAnswerBytes(const HttpTransfer& transfer, size_t nBytes);
    void NoteTlsRecord(ssl_st* pTls, size_t nBytes);
    static size_t ReceiveBody(void* contents, size_t size, size_t nmemb, void* userp);

    bool ConfigureEasyHandle(CURL* pCurlE);
    bool ConfigureTls(CURL* pCurlE) const;
    bool ConfigureTrustFiles(CURL* pCurlE) const;
    static bool HasHostTrust(const Settings& settings);
    static std::string LibcurlsCaFile();
    void NoteHandshake(HttpTransfer& transfer);
    void FollowRequestHeaders(const std::vector<std::string>* pHeaders,
                              const char* szRequestIdHeader);
    bool SetRequestHeaders(HttpTransfer& transfer);
    void NumberRequest(HttpTransfer& transfer);
    void JudgeTheAnswer(HttpTransfer& transfer);
    const char* WhyTheIdIsNotItsOwn(const HttpTransfer& transfer);
    void CloseAfterAnswerNotItsOwn(HttpTransfer& transfer);
    bool GiveAddressesToMulti(HttpTransfer& transfer);
    Connection& UseConnection(HttpTransfer& transfer, const char* szPeer, long nPeerPort,
                              long nLocalPort);
    void ForgetConnection(long nLocalPort);
    void StopUsingConnection(HttpTransfer& transfer);
    bool CheckConnectionAfterAnswer(HttpTransfer& transfer);
    void CloseExcessIdleConnections(size_t nKept);
    size_t RecentlyNeeded(size_t nNeeded, Clock::time_point now);
    void NoteStreamsInFlight();
    void NoteClosed(curl_socket_t nFd);
    bool SuccessorDue(Clock::time_point now);
    long StreamsTheServiceAllows() const;

    Settings m_Settings;
    CURLM* m_pCurlM = nullptr;
    // Shares TLS sessions between the transfers, so a new connection resumes one.
    CURLSH* m_pShare = nullptr;
    long m_nConnectionsKept = 0;
    long m_nStreamsPerConnection = 0;
    // Once the service has answered over HTTP/2, transfers beyond the streams
    // its connections allow wait for a stream to end instead of each opening
    // a connection: libcurl opens one for every transfer that finds the
    // connections full.
    bool m_bServiceMultiplexes = false;
    bool m_bTlsService = false;
    // Requests the service let the last connection it retired carry, as
    // nginx's keepalive_requests; 0 while none is known. A connection near
    // that many gets its successor begun ahead, once.
    size_t m_nRequestsBeforeRetirement = 0;
    bool m_bSuccessorUnderway = false;
    // Requests each open connection has carried, by its local port.
    std::unordered_map<long, size_t> m_RequestsOnConnection;
    // The most streams seen in flight at once on one connection to it, once
    // its transfers have all ended: the most it allows, once a burst has
    // filled one (libcurl 7.88 keeps the service's SETTINGS to itself).
    size_t m_nMostStreamsOnAConnection = 0;
    long m_nHostConnections = 0;
    // Every connection opened to the service, those libcurl opens on its own
    // to send a transfer again included.
    ConnectionPacer m_NewConnections;
    // The system's CA store as curl finds it: CURL_CA_BUNDLE, SSL_CERT_DIR,
    // SSL_CERT_FILE, else libcurl's own bundle.
    std::string m_strSystemCaFile;
    std::string m_strSystemCaDirectory;
    TlsContext m_Tls;
    uint64_t m_nFullHandshakes = 0;
    uint64_t m_nResumedHandshakes = 0;
    std::vector<std::string> m_RequestHeaderLines;
    std::shared_ptr<curl_slist> m_pRequestHeaders;
    // The request id's header, its random prefix and the requests numbered.
    std::string m_strRequestIdHeader;
    uint64_t m_nRequestIdPrefix = 0;
    uint64_t m_nRequestsNumbered = 0;
    // Changes of the service's address; once the service at the current one
    // has echoed a request's id, an answer on a kept connection must carry one.
    uint64_t m_nAddressGeneration = 0;
    bool m_bServiceEchoesIds = false;
    uint64_t m_nAnswersNotTheirOwn = 0;
    std::string m_strSettingsRefusal;
    // Transfers started and not yet ended, those of them counted on a
    // connection, and the connections with a user.
    size_t m_nTransfersStarted = 0;
    size_t m_nTransfersOnConnections = 0;
    size_t m_nConnectionsWithUsers = 0;
    // The most connections needed in this period of m_nIdleTrimSeconds and the last.
    Clock::time_point m_NeedPeriodStart;
    size_t m_nNeededThisPeriod = 0;
    size_t m_nNeededLastPeriod = 0;
    uint64_t m_nConnectionsNoted = 0;
    std::vector<std::unique_ptr<HttpTransfer>> m_SpareTransfers;
    // Memory that ran out where no exception may pass (a libcurl callback,
    // the end of a transfer), raised by RaiseDeferredFailure.
    std::exception_ptr m_pDeferredFailure;
    std::unique_ptr<NameLookup> m_pNameLookup;
    // The lookup's addresses handed to the multi handle's cache.
    uint64_t m_nAddressesGiven = 0;
    // Connection sockets open now, by descriptor, with their inodes.
    std::unordered_map<curl_socket_t, ino_t> m_OpenSockets;
    uint64_t m_nConnectionsOpened = 0;
    uint64_t m_nMultiHandlesMade = 0;
    std::unordered_map<long, Connection> m_Connections;
    std::unordered_map<curl_socket_t, long> m_LocalPortOfSocket;
};

}  // namespace Korvane

#endif
