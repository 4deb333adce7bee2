#ifndef QUILLON_CHAT_FILTER_THREAD_H
#define QUILLON_CHAT_FILTER_THREAD_H

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "ChatDataInterface.h"

namespace Korvane {

// The filter service client. Starts no thread despite its name: the owner
// calls Run once per poll cycle and every transfer advances one
// non-blocking step per call.
class ChatFilterThread {
public:
    // Response body of one request, on the C heap because MemoryCallback grows it.
    struct MemoryStruct {
        size_t size;
        char* memory;
    };

    using Clock = std::chrono::steady_clock;

    // What one attempt of a transfer found out; a line sent again starts afresh.
    struct AttemptState {
        // libcurl's result, once m_nRunningHandles is 0.
        CURLcode m_TransferResult = CURLE_OK;
        // A socket could not be made for want of descriptors or memory on this host.
        bool m_bOutOfResources = false;
        // Bytes of the answer so far, headers and body.
        size_t m_nAnswerBytes = 0;
        // The request went out on a kept connection, at m_SentAt, from local port m_nLocalPort.
        bool m_bReusedConnection = false;
        long m_nLocalPort = 0;
        bool m_bSent = false;
        Clock::time_point m_SentAt;
        // The answer cannot be trusted to be this request's own: the kept connection
        // had bytes waiting, bytes followed the answer, or nothing came back in time.
        bool m_bAnswerNotOwn = false;
        // Status and framing headers of the answer, as the header lines arrive.
        long m_nStatus = 0;
        int32_t m_nContentLengths = 0;
        bool m_bChunked = false;
    };

    // One transfer: the availability probe (no message, no buffer) or the
    // request for one message. Owns one reference on its message and its
    // buffer; whoever ends the transfer gives the libcurl handles back. A copy
    // holds a reference and a buffer of its own, and shares the transfer.
    struct FilterRequest {
        FilterRequest(ChatFilterMessage* pMsg, ChatDataInterface* pOwner, CURLM* pM, CURL* pE,
                      MemoryStruct* pMem);
        FilterRequest(const FilterRequest& other);
        FilterRequest& operator=(const FilterRequest&) = delete;
        ~FilterRequest();

        ChatFilterMessage* m_pMsg;
        ChatDataInterface* m_pOwner;
        CURLM* m_pCurlM;
        CURL* m_pCurlE;
        int32_t m_nRunningHandles;
        MemoryStruct* m_pMem;
        std::string m_strAddress;
        AttemptState m_Attempt;
        // Sockets made for this transfer; the worker counts them as its own once it ends.
        int32_t m_nSocketsOpened;
        // When the worker first took the message, so waiting for resources keeps its time limit.
        Clock::time_point m_TakenAt;
        // The worker that runs this transfer; its kept connections are checked before a request.
        ChatFilterThread* m_pWorker;
        // Transfers made for this line: a second one goes on a fresh connection.
        int32_t m_nAttempts;
        // The looked-up addresses this transfer gives libcurl's cache, if any.
        curl_slist* m_pResolveEntries;
        // The message went back to the owner; the request only waits to be erased.
        bool m_bHandedBack;
        // Why the line waited before this transfer (descriptors, memory, the
        // service's addresses); CURLE_OK when it never did.
        CURLcode m_WaitedFor;
    };

    // Sets a pump's flag for as long as it lives, so that an exception passing
    // through the pump (a host's handler that throws, memory that runs out)
    // cannot leave the pump refusing every later call.
    class ReentrancyGuard {
    public:
        explicit ReentrancyGuard(bool& bFlag) : m_bFlag(bFlag) { m_bFlag = true; }
        ~ReentrancyGuard() { m_bFlag = false; }
        ReentrancyGuard(const ReentrancyGuard&) = delete;
        ReentrancyGuard& operator=(const ReentrancyGuard&) = delete;

    private:
        bool& m_bFlag;
    };

    // A line whose transfer could not start for want of descriptors or memory
    // on this host. Holds one reference; waits ahead of the owner's queue.
    struct WaitingMessage {
        ChatFilterMessage* m_pMsg;
        Clock::time_point m_TakenAt;
        CURLcode m_LastResult;
    };

    explicit ChatFilterThread(ChatDataInterface* pOwner);
    virtual ~ChatFilterThread();

    ChatFilterThread(const ChatFilterThread&) = delete;
    ChatFilterThread& operator=(const ChatFilterThread&) = delete;

    virtual void Run();

    static bool SendEmail(std::string strSubject, std::string strBody);

    void UpdateMessageConnection();

    static bool CleanText(std::string& strText, std::string& strLanguage);
    static void Replace(std::string& strInput, std::string strFind, std::string strReplace);
    // A chat line as the console shows it: control bytes, DEL and bytes that are
    // not valid UTF-8 appear as \xHH, so no terminal acts on them.
    static std::string EscapeForConsole(const std::string& strText);
    // Prints one console line to m_pConsoleOutput, or nowhere when it is null.
    static void PrintConsoleLine(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

    bool RequestFiltering(ChatFilterMessage* pMsg);
    void UpdateMessageRequests();
    void UpdateMessageProcessing();
    bool ProcessFilteredMessage(FilterRequest& filterRequest);

    int64_t m_nIterationTimeout;
    int64_t m_nIterationSleep;
    bool m_bServerAvailable;
    bool m_bCannotConnectMsg;
    ChatDataInterface* m_pOwner;
    std::list<FilterRequest> m_RequestsList;
    FilterRequest* m_pConnectionTest;
    // The one multi handle that drives every transfer of this worker; its cache
    // keeps the connections between lines. Made when first needed.
    CURLM* m_pCurlM;
    // Easy handles of ended transfers, ready for the next ones.
    std::vector<CURL*> m_IdleEasyHandles;
    // Lines waiting for descriptors or memory, oldest first.
    std::list<WaitingMessage> m_WaitingMessages;
    // Connection sockets open now, counted for every ended transfer.
    int64_t m_nOpenSockets;
    // When the previous poll cycle started transfers; the start budget follows the time since.
    Clock::time_point m_LastStartCycle;
    // Set while Run runs, so a host that pumps again from a callback does nothing.
    bool m_bRunning;
    // A connection as the requests on it see it, by its local port: its socket
    // once an answer on it has ended, its peer, and the request that uses it now.
    // libcurl may hand a connection to the next transfer within the same step
    // that ended the last one, so only the connection's current user checks it.
    struct Connection {
        curl_socket_t m_nSocket;
        long m_nPeerPort;
        std::string m_strPeer;
        const FilterRequest* m_pUser;
    };
    std::unordered_map<long, Connection> m_Connections;
    std::unordered_map<curl_socket_t, long> m_LocalPortOfSocket;
    // The service's host name, looked up by the worker itself: one lookup at a
    // time, never waited for, its addresses shared by every transfer.
    class NameLookup;
    NameLookup* m_pNameLookup;
    // The lookup's addresses handed to the current multi handle's cache.
    uint64_t m_nAddressesGivenToMulti;

    static std::string SEPARATOR_TAG;
    static std::string GROUP_MESSAGE_TAG;
    static std::string PRIVATE_MESSAGE_TAG;
    static std::string USER_TAG;
    static std::string MODERATOR_MESSAGE_TAG;
    static std::string DEFAULT_LANGUAGE_TAG;
    static std::string m_WatchDogEmail;
    static std::string m_SMTP;
    static std::string m_SMTPUserName;
    static std::string m_SMTPPassword;
    static std::string m_SMTPMailFrom;
    static std::string m_SMTPMailRecipient;
    static size_t m_ChatFilterStringMaxLength;
    static bool m_bWatchDogTriggered;
    static std::string m_ChatFilterAddress;
    static int32_t m_ChatFilterPort;
    static std::string RESULT_CODE_TAG;
    static std::string BAD_WORDS_TAG;
    // Total time limit of every transfer, probe included, in milliseconds.
    static long m_nTransferTimeoutMs;
    // Most filter requests in flight at once; the rest wait in the inbound queue.
    static size_t m_nMaxRequestsInFlight;
    // Lines share kept-alive connections; false gives every line a connection of its own.
    static bool m_bReuseConnections;
    // Idle connections kept once the transfers in flight have ended.
    static size_t m_nMaxIdleConnections;
    // Transfers one poll cycle may start: at least m_nMinStartsPerCycle, and
    // m_nStartsPerSecond for every second since the previous cycle.
    static size_t m_nMinStartsPerCycle;
    static size_t m_nStartsPerSecond;
    // Where the component's console lines go: standard output, a host's own
    // log, or null for nowhere.
    static FILE* m_pConsoleOutput;
    // Largest answer to a line, headers and body together; a larger one ends its
    // transfer as an error. The probe drops its body, but counts it too.
    static size_t m_nMaxAnswerBytes;
    // A kept connection idle for longer is not used again: well below the idle
    // times after which NAT devices and firewalls forget a connection.
    static long m_nMaxConnectionIdleSeconds;
    // A request sent on a kept connection that has no answer byte after this
    // long is sent again on a fresh connection.
    static long m_nReusedConnectionAnswerWaitMs;
    // How often the service's host name is looked up again while lines flow.
    static long m_nNameRefreshSeconds;
    // What one poll cycle may do, whatever came before it: start at most
    // m_nMaxStartsPerCycle transfers and refuse at most m_nMaxRefusalsPerCycle
    // lines, and take no further line once this much set-up time has passed.
    static size_t m_nMaxStartsPerCycle;
    static size_t m_nMaxRefusalsPerCycle;
    static long m_nMaxSetUpMicrosPerCycle;
};

}  // namespace Korvane

// libcurl write function of a filter request: appends the body bytes to the
// request's MemoryStruct (userp), keeping them NUL-terminated.
size_t MemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);

#endif
