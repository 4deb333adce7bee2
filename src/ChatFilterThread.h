#ifndef QUILLON_CHAT_FILTER_THREAD_H
#define QUILLON_CHAT_FILTER_THREAD_H

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ChatDataInterface.h"

namespace Korvane {

class HttpTransport;
struct HttpTransfer;

// The filter service client. Starts no thread despite its name: the owner
// calls Run once per poll cycle and every transfer advances one
// non-blocking step per call.
//
// Members that do nothing, kept because hosts may name them:
// m_nIterationTimeout, m_nIterationSleep and m_bCannotConnectMsg are read by
// nothing; SendEmail sends nothing and returns false; USER_TAG,
// MODERATOR_MESSAGE_TAG, DEFAULT_LANGUAGE_TAG, BAD_WORDS_TAG, m_ChatFilterPort
// and the watchdog mail settings (m_WatchDogEmail, m_SMTP and the m_SMTP...
// strings, m_bWatchDogTriggered) are read by nothing.
class ChatFilterThread {
public:
    // Response body of one request, on the C heap because MemoryCallback grows it.
    struct MemoryStruct {
        size_t size;
        char* memory;
    };

    using Clock = std::chrono::steady_clock;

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

    private:
        friend class ChatFilterThread;

        // The transport's transfer behind m_pCurlE; null before it starts.
        HttpTransfer* m_pTransfer;
        // When the worker first took the message: its time limit counts from here.
        Clock::time_point m_TakenAt;
        // Transfers made for this line: a second one goes on a fresh connection.
        int32_t m_nAttempts;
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

    // What the worker holds now; cheap enough to read every tick.
    struct ResourceCounts {
        // Lines waiting for descriptors, memory or the service's addresses.
        size_t m_nWaitingLines;
        // Connection sockets open, counted for every ended transfer.
        int64_t m_nOpenSockets;
        // Connections opened and multi handles made since the worker was.
        uint64_t m_nConnectionsOpened;
        uint64_t m_nMultiHandlesMade;
        // Easy handles of ended transfers, ready for the next ones.
        size_t m_nSpareEasyHandles;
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
    // A chat line as the console shows it: control bytes, DEL, bytes that are
    // not valid UTF-8 and characters that hide or reorder text appear as \xHH,
    // so no terminal or log viewer acts on them.
    static std::string EscapeForConsole(const std::string& strText);
    // Prints one console line to m_pConsoleOutput, or nowhere when it is null.
    static void PrintConsoleLine(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

    bool RequestFiltering(ChatFilterMessage* pMsg);
    void UpdateMessageRequests();
    void UpdateMessageProcessing();
    bool ProcessFilteredMessage(FilterRequest& filterRequest);

    ResourceCounts CountResources() const;

    int64_t m_nIterationTimeout;
    int64_t m_nIterationSleep;
    bool m_bServerAvailable;
    bool m_bCannotConnectMsg;
    ChatDataInterface* m_pOwner;
    std::list<FilterRequest> m_RequestsList;
    FilterRequest* m_pConnectionTest;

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
    // Idle connections kept beside those in use once the queue is empty, and
    // the most that stay once nothing is in flight.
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
    // lines, and take no further line once this much set-up time has passed or
    // would pass, at what starts have cost lately, with the step that sends them.
    static size_t m_nMaxStartsPerCycle;
    static size_t m_nMaxRefusalsPerCycle;
    static long m_nMaxSetUpMicrosPerCycle;
    // Trust for an https service; empty is unset. A CA file, a CA directory or
    // a CA bundle held in memory (PEM text, which replaces the file) replace
    // the system's CA store; with none of them, the system's store is used,
    // found as curl finds it. Certificates and host names are always verified.
    static std::string m_strCaFile;
    static std::string m_strCaDirectory;
    static std::string m_strCaPem;
    // The client's certificate and key (PEM files), for a service that wants mutual TLS.
    static std::string m_strClientCertificateFile;
    static std::string m_strClientKeyFile;
    // HTTP/2 over TLS when the service offers it, its transfers sharing one
    // connection; or HTTP/1.1 only. Plain http is always HTTP/1.1.
    enum class HttpVersion { Http2OverTls, Http1Only };
    static HttpVersion m_eHttpVersion;
    // "Name: value" lines sent with every request and the probe, such as
    // "Authorization: Bearer ..."; their values never appear on the console.
    // A line with a CR, LF or NUL byte, or that is not a header, or that would
    // replace a header quillon sends itself, stops every transfer, and the
    // console says which line it is.
    static std::vector<std::string> m_RequestHeaders;

private:
    // A line whose transfer could not start for want of descriptors or memory
    // on this host, or that waits for the service's addresses. Holds one
    // reference; waits ahead of the owner's queue.
    struct WaitingMessage {
        ChatFilterMessage* m_pMsg;
        Clock::time_point m_TakenAt;
        CURLcode m_LastResult;
    };
    // Refused: printed and marked FR_Error; its caller hands it back.
    enum class Start { Started, Refused, Waiting };

    void StartProbe();
    void FinishProbe(const char* szFailure);
    Start StartRequest(ChatFilterMessage* pMsg, Clock::time_point takenAt, CURLcode waitedFor);
    Start AwaitAddresses(ChatFilterMessage* pMsg, Clock::time_point takenAt);
    bool StartTransfer(FilterRequest& request, bool bFreshConnection);
    void EndTransfer(FilterRequest& request);
    void WaitForResources(ChatFilterMessage* pMsg, Clock::time_point takenAt, CURLcode result);
    void GiveUpWaitingPastTheTimeLimit();
    bool FinishRequest(FilterRequest& request);
    bool HandBack(FilterRequest& request);
    void HandBackRefusedLines();
    static std::string FailureOf(const FilterRequest& request);
    bool SendAgainOnFreshConnection(FilterRequest& request);
    size_t StartBudget(Clock::time_point now);
    bool NextStartFits(Clock::time_point setUpStart, size_t nStarted) const;
    void LearnWhatAStepCosts(Clock::time_point stepStart, Clock::time_point stepEnd,
                             size_t nEndedOrHandshaking);
    size_t HandshakesUnderway() const;
    void PerformTransfers();

    std::unique_ptr<HttpTransport> m_pTransport;
    // Lines waiting for descriptors, memory or the service's addresses, oldest first.
    std::list<WaitingMessage> m_WaitingMessages;
    // Lines refused and not yet handed back, each with one reference.
    std::vector<ChatFilterMessage*> m_RefusedLines;
    // When the previous poll cycle started transfers; the start budget follows the time since.
    Clock::time_point m_LastStartCycle;
    // What one transfer started or ended has cost the step lately, learnt from
    // every step; a new connection on loopback costs about the first guess.
    static constexpr double FIRST_GUESS_MICROS_PER_TRANSFER_STEP = 20.0;
    // Over https a new connection's handshake costs a step far more.
    static constexpr double FIRST_GUESS_MICROS_PER_TLS_TRANSFER_STEP = 250.0;
    size_t m_nStartedThisCycle;
    double m_dMicrosPerTransferStep;
    // The last poll cycle left lines in the owner's queue: every connection is kept for them.
    bool m_bLinesLeftQueued;
    // Set while Run runs, so a host that pumps again from a callback does nothing.
    bool m_bRunning;
};

}  // namespace Korvane

// libcurl write function of a filter request: appends the body bytes to the
// request's MemoryStruct (userp), keeping them NUL-terminated.
size_t MemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);

#endif
