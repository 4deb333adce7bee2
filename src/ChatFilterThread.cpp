#include "ChatFilterThread.h"

#include <ares.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#ifndef QUILLON_FILTER_ADDRESS
#define QUILLON_FILTER_ADDRESS "http://localhost/check"
#endif

namespace Korvane {

std::string ChatFilterThread::SEPARATOR_TAG = ":";
std::string ChatFilterThread::GROUP_MESSAGE_TAG = "65";
std::string ChatFilterThread::PRIVATE_MESSAGE_TAG = "30";
std::string ChatFilterThread::USER_TAG = "c";
std::string ChatFilterThread::MODERATOR_MESSAGE_TAG = "85";
std::string ChatFilterThread::DEFAULT_LANGUAGE_TAG = "en";
std::string ChatFilterThread::m_WatchDogEmail = "watchdog@example.com";
std::string ChatFilterThread::m_SMTP = "smtp://mail.example.com:587";
std::string ChatFilterThread::m_SMTPUserName;
std::string ChatFilterThread::m_SMTPPassword;
std::string ChatFilterThread::m_SMTPMailFrom;
std::string ChatFilterThread::m_SMTPMailRecipient;
size_t ChatFilterThread::m_ChatFilterStringMaxLength = 256;
bool ChatFilterThread::m_bWatchDogTriggered = false;
std::string ChatFilterThread::m_ChatFilterAddress = QUILLON_FILTER_ADDRESS;
int32_t ChatFilterThread::m_ChatFilterPort = 80;
std::string ChatFilterThread::RESULT_CODE_TAG = "\"result-code\": ";
std::string ChatFilterThread::BAD_WORDS_TAG = "\"badwords\": ";
long ChatFilterThread::m_nTransferTimeoutMs = 10000;
size_t ChatFilterThread::m_nMaxRequestsInFlight = 256;
bool ChatFilterThread::m_bReuseConnections = true;
size_t ChatFilterThread::m_nMaxIdleConnections = 16;
size_t ChatFilterThread::m_nMinStartsPerCycle = 8;
size_t ChatFilterThread::m_nStartsPerSecond = 4000;
FILE* ChatFilterThread::m_pConsoleOutput = stdout;
size_t ChatFilterThread::m_nMaxAnswerBytes = 64 * 1024;
long ChatFilterThread::m_nMaxConnectionIdleSeconds = 30;
long ChatFilterThread::m_nReusedConnectionAnswerWaitMs = 2000;
long ChatFilterThread::m_nNameRefreshSeconds = 60;
size_t ChatFilterThread::m_nMaxStartsPerCycle = 128;
size_t ChatFilterThread::m_nMaxRefusalsPerCycle = 64;
long ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 1000;

// The service's host name, looked up with c-ares: no thread and no waiting, at
// most one lookup at a time, and nothing left behind when the worker goes.
// Its addresses reach libcurl's cache as CURLOPT_RESOLVE entries, so libcurl
// never starts a lookup of its own.
class ChatFilterThread::NameLookup {
public:
    // Unknown: not looked up yet. Pending: no addresses yet, a lookup runs or
    // is retried. Failed: the last lookup found none.
    enum class State { Unneeded, Unknown, Pending, Known, Failed };

    NameLookup() = default;
    ~NameLookup() {
        if (m_Channel != nullptr) {
            // Ends a pending lookup at once and closes its sockets.
            ares_destroy(m_Channel);
            ares_library_cleanup();
        }
    }
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Follows the address setting; the new address is read when a transfer first needs it.
    void Follow(const std::string& strAddress) {
        if (strAddress == m_strAddress) {
            return;
        }
        m_strAddress = strAddress;
        m_bRead = false;
        if (m_bPending) {
            // A lookup of the old name must not answer for the new one.
            ares_cancel(m_Channel);
            m_bPending = false;
        }
        m_strHostPort.clear();
        m_strAddresses.clear();
        m_State = State::Unknown;
        ++m_nGeneration;
    }

    bool Needed() const { return m_State != State::Unneeded; }
    // Changes whenever the addresses do.
    uint64_t Generation() const { return m_nGeneration; }

    // The entries for libcurl's cache: the old addresses out, the new ones in.
    curl_slist* NewResolveEntries() const {
        curl_slist* pEntries = curl_slist_append(nullptr, ("-" + m_strHostPort).c_str());
        curl_slist* pAll =
            pEntries != nullptr
                ? curl_slist_append(pEntries, (m_strHostPort + ":" + m_strAddresses).c_str())
                : nullptr;
        if (pAll == nullptr) {
            curl_slist_free_all(pEntries);
        }
        return pAll;
    }

    bool HasAddresses() const { return m_State == State::Known || m_State == State::Unneeded; }
    // The last lookup found no address, and ended after a transfer began to wait at since.
    bool FailedSince(Clock::time_point since) const {
        return m_State == State::Failed && m_LastEnd >= since;
    }

    // A transfer needs the addresses: a lookup starts unless one is running or
    // the last one ended a moment ago.
    void Require(Clock::time_point now) {
        if (!m_bRead) {
            ReadAddress();
        }
        if (HasAddresses() || m_bPending) {
            return;
        }
        if (m_State == State::Failed && now - m_LastStart < RETRY_AFTER_FAILURE) {
            return;
        }
        if (m_bShortOfResources && now - m_LastStart < RETRY_AFTER_SHORTAGE) {
            return;
        }
        Start(now);
    }

    // Connections to the addresses fail: they may have moved.
    void RefreshSoon(Clock::time_point now) {
        if (m_State == State::Known && !m_bPending &&
            now - m_LastStart >= std::chrono::seconds(1)) {
            Start(now);
        }
    }

    // One step, never waiting: reads what the name servers sent, handles time-outs,
    // and refreshes the addresses when they are due.
    void Advance(Clock::time_point now) {
        if (m_bPending) {
            ProcessSockets();
        } else if (m_State == State::Known && m_nNameRefreshSeconds > 0 &&
                   now - m_LastStart >= std::chrono::seconds(m_nNameRefreshSeconds)) {
            Start(now);
        }
    }

private:
    static constexpr std::chrono::milliseconds RETRY_AFTER_SHORTAGE{100};
    static constexpr std::chrono::seconds RETRY_AFTER_FAILURE{1};

    // An address or localhost needs no lookup: libcurl knows those without one.
    // An address libcurl cannot read is left to libcurl, which says why.
    void ReadAddress() {
        m_bRead = true;
        m_State = State::Unneeded;
        CURLU* pUrl = curl_url();
        char* szHost = nullptr;
        char* szPort = nullptr;
        if (pUrl != nullptr &&
            curl_url_set(pUrl, CURLUPART_URL, m_strAddress.c_str(), 0) == CURLUE_OK &&
            curl_url_get(pUrl, CURLUPART_HOST, &szHost, 0) == CURLUE_OK &&
            curl_url_get(pUrl, CURLUPART_PORT, &szPort, CURLU_DEFAULT_PORT) == CURLUE_OK &&
            !KnownWithoutLookup(szHost)) {
            m_strHost = szHost;
            m_strHostPort = m_strHost + ":" + szPort;
            m_State = State::Unknown;
        }
        curl_free(szHost);
        curl_free(szPort);
        curl_url_cleanup(pUrl);
    }

    static bool KnownWithoutLookup(const char* szHost) {
        in_addr address{};
        const size_t nLength = strlen(szHost);
        const char* szLocal = ".localhost";
        const size_t nLocalLength = strlen(szLocal);
        return szHost[0] == '[' || inet_pton(AF_INET, szHost, &address) == 1 ||
               strcasecmp(szHost, "localhost") == 0 ||
               (nLength > nLocalLength &&
                strcasecmp(szHost + nLength - nLocalLength, szLocal) == 0);
    }

    void Start(Clock::time_point now) {
        m_LastStart = now;
        m_bShortOfResources = false;
        if (m_Channel == nullptr && !OpenChannel()) {
            // No memory, or no descriptor to read the name settings with.
            m_bShortOfResources = true;
            m_LastEnd = now;
            m_State = m_strAddresses.empty() ? State::Pending : State::Known;
            return;
        }
        if (m_strAddresses.empty()) {
            m_State = State::Pending;
        }
        ares_addrinfo_hints hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        m_bPending = true;
        // May answer at once, from the hosts file.
        ares_getaddrinfo(m_Channel, m_strHost.c_str(), nullptr, &hints, LookupEnded, this);
    }

    bool OpenChannel() {
        if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
            return false;
        }
        ares_options options{};
        if (ares_init_options(&m_Channel, &options, 0) != ARES_SUCCESS) {
            m_Channel = nullptr;
            ares_library_cleanup();
            return false;
        }
        ares_set_socket_functions(m_Channel, &SOCKET_FUNCTIONS, this);
        return true;
    }

    void ProcessSockets() {
        ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
        const int nWanted = ares_getsock(m_Channel, sockets, ARES_GETSOCK_MAXNUM);
        pollfd polled[ARES_GETSOCK_MAXNUM];
        nfds_t nPolled = 0;
        for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
            const bool bRead = ARES_GETSOCK_READABLE(nWanted, i);
            const bool bWrite = ARES_GETSOCK_WRITABLE(nWanted, i);
            if (!bRead && !bWrite) {
                break;
            }
            polled[nPolled++] = pollfd{
                sockets[i], static_cast<short>((bRead ? POLLIN : 0) | (bWrite ? POLLOUT : 0)), 0};
        }
        if (nPolled > 0 && poll(polled, nPolled, 0) > 0) {
            for (nfds_t i = 0; i < nPolled && m_bPending; ++i) {
                const bool bReadable = (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
                const bool bWritable = (polled[i].revents & POLLOUT) != 0;
                if (bReadable || bWritable) {
                    ares_process_fd(m_Channel, bReadable ? polled[i].fd : ARES_SOCKET_BAD,
                                    bWritable ? polled[i].fd : ARES_SOCKET_BAD);
                }
            }
        }
        if (m_bPending) {
            // Time-outs and retries to the next name server.
            ares_process_fd(m_Channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
        }
    }

    static void LookupEnded(void* pArgument, int nStatus, int /*nTimeouts*/,
                            ares_addrinfo* pResult) {
        auto* pLookup = static_cast<NameLookup*>(pArgument);
        if (nStatus == ARES_EDESTRUCTION || nStatus == ARES_ECANCELLED) {
            return;
        }
        pLookup->m_bPending = false;
        pLookup->m_LastEnd = Clock::now();
        // The hosts file could not be read: with the descriptors all taken, as a rule.
        if (nStatus == ARES_EFILE || nStatus == ARES_ENOMEM) {
            pLookup->m_bShortOfResources = true;
        }
        std::string strAddresses = nStatus == ARES_SUCCESS ? AddressList(pResult) : std::string();
        ares_freeaddrinfo(pResult);
        if (!strAddresses.empty()) {
            if (strAddresses != pLookup->m_strAddresses) {
                pLookup->m_strAddresses.swap(strAddresses);
                ++pLookup->m_nGeneration;
            }
            pLookup->m_State = State::Known;
        } else if (pLookup->m_strAddresses.empty()) {
            // Short of descriptors or memory, the lookup is tried again and its lines wait.
            pLookup->m_State = pLookup->m_bShortOfResources ? State::Pending : State::Failed;
        }
    }

    // "addr,addr,...", IPv6 addresses in brackets, as CURLOPT_RESOLVE takes them.
    static std::string AddressList(const ares_addrinfo* pResult) {
        std::string strList;
        for (const ares_addrinfo_node* pNode = pResult != nullptr ? pResult->nodes : nullptr;
             pNode != nullptr; pNode = pNode->ai_next) {
            char szAddress[INET6_ADDRSTRLEN] = {};
            const void* pRaw = nullptr;
            if (pNode->ai_family == AF_INET) {
                pRaw = &reinterpret_cast<const sockaddr_in*>(pNode->ai_addr)->sin_addr;
            } else if (pNode->ai_family == AF_INET6) {
                pRaw = &reinterpret_cast<const sockaddr_in6*>(pNode->ai_addr)->sin6_addr;
            }
            if (pRaw == nullptr ||
                inet_ntop(pNode->ai_family, pRaw, szAddress, sizeof(szAddress)) == nullptr) {
                continue;
            }
            if (!strList.empty()) {
                strList.push_back(',');
            }
            const bool bIpv6 = pNode->ai_family == AF_INET6;
            strList.append(bIpv6 ? "[" : "").append(szAddress).append(bIpv6 ? "]" : "");
        }
        return strList;
    }

    // c-ares's sockets, made here so that a shortage of descriptors is seen.
    static ares_socket_t OpenSocket(int nFamily, int nType, int nProtocol, void* pArgument) {
        const int nFd = socket(nFamily, nType | SOCK_NONBLOCK | SOCK_CLOEXEC, nProtocol);
        if (nFd < 0 &&
            (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
            static_cast<NameLookup*>(pArgument)->m_bShortOfResources = true;
        }
        return nFd < 0 ? ARES_SOCKET_BAD : nFd;
    }
    static int CloseSocket(ares_socket_t nFd, void* /*pArgument*/) { return close(nFd); }
    static int ConnectSocket(ares_socket_t nFd, const sockaddr* pAddress, ares_socklen_t nLength,
                             void* /*pArgument*/) {
        return connect(nFd, pAddress, nLength);
    }
    static ares_ssize_t ReceiveFrom(ares_socket_t nFd, void* pBuffer, size_t nLength, int nFlags,
                                    sockaddr* pFrom, ares_socklen_t* pFromLength,
                                    void* /*pArgument*/) {
        return recvfrom(nFd, pBuffer, nLength, nFlags, pFrom, pFromLength);
    }
    static ares_ssize_t SendVector(ares_socket_t nFd, const iovec* pVector, int nCount,
                                   void* /*pArgument*/) {
        return writev(nFd, pVector, nCount);
    }
    static const ares_socket_functions SOCKET_FUNCTIONS;

    std::string m_strAddress;
    bool m_bRead = false;
    std::string m_strHost;
    // "host:port" as libcurl's cache names it; empty when no lookup is needed.
    std::string m_strHostPort;
    std::string m_strAddresses;
    State m_State = State::Unneeded;
    uint64_t m_nGeneration = 1;
    ares_channel m_Channel = nullptr;
    bool m_bPending = false;
    bool m_bShortOfResources = false;
    Clock::time_point m_LastStart;
    Clock::time_point m_LastEnd;
};

const ares_socket_functions ChatFilterThread::NameLookup::SOCKET_FUNCTIONS = {
    OpenSocket, CloseSocket, ConnectSocket, ReceiveFrom, SendVector};

}  // namespace Korvane

// The probe only needs to know that a complete reply arrived; its body is dropped.
static size_t TestConnectionCallback(void* /*contents*/, size_t size, size_t nmemb,
                                     void* /*userp*/) {
    return size * nmemb;
}

size_t MemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    if (userp == nullptr) {
        return 0;
    }
    const size_t realsize = size * nmemb;
    auto* mem = static_cast<Korvane::ChatFilterThread::MemoryStruct*>(userp);
    auto* grown = static_cast<char*>(realloc(mem->memory, mem->size + realsize + 1));
    if (grown == nullptr) {
        return 0;
    }
    mem->memory = grown;
    memcpy(grown + mem->size, contents, realsize);
    mem->size += realsize;
    grown[mem->size] = '\0';
    return realsize;
}

namespace Korvane {

namespace {

using Clock = ChatFilterThread::Clock;

// Put between the service address and the judged text of every request URL.
constexpr char TEXT_QUERY[] = "?text=";

// Answers are short; libcurl's default 16 kB receive buffer would be most of a
// transfer's memory.
constexpr long RECEIVE_BUFFER_BYTES = 4096;

// Makes the socket of a new connection as libcurl would, and notes when the
// host has no descriptor or memory left for it, so the line can wait instead.
curl_socket_t OpenConnectionSocket(void* clientp, curlsocktype /*purpose*/,
                                   curl_sockaddr* pAddress) {
    auto* pRequest = static_cast<ChatFilterThread::FilterRequest*>(clientp);
    const int nFd = socket(pAddress->family, pAddress->socktype, pAddress->protocol);
    if (nFd < 0) {
        pRequest->m_Attempt.m_bOutOfResources =
            errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return CURL_SOCKET_BAD;
    }
    ++pRequest->m_nSocketsOpened;
    return nFd;
}

int CloseConnectionSocket(void* clientp, curl_socket_t nFd) {
    auto* pWorker = static_cast<ChatFilterThread*>(clientp);
    --pWorker->m_nOpenSockets;
    const auto known = pWorker->m_LocalPortOfSocket.find(nFd);
    if (known != pWorker->m_LocalPortOfSocket.end()) {
        pWorker->m_Connections.erase(known->second);
        pWorker->m_LocalPortOfSocket.erase(known);
    }
    return close(nFd);
}

enum class Unread { Nothing, Bytes, PeerClosed };

// What waits unread on a connection that should be quiet.
Unread PeekUnread(curl_socket_t nFd) {
    char cByte = 0;
    const ssize_t nRead = recv(nFd, &cByte, 1, MSG_PEEK | MSG_DONTWAIT);
    return nRead > 0 ? Unread::Bytes : nRead == 0 ? Unread::PeerClosed : Unread::Nothing;
}

void ForgetConnection(ChatFilterThread& worker, long nLocalPort) {
    const auto known = worker.m_Connections.find(nLocalPort);
    if (known != worker.m_Connections.end()) {
        worker.m_LocalPortOfSocket.erase(known->second.m_nSocket);
        worker.m_Connections.erase(known);
    }
}

// The connection a request is about to go out on, now in its use; a new one
// is noted, its socket still unknown.
ChatFilterThread::Connection& UseConnection(ChatFilterThread::FilterRequest& request,
                                            const char* szPeer, long nPeerPort, long nLocalPort) {
    ChatFilterThread& worker = *request.m_pWorker;
    request.m_Attempt.m_nLocalPort = nLocalPort;
    const auto known = worker.m_Connections.find(nLocalPort);
    if (known == worker.m_Connections.end() || !request.m_Attempt.m_bReusedConnection ||
        known->second.m_nPeerPort != nPeerPort || known->second.m_strPeer != szPeer) {
        ForgetConnection(worker, nLocalPort);
        return worker.m_Connections[nLocalPort] =
                   ChatFilterThread::Connection{CURL_SOCKET_BAD, nPeerPort, szPeer, &request};
    }
    known->second.m_pUser = &request;
    return known->second;
}

// Called by libcurl once the connection is ready and before the request goes out.
// libcurl 7.88 reuses a kept connection even when unread bytes wait on it, and
// would read them as this request's answer: such a connection is dropped and
// the line goes out again on a fresh one.
int CheckConnectionBeforeRequest(void* clientp, char* szPeer, char* /*szLocal*/, int nPeerPort,
                                 int nLocalPort) {
    auto* pRequest = static_cast<ChatFilterThread::FilterRequest*>(clientp);
    long nNewConnections = 0;
    curl_easy_getinfo(pRequest->m_pCurlE, CURLINFO_NUM_CONNECTS, &nNewConnections);
    pRequest->m_Attempt.m_bReusedConnection = nNewConnections == 0;
    pRequest->m_Attempt.m_bSent = true;
    pRequest->m_Attempt.m_SentAt = Clock::now();
    const curl_socket_t nFd = UseConnection(*pRequest, szPeer, nPeerPort, nLocalPort).m_nSocket;
    if (pRequest->m_Attempt.m_bReusedConnection && nFd != CURL_SOCKET_BAD &&
        PeekUnread(nFd) != Unread::Nothing) {
        pRequest->m_Attempt.m_bAnswerNotOwn = true;
        return CURL_PREREQFUNC_ABORT;
    }
    return CURL_PREREQFUNC_OK;
}

// Counts the answer's bytes; false once they are more than a host wants to hold.
bool AdmitAnswerBytes(ChatFilterThread::FilterRequest& request, size_t nBytes) {
    request.m_Attempt.m_nAnswerBytes += nBytes;
    return request.m_Attempt.m_nAnswerBytes <= ChatFilterThread::m_nMaxAnswerBytes;
}

bool AnswerTooLarge(const ChatFilterThread::FilterRequest& request) {
    return request.m_Attempt.m_nAnswerBytes > ChatFilterThread::m_nMaxAnswerBytes;
}

// Why a transfer ended without a complete answer, in the console's words.
std::string TransferErrorReason(const ChatFilterThread::FilterRequest& request) {
    if (AnswerTooLarge(request)) {
        return "Answer larger than " + std::to_string(ChatFilterThread::m_nMaxAnswerBytes) +
               " bytes";
    }
    return curl_easy_strerror(request.m_Attempt.m_TransferResult);
}

// libcurl keeps every header line of an answer and spends as much work on a
// short line as on hundreds of body bytes, so each line counts with this many
// bytes beside its own: the default cap then admits about 120 header lines,
// where a verdict answer has a handful.
constexpr size_t HEADER_LINE_COST_BYTES = 512;

bool HeaderNameIs(const char* szLine, size_t nLength, const char* szName) {
    const size_t nNameLength = strlen(szName);
    return nLength > nNameLength && strncasecmp(szLine, szName, nNameLength) == 0;
}

// Notes what the answer's framing rests on: its status, its lengths and whether
// it is chunked. A new status line (after a 100 Continue) starts over.
void NoteFraming(ChatFilterThread::FilterRequest& request, const char* szLine, size_t nLength) {
    if (HeaderNameIs(szLine, nLength, "HTTP/")) {
        const char* szBlank = static_cast<const char*>(memchr(szLine, ' ', nLength));
        request.m_Attempt.m_nStatus = szBlank != nullptr ? strtol(szBlank + 1, nullptr, 10) : 0;
        request.m_Attempt.m_nContentLengths = 0;
        request.m_Attempt.m_bChunked = false;
    } else if (HeaderNameIs(szLine, nLength, "Content-Length:")) {
        ++request.m_Attempt.m_nContentLengths;
    } else if (HeaderNameIs(szLine, nLength, "Transfer-Encoding:")) {
        request.m_Attempt.m_bChunked = true;
    }
}

// A body where none may be, or two ways of telling where the body ends: the
// bytes after such an answer cannot be placed, so its connection goes.
bool FramingIsUnusual(const ChatFilterThread::FilterRequest& request) {
    const bool bBodyless = request.m_Attempt.m_nStatus == 204 || request.m_Attempt.m_nStatus == 304;
    const bool bAnnouncesBody =
        request.m_Attempt.m_nContentLengths > 0 || request.m_Attempt.m_bChunked;
    return (bBodyless && bAnnouncesBody) || request.m_Attempt.m_nContentLengths > 1 ||
           (request.m_Attempt.m_nContentLengths > 0 && request.m_Attempt.m_bChunked);
}

size_t ReceiveHeader(char* buffer, size_t size, size_t nitems, void* userdata) {
    auto* pRequest = static_cast<ChatFilterThread::FilterRequest*>(userdata);
    const size_t nBytes = size * nitems;
    if (!AdmitAnswerBytes(*pRequest, nBytes + HEADER_LINE_COST_BYTES)) {
        return 0;
    }
    NoteFraming(*pRequest, buffer, nBytes);
    return nBytes;
}

// The probe drops its body and a request keeps it in its response buffer;
// both count it against the cap.
size_t ReceiveBody(void* contents, size_t size, size_t nmemb, void* userp) {
    auto* pRequest = static_cast<ChatFilterThread::FilterRequest*>(userp);
    if (!AdmitAnswerBytes(*pRequest, size * nmemb)) {
        return 0;
    }
    if (pRequest->m_pMem == nullptr) {
        return TestConnectionCallback(contents, size, nmemb, nullptr);
    }
    return MemoryCallback(contents, size, nmemb, pRequest->m_pMem);
}

// One option of a transfer; false when libcurl had no memory for it. Every
// option here changes what the transfer does, so a handle that missed one is
// not used: without CURLOPT_PROXY "" it would follow http_proxy, for instance.
template <typename Value>
bool SetOption(CURL* pCurlE, CURLoption option, Value value) {
    return curl_easy_setopt(pCurlE, option, value) == CURLE_OK;
}

// Options every transfer of the worker shares, set once per easy handle;
// false when one did not take.
bool ConfigureEasyHandle(ChatFilterThread& worker, CURL* pCurlE) {
    return
#if LIBCURL_VERSION_NUM >= 0x075500
        SetOption(pCurlE, CURLOPT_PROTOCOLS_STR, "http") &&
#else
        SetOption(pCurlE, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP)) &&
#endif
        SetOption(pCurlE, CURLOPT_NOPROGRESS, 1L) &&
        // Time limits without signals, so the host's signal handling is never touched.
        SetOption(pCurlE, CURLOPT_NOSIGNAL, 1L) &&
        // The configured address is the one asked: no proxy setting from the environment applies.
        SetOption(pCurlE, CURLOPT_PROXY, "") &&
        SetOption(pCurlE, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES) &&
        SetOption(pCurlE, CURLOPT_OPENSOCKETFUNCTION, OpenConnectionSocket) &&
        SetOption(pCurlE, CURLOPT_CLOSESOCKETFUNCTION, CloseConnectionSocket) &&
        SetOption(pCurlE, CURLOPT_CLOSESOCKETDATA, &worker) &&
        SetOption(pCurlE, CURLOPT_HEADERFUNCTION, ReceiveHeader) &&
        SetOption(pCurlE, CURLOPT_WRITEFUNCTION, ReceiveBody) &&
        SetOption(pCurlE, CURLOPT_PREREQFUNCTION, CheckConnectionBeforeRequest) &&
        SetOption(pCurlE, CURLOPT_MAXAGE_CONN, ChatFilterThread::m_nMaxConnectionIdleSeconds) &&
        // Keep-alive probes find a peer that went away and keep NAT entries fresh
        // while a connection waits for the next line.
        SetOption(pCurlE, CURLOPT_TCP_KEEPALIVE, 1L) &&
        SetOption(pCurlE, CURLOPT_TCP_KEEPIDLE,
                  std::max(1L, ChatFilterThread::m_nMaxConnectionIdleSeconds / 2)) &&
        SetOption(pCurlE, CURLOPT_TCP_KEEPINTVL, 5L);
}

CURLM* WorkerMulti(ChatFilterThread& worker) {
    if (worker.m_pCurlM == nullptr) {
        worker.m_pCurlM = curl_multi_init();
        // A new multi handle has an empty cache: the addresses go to it again.
        worker.m_nAddressesGivenToMulti = 0;
    }
    return worker.m_pCurlM;
}

CURL* TakeEasyHandle(ChatFilterThread& worker) {
    if (!worker.m_IdleEasyHandles.empty()) {
        CURL* pCurlE = worker.m_IdleEasyHandles.back();
        worker.m_IdleEasyHandles.pop_back();
        return pCurlE;
    }
    CURL* pCurlE = curl_easy_init();
    if (pCurlE != nullptr && !ConfigureEasyHandle(worker, pCurlE)) {
        curl_easy_cleanup(pCurlE);
        return nullptr;
    }
    return pCurlE;
}

// The looked-up addresses go to libcurl's cache with the first transfer after
// they changed; false when there was no memory for them.
bool GiveAddressesToMulti(ChatFilterThread& worker, ChatFilterThread::FilterRequest& request) {
    const ChatFilterThread::NameLookup& lookup = *worker.m_pNameLookup;
    if (!lookup.Needed() || worker.m_nAddressesGivenToMulti == lookup.Generation()) {
        return true;
    }
    request.m_pResolveEntries = lookup.NewResolveEntries();
    if (request.m_pResolveEntries == nullptr ||
        !SetOption(request.m_pCurlE, CURLOPT_RESOLVE, request.m_pResolveEntries)) {
        return false;
    }
    worker.m_nAddressesGivenToMulti = lookup.Generation();
    return true;
}

// A line's time limit counts from when the worker first took it; 0 is no limit.
bool PastTheTimeLimit(Clock::time_point takenAt, Clock::time_point now) {
    return ChatFilterThread::m_nTransferTimeoutMs > 0 &&
           now - takenAt >= std::chrono::milliseconds(ChatFilterThread::m_nTransferTimeoutMs);
}

// What is left of the line's time limit, counted from when the worker first took
// it, for a transfer that starts now; 0 is no limit.
long RemainingTimeLimitMs(const ChatFilterThread::FilterRequest& request) {
    if (ChatFilterThread::m_nTransferTimeoutMs <= 0) {
        return ChatFilterThread::m_nTransferTimeoutMs;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - request.m_TakenAt);
    return std::max(1L,
                    ChatFilterThread::m_nTransferTimeoutMs - static_cast<long>(elapsed.count()));
}

// Sets the options of this one transfer and adds it to the worker's multi
// handle; false when libcurl had no memory for it. A line sent again always
// goes on a fresh connection.
bool StartTransfer(ChatFilterThread& worker, ChatFilterThread::FilterRequest& request,
                   const char* szUrl, bool bFreshConnection) {
    CURL* pCurlE = request.m_pCurlE;
    request.m_pWorker = &worker;
    const long nFreshConnection = bFreshConnection || !ChatFilterThread::m_bReuseConnections;
    const long nForbidReuse = ChatFilterThread::m_bReuseConnections ? 0L : 1L;
    return SetOption(pCurlE, CURLOPT_FRESH_CONNECT, nFreshConnection) &&
           SetOption(pCurlE, CURLOPT_FORBID_REUSE, nForbidReuse) &&
           SetOption(pCurlE, CURLOPT_TIMEOUT_MS, RemainingTimeLimitMs(request)) &&
           SetOption(pCurlE, CURLOPT_HEADERDATA, &request) &&
           SetOption(pCurlE, CURLOPT_WRITEDATA, &request) &&
           SetOption(pCurlE, CURLOPT_OPENSOCKETDATA, &request) &&
           SetOption(pCurlE, CURLOPT_PREREQDATA, &request) &&
           SetOption(pCurlE, CURLOPT_PRIVATE, &request) && GiveAddressesToMulti(worker, request) &&
           SetOption(pCurlE, CURLOPT_URL, szUrl) &&
           curl_multi_add_handle(request.m_pCurlM, pCurlE) == CURLM_OK;
}

// Detaches the transfer and keeps its easy handle, reset to the worker's own
// options, for the next one: nothing of this transfer's state, libcurl's
// retry count included, reaches the next. The connection stays in the multi
// handle's cache when the service keeps it open.
void EndTransfer(ChatFilterThread& worker, ChatFilterThread::FilterRequest& request) {
    if (request.m_pCurlE != nullptr) {
        curl_multi_remove_handle(request.m_pCurlM, request.m_pCurlE);
        curl_easy_reset(request.m_pCurlE);
        if (worker.m_IdleEasyHandles.size() < ChatFilterThread::m_nMaxRequestsInFlight &&
            ConfigureEasyHandle(worker, request.m_pCurlE)) {
            worker.m_IdleEasyHandles.push_back(request.m_pCurlE);
        } else {
            curl_easy_cleanup(request.m_pCurlE);
        }
    }
    curl_slist_free_all(request.m_pResolveEntries);
    request.m_pResolveEntries = nullptr;
    worker.m_nOpenSockets += request.m_nSocketsOpened;
    request.m_nSocketsOpened = 0;
    request.m_pCurlM = nullptr;
    request.m_pCurlE = nullptr;
}

// After an answer, while the transfer is still attached and its connection
// still its own: a connection with unusual framing, or a kept one with bytes
// behind the answer, is shut down, and libcurl drops it instead of reusing it;
// a clean one is noted for the check before its next request. False when bytes
// followed the answer on a kept connection.
bool CheckConnectionAfterAnswer(ChatFilterThread& worker,
                                ChatFilterThread::FilterRequest& request) {
    if (!request.m_Attempt.m_bSent || request.m_pCurlE == nullptr) {
        return true;
    }
    const auto known = worker.m_Connections.find(request.m_Attempt.m_nLocalPort);
    if (known == worker.m_Connections.end() || known->second.m_pUser != &request) {
        // The next transfer took the connection already, and checked it first.
        return true;
    }
    ChatFilterThread::Connection& connection = known->second;
    connection.m_pUser = nullptr;
    // A known socket is still open: its close would have forgotten the
    // connection. A new connection's socket is asked for once.
    curl_socket_t nFd = connection.m_nSocket;
    if (nFd == CURL_SOCKET_BAD) {
        if (curl_easy_getinfo(request.m_pCurlE, CURLINFO_ACTIVESOCKET, &nFd) != CURLE_OK ||
            nFd == CURL_SOCKET_BAD) {
            // libcurl closed it.
            ForgetConnection(worker, request.m_Attempt.m_nLocalPort);
            return true;
        }
        connection.m_nSocket = nFd;
        worker.m_LocalPortOfSocket[nFd] = request.m_Attempt.m_nLocalPort;
    }
    const bool bBytesFollowed =
        request.m_Attempt.m_bReusedConnection && PeekUnread(nFd) == Unread::Bytes;
    if (bBytesFollowed || FramingIsUnusual(request)) {
        shutdown(nFd, SHUT_RDWR);
    }
    return !bBytesFollowed;
}

// One non-blocking step for every transfer in flight, then notes which have ended.
void PerformTransfers(ChatFilterThread& worker) {
    // Connections in use plus the idle ones allowed: libcurl closes the oldest
    // idle connection whenever its cache holds more.
    curl_multi_setopt(
        worker.m_pCurlM, CURLMOPT_MAXCONNECTS,
        static_cast<long>(worker.m_RequestsList.size() + ChatFilterThread::m_nMaxIdleConnections));
    int nRunningHandles = 0;
    curl_multi_perform(worker.m_pCurlM, &nRunningHandles);
    int nMsgInQueue = 0;
    while (const CURLMsg* pMessage = curl_multi_info_read(worker.m_pCurlM, &nMsgInQueue)) {
        if (pMessage->msg != CURLMSG_DONE) {
            ChatFilterThread::PrintConsoleLine("Something impossible happened! (%d)\n\r",
                                               static_cast<int>(pMessage->msg));
            continue;
        }
        char* pPrivate = nullptr;
        curl_easy_getinfo(pMessage->easy_handle, CURLINFO_PRIVATE, &pPrivate);
        auto* pRequest = reinterpret_cast<ChatFilterThread::FilterRequest*>(pPrivate);
        pRequest->m_Attempt.m_TransferResult = pMessage->data.result;
        pRequest->m_nRunningHandles = 0;
    }
}

// Once nothing is in flight: at most m_nMaxIdleConnections connections and
// spare easy handles stay. libcurl closes idle connections only as transfers
// end, so an excess left by a burst goes with the whole multi handle.
void ReleaseIdleResources(ChatFilterThread& worker) {
    if (worker.m_pCurlM != nullptr &&
        worker.m_nOpenSockets > static_cast<int64_t>(ChatFilterThread::m_nMaxIdleConnections)) {
        curl_multi_cleanup(worker.m_pCurlM);
        worker.m_pCurlM = nullptr;
        worker.m_Connections.clear();
        worker.m_LocalPortOfSocket.clear();
    }
    while (worker.m_IdleEasyHandles.size() > ChatFilterThread::m_nMaxIdleConnections) {
        curl_easy_cleanup(worker.m_IdleEasyHandles.back());
        worker.m_IdleEasyHandles.pop_back();
    }
}

// A host that pumps rarely gets a budget in proportion to the time between
// its pumps; a host that pumps without pause gets the floor in every cycle.
// The ceiling holds whatever came before: a hitch of the host, a long probe,
// or an Update made long by expensive starts, which would earn a bigger
// budget for the next one.
size_t StartBudget(ChatFilterThread& worker, Clock::time_point now) {
    const double dSeconds = std::chrono::duration<double>(now - worker.m_LastStartCycle).count();
    worker.m_LastStartCycle = now;
    const double dEarned = dSeconds * static_cast<double>(ChatFilterThread::m_nStartsPerSecond);
    const size_t nCeiling = ChatFilterThread::m_nMaxStartsPerCycle;
    const size_t nEarned =
        dEarned < static_cast<double>(nCeiling) ? static_cast<size_t>(dEarned) : nCeiling;
    return std::max(ChatFilterThread::m_nMinStartsPerCycle, nEarned);
}

ChatFilterThread::MemoryStruct* NewMemoryStruct() {
    auto* pMem = static_cast<ChatFilterThread::MemoryStruct*>(
        malloc(sizeof(ChatFilterThread::MemoryStruct)));
    if (pMem == nullptr) {
        return nullptr;
    }
    pMem->memory = static_cast<char*>(malloc(1));
    if (pMem->memory == nullptr) {
        free(pMem);
        return nullptr;
    }
    pMem->memory[0] = '\0';
    pMem->size = 0;
    return pMem;
}

// Only the byte right after the first result-code tag counts.
ChatFilterMessage::FilterResult ReadVerdict(const char* szBody) {
    const char* szTag = strstr(szBody, ChatFilterThread::RESULT_CODE_TAG.c_str());
    if (szTag == nullptr) {
        return ChatFilterMessage::FR_Error;
    }
    switch (szTag[ChatFilterThread::RESULT_CODE_TAG.size()]) {
        case '0':
            return ChatFilterMessage::FR_Good;
        case '1':
            return ChatFilterMessage::FR_Bad;
        default:
            return ChatFilterMessage::FR_Error;
    }
}

// Characters that print nothing themselves but change what an operator sees:
// bidi marks, embeddings, overrides and isolates, which reorder the rest of a
// line; the line and paragraph separators that log viewers break lines at;
// zero-width and deprecated format characters; and tag characters.
bool IsHiddenFormatCharacter(uint32_t nCodePoint) {
    return nCodePoint == 0x061C || (nCodePoint >= 0x200B && nCodePoint <= 0x200F) ||
           (nCodePoint >= 0x2028 && nCodePoint <= 0x202E) ||
           (nCodePoint >= 0x2060 && nCodePoint <= 0x2064) ||
           (nCodePoint >= 0x2066 && nCodePoint <= 0x206F) || nCodePoint == 0xFEFF ||
           (nCodePoint >= 0xE0000 && nCodePoint <= 0xE007F);
}

// The code point of a valid UTF-8 sequence of nLength bytes.
uint32_t CodePoint(const unsigned char* p, size_t nLength) {
    static const unsigned char LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
    uint32_t nCodePoint = p[0] & LEAD_BITS[nLength];
    for (size_t i = 1; i < nLength; ++i) {
        nCodePoint = (nCodePoint << 6) | (p[i] & 0x3F);
    }
    return nCodePoint;
}

// Bytes of the printable character at p: 1 for printable ASCII, 2 to 4 for a
// valid UTF-8 sequence that is neither a C1 control nor a hidden format
// character; 0 when p shows nothing safely.
size_t PrintableSequenceLength(const unsigned char* p, size_t nAvailable) {
    if (p[0] >= 0x20 && p[0] < 0x7F) {
        return 1;
    }
    size_t nLength = 0;
    unsigned char nLowest = 0x80;
    unsigned char nHighest = 0xBF;
    if (p[0] == 0xC2) {
        nLength = 2;
        nLowest = 0xA0;
    } else if (p[0] > 0xC2 && p[0] <= 0xDF) {
        nLength = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        nLength = 3;
        nLowest = p[0] == 0xE0 ? 0xA0 : 0x80;
        nHighest = p[0] == 0xED ? 0x9F : 0xBF;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        nLength = 4;
        nLowest = p[0] == 0xF0 ? 0x90 : 0x80;
        nHighest = p[0] == 0xF4 ? 0x8F : 0xBF;
    }
    if (nLength == 0 || nAvailable < nLength || p[1] < nLowest || p[1] > nHighest) {
        return 0;
    }
    for (size_t i = 2; i < nLength; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return IsHiddenFormatCharacter(CodePoint(p, nLength)) ? 0 : nLength;
}

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// RFC 3986 percent-encoding of every byte that is not unreserved, uppercase hex.
std::string PercentEncode(const char* pText, size_t nLength) {
    static const char HEX_DIGITS[] = "0123456789ABCDEF";
    size_t nEncodedLength = 0;
    for (size_t i = 0; i < nLength; ++i) {
        nEncodedLength += IsUnreserved(static_cast<unsigned char>(pText[i])) ? 1 : 3;
    }
    std::string strEncoded;
    strEncoded.reserve(nEncodedLength);
    for (size_t i = 0; i < nLength; ++i) {
        const auto c = static_cast<unsigned char>(pText[i]);
        if (IsUnreserved(c)) {
            strEncoded.push_back(static_cast<char>(c));
        } else {
            strEncoded.push_back('%');
            strEncoded.push_back(HEX_DIGITS[c >> 4]);
            strEncoded.push_back(HEX_DIGITS[c & 0x0F]);
        }
    }
    return strEncoded;
}

// Where the judged text of a chat line starts, after its type field and the
// fields the type skips; npos for a line the system does not judge.
size_t JudgedTextStart(const std::string& strText) {
    const std::string& strSeparator = ChatFilterThread::SEPARATOR_TAG;
    const size_t nTypeEnd = strText.find(strSeparator);
    if (nTypeEnd == std::string::npos) {
        return std::string::npos;
    }
    const size_t nDataStart = nTypeEnd + strSeparator.size();
    if (nTypeEnd == 0 || nDataStart >= strText.size()) {
        return std::string::npos;
    }
    size_t nSkippedFields = 0;
    if (strText.compare(0, nTypeEnd, ChatFilterThread::GROUP_MESSAGE_TAG) == 0) {
        nSkippedFields = 1;
    } else if (strText.compare(0, nTypeEnd, ChatFilterThread::PRIVATE_MESSAGE_TAG) == 0) {
        nSkippedFields = 2;
    } else {
        return std::string::npos;
    }
    size_t nTextStart = nDataStart;
    for (size_t i = 0; i < nSkippedFields; ++i) {
        const size_t nSeparator = strText.find(strSeparator, nTextStart);
        if (nSeparator == std::string::npos) {
            return std::string::npos;
        }
        nTextStart = nSeparator + strSeparator.size();
    }
    return nTextStart;
}

// The length of the percent-encoded text, counted up to just beyond nLimit.
size_t EncodedLength(const char* pText, size_t nLength, size_t nLimit) {
    size_t nEncoded = 0;
    for (size_t i = 0; i < nLength && nEncoded <= nLimit; ++i) {
        nEncoded += IsUnreserved(static_cast<unsigned char>(pText[i])) ? 1 : 3;
    }
    return nEncoded;
}

// The address as the console shows it: a password in its user information is
// masked, the transfers still use it. The password runs from the first colon
// after the scheme to the last @, whatever it holds: a raw /, ? or # in it
// makes the address one libcurl refuses, and its console line must still not
// show it. An @ in the path or query of an address with a port masks too much,
// never too little.
std::string MaskedAddress(const std::string& strAddress) {
    const size_t nSchemeEnd = strAddress.find("://");
    const size_t nAuthority = nSchemeEnd == std::string::npos ? 0 : nSchemeEnd + 3;
    const size_t nAt = strAddress.rfind('@');
    if (nAt == std::string::npos || nAt < nAuthority) {
        return strAddress;
    }
    const size_t nColon = strAddress.find(':', nAuthority);
    if (nColon >= nAt) {
        return strAddress;
    }
    return strAddress.substr(0, nColon + 1) + "***" + strAddress.substr(nAt);
}

// Ends the probe in flight: with szFailure null it succeeded, otherwise
// szFailure says why not, and a new probe follows in the next poll cycle.
void FinishProbe(ChatFilterThread& worker, const char* szFailure) {
    const std::string strAddress = MaskedAddress(ChatFilterThread::m_ChatFilterAddress);
    if (szFailure == nullptr) {
        worker.m_bCannotConnectMsg = false;
        worker.m_bServerAvailable = true;
        // The start budget is earned from now on, not while lines could not go out.
        worker.m_LastStartCycle = Clock::now();
        ChatFilterThread::PrintConsoleLine("Chat filter available - '%s'.\n\r", strAddress.c_str());
    } else {
        ChatFilterThread::PrintConsoleLine("CURL: Cannot connect to chat filter %s (%s).\n\r",
                                           strAddress.c_str(), szFailure);
    }
    CheckConnectionAfterAnswer(worker, *worker.m_pConnectionTest);
    EndTransfer(worker, *worker.m_pConnectionTest);
    delete worker.m_pConnectionTest;
    worker.m_pConnectionTest = nullptr;
}

// Starts the probe's transfer once the service's addresses are known: a fresh
// connection, so a probe never rides on a connection an earlier one left. The
// probe holds its easy handle while it waits; its multi handle is set once the
// transfer runs. False while it waits, or when it failed.
bool StartProbe(ChatFilterThread& worker) {
    ChatFilterThread::FilterRequest& probe = *worker.m_pConnectionTest;
    if (probe.m_pCurlE == nullptr) {
        CURLM* pCurlM = WorkerMulti(worker);
        probe.m_pCurlE = pCurlM != nullptr ? TakeEasyHandle(worker) : nullptr;
        if (probe.m_pCurlE == nullptr) {
            FinishProbe(worker, curl_easy_strerror(CURLE_FAILED_INIT));
            return false;
        }
    }
    ChatFilterThread::NameLookup& lookup = *worker.m_pNameLookup;
    const Clock::time_point now = Clock::now();
    lookup.Require(now);
    if (!lookup.HasAddresses()) {
        if (lookup.FailedSince(probe.m_TakenAt)) {
            FinishProbe(worker, curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
        } else if (PastTheTimeLimit(probe.m_TakenAt, now)) {
            FinishProbe(worker, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
        }
        return false;
    }
    probe.m_pCurlM = WorkerMulti(worker);
    if (probe.m_pCurlM == nullptr ||
        !StartTransfer(worker, probe, ChatFilterThread::m_ChatFilterAddress.c_str(), true)) {
        FinishProbe(worker, curl_easy_strerror(CURLE_FAILED_INIT));
        return false;
    }
    return true;
}

// The caller hands a refused line back.
void RejectMessage(ChatFilterMessage* pMsg) {
    ChatFilterThread::PrintConsoleLine("Cannot process chat message.\n\r");
    pMsg->m_Result = ChatFilterMessage::FR_Error;
}

void PrintTransferError(const char* szReason, const ChatFilterMessage* pMsg) {
    ChatFilterThread::PrintConsoleLine(
        "Curl error processing the filter request! ('%s') - '%s'.\n\r", szReason,
        ChatFilterThread::EscapeForConsole(pMsg->m_strText).c_str());
}

// Keeps the line, oldest first, until descriptors or memory are free again.
void WaitForResources(ChatFilterThread& worker, ChatFilterMessage* pMsg, Clock::time_point takenAt,
                      CURLcode result) {
    auto later = std::find_if(worker.m_WaitingMessages.begin(), worker.m_WaitingMessages.end(),
                              [&](const ChatFilterThread::WaitingMessage& waiting) {
                                  return waiting.m_TakenAt > takenAt;
                              });
    worker.m_WaitingMessages.insert(later, ChatFilterThread::WaitingMessage{pMsg, takenAt, result});
    pMsg->Acquire();
}

// Lines that could not start within the time limit come back as errors, with
// the reason of their last attempt.
void GiveUpWaitingPastTheTimeLimit(ChatFilterThread& worker) {
    const Clock::time_point now = Clock::now();
    while (!worker.m_WaitingMessages.empty() &&
           PastTheTimeLimit(worker.m_WaitingMessages.front().m_TakenAt, now)) {
        const ChatFilterThread::WaitingMessage waiting = worker.m_WaitingMessages.front();
        worker.m_WaitingMessages.pop_front();
        PrintTransferError(curl_easy_strerror(waiting.m_LastResult), waiting.m_pMsg);
        waiting.m_pMsg->m_Result = ChatFilterMessage::FR_Error;
        worker.m_pOwner->AddFilteredMessage(waiting.m_pMsg);
        waiting.m_pMsg->Release();
    }
}

// Unless libcurl says that nothing was sent, the service may have seen the line.
bool SentNothing(const ChatFilterThread::FilterRequest& request) {
    long nRequestBytes = 0;
    return curl_easy_getinfo(request.m_pCurlE, CURLINFO_REQUEST_SIZE, &nRequestBytes) == CURLE_OK &&
           nRequestBytes == 0;
}

// The service never saw a request that failed for want of a socket or of memory
// before a byte was sent.
bool EndedForWantOfResources(const ChatFilterThread::FilterRequest& request) {
    return (request.m_Attempt.m_bOutOfResources ||
            request.m_Attempt.m_TransferResult == CURLE_OUT_OF_MEMORY) &&
           SentNothing(request);
}

// A line that had waited for descriptors or memory and whose time ran out on
// its next attempt before that got a socket ends with what it waited for.
void KeepTheReasonItWaitedFor(ChatFilterThread::FilterRequest& request) {
    if (request.m_WaitedFor != CURLE_OK &&
        request.m_Attempt.m_TransferResult == CURLE_OPERATION_TIMEDOUT &&
        request.m_nSocketsOpened == 0 && SentNothing(request)) {
        request.m_Attempt.m_TransferResult = request.m_WaitedFor;
    }
}

// A request on a kept connection that got no answer of its own: the
// connection had bytes waiting or bytes after the answer, failed before an
// answer byte, told of its own idle time-out with a 408, or stayed silent.
// A fresh connection would have judged the line, so it is sent once more.
bool ShouldSendAgain(const ChatFilterThread::FilterRequest& request) {
    if (request.m_nAttempts > 1 || !request.m_Attempt.m_bReusedConnection ||
        PastTheTimeLimit(request.m_TakenAt, Clock::now())) {
        return false;
    }
    const bool bNothingReceived =
        request.m_Attempt.m_TransferResult != CURLE_OK && request.m_Attempt.m_nAnswerBytes == 0;
    return request.m_Attempt.m_bAnswerNotOwn || bNothingReceived ||
           request.m_Attempt.m_nStatus == 408;
}

// The same line on a fresh connection, in the same place of the list; false
// when libcurl had no handle or memory for it.
bool SendAgainOnFreshConnection(ChatFilterThread& worker,
                                ChatFilterThread::FilterRequest& request) {
    CURL* pCurlE = TakeEasyHandle(worker);
    if (pCurlE == nullptr) {
        return false;
    }
    EndTransfer(worker, request);
    request.m_pCurlM = WorkerMulti(worker);
    request.m_pCurlE = pCurlE;
    ++request.m_nAttempts;
    request.m_nRunningHandles = 1;
    request.m_Attempt = ChatFilterThread::AttemptState{};
    request.m_pMem->size = 0;
    request.m_pMem->memory[0] = '\0';
    if (request.m_pCurlM == nullptr ||
        !StartTransfer(worker, request, request.m_strAddress.c_str(), true)) {
        EndTransfer(worker, request);
        request.m_Attempt.m_TransferResult = CURLE_OUT_OF_MEMORY;
        return false;
    }
    return true;
}

// Hands the message back with its verdict, keeps it waiting when the transfer
// never got to the service for want of descriptors or memory, or sends it again
// when a kept connection failed it. True once the request is done with.
bool FinishRequest(ChatFilterThread& worker, ChatFilterThread::FilterRequest& request) {
    if (!CheckConnectionAfterAnswer(worker, request)) {
        request.m_Attempt.m_bAnswerNotOwn = true;
    }
    if (EndedForWantOfResources(request)) {
        WaitForResources(worker, request.m_pMsg, request.m_TakenAt,
                         request.m_Attempt.m_TransferResult);
        EndTransfer(worker, request);
        return true;
    }
    if (ShouldSendAgain(request) && SendAgainOnFreshConnection(worker, request)) {
        return false;
    }
    KeepTheReasonItWaitedFor(request);
    if (request.m_Attempt.m_bAnswerNotOwn) {
        request.m_Attempt.m_TransferResult = CURLE_GOT_NOTHING;
    }
    if (request.m_Attempt.m_TransferResult == CURLE_COULDNT_CONNECT) {
        worker.m_pNameLookup->RefreshSoon(Clock::now());
    }
    if (request.m_Attempt.m_TransferResult != CURLE_OK) {
        PrintTransferError(TransferErrorReason(request).c_str(), request.m_pMsg);
        // A failed transfer gives no verdict, whatever bytes came before the failure.
        request.m_pMem->size = 0;
    }
    EndTransfer(worker, request);
    // Marked first: should the host's handler throw, the next cycle only erases it.
    request.m_bHandedBack = true;
    worker.ProcessFilteredMessage(request);
    return true;
}

// A request on a kept connection with no answer byte after the short wait: the
// connection most likely died while idle (a NAT or firewall forgot it).
bool AnswerOverdueOnKeptConnection(const ChatFilterThread::FilterRequest& request,
                                   Clock::time_point now) {
    return ChatFilterThread::m_nReusedConnectionAnswerWaitMs > 0 && request.m_nAttempts == 1 &&
           request.m_Attempt.m_bReusedConnection && request.m_Attempt.m_bSent &&
           request.m_Attempt.m_nAnswerBytes == 0 &&
           now - request.m_Attempt.m_SentAt >=
               std::chrono::milliseconds(ChatFilterThread::m_nReusedConnectionAnswerWaitMs);
}

// Refused: printed and marked FR_Error; its caller hands it back.
enum class Start { Started, Refused, Waiting };

// Every refused line gets its one hand-back, even when the host's handler
// throws for one of them; the first failure is kept for the caller.
void HandBackRefused(ChatDataInterface* pOwner, const std::vector<ChatFilterMessage*>& refused,
                     std::exception_ptr& pFailure) {
    for (ChatFilterMessage* pMsg : refused) {
        try {
            pOwner->AddFilteredMessage(pMsg);
        } catch (...) {
            if (!pFailure) {
                pFailure = std::current_exception();
            }
        }
        pMsg->Release();
    }
}

// A line whose transfer needs the service's addresses waits for the lookup, or
// is refused as an error when the lookup found none.
Start AwaitAddresses(ChatFilterThread& worker, ChatFilterMessage* pMsg, Clock::time_point takenAt) {
    ChatFilterThread::NameLookup& lookup = *worker.m_pNameLookup;
    lookup.Require(Clock::now());
    if (lookup.HasAddresses()) {
        return Start::Started;
    }
    if (lookup.FailedSince(takenAt)) {
        PrintTransferError(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), pMsg);
        pMsg->m_Result = ChatFilterMessage::FR_Error;
        return Start::Refused;
    }
    WaitForResources(worker, pMsg, takenAt, CURLE_OPERATION_TIMEDOUT);
    return Start::Waiting;
}

// waitedFor: why a line that waited for resources waited, CURLE_OK for a new one.
Start StartRequest(ChatFilterThread& worker, ChatFilterMessage* pMsg, Clock::time_point takenAt,
                   CURLcode waitedFor) {
    // The length is known before the text is encoded, so an over-long line costs
    // no more than the limit's worth of work.
    const std::string& strText = pMsg->m_strText;
    const size_t nTextStart = JudgedTextStart(strText);
    if (nTextStart == std::string::npos ||
        EncodedLength(strText.data() + nTextStart, strText.size() - nTextStart,
                      ChatFilterThread::m_ChatFilterStringMaxLength) >
            ChatFilterThread::m_ChatFilterStringMaxLength) {
        RejectMessage(pMsg);
        return Start::Refused;
    }
    const std::string strCleanedText =
        PercentEncode(strText.data() + nTextStart, strText.size() - nTextStart);
    const Start addresses = AwaitAddresses(worker, pMsg, takenAt);
    if (addresses != Start::Started) {
        return addresses;
    }
    CURLM* pCurlM = WorkerMulti(worker);
    CURL* pCurlE = pCurlM != nullptr ? TakeEasyHandle(worker) : nullptr;
    if (pCurlE == nullptr) {
        WaitForResources(worker, pMsg, takenAt, CURLE_FAILED_INIT);
        return Start::Waiting;
    }
    std::string strUrl;
    try {
        strUrl.reserve(ChatFilterThread::m_ChatFilterAddress.size() + sizeof(TEXT_QUERY) - 1 +
                       strCleanedText.size());
        strUrl.append(ChatFilterThread::m_ChatFilterAddress)
            .append(TEXT_QUERY)
            .append(strCleanedText);
        worker.m_RequestsList.emplace_back(pMsg, worker.m_pOwner, pCurlM, pCurlE, nullptr);
    } catch (...) {
        curl_easy_cleanup(pCurlE);
        throw;
    }
    ChatFilterThread::FilterRequest& filterRequest = worker.m_RequestsList.back();
    filterRequest.m_TakenAt = takenAt;
    filterRequest.m_WaitedFor = waitedFor;
    filterRequest.m_pMem = NewMemoryStruct();
    filterRequest.m_strAddress.swap(strUrl);
    bool bStarted = false;
    try {
        bStarted = filterRequest.m_pMem != nullptr &&
                   StartTransfer(worker, filterRequest, filterRequest.m_strAddress.c_str(), false);
    } catch (...) {
        EndTransfer(worker, filterRequest);
        worker.m_RequestsList.pop_back();
        throw;
    }
    if (!bStarted) {
        EndTransfer(worker, filterRequest);
        worker.m_RequestsList.pop_back();
        WaitForResources(worker, pMsg, takenAt, CURLE_OUT_OF_MEMORY);
        return Start::Waiting;
    }
    return Start::Started;
}

// A response buffer of its own with the same bytes, so that two requests never
// free one buffer; null when there is none, or no memory for it.
ChatFilterThread::MemoryStruct* CopyOfMemoryStruct(const ChatFilterThread::MemoryStruct* pMem) {
    if (pMem == nullptr) {
        return nullptr;
    }
    ChatFilterThread::MemoryStruct* pCopy = NewMemoryStruct();
    if (pCopy != nullptr && pMem->size > 0 &&
        MemoryCallback(pMem->memory, 1, pMem->size, pCopy) != pMem->size) {
        free(pCopy->memory);
        free(pCopy);
        return nullptr;
    }
    return pCopy;
}

}  // namespace

ChatFilterThread::FilterRequest::FilterRequest(ChatFilterMessage* pMsg, ChatDataInterface* pOwner,
                                               CURLM* pM, CURL* pE, MemoryStruct* pMem)
    : m_pMsg(pMsg),
      m_pOwner(pOwner),
      m_pCurlM(pM),
      m_pCurlE(pE),
      m_nRunningHandles(1),
      m_pMem(pMem),
      m_nSocketsOpened(0),
      m_pWorker(nullptr),
      m_nAttempts(1),
      m_pResolveEntries(nullptr),
      m_bHandedBack(false),
      m_WaitedFor(CURLE_OK) {
    if (m_pMsg != nullptr) {
        m_pMsg->Acquire();
    }
}

ChatFilterThread::FilterRequest::FilterRequest(const FilterRequest& other)
    : m_pMsg(other.m_pMsg),
      m_pOwner(other.m_pOwner),
      m_pCurlM(other.m_pCurlM),
      m_pCurlE(other.m_pCurlE),
      m_nRunningHandles(other.m_nRunningHandles),
      m_pMem(CopyOfMemoryStruct(other.m_pMem)),
      m_strAddress(other.m_strAddress),
      m_Attempt(other.m_Attempt),
      m_nSocketsOpened(other.m_nSocketsOpened),
      m_TakenAt(other.m_TakenAt),
      m_pWorker(other.m_pWorker),
      m_nAttempts(other.m_nAttempts),
      m_pResolveEntries(other.m_pResolveEntries),
      m_bHandedBack(other.m_bHandedBack),
      m_WaitedFor(other.m_WaitedFor) {
    if (m_pMsg != nullptr) {
        m_pMsg->Acquire();
    }
}

ChatFilterThread::FilterRequest::~FilterRequest() {
    if (m_pMsg != nullptr) {
        m_pMsg->Release();
        m_pMsg = nullptr;
    }
    if (m_pMem != nullptr) {
        free(m_pMem->memory);
        free(m_pMem);
        m_pMem = nullptr;
    }
}

ChatFilterThread::ChatFilterThread(ChatDataInterface* pOwner)
    : m_nIterationTimeout(100000000),
      m_nIterationSleep(0),
      m_bServerAvailable(false),
      m_bCannotConnectMsg(false),
      m_pOwner(pOwner),
      m_pConnectionTest(nullptr),
      m_pCurlM(nullptr),
      m_nOpenSockets(0),
      m_LastStartCycle(Clock::now()),
      m_bRunning(false),
      m_pNameLookup(new NameLookup),
      m_nAddressesGivenToMulti(0) {}

ChatFilterThread::~ChatFilterThread() {
    m_pOwner = nullptr;
    std::vector<CURL*> easyHandles;
    easyHandles.swap(m_IdleEasyHandles);
    for (FilterRequest& filterRequest : m_RequestsList) {
        curl_multi_remove_handle(m_pCurlM, filterRequest.m_pCurlE);
        easyHandles.push_back(filterRequest.m_pCurlE);
        curl_slist_free_all(filterRequest.m_pResolveEntries);
    }
    m_RequestsList.clear();
    if (m_pConnectionTest != nullptr) {
        if (m_pConnectionTest->m_pCurlE != nullptr) {
            curl_multi_remove_handle(m_pCurlM, m_pConnectionTest->m_pCurlE);
            easyHandles.push_back(m_pConnectionTest->m_pCurlE);
        }
        curl_slist_free_all(m_pConnectionTest->m_pResolveEntries);
        delete m_pConnectionTest;
        m_pConnectionTest = nullptr;
    }
    for (WaitingMessage& waiting : m_WaitingMessages) {
        waiting.m_pMsg->Release();
    }
    m_WaitingMessages.clear();
    // libcurl's documented order: detach every easy handle, free the multi handle, then them.
    curl_multi_cleanup(m_pCurlM);
    m_pCurlM = nullptr;
    for (CURL* pCurlE : easyHandles) {
        curl_easy_cleanup(pCurlE);
    }
    // A lookup still running ends here, with its sockets.
    delete m_pNameLookup;
    m_pNameLookup = nullptr;
}

void ChatFilterThread::Run() {
    if (m_pOwner == nullptr || m_bRunning) {
        return;
    }
    const ReentrancyGuard running(m_bRunning);
    m_pNameLookup->Follow(m_ChatFilterAddress);
    m_pNameLookup->Advance(Clock::now());
    if (!m_bServerAvailable) {
        UpdateMessageConnection();
    } else {
        UpdateMessageRequests();
        UpdateMessageProcessing();
    }
}

bool ChatFilterThread::SendEmail(std::string /*strSubject*/, std::string /*strBody*/) {
    return false;
}

void ChatFilterThread::UpdateMessageConnection() {
    if (!m_bServerAvailable && m_pConnectionTest == nullptr) {
        m_pConnectionTest = new FilterRequest(nullptr, m_pOwner, nullptr, nullptr, nullptr);
        m_pConnectionTest->m_TakenAt = Clock::now();
    }
    if (m_pConnectionTest == nullptr) {
        return;
    }
    if (m_pConnectionTest->m_pCurlM == nullptr && !StartProbe(*this)) {
        return;
    }
    PerformTransfers(*this);
    if (m_pConnectionTest->m_nRunningHandles == 0) {
        FinishProbe(*this, m_pConnectionTest->m_Attempt.m_TransferResult == CURLE_OK
                               ? nullptr
                               : TransferErrorReason(*m_pConnectionTest).c_str());
    }
}

bool ChatFilterThread::CleanText(std::string& strText, std::string& /*strLanguage*/) {
    const size_t nTextStart = JudgedTextStart(strText);
    if (nTextStart == std::string::npos) {
        return false;
    }
    strText = PercentEncode(strText.data() + nTextStart, strText.size() - nTextStart);
    return true;
}

void ChatFilterThread::Replace(std::string& strInput, std::string strFind, std::string strReplace) {
    if (strFind.empty()) {
        return;
    }
    size_t nFound = strInput.find(strFind);
    if (nFound == std::string::npos) {
        return;
    }
    std::string strResult;
    size_t nCopied = 0;
    do {
        strResult.append(strInput, nCopied, nFound - nCopied);
        strResult.append(strReplace);
        nCopied = nFound + strFind.size();
        nFound = strInput.find(strFind, nCopied);
    } while (nFound != std::string::npos);
    strResult.append(strInput, nCopied, std::string::npos);
    strInput.swap(strResult);
}

void ChatFilterThread::PrintConsoleLine(const char* szFormat, ...) {
    if (m_pConsoleOutput == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, szFormat);
    vfprintf(m_pConsoleOutput, szFormat, arguments);
    va_end(arguments);
}

std::string ChatFilterThread::EscapeForConsole(const std::string& strText) {
    static const char HEX_DIGITS[] = "0123456789abcdef";
    std::string strShown;
    strShown.reserve(strText.size());
    const auto* pBytes = reinterpret_cast<const unsigned char*>(strText.data());
    for (size_t i = 0; i < strText.size();) {
        const size_t nPrintable = PrintableSequenceLength(pBytes + i, strText.size() - i);
        if (nPrintable > 0) {
            strShown.append(strText, i, nPrintable);
            i += nPrintable;
        } else {
            strShown.append("\\x").push_back(HEX_DIGITS[pBytes[i] >> 4]);
            strShown.push_back(HEX_DIGITS[pBytes[i] & 0x0F]);
            ++i;
        }
    }
    return strShown;
}

bool ChatFilterThread::RequestFiltering(ChatFilterMessage* pMsg) {
    if (pMsg == nullptr) {
        PrintConsoleLine("Cannot process chat message.\n\r");
        return false;
    }
    const Start start = StartRequest(*this, pMsg, Clock::now(), CURLE_OK);
    if (start == Start::Refused) {
        m_pOwner->AddFilteredMessage(pMsg);
    }
    return start == Start::Started;
}

// What one call may do: start up to the budget and refuse up to
// m_nMaxRefusalsPerCycle lines; beyond the m_nMinStartsPerCycle lines a cycle
// always takes, no line is taken once m_nMaxSetUpMicrosPerCycle have passed.
// Refused lines go back only when taking is over, so a host that queues one
// again from its handler sees it in a later Update.
void ChatFilterThread::UpdateMessageRequests() {
    GiveUpWaitingPastTheTimeLimit(*this);
    const Clock::time_point start = Clock::now();
    const size_t nBudget = StartBudget(*this, start);
    const size_t nAlwaysTaken = std::max<size_t>(1, m_nMinStartsPerCycle);
    const Clock::time_point setUpDeadline =
        start + std::chrono::microseconds(std::max(0L, m_nMaxSetUpMicrosPerCycle));
    std::vector<ChatFilterMessage*> refused;
    refused.reserve(m_nMaxRefusalsPerCycle + 1);
    std::exception_ptr pFailure;
    // The line taken and not yet held by a request, the waiting lines or the refused ones.
    ChatFilterMessage* pInHand = nullptr;
    try {
        size_t nStarted = 0;
        while (nStarted < nBudget && refused.size() < m_nMaxRefusalsPerCycle &&
               m_RequestsList.size() < m_nMaxRequestsInFlight &&
               (nStarted + refused.size() < nAlwaysTaken || Clock::now() < setUpDeadline)) {
            Clock::time_point takenAt = Clock::now();
            CURLcode waitedFor = CURLE_OK;
            if (!m_WaitingMessages.empty()) {
                pInHand = m_WaitingMessages.front().m_pMsg;
                takenAt = m_WaitingMessages.front().m_TakenAt;
                waitedFor = m_WaitingMessages.front().m_LastResult;
                m_WaitingMessages.pop_front();
            } else {
                pInHand = m_pOwner->GetMessage();
            }
            if (pInHand == nullptr) {
                break;
            }
            const Start result = StartRequest(*this, pInHand, takenAt, waitedFor);
            ChatFilterMessage* pMsg = pInHand;
            pInHand = nullptr;
            if (result == Start::Refused) {
                refused.push_back(pMsg);
                continue;
            }
            pMsg->Release();
            if (result == Start::Waiting) {
                break;
            }
            ++nStarted;
        }
    } catch (...) {
        // Out of memory in the middle of a start: the line comes back as an Error.
        if (pInHand != nullptr) {
            PrintTransferError(curl_easy_strerror(CURLE_OUT_OF_MEMORY), pInHand);
            pInHand->m_Result = ChatFilterMessage::FR_Error;
            refused.push_back(pInHand);
        }
        pFailure = std::current_exception();
    }
    HandBackRefused(m_pOwner, refused, pFailure);
    if (pFailure) {
        std::rethrow_exception(pFailure);
    }
}

void ChatFilterThread::UpdateMessageProcessing() {
    if (m_RequestsList.empty()) {
        return;
    }
    PerformTransfers(*this);
    const Clock::time_point now = Clock::now();
    std::vector<std::list<FilterRequest>::iterator> toDelete;
    for (auto iter_cur = m_RequestsList.begin(), iter_end = m_RequestsList.end();
         iter_cur != iter_end; ++iter_cur) {
        if (iter_cur->m_nRunningHandles != 0 && AnswerOverdueOnKeptConnection(*iter_cur, now)) {
            iter_cur->m_Attempt.m_bAnswerNotOwn = true;
            iter_cur->m_Attempt.m_TransferResult = CURLE_GOT_NOTHING;
            iter_cur->m_nRunningHandles = 0;
        }
        if (iter_cur->m_nRunningHandles == 0) {
            toDelete.push_back(iter_cur);
        }
    }
    for (auto iter : toDelete) {
        if (iter->m_bHandedBack || FinishRequest(*this, *iter)) {
            m_RequestsList.erase(iter);
        }
    }
    if (m_RequestsList.empty() && m_WaitingMessages.empty()) {
        ReleaseIdleResources(*this);
    }
}

bool ChatFilterThread::ProcessFilteredMessage(FilterRequest& filterRequest) {
    ChatFilterMessage* pMsg = filterRequest.m_pMsg;
    if (pMsg == nullptr) {
        return false;
    }
    pMsg->m_Result = ChatFilterMessage::FR_Error;
    const MemoryStruct* pMem = filterRequest.m_pMem;
    // An empty body is still handed back, as an error, so no message is lost.
    if (pMem != nullptr && pMem->size != 0) {
        pMsg->m_Result = ReadVerdict(pMem->memory);
    }
    filterRequest.m_pOwner->AddFilteredMessage(pMsg);
    return true;
}

}  // namespace Korvane
