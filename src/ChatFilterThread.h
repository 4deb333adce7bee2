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
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>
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
// m_nIterationTimeout and m_nIterationSleep are read by nothing; SendEmail sends nothing and
// returns false; USER_TAG, MODERATOR_MESSAGE_TAG, DEFAULT_LANGUAGE_TAG, BAD_WORDS_TAG,
// m_ChatFilterPort and the watchdog mail settings (m_WatchDogEmail, m_SMTP and the m_SMTP...
// strings, m_bWatchDogTriggered) are read by nothing.
class ChatFilterThread {
    struct WaitingMessage;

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
        // Attempts made after a back-off; the first and a resend on a fresh
        // connection are not among them.
        int32_t m_nRetries;
        // Between attempts, its transfer ended: the next one starts at
        // m_RetryAt, once the service is available.
        bool m_bAwaitingRetry;
        Clock::time_point m_RetryAt;
        // Why its last attempt got no verdict, for the console.
        std::string m_strLastFailure;
        // The deadline, not the transfer's time limit, limits this attempt.
        bool m_bLimitedByDeadline;
        // Where the judged text starts in m_strAddress.
        size_t m_nJudgedTextAt;
        // Lines with the same judged text wait for this transfer's answer, in
        // the order they were queued, while this one leads its text.
        bool m_bLeadsItsText;
        std::list<WaitingMessage> m_SameTextLines;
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
        // Lines waiting for descriptors, memory or the service's addresses.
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
    // the most that stay once nothing is in flight.
    static size_t m_nMaxIdleConnections;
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
    // Transfers a line may make, a 429 or 503 answer's included, within its
    // deadline; 1 reads the first answer, whatever its status.
    static int32_t m_nMaxAttempts;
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
    // A line whose transfer could not start for want of descriptors or memory
    // on this host, or that waits for the service's addresses. Holds one
    // reference; waits ahead of the owner's queue.
    // m_bForService: taken to watch its deadline, or failed while the service
    // was away, it waits for the service; m_LastResult is its last failure.
    struct WaitingMessage {
        ChatFilterMessage* m_pMsg;
        Clock::time_point m_TakenAt;
        CURLcode m_LastResult;
        int32_t m_nRetries;
        bool m_bForService;
    };
    // AddMessage to hand-back over a window of 10 to 20 seconds: two
    // histograms of 10 s each, the older one dropped as a new one begins.
    class LatencyWindow {
    public:
        void Add(std::chrono::microseconds taken, Clock::time_point now);
        void Fill(Snapshot& snapshot, Clock::time_point now) const;

    private:
        // Four buckets to each power of two of microseconds.
        static constexpr size_t BUCKETS = 4 * 40;
        struct Histogram {
            std::array<uint32_t, BUCKETS> m_nCounts{};
            uint64_t m_nSamples = 0;
            int64_t m_nMaxMicros = 0;
        };
        static constexpr Clock::duration WINDOW_HALF = std::chrono::seconds(10);
        static size_t BucketOf(int64_t nMicros);
        static int64_t UpperBoundOf(size_t nBucket);
        static int64_t Percentile(double dShare, const Histogram& older, const Histogram& newer);
        void Rotate(Clock::time_point now);

        Histogram m_Older;
        Histogram m_Newer;
        Clock::time_point m_NewerSince;
    };
    // Verdicts by judged text, the most recently used first; finding and
    // keeping one cost the same whatever it holds.
    class VerdictCache {
    public:
        struct Found {
            ChatFilterMessage::FilterResult m_Verdict;
            Clock::duration m_Age;
            char m_szRequestId[ChatFilterMessage::REQUEST_ID_LENGTH + 1];
        };
        // The entry for the text, when it is younger than usableAge; one
        // older than keptAge is of no more use, and goes.
        bool Find(std::string_view text, Clock::duration usableAge, Clock::duration keptAge,
                  Clock::time_point now, Found& found);
        void Keep(std::string_view text, ChatFilterMessage::FilterResult verdict,
                  const char* szRequestId, Clock::time_point now, size_t nMaxEntries,
                  size_t nMaxBytes);
        void Empty();
        size_t Entries() const { return m_Entries.size(); }
        size_t Bytes() const { return m_nBytes; }
        uint64_t Evictions() const { return m_nEvictions; }

    private:
        // Every request id kept is the worker's own, so all share its
        // prefix: an entry holds the count after it (0: no id), and costs
        // no more than one without.
        struct Entry {
            std::string m_strText;
            Clock::time_point m_KeptAt;
            uint64_t m_nRequestCount;
            ChatFilterMessage::FilterResult m_Verdict;
        };
        using EntryList = std::list<Entry>;
        static size_t BytesOf(std::string_view text);
        void Drop(EntryList::iterator entry);
        uint64_t CountOf(const char* szRequestId);

        uint64_t m_nRequestIdPrefix = 0;
        EntryList m_Entries;
        std::unordered_map<std::string_view, EntryList::iterator> m_ByText;
        size_t m_nBytes = 0;
        uint64_t m_nEvictions = 0;
    };
    // Refused: printed and marked FR_Error; its caller hands it back.
    // Answered: from the cache; Following: waits for the same text's answer.
    enum class Start { Started, Refused, Waiting, Answered, Following };

    // Why a transfer gave no verdict: libcurl's code and the console's words.
    struct Failure {
        CURLcode m_Code;
        std::string m_strReason;
    };

    void StartProbe();
    void FinishProbe(const char* szFailure);
    void ReportProbeFailure(const std::string& strFailure, Clock::time_point now);
    void NoteServiceUnreached(const std::string& strFailure);
    void NoteProbeReasonPrinted(const std::string& strFailure, Clock::time_point now);
    Clock::duration Backoff(int32_t nFailures);
    Start StartRequest(ChatFilterMessage* pMsg, Clock::time_point takenAt, CURLcode waitedFor,
                       int32_t nRetries);
    Start AwaitAddresses(ChatFilterMessage* pMsg, Clock::time_point takenAt, int32_t nRetries);
    bool StartTransfer(FilterRequest& request, bool bFreshConnection);
    void EndTransfer(FilterRequest& request);
    ChatFilterMessage* TakeFromOwner();
    void WaitForResources(ChatFilterMessage* pMsg, Clock::time_point takenAt, CURLcode result,
                          int32_t nRetries);
    void Hold(const WaitingMessage& waiting);
    std::list<WaitingMessage>::iterator PlaceFor(Clock::time_point takenAt);
    // Takes the line out of the waiting lines; returns the one after it.
    std::list<WaitingMessage>::iterator Unhold(std::list<WaitingMessage>::iterator waiting);
    const char* WhatHeldLinesWaitFor() const;
    // False when the cycle's share of lines past their deadline ran out first.
    bool HandBackExpiredWaitingLines();
    void WatchTheOldestQueuedLine();
    bool FinishRequest(FilterRequest& request);
    bool TryAgainLater(FilterRequest& request, Clock::time_point now);
    static bool DeadlineHasEnded(const FilterRequest& request, Clock::time_point now);
    size_t RetryDueRequests(Clock::time_point setUpStart, size_t nBudget, size_t nAlwaysTaken);
    bool HandBack(FilterRequest& request);
    void HandBackRefusedLines();
    void HandBackInTurn(std::vector<ChatFilterMessage*>& lines);
    bool AnswerFromTheCache(ChatFilterMessage* pMsg, std::string_view judgedText);
    void AnswerQueuedLinesFromTheCache();
    void KeepTheVerdict(const FilterRequest& request);
    void FollowTheServiceAddress();
    bool FollowTheSameText(ChatFilterMessage* pMsg, const std::string& strJudgedText);
    void LeadTheSameText(FilterRequest& request);
    void PassOnToTheSameText(FilterRequest& request);
    void LetTheSameTextGoOn(FilterRequest& request);
    void StopLeading(FilterRequest& request);
    static std::string_view JudgedTextOf(const FilterRequest& request);
    bool HandBackFollowersPastTheDeadline();
    void EraseRequest(std::list<FilterRequest>::iterator request);
    void HandBackToOwner(ChatDataInterface* pOwner, ChatFilterMessage* pMsg);
    void CountHandedBack(const ChatFilterMessage& msg, Clock::time_point now);
    void HandBackPastTheDeadline(ChatFilterMessage* pMsg, const std::string& strWaitedFor);
    static Failure FailureOf(const FilterRequest& request);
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
    // A step of every transfer has been made in this poll cycle.
    bool m_bPerformedThisCycle;
    // Lines past their deadline or time limit handed back in this poll cycle.
    size_t m_nExpiredThisCycle;
    // Transfers in a row, since the service last answered, that never reached it.
    int32_t m_nUnreachedInARow;
    // Probes failed in a row, and when the next may start.
    int32_t m_nProbeFailures;
    Clock::time_point m_NextProbeAt;
    // What the console last said of failing probes, when, and failures since
    // that it did not print (m_bCannotConnectMsg: it has said so).
    std::string m_strProbeFailure;
    Clock::time_point m_ProbeLineAt;
    uint32_t m_nProbeFailuresUnprinted;
    // When m_bServerAvailable last changed.
    Clock::time_point m_AvailabilitySince;
    // Jitter of the back-offs, so that hosts restarted together do not retry together.
    std::minstd_rand m_Jitter;
    // Requests between two attempts, and lines taken that wait for the service.
    size_t m_nAwaitingRetry;
    size_t m_nHeldForService;
    std::array<uint64_t, ChatFilterMessage::OUTCOME_COUNT> m_nOutcomes;
    uint64_t m_nRetries;
    uint64_t m_nProbes;
    uint64_t m_nConnectionsReused;
    LatencyWindow m_Latency;
    VerdictCache m_Cache;
    // The service's address lines go to, and its changes so far: an answer
    // to a request made before the last change is not that service's word.
    std::string m_strServiceAddress;
    uint64_t m_nAddressGeneration;
    uint64_t m_nCacheHits;
    uint64_t m_nCacheMisses;
    // The request leading each judged text in flight, keyed by a view of its address.
    std::unordered_map<std::string_view, FilterRequest*> m_LeaderOfText;
    // Lines waiting for the answer to the same text, now and since the worker was made.
    size_t m_nFollowers;
    uint64_t m_nLinesCoalesced;
    // Lines answered without a transfer of their own, handed back once this
    // cycle's work is done, oldest first.
    std::vector<ChatFilterMessage*> m_AnsweredLines;
    // Set while Run runs, so a host that pumps again from a callback does nothing.
    bool m_bRunning;
};

}  // namespace Korvane

// libcurl write function of a filter request: appends the body bytes to the
// request's MemoryStruct (userp), keeping them NUL-terminated.
size_t MemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);

#endif
