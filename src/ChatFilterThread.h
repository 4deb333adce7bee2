#ifndef QUILLON_CHAT_FILTER_THREAD_H
#define QUILLON_CHAT_FILTER_THREAD_H

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ChatDataInterface.h"

namespace Korvane {

struct HttpTransfer;
class WorkerPolicy;
enum class LineState : uint8_t;

// The filter service client. Starts no thread despite its name: the owner
// calls Run once per poll cycle and every transfer advances one
// non-blocking step per call.
//
// Members that do nothing, kept because hosts may name them:
// m_nIterationTimeout and m_nIterationSleep are read by nothing; SendEmail sends nothing and
// returns false; USER_TAG, MODERATOR_MESSAGE_TAG, DEFAULT_LANGUAGE_TAG, BAD_WORDS_TAG,
// m_ChatFilterPort and the watchdog mail settings (m_WatchDogEmail, m_SMTP and the m_SMTP...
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
        friend class WorkerPolicy;

        // The transport's transfer behind m_pCurlE; null before it starts.
        HttpTransfer* m_pTransfer;
        // A second transfer for the line while the first has no answer, with
        // a response buffer of its own; null while there is none.
        HttpTransfer* m_pHedge;
        MemoryStruct* m_pHedgeMem;
        // When the worker first took the message: its time limit counts from here.
        Clock::time_point m_TakenAt;
        // Transfers started for this line: a second one goes on a fresh connection.
        int32_t m_nAttempts;
        // In flight or awaiting its retry.
        LineState m_eState;
        // Why the line waited before this transfer (descriptors, memory, the
        // service's addresses); CURLE_OK when it never did.
        CURLcode m_WaitedFor;
        // Attempts made after a back-off; the first and a resend on a fresh
        // connection are not among them.
        int32_t m_nRetries;
        // Between attempts: the next one starts then, once the service is available.
        Clock::time_point m_RetryAt;
        // Why its last attempt got no verdict, for the console.
        std::string m_strLastFailure;
        // The deadline, not the transfer's time limit, limits this attempt.
        bool m_bLimitedByDeadline;
        // Where the judged text starts in m_strAddress.
        size_t m_nJudgedTextAt;
        // What its last answer proved: that an answer came that was not its
        // own, or that it was its own beyond doubt, so its verdict may be kept.
        bool m_bAnswerNotOwn;
        bool m_bAnswerProven;
        // The worker's count of address changes when its URL was made.
        uint64_t m_nAddressGeneration;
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
        // Lines held for the service, and lines waiting for descriptors,
        // memory or the service's addresses.
        size_t m_nWaitingLines;
        // Connection sockets open now.
        int64_t m_nOpenSockets;
        // Connections opened and multi handles made since the worker was.
        uint64_t m_nConnectionsOpened;
        uint64_t m_nMultiHandlesMade;
        // Easy handles of ended transfers, ready for the next ones.
        size_t m_nSpareEasyHandles;
    };

    // The filter at one moment: cheap enough to take every tick.
    struct Snapshot {
        // Lines in the inbound queue, or taken and held until the service answers.
        size_t m_nQueuedLines = 0;
        // Lines waiting for descriptors, memory or the service's addresses.
        size_t m_nWaitingForResources = 0;
        // Transfers running, and lines between two attempts.
        size_t m_nInFlight = 0;
        size_t m_nAwaitingRetry = 0;
        // Connections open, and those of them that carry no transfer.
        int64_t m_nOpenConnections = 0;
        int64_t m_nIdleConnections = 0;
        // Whether lines go to the service now, and since when: since the
        // worker was made while it has never answered.
        bool m_bServiceAvailable = false;
        Clock::time_point m_AvailabilitySince;
        // Since the worker was made: lines handed back, by outcome
        // (indexed by ChatFilterMessage::Outcome), attempts after a back-off,
        // probes started, connections opened and requests sent on a kept one.
        std::array<uint64_t, ChatFilterMessage::OUTCOME_COUNT> m_nOutcomes{};
        uint64_t m_nRetries = 0;
        uint64_t m_nProbes = 0;
        uint64_t m_nConnectionsOpened = 0;
        uint64_t m_nConnectionsReused = 0;
        // Answers that came and were not their requests' own: another
        // request's id, none where the service echoes ids, or bytes behind
        // them on a kept connection. None of them judged a line.
        uint64_t m_nAnswersNotTheirOwn = 0;
        // AddMessage to hand-back, over the lines handed back in the last 10
        // to 20 seconds; percentiles to within a quarter of a power of two.
        uint64_t m_nLatencySamples = 0;
        std::chrono::microseconds m_LatencyP50{0};
        std::chrono::microseconds m_LatencyP99{0};
        std::chrono::microseconds m_LatencyMax{0};
        // The verdict cache since the worker was made: lines answered from it,
        // lines it had no usable entry for, and entries pushed out to keep its
        // bounds; and what it holds now.
        uint64_t m_nCacheHits = 0;
        uint64_t m_nCacheMisses = 0;
        uint64_t m_nCacheEvictions = 0;
        size_t m_nCacheEntries = 0;
        size_t m_nCacheBytes = 0;
        // Lines that waited for the answer to the same judged text instead of
        // sending their own: since the worker was made, and now.
        uint64_t m_nLinesCoalesced = 0;
        size_t m_nWaitingForSameText = 0;
        // Since the worker was made: second requests sent for lines whose
        // first had no answer byte after the hedge delay, those of them whose
        // answer judged the line, and retries, resends and hedges the retry
        // budget did not allow.
        uint64_t m_nHedgesSent = 0;
        uint64_t m_nHedgesWon = 0;
        uint64_t m_nOverRetryBudget = 0;
        // Since the worker was made: TLS handshakes of new connections, made
        // in full and resuming an earlier session.
        uint64_t m_nFullHandshakes = 0;
        uint64_t m_nResumedHandshakes = 0;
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
    // Prints one console line, ended by m_strConsoleLineEnd, to m_pConsoleOutput,
    // or nowhere when it is null.
    static void PrintConsoleLine(const char* szFormat, ...) __attribute__((format(printf, 1, 2)));

    bool RequestFiltering(ChatFilterMessage* pMsg);
    void UpdateMessageRequests();
    void UpdateMessageProcessing();
    bool ProcessFilteredMessage(FilterRequest& filterRequest);

    ResourceCounts CountResources() const;
    // The lines in the inbound queue are the owner's to count.
    Snapshot TakeSnapshot(size_t nInboundQueued) const;
    // Hands back, as Withdrawn, every line the worker has taken and not sent
    // for which bWithdraw says true; returns how many.
    size_t Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw);
    // Hands back, as Withdrawn, a line the owner took out of its inbound
    // queue, with the reference the queue held.
    void HandBackWithdrawn(ChatFilterMessage* pMsg);
    void EmptyVerdictCache();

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
    // the most that stay once nothing is in flight. Beyond them, the most
    // connections the flow needed lately stay until it has not needed them
    // for m_nIdleTrimSeconds (0: the ones not in use go at once).
    static size_t m_nMaxIdleConnections;
    static long m_nIdleTrimSeconds;
    // Transfers one poll cycle may start: at least m_nMinStartsPerCycle, and
    // m_nStartsPerSecond for every second since the previous cycle.
    static size_t m_nMinStartsPerCycle;
    static size_t m_nStartsPerSecond;
    // Where the component's console lines go: standard output, a host's own
    // log, or null for nowhere.
    static FILE* m_pConsoleOutput;
    // What ends every console line: "\n\r" suits the driver's raw terminal; a
    // host writing its log to a file wants "\n".
    static std::string m_strConsoleLineEnd;
    // Largest answer to a line, headers and body together; a larger one ends its
    // transfer as an error. The probe drops its body, but counts it too.
    static size_t m_nMaxAnswerBytes;
    // A kept connection idle for longer is not used again: well below the idle
    // times after which NAT devices and firewalls forget a connection.
    static long m_nMaxConnectionIdleSeconds;
    // A request sent on a kept connection that has no answer byte after this
    // long gets its hedge on a fresh connection, whatever the share of hedges:
    // the kept connection may have died unseen. 0 leaves it to the learned
    // hedge alone.
    static long m_nReusedConnectionAnswerWaitMs;
    // How often the service's host name is looked up again while lines flow.
    static long m_nNameRefreshSeconds;
    // What one poll cycle may do, whatever came before it: start at most
    // m_nMaxStartsPerCycle transfers and refuse at most m_nMaxRefusalsPerCycle
    // lines, and take no further line once its set-up time has passed or would
    // pass, at what starts and new TLS connections have cost lately, with the
    // step that sends them. The set-up time is m_nUpdateSharePercent of the
    // host's tick, learnt from the time between Updates, and at most
    // m_nMaxSetUpMicrosPerCycle; 0 % is the ceiling always.
    static size_t m_nMaxStartsPerCycle;
    static size_t m_nMaxRefusalsPerCycle;
    static long m_nMaxSetUpMicrosPerCycle;
    static int32_t m_nUpdateSharePercent;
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
    // New connections a second, with four seconds' worth at once, to a service
    // that has answered in HTTP/2 streams: one connection carries every line
    // in flight, so a few a second are plenty, and a service that closes its
    // connections all the time (a GOAWAY after every answer) is not sent a
    // new one for every line. Lines wait in the queue meanwhile. An HTTP/1.1
    // service gets as many as it takes; 0 is no bound.
    static long m_nMaxNewConnectionsPerSecond;
    // Bytes an https connection may bring within a second beyond its answers'
    // header lines and bodies: control frames such as PINGs, framing, a
    // header block not yet ended. One that brings more is closed at once, in
    // the middle of the Update that reads it, and the lines on it fail as on
    // any closed connection; 0 is no bound.
    static size_t m_nMaxOverheadBytesPerSecond;
    // "Name: value" lines sent with every request and the probe, such as
    // "Authorization: Bearer ..."; their values never appear on the console.
    // A line with a CR, LF or NUL byte, or that is not a header, or that would
    // replace a header quillon sends itself, stops every transfer, and the
    // console says which line it is.
    static std::vector<std::string> m_RequestHeaders;
    // A line with no verdict this long after AddMessage comes back as an
    // Error, DeadlinePassed, whatever it waits for; 0 is no deadline.
    static long m_nVerdictDeadlineMs;
    // Lines past their deadline (or, waiting for resources, their time limit)
    // one poll cycle hands back at most, so that a queue that falls due all
    // at once comes back over several cycles, none of them long: each costs
    // the host its verdict line too.
    static size_t m_nMaxExpiredPerCycle;
    // Once the service has answered, this many transfers in a row that never
    // reached it (refused or reset connections, connect time-outs, failed name
    // lookups) make the worker probe again, lines waiting meanwhile; 0 never does.
    static int32_t m_nFailuresBeforeProbing;
    // Failed probes and lines whose transfer ended before an answer are tried
    // again after a back-off: m_nBackoffBaseMs at first, doubling up to
    // m_nBackoffCeilingMs, each wait drawn between half and all of that. A
    // ceiling of 0 tries again at once and prints every failed probe.
    static long m_nBackoffBaseMs;
    static long m_nBackoffCeilingMs;
    // Transfers a line may make within its deadline, whatever it waits for
    // between them: its first, a resend on a fresh connection, retries and a
    // hedge alike, a 429 or 503 answer's included; 1 reads the first answer,
    // whatever its status.
    static int32_t m_nMaxAttempts;
    // Transfers beyond lines' first ones (retries, resends, hedges) that the
    // last ten seconds may have: m_nRetryBudgetPercent of the first ones then,
    // and m_nRetryBudgetFloor more, so that a quiet chat's line can still be
    // retried. Past it, a line that would go again ends with its outcome, so
    // a failing service gets little more than one request a line. A percent
    // of 0 sets no budget.
    static int32_t m_nRetryBudgetPercent;
    static int32_t m_nRetryBudgetFloor;
    // A line whose request has no answer byte after the hedge delay, while a
    // request sent after it has been answered, gets a second request, which a
    // balancer sends to another instance; the first complete answer judges
    // the line and the other transfer is cancelled. The delay is
    // m_nHedgeDelayPercentOfP99 of the p99 of recent answers' transfer times,
    // within the floor and the ceiling (the ceiling while there are none). At
    // most m_nHedgePercent of recent requests are hedges, within the retry
    // budget; 0 sends none.
    static int32_t m_nHedgePercent;
    static int32_t m_nHedgeDelayPercentOfP99;
    static long m_nHedgeDelayFloorMs;
    static long m_nHedgeDelayCeilingMs;
    // Verdicts kept by judged text, so a line whose text the service judged
    // lately is answered in the Update that takes it. Only Good and Bad
    // verdicts of complete 2xx answers with a result code are kept. An entry
    // answers for m_nVerdictCacheLifetimeMs, and while the service is
    // unavailable for m_nVerdictCacheOutageLifetimeMs (0: no longer than
    // otherwise). The least recently used go first to keep both bounds; the
    // bytes count each text and its bookkeeping. 0 entries turns it off, and
    // another m_ChatFilterAddress empties it.
    static long m_nVerdictCacheLifetimeMs;
    static long m_nVerdictCacheOutageLifetimeMs;
    static size_t m_nVerdictCacheMaxEntries;
    static size_t m_nVerdictCacheMaxBytes;
    // Lines one poll cycle answers from the cache at most (at least 1): each
    // costs the host its verdict line.
    static size_t m_nMaxCacheHitsPerCycle;
    // A line whose judged text is already on its way to the service waits
    // for that answer instead of sending its own; false sends every line.
    static bool m_bCoalesceIdenticalLines;
    // The header that carries every request's id, the probe's included, and
    // that the service echoes, so that an answer proves it is its own; ""
    // sends none.
    static std::string m_strRequestIdHeader;

private:
    friend class WorkerPolicy;

    // The worker's rooms and what it does with its lines.
    std::unique_ptr<WorkerPolicy> m_pPolicy;
    // Set while Run runs, so a host that pumps again from a callback does nothing.
    bool m_bRunning;
};

}  // namespace Korvane

// libcurl write function of a filter request: appends the body bytes to the
// request's MemoryStruct (userp), keeping them NUL-terminated.
size_t MemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);

#endif
