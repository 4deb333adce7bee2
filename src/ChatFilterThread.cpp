#include "ChatFilterThread.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "ChatText.h"
#include "HttpTransport.h"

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
std::string ChatFilterThread::m_strConsoleLineEnd = "\n\r";
size_t ChatFilterThread::m_nMaxAnswerBytes = 64 * 1024;
long ChatFilterThread::m_nMaxConnectionIdleSeconds = 30;
long ChatFilterThread::m_nReusedConnectionAnswerWaitMs = 2000;
long ChatFilterThread::m_nNameRefreshSeconds = 60;
size_t ChatFilterThread::m_nMaxStartsPerCycle = 128;
size_t ChatFilterThread::m_nMaxRefusalsPerCycle = 64;
long ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 1000;
std::string ChatFilterThread::m_strCaFile;
std::string ChatFilterThread::m_strCaDirectory;
std::string ChatFilterThread::m_strCaPem;
std::string ChatFilterThread::m_strClientCertificateFile;
std::string ChatFilterThread::m_strClientKeyFile;
ChatFilterThread::HttpVersion ChatFilterThread::m_eHttpVersion =
    ChatFilterThread::HttpVersion::Http2OverTls;
std::vector<std::string> ChatFilterThread::m_RequestHeaders;
long ChatFilterThread::m_nVerdictDeadlineMs = 30000;
size_t ChatFilterThread::m_nMaxExpiredPerCycle = 256;
int32_t ChatFilterThread::m_nFailuresBeforeProbing = 3;
long ChatFilterThread::m_nBackoffBaseMs = 100;
long ChatFilterThread::m_nBackoffCeilingMs = 2000;
int32_t ChatFilterThread::m_nMaxAttempts = 3;
long ChatFilterThread::m_nVerdictCacheLifetimeMs = 30000;
long ChatFilterThread::m_nVerdictCacheOutageLifetimeMs = 5 * 60 * 1000;
size_t ChatFilterThread::m_nVerdictCacheMaxEntries = 65536;
size_t ChatFilterThread::m_nVerdictCacheMaxBytes = 8 * 1024 * 1024;
size_t ChatFilterThread::m_nMaxCacheHitsPerCycle = 256;
bool ChatFilterThread::m_bCoalesceIdenticalLines = true;
std::string ChatFilterThread::m_strRequestIdHeader = "X-Request-Id";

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

ChatText::LineTags ChatLineTags() {
    return ChatText::LineTags{ChatFilterThread::SEPARATOR_TAG, ChatFilterThread::GROUP_MESSAGE_TAG,
                              ChatFilterThread::PRIVATE_MESSAGE_TAG};
}

HttpTransport::Settings TransportSettings() {
    HttpTransport::Settings settings;
    settings.m_bReuseConnections = ChatFilterThread::m_bReuseConnections;
    settings.m_nMaxAnswerBytes = ChatFilterThread::m_nMaxAnswerBytes;
    settings.m_nMaxConnectionIdleSeconds = ChatFilterThread::m_nMaxConnectionIdleSeconds;
    settings.m_nReusedConnectionAnswerWaitMs = ChatFilterThread::m_nReusedConnectionAnswerWaitMs;
    settings.m_nNameRefreshSeconds = ChatFilterThread::m_nNameRefreshSeconds;
    settings.m_nMaxIdleConnections = ChatFilterThread::m_nMaxIdleConnections;
    settings.m_nMaxSpareHandles = ChatFilterThread::m_nMaxRequestsInFlight;
    // Every line in flight fits one HTTP/2 connection.
    settings.m_nMaxStreamsPerConnection = ChatFilterThread::m_nMaxRequestsInFlight;
    settings.m_bHttp1Only =
        ChatFilterThread::m_eHttpVersion == ChatFilterThread::HttpVersion::Http1Only;
    settings.m_szCaFile = ChatFilterThread::m_strCaFile.c_str();
    settings.m_szCaDirectory = ChatFilterThread::m_strCaDirectory.c_str();
    settings.m_CaPem = ChatFilterThread::m_strCaPem;
    settings.m_szClientCertificateFile = ChatFilterThread::m_strClientCertificateFile.c_str();
    settings.m_szClientKeyFile = ChatFilterThread::m_strClientKeyFile.c_str();
    settings.m_pRequestHeaders = &ChatFilterThread::m_RequestHeaders;
    settings.m_szRequestIdHeader = ChatFilterThread::m_strRequestIdHeader.c_str();
    return settings;
}

using Outcome = ChatFilterMessage::Outcome;

// Repeated failures of one kind print one line this often.
constexpr auto PROBE_SUMMARY_INTERVAL = std::chrono::seconds(10);

// A line's time limit counts from when the worker first took it; 0 is no limit.
bool PastTheTimeLimit(Clock::time_point takenAt, Clock::time_point now) {
    return ChatFilterThread::m_nTransferTimeoutMs > 0 &&
           now - takenAt >= std::chrono::milliseconds(ChatFilterThread::m_nTransferTimeoutMs);
}

Clock::time_point DeadlineOf(const ChatFilterMessage& msg) {
    return msg.m_QueuedAt + std::chrono::milliseconds(ChatFilterThread::m_nVerdictDeadlineMs);
}

bool PastTheDeadline(const ChatFilterMessage& msg, Clock::time_point now) {
    return ChatFilterThread::m_nVerdictDeadlineMs > 0 && now >= DeadlineOf(msg);
}

long MillisecondsUntil(Clock::time_point then, Clock::time_point now) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count());
}

// What is left of the line's time limit for a transfer that starts now, and
// of its deadline; 0 is no limit. The probe has no deadline. bByDeadline
// tells whether the deadline is what limits it.
long RemainingTimeLimitMs(Clock::time_point takenAt, const ChatFilterMessage* pMsg,
                          bool& bByDeadline) {
    const Clock::time_point now = Clock::now();
    long nLimitMs = ChatFilterThread::m_nTransferTimeoutMs;
    if (nLimitMs > 0) {
        nLimitMs = std::max(1L, MillisecondsUntil(takenAt, now) + nLimitMs);
    }
    bByDeadline = false;
    if (pMsg == nullptr || ChatFilterThread::m_nVerdictDeadlineMs <= 0) {
        return nLimitMs;
    }
    // Rounded up, so a transfer cut short by the deadline ends past it.
    const long nDeadlineMs = std::max(1L, MillisecondsUntil(DeadlineOf(*pMsg), now) + 1);
    bByDeadline = nLimitMs <= 0 || nDeadlineMs < nLimitMs;
    return bByDeadline ? nDeadlineMs : nLimitMs;
}

bool IsBusyAnswer(long nStatus) {
    return nStatus == 429 || nStatus == 503;
}

// Where the judged text of a line starts; npos, with the outcome of its
// refusal, for a line that is not a chat line or whose judged text, encoded,
// passes the length limit. The length is known before the text is encoded,
// so an over-long line costs no more than the limit's worth of work.
size_t JudgedTextWithinLimit(const std::string& strText, Outcome& refusal) {
    const size_t nTextStart = ChatText::JudgedTextStart(strText, ChatLineTags());
    if (nTextStart == std::string::npos) {
        refusal = Outcome::NotAChatLine;
        return nTextStart;
    }
    if (ChatText::EncodedLength(strText.data() + nTextStart, strText.size() - nTextStart,
                                ChatFilterThread::m_ChatFilterStringMaxLength) >
        ChatFilterThread::m_ChatFilterStringMaxLength) {
        refusal = Outcome::TooLong;
        return std::string::npos;
    }
    return nTextStart;
}

// The judged text as the request carries it.
std::string EncodedJudgedText(const std::string& strText, size_t nTextStart) {
    return ChatText::PercentEncode(strText.data() + nTextStart, strText.size() - nTextStart);
}

bool CacheIsOn() {
    return ChatFilterThread::m_nVerdictCacheMaxEntries > 0 &&
           ChatFilterThread::m_nVerdictCacheMaxBytes > 0;
}

// How old an entry may be to answer a line, and to be worth keeping at all.
Clock::duration UsableCacheAge(bool bServiceAvailable) {
    long nLifetimeMs = std::max(0L, ChatFilterThread::m_nVerdictCacheLifetimeMs);
    if (!bServiceAvailable) {
        nLifetimeMs = std::max(nLifetimeMs, ChatFilterThread::m_nVerdictCacheOutageLifetimeMs);
    }
    return std::chrono::milliseconds(nLifetimeMs);
}

Clock::duration KeptCacheAge() {
    return UsableCacheAge(false);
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

// The caller hands a refused line back.
void RejectMessage(ChatFilterMessage* pMsg, Outcome outcome) {
    ChatFilterThread::PrintConsoleLine("Cannot process chat message.");
    pMsg->m_Result = ChatFilterMessage::FR_Error;
    pMsg->m_eOutcome = outcome;
}

// A line whose outcome nothing else has set: what its answer gave.
void SettleOutcome(ChatFilterMessage* pMsg) {
    if (pMsg->m_eOutcome != Outcome::Pending) {
        return;
    }
    if (pMsg->m_Result == ChatFilterMessage::FR_Good ||
        pMsg->m_Result == ChatFilterMessage::FR_Bad) {
        pMsg->m_eOutcome = Outcome::Verdict;
    } else {
        pMsg->m_eOutcome =
            IsBusyAnswer(pMsg->m_nHttpStatus) ? Outcome::ServiceBusy : Outcome::NoResultCode;
    }
}

// A line with no verdict, handed back by its caller.
void EndWithoutVerdict(ChatFilterMessage* pMsg, Outcome outcome, CURLcode code) {
    pMsg->m_Result = ChatFilterMessage::FR_Error;
    pMsg->m_eOutcome = outcome;
    if (code != CURLE_OK) {
        pMsg->m_nCurlCode = static_cast<int32_t>(code);
    }
}

void PrintTransferError(const char* szReason, const ChatFilterMessage* pMsg) {
    ChatFilterThread::PrintConsoleLine("Curl error processing the filter request! ('%s') - '%s'.",
                                       szReason,
                                       ChatText::EscapeForConsole(pMsg->m_strText).c_str());
}

// Grows the list ahead, so that adding a line to it cannot fail.
void MakeRoomForOneMore(std::vector<ChatFilterMessage*>& lines) {
    if (lines.size() == lines.capacity()) {
        lines.reserve(std::max<size_t>(16, 2 * lines.size()));
    }
}

static_assert(ChatFilterMessage::REQUEST_ID_LENGTH == HttpTransfer::REQUEST_ID_LENGTH,
              "a line holds the id its request carried");

void NoteRequestId(ChatFilterMessage& msg, const char* szRequestId) {
    strncpy(msg.m_szRequestId, szRequestId, ChatFilterMessage::REQUEST_ID_LENGTH);
    msg.m_szRequestId[ChatFilterMessage::REQUEST_ID_LENGTH] = '\0';
}

void PrintPastTheDeadline(const char* szWaitedFor, const ChatFilterMessage* pMsg) {
    ChatFilterThread::PrintConsoleLine("No verdict within the deadline ('%s') - '%s'.", szWaitedFor,
                                       ChatText::EscapeForConsole(pMsg->m_strText).c_str());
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
      m_pTransfer(nullptr),
      m_nAttempts(1),
      m_bHandedBack(false),
      m_WaitedFor(CURLE_OK),
      m_nRetries(0),
      m_bAwaitingRetry(false),
      m_bLimitedByDeadline(false),
      m_nJudgedTextAt(0),
      m_bLeadsItsText(false),
      m_bAnswerNotOwn(false),
      m_bAnswerProven(false),
      m_nAddressGeneration(0) {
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
      m_pTransfer(other.m_pTransfer),
      m_TakenAt(other.m_TakenAt),
      m_nAttempts(other.m_nAttempts),
      m_bHandedBack(other.m_bHandedBack),
      m_WaitedFor(other.m_WaitedFor),
      m_nRetries(other.m_nRetries),
      m_bAwaitingRetry(other.m_bAwaitingRetry),
      m_RetryAt(other.m_RetryAt),
      m_strLastFailure(other.m_strLastFailure),
      m_bLimitedByDeadline(other.m_bLimitedByDeadline),
      m_nJudgedTextAt(other.m_nJudgedTextAt),
      m_bLeadsItsText(false),
      m_bAnswerNotOwn(other.m_bAnswerNotOwn),
      m_bAnswerProven(other.m_bAnswerProven),
      m_nAddressGeneration(other.m_nAddressGeneration) {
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
      m_pTransport(new HttpTransport),
      m_LastStartCycle(Clock::now()),
      m_nStartedThisCycle(0),
      m_dMicrosPerTransferStep(FIRST_GUESS_MICROS_PER_TRANSFER_STEP),
      m_bLinesLeftQueued(false),
      m_bPerformedThisCycle(false),
      m_nExpiredThisCycle(0),
      m_nUnreachedInARow(0),
      m_nProbeFailures(0),
      m_NextProbeAt(Clock::now()),
      m_nProbeFailuresUnprinted(0),
      m_AvailabilitySince(Clock::now()),
      m_Jitter(static_cast<std::minstd_rand::result_type>(Clock::now().time_since_epoch().count() ^
                                                          reinterpret_cast<uintptr_t>(this))),
      m_nAwaitingRetry(0),
      m_nHeldForService(0),
      m_nOutcomes{},
      m_nRetries(0),
      m_nProbes(0),
      m_nConnectionsReused(0),
      m_nAddressGeneration(0),
      m_nCacheHits(0),
      m_nCacheMisses(0),
      m_nFollowers(0),
      m_nLinesCoalesced(0),
      m_bRunning(false) {}

// Every transfer in flight ends here, its message released with its request;
// the transport then frees the multi handle and the easy handles, in
// libcurl's documented order, and ends a name lookup still running.
ChatFilterThread::~ChatFilterThread() {
    m_pOwner = nullptr;
    m_LeaderOfText.clear();
    for (FilterRequest& filterRequest : m_RequestsList) {
        EndTransfer(filterRequest);
        for (WaitingMessage& following : filterRequest.m_SameTextLines) {
            following.m_pMsg->Release();
        }
    }
    m_RequestsList.clear();
    if (m_pConnectionTest != nullptr) {
        EndTransfer(*m_pConnectionTest);
        delete m_pConnectionTest;
        m_pConnectionTest = nullptr;
    }
    for (WaitingMessage& waiting : m_WaitingMessages) {
        waiting.m_pMsg->Release();
    }
    m_WaitingMessages.clear();
    for (ChatFilterMessage* pMsg : m_RefusedLines) {
        pMsg->Release();
    }
    m_RefusedLines.clear();
    for (ChatFilterMessage* pMsg : m_AnsweredLines) {
        pMsg->Release();
    }
    m_AnsweredLines.clear();
}

void ChatFilterThread::Run() {
    if (m_pOwner == nullptr || m_bRunning) {
        return;
    }
    const ReentrancyGuard running(m_bRunning);
    m_bPerformedThisCycle = false;
    m_pTransport->Follow(TransportSettings(), m_ChatFilterAddress, Clock::now());
    FollowTheServiceAddress();
    // Lines withdrawn since the last cycle, and answers an exception held up.
    HandBackRefusedLines();
    HandBackInTurn(m_AnsweredLines);
    m_nExpiredThisCycle = 0;
    if (HandBackExpiredWaitingLines() && HandBackFollowersPastTheDeadline()) {
        if (!m_bServerAvailable) {
            AnswerQueuedLinesFromTheCache();
        }
        WatchTheOldestQueuedLine();
    }
    if (!m_bServerAvailable) {
        UpdateMessageConnection();
    } else {
        UpdateMessageRequests();
    }
    // Lines in flight when the service went away end as their transfers do.
    UpdateMessageProcessing();
    HandBackInTurn(m_AnsweredLines);
}

bool ChatFilterThread::SendEmail(std::string /*strSubject*/, std::string /*strBody*/) {
    return false;
}

ChatFilterThread::Snapshot ChatFilterThread::TakeSnapshot(size_t nInboundQueued) const {
    const HttpTransport::Counts transport = m_pTransport->CurrentCounts();
    Snapshot snapshot;
    snapshot.m_nQueuedLines = nInboundQueued + m_nHeldForService;
    snapshot.m_nWaitingForResources = m_WaitingMessages.size() - m_nHeldForService;
    snapshot.m_nAwaitingRetry = m_nAwaitingRetry;
    snapshot.m_nInFlight = m_RequestsList.size() - m_nAwaitingRetry;
    snapshot.m_nOpenConnections = transport.m_nOpenSockets;
    snapshot.m_nIdleConnections = std::max<int64_t>(
        0, transport.m_nOpenSockets - static_cast<int64_t>(m_pTransport->ConnectionsInUse()));
    snapshot.m_bServiceAvailable = m_bServerAvailable;
    snapshot.m_AvailabilitySince = m_AvailabilitySince;
    snapshot.m_nOutcomes = m_nOutcomes;
    snapshot.m_nRetries = m_nRetries;
    snapshot.m_nProbes = m_nProbes;
    snapshot.m_nConnectionsOpened = transport.m_nConnectionsOpened;
    snapshot.m_nConnectionsReused = m_nConnectionsReused;
    snapshot.m_nAnswersNotTheirOwn = transport.m_nAnswersNotTheirOwn;
    m_Latency.Fill(snapshot, Clock::now());
    snapshot.m_nCacheHits = m_nCacheHits;
    snapshot.m_nCacheMisses = m_nCacheMisses;
    snapshot.m_nCacheEvictions = m_Cache.Evictions();
    snapshot.m_nCacheEntries = m_Cache.Entries();
    snapshot.m_nCacheBytes = m_Cache.Bytes();
    snapshot.m_nLinesCoalesced = m_nLinesCoalesced;
    snapshot.m_nWaitingForSameText = m_nFollowers;
    return snapshot;
}

// Lines held for the service or for resources were never sent.
size_t ChatFilterThread::Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw) {
    size_t nWithdrawn = 0;
    for (auto iter = m_WaitingMessages.begin(); iter != m_WaitingMessages.end();) {
        if (!bWithdraw(*iter->m_pMsg)) {
            ++iter;
            continue;
        }
        HandBackWithdrawn(iter->m_pMsg);
        iter = Unhold(iter);
        ++nWithdrawn;
    }
    // A line waiting for the same text's answer is withdrawn alone: the
    // transfer goes on for the others.
    for (FilterRequest& request : m_RequestsList) {
        std::list<WaitingMessage>& following = request.m_SameTextLines;
        for (auto iter = following.begin(); iter != following.end();) {
            if (!bWithdraw(*iter->m_pMsg)) {
                ++iter;
                continue;
            }
            HandBackWithdrawn(iter->m_pMsg);
            iter = following.erase(iter);
            --m_nFollowers;
            ++nWithdrawn;
        }
    }
    return nWithdrawn;
}

// Goes back with the refused lines, in the next poll cycle, so that a host
// withdrawing from inside its handler is not called back inside the call.
// Should there be no memory for it, nothing has changed.
void ChatFilterThread::HandBackWithdrawn(ChatFilterMessage* pMsg) {
    m_RefusedLines.push_back(pMsg);
    EndWithoutVerdict(pMsg, Outcome::Withdrawn, CURLE_OK);
}

ChatFilterThread::ResourceCounts ChatFilterThread::CountResources() const {
    const HttpTransport::Counts transport = m_pTransport->CurrentCounts();
    return ResourceCounts{m_WaitingMessages.size(), transport.m_nOpenSockets,
                          transport.m_nConnectionsOpened, transport.m_nMultiHandlesMade,
                          transport.m_nSpareHandles};
}

// The line's transfer, with what is left of its time limit; false for want of memory.
bool ChatFilterThread::StartTransfer(FilterRequest& request, bool bFreshConnection) {
    HttpTransfer& transfer = *request.m_pTransfer;
    request.m_pCurlM = m_pTransport->Multi();
    request.m_pCurlE = transfer.m_pCurlE;
    request.m_nRunningHandles = 1;
    const bool bProbe = request.m_pMsg == nullptr;
    const char* szUrl = bProbe ? m_ChatFilterAddress.c_str() : request.m_strAddress.c_str();
    if (!m_pTransport->Start(
            transfer, szUrl,
            RemainingTimeLimitMs(request.m_TakenAt, request.m_pMsg, request.m_bLimitedByDeadline),
            bFreshConnection, bProbe ? TestConnectionCallback : MemoryCallback, request.m_pMem)) {
        return false;
    }
    if (!bProbe) {
        ++request.m_pMsg->m_nAttempts;
    }
    return true;
}

void ChatFilterThread::EndTransfer(FilterRequest& request) {
    if (request.m_pTransfer != nullptr) {
        m_pTransport->End(request.m_pTransfer);
    }
    request.m_pTransfer = nullptr;
    request.m_pCurlM = nullptr;
    request.m_pCurlE = nullptr;
}

// One step of every transfer. While lines are left queued, every connection is
// kept for them; otherwise libcurl keeps the connections in use and up to the
// idle setting's worth more.
void ChatFilterThread::PerformTransfers() {
    m_bPerformedThisCycle = true;
    const size_t nInUse =
        m_bLinesLeftQueued ? m_nMaxRequestsInFlight : m_pTransport->ConnectionsInUse();
    for (const int nKind : m_pTransport->Perform(nInUse + m_nMaxIdleConnections)) {
        PrintConsoleLine("Something impossible happened! (%d)", nKind);
    }
}

// Ends the probe in flight: with szFailure null it succeeded, otherwise
// szFailure says why not, and a new probe follows after a back-off.
void ChatFilterThread::FinishProbe(const char* szFailure) {
    const std::string strAddress = ChatText::MaskedAddress(m_ChatFilterAddress);
    const Clock::time_point now = Clock::now();
    if (szFailure == nullptr) {
        m_bCannotConnectMsg = false;
        m_bServerAvailable = true;
        m_AvailabilitySince = now;
        m_nUnreachedInARow = 0;
        m_nProbeFailures = 0;
        // The start budget is earned from now on, not while lines could not go out.
        m_LastStartCycle = now;
        if (HttpTransport::IsTls(m_ChatFilterAddress.c_str())) {
            m_dMicrosPerTransferStep =
                std::max(m_dMicrosPerTransferStep, FIRST_GUESS_MICROS_PER_TLS_TRANSFER_STEP);
        }
        PrintConsoleLine("Chat filter available - '%s'.", strAddress.c_str());
    } else {
        ++m_nProbeFailures;
        m_NextProbeAt = now + Backoff(m_nProbeFailures);
        ReportProbeFailure(szFailure, now);
    }
    EndTransfer(*m_pConnectionTest);
    delete m_pConnectionTest;
    m_pConnectionTest = nullptr;
}

// Starts the probe's transfer once the service's addresses are known: a fresh
// connection, so a probe never rides on a connection an earlier one left. The
// probe holds its transfer while it waits; its multi handle is set once the
// transfer runs.
void ChatFilterThread::StartProbe() {
    FilterRequest& probe = *m_pConnectionTest;
    if (probe.m_pTransfer == nullptr) {
        probe.m_pTransfer = m_pTransport->Take();
        if (probe.m_pTransfer == nullptr) {
            FinishProbe(curl_easy_strerror(CURLE_FAILED_INIT));
            return;
        }
    }
    const Clock::time_point now = Clock::now();
    switch (m_pTransport->RequireAddresses(probe.m_TakenAt, now)) {
        case HttpTransport::Addresses::Failed:
            FinishProbe(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
            return;
        case HttpTransport::Addresses::Pending:
            if (PastTheTimeLimit(probe.m_TakenAt, now)) {
                FinishProbe(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
            }
            return;
        case HttpTransport::Addresses::Known:
            break;
    }
    if (!m_pTransport->SettingsRefusal().empty()) {
        FinishProbe(m_pTransport->SettingsRefusal().c_str());
        return;
    }
    if (!StartTransfer(probe, true)) {
        FinishProbe(curl_easy_strerror(CURLE_FAILED_INIT));
    }
}

// The console says when the service cannot be reached and when the reason
// changes; while it stays the same, one line every PROBE_SUMMARY_INTERVAL
// counts the failures. With no back-off every failure prints its line.
void ChatFilterThread::ReportProbeFailure(const std::string& strFailure, Clock::time_point now) {
    const std::string strAddress = ChatText::MaskedAddress(m_ChatFilterAddress);
    if (m_nBackoffCeilingMs <= 0 || !m_bCannotConnectMsg || strFailure != m_strProbeFailure) {
        PrintConsoleLine("CURL: Cannot connect to chat filter %s (%s).", strAddress.c_str(),
                         strFailure.c_str());
        NoteProbeReasonPrinted(strFailure, now);
        return;
    }
    ++m_nProbeFailuresUnprinted;
    if (now - m_ProbeLineAt >= PROBE_SUMMARY_INTERVAL) {
        PrintConsoleLine("CURL: Still cannot connect to chat filter %s (%s), %u more attempts.",
                         strAddress.c_str(), strFailure.c_str(), m_nProbeFailuresUnprinted);
        m_ProbeLineAt = now;
        m_nProbeFailuresUnprinted = 0;
    }
}

// A run of transfers that never reached the service means it has gone away:
// lines wait while probes find out when it is back.
void ChatFilterThread::NoteServiceUnreached(const std::string& strFailure) {
    if (m_nFailuresBeforeProbing <= 0 || !m_bServerAvailable ||
        ++m_nUnreachedInARow < m_nFailuresBeforeProbing) {
        return;
    }
    const Clock::time_point now = Clock::now();
    m_bServerAvailable = false;
    m_AvailabilitySince = now;
    m_nProbeFailures = 0;
    m_NextProbeAt = now;
    PrintConsoleLine("Chat filter unavailable - '%s' (%s).",
                     ChatText::MaskedAddress(m_ChatFilterAddress).c_str(), strFailure.c_str());
    // The probes' failures of the same kind go into the summary line.
    NoteProbeReasonPrinted(strFailure, now);
}

void ChatFilterThread::NoteProbeReasonPrinted(const std::string& strFailure,
                                              Clock::time_point now) {
    m_bCannotConnectMsg = true;
    m_strProbeFailure = strFailure;
    m_ProbeLineAt = now;
    m_nProbeFailuresUnprinted = 0;
}

// The wait before the nFailures-th attempt after a failure: the base doubled
// for each failure before it, up to the ceiling, and drawn between half of
// that and all of it.
Clock::duration ChatFilterThread::Backoff(int32_t nFailures) {
    if (m_nBackoffCeilingMs <= 0 || m_nBackoffBaseMs <= 0) {
        return Clock::duration::zero();
    }
    long nWaitMs = m_nBackoffBaseMs;
    for (int32_t i = 1; i < nFailures && nWaitMs < m_nBackoffCeilingMs; ++i) {
        nWaitMs *= 2;
    }
    nWaitMs = std::min(nWaitMs, m_nBackoffCeilingMs);
    std::uniform_int_distribution<long> share(nWaitMs * 500, nWaitMs * 1000);
    return std::chrono::microseconds(share(m_Jitter));
}

void ChatFilterThread::UpdateMessageConnection() {
    if (!m_bServerAvailable && m_pConnectionTest == nullptr) {
        if (Clock::now() < m_NextProbeAt) {
            return;
        }
        m_pConnectionTest = new FilterRequest(nullptr, m_pOwner, nullptr, nullptr, nullptr);
        m_pConnectionTest->m_TakenAt = Clock::now();
        ++m_nProbes;
    }
    if (m_pConnectionTest == nullptr) {
        return;
    }
    if (m_pConnectionTest->m_pCurlM == nullptr) {
        StartProbe();
        if (m_pConnectionTest == nullptr || m_pConnectionTest->m_pCurlM == nullptr) {
            return;
        }
    }
    PerformTransfers();
    if (m_pTransport->HasEnded(*m_pConnectionTest->m_pTransfer, Clock::now())) {
        const HttpTransfer& transfer = *m_pConnectionTest->m_pTransfer;
        FinishProbe(transfer.m_Result == CURLE_OK ? nullptr : transfer.FailureReason().c_str());
    }
}

bool ChatFilterThread::CleanText(std::string& strText, std::string& /*strLanguage*/) {
    const size_t nTextStart = ChatText::JudgedTextStart(strText, ChatLineTags());
    if (nTextStart == std::string::npos) {
        return false;
    }
    strText = EncodedJudgedText(strText, nTextStart);
    return true;
}

void ChatFilterThread::Replace(std::string& strInput, std::string strFind, std::string strReplace) {
    ChatText::ReplaceAll(strInput, strFind, strReplace);
}

void ChatFilterThread::PrintConsoleLine(const char* szFormat, ...) {
    if (m_pConsoleOutput == nullptr) {
        return;
    }
    va_list arguments;
    va_start(arguments, szFormat);
    vfprintf(m_pConsoleOutput, szFormat, arguments);
    va_end(arguments);
    fputs(m_strConsoleLineEnd.c_str(), m_pConsoleOutput);
}

std::string ChatFilterThread::EscapeForConsole(const std::string& strText) {
    return ChatText::EscapeForConsole(strText);
}

// Keeps the line, oldest first, until descriptors, memory or the service's
// addresses are there.
void ChatFilterThread::WaitForResources(ChatFilterMessage* pMsg, Clock::time_point takenAt,
                                        CURLcode result, int32_t nRetries) {
    Hold(WaitingMessage{pMsg, takenAt, result, nRetries, false});
    pMsg->Acquire();
}

void ChatFilterThread::Hold(const WaitingMessage& waiting) {
    m_WaitingMessages.insert(PlaceFor(waiting.m_TakenAt), waiting);
    m_nHeldForService += waiting.m_bForService ? 1 : 0;
}

// Lines wait in the order they were taken: the oldest deadline is first. A
// line held is mostly the latest, so the search starts at the back.
std::list<ChatFilterThread::WaitingMessage>::iterator ChatFilterThread::PlaceFor(
    Clock::time_point takenAt) {
    auto place = m_WaitingMessages.end();
    while (place != m_WaitingMessages.begin() && std::prev(place)->m_TakenAt > takenAt) {
        --place;
    }
    return place;
}

std::list<ChatFilterThread::WaitingMessage>::iterator ChatFilterThread::Unhold(
    std::list<WaitingMessage>::iterator waiting) {
    m_nHeldForService -= waiting->m_bForService ? 1 : 0;
    return m_WaitingMessages.erase(waiting);
}

// Why a line taken to watch its deadline has not gone out, for the console.
const char* ChatFilterThread::WhatHeldLinesWaitFor() const {
    return m_bServerAvailable ? "still queued" : "the chat filter is unavailable";
}

// A line from an owner that does not say when it was queued counts from now.
ChatFilterMessage* ChatFilterThread::TakeFromOwner() {
    ChatFilterMessage* pMsg = m_pOwner->GetMessage();
    if (pMsg != nullptr && pMsg->m_QueuedAt == Clock::time_point()) {
        pMsg->m_QueuedAt = Clock::now();
    }
    return pMsg;
}

// The owner's queue is oldest first, so while its oldest line is within its
// deadline, every line behind it is too: holding that one line is enough to
// watch them all, whatever the queue holds. Lines past it come back, as many
// as the cycle has time for.
void ChatFilterThread::WatchTheOldestQueuedLine() {
    if (m_nVerdictDeadlineMs <= 0 || !m_WaitingMessages.empty()) {
        return;
    }
    const Clock::time_point now = Clock::now();
    while (m_nExpiredThisCycle < m_nMaxExpiredPerCycle) {
        ChatFilterMessage* pMsg = TakeFromOwner();
        if (pMsg == nullptr) {
            return;
        }
        if (!PastTheDeadline(*pMsg, now)) {
            try {
                Hold(WaitingMessage{pMsg, now, CURLE_OK, 0, true});
            } catch (...) {
                pMsg->Release();
                throw;
            }
            return;
        }
        ++m_nExpiredThisCycle;
        try {
            HandBackPastTheDeadline(pMsg, WhatHeldLinesWaitFor());
        } catch (...) {
            pMsg->Release();
            throw;
        }
        pMsg->Release();
    }
}

// libcurl's clock may end a transfer cut short by the deadline a little
// before the worker's clock says the deadline has passed.
bool ChatFilterThread::DeadlineHasEnded(const FilterRequest& request, Clock::time_point now) {
    return PastTheDeadline(*request.m_pMsg, now) ||
           (request.m_pTransfer->m_Result == CURLE_OPERATION_TIMEDOUT &&
            request.m_bLimitedByDeadline);
}

// Lines that could not start within the time limit come back as errors, with
// the reason of their last attempt, and lines past their deadline as
// DeadlinePassed. A line the owner's queue had no memory for stays first in
// line for a later cycle.
bool ChatFilterThread::HandBackExpiredWaitingLines() {
    const Clock::time_point now = Clock::now();
    while (!m_WaitingMessages.empty()) {
        if (m_nExpiredThisCycle >= m_nMaxExpiredPerCycle) {
            return false;
        }
        const WaitingMessage waiting = m_WaitingMessages.front();
        const bool bPastTheDeadline = PastTheDeadline(*waiting.m_pMsg, now);
        if (!bPastTheDeadline &&
            (waiting.m_bForService || !PastTheTimeLimit(waiting.m_TakenAt, now))) {
            return true;
        }
        const char* szWaitedFor = curl_easy_strerror(waiting.m_LastResult);
        if (waiting.m_bForService && waiting.m_LastResult == CURLE_OK) {
            szWaitedFor = WhatHeldLinesWaitFor();
        }
        ++m_nExpiredThisCycle;
        // Out of the list while the host's handler runs, which may withdraw lines.
        Unhold(m_WaitingMessages.begin());
        try {
            if (bPastTheDeadline) {
                HandBackPastTheDeadline(waiting.m_pMsg, szWaitedFor);
            } else {
                PrintTransferError(szWaitedFor, waiting.m_pMsg);
                EndWithoutVerdict(waiting.m_pMsg, Outcome::TransferFailed, waiting.m_LastResult);
                HandBackToOwner(m_pOwner, waiting.m_pMsg);
            }
        } catch (const std::bad_alloc&) {
            m_WaitingMessages.push_front(waiting);
            m_nHeldForService += waiting.m_bForService ? 1 : 0;
            throw;
        } catch (...) {
            waiting.m_pMsg->Release();
            throw;
        }
        waiting.m_pMsg->Release();
    }
    return true;
}

void ChatFilterThread::HandBackPastTheDeadline(ChatFilterMessage* pMsg,
                                               const std::string& strWaitedFor) {
    PrintPastTheDeadline(strWaitedFor.c_str(), pMsg);
    EndWithoutVerdict(pMsg, Outcome::DeadlinePassed, CURLE_OK);
    HandBackToOwner(m_pOwner, pMsg);
}

// Every line goes back through here: what it took is known only now, and it
// is counted once the owner has it. A handler that throws has the line; for
// want of memory (std::bad_alloc) the owner had no room for it.
void ChatFilterThread::HandBackToOwner(ChatDataInterface* pOwner, ChatFilterMessage* pMsg) {
    const Clock::time_point now = Clock::now();
    pMsg->m_TimeTaken =
        std::chrono::duration_cast<std::chrono::microseconds>(now - pMsg->m_QueuedAt);
    SettleOutcome(pMsg);
    try {
        pOwner->AddFilteredMessage(pMsg);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        CountHandedBack(*pMsg, now);
        throw;
    }
    CountHandedBack(*pMsg, now);
}

void ChatFilterThread::CountHandedBack(const ChatFilterMessage& msg, Clock::time_point now) {
    ++m_nOutcomes[static_cast<size_t>(msg.m_eOutcome)];
    m_Latency.Add(msg.m_TimeTaken, now);
}

// A line whose transfer needs the service's addresses waits for the lookup, or
// is refused as an error when the lookup found none. A failed lookup is a
// failure that never reached the service: should it be one too many, the
// line waits for the service to be back.
ChatFilterThread::Start ChatFilterThread::AwaitAddresses(ChatFilterMessage* pMsg,
                                                         Clock::time_point takenAt,
                                                         int32_t nRetries) {
    switch (m_pTransport->RequireAddresses(takenAt, Clock::now())) {
        case HttpTransport::Addresses::Known:
            return Start::Started;
        case HttpTransport::Addresses::Failed:
            NoteServiceUnreached(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST));
            if (!m_bServerAvailable) {
                Hold(WaitingMessage{pMsg, takenAt, CURLE_COULDNT_RESOLVE_HOST, nRetries, true});
                pMsg->Acquire();
                return Start::Waiting;
            }
            PrintTransferError(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), pMsg);
            EndWithoutVerdict(pMsg, Outcome::TransferFailed, CURLE_COULDNT_RESOLVE_HOST);
            return Start::Refused;
        case HttpTransport::Addresses::Pending:
            break;
    }
    WaitForResources(pMsg, takenAt, CURLE_OPERATION_TIMEDOUT, nRetries);
    return Start::Waiting;
}

// waitedFor: why a line that waited for resources waited, CURLE_OK for a new
// one; nRetries: the attempts after a back-off it has made.
ChatFilterThread::Start ChatFilterThread::StartRequest(ChatFilterMessage* pMsg,
                                                       Clock::time_point takenAt,
                                                       CURLcode waitedFor, int32_t nRetries) {
    const std::string& strText = pMsg->m_strText;
    Outcome refusal = Outcome::Pending;
    const size_t nTextStart = JudgedTextWithinLimit(strText, refusal);
    if (nTextStart == std::string::npos) {
        RejectMessage(pMsg, refusal);
        return Start::Refused;
    }
    if (!m_pTransport->SettingsRefusal().empty()) {
        PrintTransferError(m_pTransport->SettingsRefusal().c_str(), pMsg);
        EndWithoutVerdict(pMsg, Outcome::BadSettings, CURLE_OK);
        return Start::Refused;
    }
    if (PastTheDeadline(*pMsg, Clock::now())) {
        PrintPastTheDeadline(
            curl_easy_strerror(waitedFor == CURLE_OK ? CURLE_OPERATION_TIMEDOUT : waitedFor), pMsg);
        EndWithoutVerdict(pMsg, Outcome::DeadlinePassed, CURLE_OK);
        return Start::Refused;
    }
    const std::string strCleanedText = EncodedJudgedText(strText, nTextStart);
    if (AnswerFromTheCache(pMsg, strCleanedText)) {
        return Start::Answered;
    }
    if (FollowTheSameText(pMsg, strCleanedText)) {
        return Start::Following;
    }
    const Start addresses = AwaitAddresses(pMsg, takenAt, nRetries);
    if (addresses != Start::Started) {
        return addresses;
    }
    HttpTransfer* pTransfer = m_pTransport->Take();
    if (pTransfer == nullptr) {
        WaitForResources(pMsg, takenAt, CURLE_FAILED_INIT, nRetries);
        return Start::Waiting;
    }
    std::string strUrl;
    try {
        strUrl.reserve(m_ChatFilterAddress.size() + sizeof(TEXT_QUERY) - 1 + strCleanedText.size());
        strUrl.append(m_ChatFilterAddress).append(TEXT_QUERY).append(strCleanedText);
        m_RequestsList.emplace_back(pMsg, m_pOwner, m_pTransport->Multi(), pTransfer->m_pCurlE,
                                    nullptr);
    } catch (...) {
        m_pTransport->End(pTransfer);
        throw;
    }
    FilterRequest& filterRequest = m_RequestsList.back();
    filterRequest.m_pTransfer = pTransfer;
    filterRequest.m_TakenAt = takenAt;
    filterRequest.m_WaitedFor = waitedFor;
    filterRequest.m_nRetries = nRetries;
    filterRequest.m_pMem = NewMemoryStruct();
    filterRequest.m_strAddress.swap(strUrl);
    filterRequest.m_nJudgedTextAt = m_ChatFilterAddress.size() + sizeof(TEXT_QUERY) - 1;
    filterRequest.m_nAddressGeneration = m_nAddressGeneration;
    bool bStarted = false;
    try {
        bStarted = filterRequest.m_pMem != nullptr && StartTransfer(filterRequest, false);
        if (bStarted) {
            LeadTheSameText(filterRequest);
        }
    } catch (...) {
        EndTransfer(filterRequest);
        m_RequestsList.pop_back();
        throw;
    }
    if (!bStarted) {
        EndTransfer(filterRequest);
        m_RequestsList.pop_back();
        WaitForResources(pMsg, takenAt, CURLE_OUT_OF_MEMORY, nRetries);
        return Start::Waiting;
    }
    return Start::Started;
}

bool ChatFilterThread::RequestFiltering(ChatFilterMessage* pMsg) {
    if (pMsg == nullptr) {
        PrintConsoleLine("Cannot process chat message.");
        return false;
    }
    if (pMsg->m_QueuedAt == Clock::time_point()) {
        pMsg->m_QueuedAt = Clock::now();
    }
    const Start start = StartRequest(pMsg, Clock::now(), CURLE_OK, 0);
    if (start == Start::Refused || start == Start::Answered) {
        HandBackToOwner(m_pOwner, pMsg);
    }
    return start == Start::Started;
}

// A host that pumps rarely gets a budget in proportion to the time between
// its pumps; a host that pumps without pause gets the floor in every cycle.
// The ceiling holds whatever came before: a hitch of the host, a long probe,
// or an Update made long by expensive starts, which would earn a bigger
// budget for the next one.
size_t ChatFilterThread::StartBudget(Clock::time_point now) {
    const double dSeconds = std::chrono::duration<double>(now - m_LastStartCycle).count();
    m_LastStartCycle = now;
    const double dEarned = dSeconds * static_cast<double>(m_nStartsPerSecond);
    const size_t nCeiling = m_nMaxStartsPerCycle;
    const size_t nEarned =
        dEarned < static_cast<double>(nCeiling) ? static_cast<size_t>(dEarned) : nCeiling;
    return std::max(m_nMinStartsPerCycle, nEarned);
}

// Whether one more start fits the set-up time of this cycle: the time its
// taking has used so far, and the step that will send the starts, at what a
// transfer has cost that step lately.
bool ChatFilterThread::NextStartFits(Clock::time_point setUpStart, size_t nStarted) const {
    const double dTakenMicros =
        std::chrono::duration<double, std::micro>(Clock::now() - setUpStart).count();
    const double dSendingMicros = static_cast<double>(nStarted + 1) * m_dMicrosPerTransferStep;
    return dTakenMicros + dSendingMicros <= static_cast<double>(m_nMaxSetUpMicrosPerCycle);
}

// Learns what the step costs per transfer it started, ended or moved on in a
// handshake: answers read, requests sent and handshakes cost it alike, so
// none is mistaken for another.
void ChatFilterThread::LearnWhatAStepCosts(Clock::time_point stepStart, Clock::time_point stepEnd,
                                           size_t nEndedOrHandshaking) {
    const size_t nTransfers = m_nStartedThisCycle + nEndedOrHandshaking;
    m_nStartedThisCycle = 0;
    if (nTransfers == 0) {
        return;
    }
    const double dMicros = std::chrono::duration<double, std::micro>(stepEnd - stepStart).count();
    const double dSample = dMicros / static_cast<double>(nTransfers);
    m_dMicrosPerTransferStep = 0.75 * m_dMicrosPerTransferStep + 0.25 * dSample;
}

// Transfers over https not yet sent: the step spends on their handshakes.
size_t ChatFilterThread::HandshakesUnderway() const {
    if (!HttpTransport::IsTls(m_ChatFilterAddress.c_str())) {
        return 0;
    }
    return static_cast<size_t>(
        std::count_if(m_RequestsList.begin(), m_RequestsList.end(), [](const FilterRequest& r) {
            return r.m_pTransfer != nullptr && r.m_nRunningHandles != 0 && !r.m_pTransfer->m_bSent;
        }));
}

// What one call may do: start up to the budget, refuse up to
// m_nMaxRefusalsPerCycle lines and answer up to m_nMaxCacheHitsPerCycle from
// the cache. Beyond the m_nMinStartsPerCycle lines a cycle always takes, no
// line is taken once m_nMaxSetUpMicrosPerCycle would pass before the step has
// sent the starts: most of a start's cost (a socket, a connect, the request
// written) comes in that step, after the taking. Lines refused or answered go
// back only when taking is over, so a host that queues one again from its
// handler sees it in a later Update.
void ChatFilterThread::UpdateMessageRequests() {
    HandBackRefusedLines();
    const Clock::time_point start = Clock::now();
    m_nStartedThisCycle = 0;
    const size_t nBudget = StartBudget(start);
    const size_t nAlwaysTaken = std::max<size_t>(1, m_nMinStartsPerCycle);
    const size_t nMostAnswered = std::max<size_t>(1, m_nMaxCacheHitsPerCycle);
    // Room for every line this cycle may refuse, and for the one in hand, so
    // that refusing a line never needs memory.
    std::vector<ChatFilterMessage*>& refused = m_RefusedLines;
    refused.reserve(m_nMaxRefusalsPerCycle + 1);
    std::exception_ptr pFailure;
    // The line taken and not yet held by a request, the waiting lines or the refused ones.
    ChatFilterMessage* pInHand = nullptr;
    // Until the owner's queue is found empty, lines may be left in it.
    m_bLinesLeftQueued = true;
    try {
        size_t nStarted = RetryDueRequests(start, nBudget, nAlwaysTaken);
        m_nStartedThisCycle = nStarted;
        // Lines answered from the cache, and lines that wait for the same text's answer.
        size_t nAnswered = 0;
        size_t nFollowing = 0;
        while (nStarted < nBudget && refused.size() < m_nMaxRefusalsPerCycle &&
               nAnswered < nMostAnswered && m_RequestsList.size() < m_nMaxRequestsInFlight &&
               (nStarted + refused.size() + nAnswered + nFollowing < nAlwaysTaken ||
                NextStartFits(start, nStarted))) {
            Clock::time_point takenAt = Clock::now();
            CURLcode waitedFor = CURLE_OK;
            int32_t nRetries = 0;
            if (!m_WaitingMessages.empty()) {
                const WaitingMessage& waiting = m_WaitingMessages.front();
                pInHand = waiting.m_pMsg;
                nRetries = waiting.m_nRetries;
                // A line that waited for the service gets its time limit from now.
                if (!waiting.m_bForService) {
                    takenAt = waiting.m_TakenAt;
                    waitedFor = waiting.m_LastResult;
                }
                Unhold(m_WaitingMessages.begin());
            } else {
                pInHand = TakeFromOwner();
            }
            if (pInHand == nullptr) {
                m_bLinesLeftQueued = false;
                break;
            }
            const Start result = StartRequest(pInHand, takenAt, waitedFor, nRetries);
            if (result == Start::Answered) {
                m_AnsweredLines.push_back(pInHand);
                pInHand = nullptr;
                ++nAnswered;
                continue;
            }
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
            if (result == Start::Following) {
                ++nFollowing;
                continue;
            }
            ++nStarted;
            m_nStartedThisCycle = nStarted;
        }
    } catch (...) {
        // Out of memory in the middle of a start: the line comes back as an Error.
        if (pInHand != nullptr) {
            PrintTransferError(curl_easy_strerror(CURLE_OUT_OF_MEMORY), pInHand);
            EndWithoutVerdict(pInHand, Outcome::TransferFailed, CURLE_OUT_OF_MEMORY);
            refused.push_back(pInHand);
        }
        pFailure = std::current_exception();
    }
    if (pFailure) {
        // Hand back what can be, but report the first failure.
        try {
            HandBackRefusedLines();
        } catch (...) {
        }
        std::rethrow_exception(pFailure);
    }
    HandBackRefusedLines();
}

void ChatFilterThread::HandBackRefusedLines() {
    HandBackInTurn(m_RefusedLines);
}

// Every line gets its one hand-back, oldest first, even when the host's
// handler throws for one of them; the first exception reaches the host once
// all are back. A handler that throws has the line, except for want of
// memory (std::bad_alloc): then the owner's queue had no room for it, and it
// and the lines after it go back in a later cycle.
void ChatFilterThread::HandBackInTurn(std::vector<ChatFilterMessage*>& lines) {
    std::exception_ptr pFailure;
    size_t nHandedBack = 0;
    for (; nHandedBack < lines.size(); ++nHandedBack) {
        ChatFilterMessage* pMsg = lines[nHandedBack];
        try {
            HandBackToOwner(m_pOwner, pMsg);
        } catch (const std::bad_alloc&) {
            if (!pFailure) {
                pFailure = std::current_exception();
            }
            break;
        } catch (...) {
            if (!pFailure) {
                pFailure = std::current_exception();
            }
        }
        pMsg->Release();
    }
    lines.erase(lines.begin(), lines.begin() + static_cast<std::ptrdiff_t>(nHandedBack));
    if (pFailure) {
        std::rethrow_exception(pFailure);
    }
}

// The same line on a fresh connection, in the same place of the list; false
// when libcurl had no handle or memory for it.
bool ChatFilterThread::SendAgainOnFreshConnection(FilterRequest& request) {
    HttpTransfer* pTransfer = m_pTransport->Take();
    if (pTransfer == nullptr) {
        return false;
    }
    EndTransfer(request);
    request.m_pTransfer = pTransfer;
    ++request.m_nAttempts;
    request.m_pMem->size = 0;
    request.m_pMem->memory[0] = '\0';
    if (!StartTransfer(request, true)) {
        EndTransfer(request);
        request.m_nRunningHandles = 0;
        return false;
    }
    return true;
}

// Hands the message back with its verdict, keeps it waiting when the transfer
// never got to the service for want of descriptors or memory, sends it once
// more on a fresh connection when a kept one failed it, within its time
// limit, or tries it again later when the service did not answer it. True
// once the request is done with.
bool ChatFilterThread::FinishRequest(FilterRequest& request) {
    if (request.m_pTransfer == nullptr) {
        // Its verdict is read; only the hand-back is left, which had no memory before.
        return HandBack(request);
    }
    const HttpTransfer& transfer = *request.m_pTransfer;
    request.m_pMsg->m_nHttpStatus = static_cast<int32_t>(transfer.m_nStatus);
    request.m_bAnswerNotOwn = transfer.m_szNotOwnBecause != nullptr;
    request.m_bAnswerProven = transfer.AnswerIsProven();
    if (transfer.m_bFirstNotOwnOnConnection) {
        PrintConsoleLine("Chat filter answer not its own - '%s' (%s).",
                         ChatText::MaskedAddress(m_ChatFilterAddress).c_str(),
                         transfer.m_szNotOwnBecause);
    }
    if (transfer.NeverSentForWantOfResources()) {
        WaitForResources(request.m_pMsg, request.m_TakenAt, transfer.m_Result, request.m_nRetries);
        EndTransfer(request);
        return true;
    }
    const Clock::time_point now = Clock::now();
    if (transfer.m_bSent) {
        NoteRequestId(*request.m_pMsg, transfer.m_szRequestId);
    }
    if (request.m_nAttempts == 1 && transfer.GotNoAnswerOfItsOwn() &&
        !PastTheTimeLimit(request.m_TakenAt, now) && !PastTheDeadline(*request.m_pMsg, now) &&
        SendAgainOnFreshConnection(request)) {
        return false;
    }
    m_nConnectionsReused += transfer.m_bReusedConnection ? 1 : 0;
    if (transfer.m_Result == CURLE_OK) {
        m_nUnreachedInARow = 0;
    } else if (transfer.NeverReachedService()) {
        NoteServiceUnreached(transfer.FailureReason());
    }
    if (TryAgainLater(request, now)) {
        return !request.m_bAwaitingRetry;
    }
    const Failure failure = FailureOf(request);
    if (!failure.m_strReason.empty()) {
        ChatFilterMessage* pMsg = request.m_pMsg;
        if (transfer.EndedBeforeAnAnswer() && DeadlineHasEnded(request, now)) {
            PrintPastTheDeadline(failure.m_strReason.c_str(), pMsg);
            EndWithoutVerdict(pMsg, Outcome::DeadlinePassed, failure.m_Code);
        } else {
            PrintTransferError(failure.m_strReason.c_str(), pMsg);
            EndWithoutVerdict(
                pMsg,
                transfer.m_bAnswerTooLarge ? Outcome::AnswerTooLarge : Outcome::TransferFailed,
                failure.m_Code);
        }
        // A failed transfer gives no verdict, whatever bytes came before the failure.
        request.m_pMem->size = 0;
    }
    EndTransfer(request);
    return HandBack(request);
}

// A transfer that ended before the service answered, or a 429 or 503 answer,
// goes again after a back-off (a busy answer's Retry-After, when it gives
// one), if that is within the line's deadline and attempts. A transfer that
// never reached the service while it is away waits for it instead, and
// costs no attempt. True when the line goes again; its request is kept only
// while it awaits its retry.
bool ChatFilterThread::TryAgainLater(FilterRequest& request, Clock::time_point now) {
    const HttpTransfer& transfer = *request.m_pTransfer;
    const bool bBusy = transfer.m_Result == CURLE_OK && IsBusyAnswer(transfer.m_nStatus);
    if (m_nMaxAttempts <= 1 || (!bBusy && !transfer.EndedBeforeAnAnswer())) {
        return false;
    }
    ChatFilterMessage* pMsg = request.m_pMsg;
    if (DeadlineHasEnded(request, now)) {
        return false;
    }
    const std::string strFailure =
        bBusy ? "HTTP " + std::to_string(transfer.m_nStatus) : transfer.FailureReason();
    if (!m_bServerAvailable && transfer.NeverReachedService()) {
        Hold(WaitingMessage{pMsg, request.m_TakenAt, transfer.m_Result, request.m_nRetries, true});
        pMsg->Acquire();
        EndTransfer(request);
        return true;
    }
    if (request.m_nRetries + 1 >= m_nMaxAttempts) {
        return false;
    }
    Clock::duration wait = Backoff(request.m_nRetries + 1);
    const long nRetryAfterSeconds = bBusy ? transfer.RetryAfterSeconds() : 0;
    if (nRetryAfterSeconds > 0) {
        wait = std::chrono::seconds(nRetryAfterSeconds) + Backoff(1);
    }
    if (m_nVerdictDeadlineMs > 0 && now + wait >= DeadlineOf(*pMsg)) {
        return false;
    }
    request.m_strLastFailure = strFailure;
    request.m_RetryAt = now + wait;
    request.m_bAwaitingRetry = true;
    ++request.m_nRetries;
    ++m_nAwaitingRetry;
    ++m_nRetries;
    EndTransfer(request);
    return true;
}

// Lines whose back-off has passed go again, within this cycle's starts;
// returns how many did.
size_t ChatFilterThread::RetryDueRequests(Clock::time_point setUpStart, size_t nBudget,
                                          size_t nAlwaysTaken) {
    size_t nStarted = 0;
    if (m_nAwaitingRetry == 0) {
        return nStarted;
    }
    for (FilterRequest& request : m_RequestsList) {
        if (nStarted >= nBudget ||
            (nStarted >= nAlwaysTaken && !NextStartFits(setUpStart, nStarted))) {
            break;
        }
        if (!request.m_bAwaitingRetry || Clock::now() < request.m_RetryAt) {
            continue;
        }
        request.m_pTransfer = m_pTransport->Take();
        if (request.m_pTransfer == nullptr) {
            break;
        }
        request.m_TakenAt = Clock::now();
        request.m_WaitedFor = CURLE_OK;
        request.m_pMem->size = 0;
        request.m_pMem->memory[0] = '\0';
        if (!StartTransfer(request, false)) {
            // No memory for it now: it waits for a later cycle, within its deadline.
            EndTransfer(request);
            break;
        }
        request.m_bAwaitingRetry = false;
        --m_nAwaitingRetry;
        ++request.m_nAttempts;
        ++nStarted;
    }
    return nStarted;
}

// A handler that throws has the line, and the next cycle only erases the
// request; for want of memory (std::bad_alloc) it had no room for it, and the
// next cycle hands it back again.
bool ChatFilterThread::HandBack(FilterRequest& request) {
    request.m_bHandedBack = true;
    try {
        ProcessFilteredMessage(request);
    } catch (const std::bad_alloc&) {
        request.m_bHandedBack = false;
        throw;
    }
    return true;
}

// Why the line gets no verdict; an empty reason when it has an answer.
ChatFilterThread::Failure ChatFilterThread::FailureOf(const FilterRequest& request) {
    const HttpTransfer* pTransfer = request.m_pTransfer;
    if (pTransfer == nullptr) {
        // No handle or memory to send it again with.
        return {CURLE_OUT_OF_MEMORY, curl_easy_strerror(CURLE_OUT_OF_MEMORY)};
    }
    if (pTransfer->m_bAnswerNotOwn) {
        return {CURLE_GOT_NOTHING, curl_easy_strerror(CURLE_GOT_NOTHING)};
    }
    if (request.m_WaitedFor != CURLE_OK && pTransfer->TimedOutBeforeConnecting()) {
        // It had waited for descriptors or memory, and its time ran out on its
        // next attempt before that got a socket: it ends with what it waited for.
        return {request.m_WaitedFor, curl_easy_strerror(request.m_WaitedFor)};
    }
    if (pTransfer->m_Result == CURLE_OK) {
        return {CURLE_OK, std::string()};
    }
    return {pTransfer->m_Result, pTransfer->FailureReason()};
}

// The probe's step, when it made one in this cycle, moved these transfers too.
void ChatFilterThread::UpdateMessageProcessing() {
    if (m_RequestsList.empty()) {
        return;
    }
    const bool bLearn = !m_bPerformedThisCycle;
    const size_t nHandshakes = HandshakesUnderway();
    const Clock::time_point stepStart = Clock::now();
    if (!m_bPerformedThisCycle) {
        PerformTransfers();
    }
    const Clock::time_point now = Clock::now();
    std::vector<std::list<FilterRequest>::iterator> toDelete;
    std::vector<std::list<FilterRequest>::iterator> pastTheDeadline;
    for (auto iter_cur = m_RequestsList.begin(), iter_end = m_RequestsList.end();
         iter_cur != iter_end; ++iter_cur) {
        if (iter_cur->m_bAwaitingRetry) {
            if (PastTheDeadline(*iter_cur->m_pMsg, now)) {
                pastTheDeadline.push_back(iter_cur);
            }
            continue;
        }
        if (iter_cur->m_nRunningHandles != 0 && iter_cur->m_pTransfer != nullptr &&
            m_pTransport->HasEnded(*iter_cur->m_pTransfer, now)) {
            iter_cur->m_nRunningHandles = 0;
        }
        if (iter_cur->m_nRunningHandles == 0) {
            toDelete.push_back(iter_cur);
        }
    }
    if (bLearn) {
        LearnWhatAStepCosts(stepStart, now, toDelete.size() + nHandshakes);
    }
    for (auto iter : toDelete) {
        if (iter->m_bHandedBack || FinishRequest(*iter)) {
            EraseRequest(iter);
        }
    }
    for (auto iter : pastTheDeadline) {
        iter->m_bAwaitingRetry = false;
        --m_nAwaitingRetry;
        LetTheSameTextGoOn(*iter);
        try {
            HandBackPastTheDeadline(iter->m_pMsg, iter->m_strLastFailure);
        } catch (const std::bad_alloc&) {
            iter->m_bAwaitingRetry = true;
            ++m_nAwaitingRetry;
            throw;
        } catch (...) {
            EraseRequest(iter);
            throw;
        }
        EraseRequest(iter);
    }
    if (m_RequestsList.empty() && m_WaitingMessages.empty() && !m_bLinesLeftQueued) {
        m_pTransport->ReleaseIdle();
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
        pMsg->m_Result = ChatText::ReadVerdict(pMem->memory, RESULT_CODE_TAG);
    }
    // Settled before the hand-back, for the cache and the lines waiting on it.
    SettleOutcome(pMsg);
    KeepTheVerdict(filterRequest);
    PassOnToTheSameText(filterRequest);
    HandBackToOwner(filterRequest.m_pOwner, pMsg);
    return true;
}

// Only the service's word on a text is kept: a verdict read from a complete
// 2xx answer that is beyond doubt its own, from the service at the address
// lines go to now; never an Error, a refusal or a cut-off answer.
void ChatFilterThread::KeepTheVerdict(const FilterRequest& request) {
    const ChatFilterMessage& msg = *request.m_pMsg;
    if (!CacheIsOn() || msg.m_eOutcome != Outcome::Verdict || msg.m_nHttpStatus < 200 ||
        msg.m_nHttpStatus > 299 || request.m_nJudgedTextAt == 0 || !request.m_bAnswerProven ||
        request.m_nAddressGeneration != m_nAddressGeneration) {
        return;
    }
    m_Cache.Keep(JudgedTextOf(request), msg.m_Result, msg.m_szRequestId, Clock::now(),
                 m_nVerdictCacheMaxEntries, m_nVerdictCacheMaxBytes);
}

void ChatFilterThread::EmptyVerdictCache() {
    m_Cache.Empty();
}

// Verdicts of one service say nothing of another's: another address empties
// the cache, and no line waits for the answer of a transfer to the one before.
// A cache turned off lets go of what it held.
void ChatFilterThread::FollowTheServiceAddress() {
    if (m_strServiceAddress != m_ChatFilterAddress) {
        m_strServiceAddress = m_ChatFilterAddress;
        ++m_nAddressGeneration;
        m_Cache.Empty();
        m_LeaderOfText.clear();
    } else if (!CacheIsOn() && m_Cache.Entries() != 0) {
        m_Cache.Empty();
    }
}

bool ChatFilterThread::AnswerFromTheCache(ChatFilterMessage* pMsg, std::string_view judgedText) {
    if (!CacheIsOn()) {
        return false;
    }
    VerdictCache::Found found{};
    if (!m_Cache.Find(judgedText, UsableCacheAge(m_bServerAvailable), KeptCacheAge(), Clock::now(),
                      found)) {
        ++m_nCacheMisses;
        return false;
    }
    ++m_nCacheHits;
    pMsg->m_Result = found.m_Verdict;
    pMsg->m_eOutcome = Outcome::CachedVerdict;
    pMsg->m_CacheEntryAge = std::chrono::duration_cast<std::chrono::microseconds>(found.m_Age);
    NoteRequestId(*pMsg, found.m_szRequestId);
    return true;
}

// While the service is away, queued lines whose text the cache holds come
// back with its verdict, as many as the cycle's share of hits and set-up time
// allows; the others are held for the service, in their order. A line there
// was no memory for comes back as an Error.
void ChatFilterThread::AnswerQueuedLinesFromTheCache() {
    if (!CacheIsOn() || m_Cache.Entries() == 0) {
        return;
    }
    const Clock::time_point start = Clock::now();
    const size_t nAlwaysTaken = std::max<size_t>(1, m_nMinStartsPerCycle);
    const size_t nMostAnswered = std::max<size_t>(1, m_nMaxCacheHitsPerCycle);
    size_t nTaken = 0;
    size_t nAnswered = 0;
    while (nAnswered < nMostAnswered && (nTaken < nAlwaysTaken || NextStartFits(start, 0))) {
        MakeRoomForOneMore(m_AnsweredLines);
        ChatFilterMessage* pMsg = TakeFromOwner();
        if (pMsg == nullptr) {
            return;
        }
        ++nTaken;
        try {
            Outcome refusal = Outcome::Pending;
            const std::string& strText = pMsg->m_strText;
            const size_t nTextStart = JudgedTextWithinLimit(strText, refusal);
            if (nTextStart != std::string::npos && !PastTheDeadline(*pMsg, Clock::now()) &&
                AnswerFromTheCache(pMsg, EncodedJudgedText(strText, nTextStart))) {
                m_AnsweredLines.push_back(pMsg);
                ++nAnswered;
                continue;
            }
            Hold(WaitingMessage{pMsg, Clock::now(), CURLE_OK, 0, true});
        } catch (...) {
            EndWithoutVerdict(pMsg, Outcome::TransferFailed, CURLE_OUT_OF_MEMORY);
            m_AnsweredLines.push_back(pMsg);
            throw;
        }
    }
}

std::string_view ChatFilterThread::JudgedTextOf(const FilterRequest& request) {
    return std::string_view(request.m_strAddress).substr(request.m_nJudgedTextAt);
}

// Lines of the same judged text that come while this transfer is on its way
// wait for its answer.
void ChatFilterThread::LeadTheSameText(FilterRequest& request) {
    if (m_bCoalesceIdenticalLines) {
        request.m_bLeadsItsText = m_LeaderOfText.emplace(JudgedTextOf(request), &request).second;
    }
}

bool ChatFilterThread::FollowTheSameText(ChatFilterMessage* pMsg,
                                         const std::string& strJudgedText) {
    if (!m_bCoalesceIdenticalLines || m_LeaderOfText.empty()) {
        return false;
    }
    const auto leader = m_LeaderOfText.find(strJudgedText);
    if (leader == m_LeaderOfText.end()) {
        return false;
    }
    leader->second->m_SameTextLines.push_back(
        WaitingMessage{pMsg, pMsg->m_QueuedAt, CURLE_OK, 0, true});
    pMsg->Acquire();
    ++m_nFollowers;
    ++m_nLinesCoalesced;
    return true;
}

// The lines that waited for this answer get what it gave, and go back after
// it, in their order. A deadline is each line's own: when the answer is that
// this line's deadline passed, the others go on without it; and so they do
// when the answer it read was not its own.
void ChatFilterThread::PassOnToTheSameText(FilterRequest& request) {
    if (!request.m_bLeadsItsText) {
        return;
    }
    const ChatFilterMessage& answered = *request.m_pMsg;
    if (answered.m_eOutcome == Outcome::DeadlinePassed || request.m_bAnswerNotOwn) {
        LetTheSameTextGoOn(request);
        return;
    }
    std::list<WaitingMessage>& following = request.m_SameTextLines;
    m_AnsweredLines.reserve(m_AnsweredLines.size() + following.size());
    for (const WaitingMessage& line : following) {
        ChatFilterMessage* pMsg = line.m_pMsg;
        pMsg->m_Result = answered.m_Result;
        pMsg->m_eOutcome = answered.m_eOutcome;
        pMsg->m_nCurlCode = answered.m_nCurlCode;
        pMsg->m_nHttpStatus = answered.m_nHttpStatus;
        NoteRequestId(*pMsg, answered.m_szRequestId);
        m_AnsweredLines.push_back(pMsg);
    }
    m_nFollowers -= following.size();
    following.clear();
    StopLeading(request);
}

// The transfer ends without an answer for them: they wait for the service as
// held lines do, each within its own deadline, and the first sends its text again.
void ChatFilterThread::LetTheSameTextGoOn(FilterRequest& request) {
    if (!request.m_bLeadsItsText) {
        return;
    }
    std::list<WaitingMessage>& following = request.m_SameTextLines;
    while (!following.empty()) {
        const auto line = following.begin();
        m_WaitingMessages.splice(PlaceFor(line->m_TakenAt), following, line);
        ++m_nHeldForService;
        --m_nFollowers;
    }
    StopLeading(request);
}

// A transfer to a previous address no longer leads in the index: another may
// lead its text there now.
void ChatFilterThread::StopLeading(FilterRequest& request) {
    const auto leader = m_LeaderOfText.find(JudgedTextOf(request));
    if (leader != m_LeaderOfText.end() && leader->second == &request) {
        m_LeaderOfText.erase(leader);
    }
    request.m_bLeadsItsText = false;
}

// A line waiting for the same text's answer still has its own deadline; it
// ends as its own transfer would have.
bool ChatFilterThread::HandBackFollowersPastTheDeadline() {
    if (m_nFollowers == 0 || m_nVerdictDeadlineMs <= 0) {
        return true;
    }
    const Clock::time_point now = Clock::now();
    for (FilterRequest& request : m_RequestsList) {
        std::list<WaitingMessage>& following = request.m_SameTextLines;
        while (!following.empty() && PastTheDeadline(*following.front().m_pMsg, now)) {
            if (m_nExpiredThisCycle >= m_nMaxExpiredPerCycle) {
                return false;
            }
            MakeRoomForOneMore(m_AnsweredLines);
            ChatFilterMessage* pMsg = following.front().m_pMsg;
            const bool bBetweenAttempts = request.m_bAwaitingRetry;
            PrintPastTheDeadline(bBetweenAttempts ? request.m_strLastFailure.c_str()
                                                  : curl_easy_strerror(CURLE_OPERATION_TIMEDOUT),
                                 pMsg);
            EndWithoutVerdict(pMsg, Outcome::DeadlinePassed,
                              bBetweenAttempts ? CURLE_OK : CURLE_OPERATION_TIMEDOUT);
            m_AnsweredLines.push_back(pMsg);
            following.pop_front();
            --m_nFollowers;
            ++m_nExpiredThisCycle;
        }
    }
    return true;
}

// Lines still waiting for the request's answer go on without it.
void ChatFilterThread::EraseRequest(std::list<FilterRequest>::iterator request) {
    LetTheSameTextGoOn(*request);
    m_RequestsList.erase(request);
}

// What the heap takes for an allocation of nBytes: a header, rounded up to
// 16 bytes, as glibc's malloc does.
constexpr size_t AllocatedFor(size_t nBytes) {
    return std::max<size_t>(32, (nBytes + 8 + 15) / 16 * 16);
}

// The entry in its list node, the index's node and its bucket, and the text
// when it is too long to live inside its string.
size_t ChatFilterThread::VerdictCache::BytesOf(std::string_view text) {
    constexpr size_t BOOKKEEPING =
        AllocatedFor(sizeof(Entry) + 2 * sizeof(void*)) +
        AllocatedFor(sizeof(std::pair<const std::string_view, EntryList::iterator>) +
                     2 * sizeof(void*)) +
        sizeof(void*);
    static const size_t IN_PLACE = std::string().capacity();
    return BOOKKEEPING + (text.size() <= IN_PLACE ? 0 : AllocatedFor(text.size() + 1));
}

bool ChatFilterThread::VerdictCache::Find(std::string_view text, Clock::duration usableAge,
                                          Clock::duration keptAge, Clock::time_point now,
                                          Found& found) {
    const auto indexed = m_ByText.find(text);
    if (indexed == m_ByText.end()) {
        return false;
    }
    const EntryList::iterator entry = indexed->second;
    const Clock::duration age = now - entry->m_KeptAt;
    if (age >= keptAge) {
        Drop(entry);
        return false;
    }
    if (age >= usableAge) {
        return false;
    }
    m_Entries.splice(m_Entries.begin(), m_Entries, entry);
    found.m_Verdict = entry->m_Verdict;
    found.m_Age = age;
    found.m_szRequestId[0] = '\0';
    if (entry->m_nRequestCount != 0) {
        HttpTransfer::WriteRequestId(m_nRequestIdPrefix, entry->m_nRequestCount,
                                     found.m_szRequestId);
    }
    return true;
}

void ChatFilterThread::VerdictCache::Keep(std::string_view text,
                                          ChatFilterMessage::FilterResult verdict,
                                          const char* szRequestId, Clock::time_point now,
                                          size_t nMaxEntries, size_t nMaxBytes) {
    const size_t nBytes = BytesOf(text);
    const auto indexed = m_ByText.find(text);
    if (indexed != m_ByText.end()) {
        Drop(indexed->second);
    }
    if (nMaxEntries == 0 || nBytes > nMaxBytes) {
        return;
    }
    while (!m_Entries.empty() &&
           (m_Entries.size() >= nMaxEntries || m_nBytes + nBytes > nMaxBytes)) {
        Drop(std::prev(m_Entries.end()));
        ++m_nEvictions;
    }
    // Buckets for as many entries as the bounds allow, made once, so that
    // the index never grows all at once inside an Update.
    const size_t nMostEntries = std::min(nMaxEntries, nMaxBytes / BytesOf(std::string_view()));
    if (m_ByText.bucket_count() < nMostEntries) {
        m_ByText.reserve(nMostEntries);
    }
    m_Entries.push_front(Entry{std::string(text), now, CountOf(szRequestId), verdict});
    try {
        m_ByText.emplace(m_Entries.front().m_strText, m_Entries.begin());
    } catch (...) {
        m_Entries.pop_front();
        throw;
    }
    m_nBytes += nBytes;
}

// The id's count, noting its prefix, the one every id kept shares; 0 for no id.
uint64_t ChatFilterThread::VerdictCache::CountOf(const char* szRequestId) {
    uint64_t nPrefix = 0;
    uint64_t nCount = 0;
    if (!HttpTransfer::ReadRequestId(szRequestId, nPrefix, nCount)) {
        return 0;
    }
    m_nRequestIdPrefix = nPrefix;
    return nCount;
}

void ChatFilterThread::VerdictCache::Drop(EntryList::iterator entry) {
    m_nBytes -= BytesOf(entry->m_strText);
    m_ByText.erase(entry->m_strText);
    m_Entries.erase(entry);
}

void ChatFilterThread::VerdictCache::Empty() {
    m_ByText.clear();
    m_Entries.clear();
    m_nBytes = 0;
}

// Bucket 4e + s, for e of at least 1, holds values whose highest bit is bit
// e + 1 and whose next two bits are s; values below 4 have buckets of their own.
size_t ChatFilterThread::LatencyWindow::BucketOf(int64_t nMicros) {
    if (nMicros < 4) {
        return static_cast<size_t>(std::max<int64_t>(0, nMicros));
    }
    const auto nValue = static_cast<uint64_t>(nMicros);
    size_t nHighBit = 0;
    while ((nValue >> (nHighBit + 1)) != 0) {
        ++nHighBit;
    }
    const size_t nBucket = 4 * (nHighBit - 1) + ((nValue >> (nHighBit - 2)) & 3);
    return std::min(nBucket, BUCKETS - 1);
}

int64_t ChatFilterThread::LatencyWindow::UpperBoundOf(size_t nBucket) {
    if (nBucket < 4) {
        return static_cast<int64_t>(nBucket);
    }
    const size_t nHighBit = nBucket / 4 + 1;
    const uint64_t nLow = (4 + nBucket % 4) << (nHighBit - 2);
    return static_cast<int64_t>(nLow + (uint64_t{1} << (nHighBit - 2)) - 1);
}

void ChatFilterThread::LatencyWindow::Rotate(Clock::time_point now) {
    if (now - m_NewerSince < WINDOW_HALF) {
        return;
    }
    m_Older = now - m_NewerSince < 2 * WINDOW_HALF ? m_Newer : Histogram();
    m_Newer = Histogram();
    m_NewerSince = now;
}

void ChatFilterThread::LatencyWindow::Add(std::chrono::microseconds taken, Clock::time_point now) {
    Rotate(now);
    const int64_t nMicros = std::max<int64_t>(0, taken.count());
    ++m_Newer.m_nCounts[BucketOf(nMicros)];
    ++m_Newer.m_nSamples;
    m_Newer.m_nMaxMicros = std::max(m_Newer.m_nMaxMicros, nMicros);
}

// The bound of the first bucket at which dShare of the samples are counted,
// never above the largest sample.
int64_t ChatFilterThread::LatencyWindow::Percentile(double dShare, const Histogram& older,
                                                    const Histogram& newer) {
    const uint64_t nSamples = older.m_nSamples + newer.m_nSamples;
    const auto nRank = static_cast<uint64_t>(std::ceil(dShare * static_cast<double>(nSamples)));
    const int64_t nMax = std::max(older.m_nMaxMicros, newer.m_nMaxMicros);
    uint64_t nCounted = 0;
    for (size_t nBucket = 0; nBucket < BUCKETS; ++nBucket) {
        nCounted += older.m_nCounts[nBucket] + newer.m_nCounts[nBucket];
        if (nCounted >= nRank) {
            return std::min(UpperBoundOf(nBucket), nMax);
        }
    }
    return nMax;
}

// What has aged out by now is left out, though only Add drops it.
void ChatFilterThread::LatencyWindow::Fill(Snapshot& snapshot, Clock::time_point now) const {
    const Histogram none;
    const Clock::duration newerAge = now - m_NewerSince;
    const Histogram& older = newerAge < WINDOW_HALF ? m_Older : none;
    const Histogram& newer = newerAge < 2 * WINDOW_HALF ? m_Newer : none;
    snapshot.m_nLatencySamples = older.m_nSamples + newer.m_nSamples;
    if (snapshot.m_nLatencySamples == 0) {
        return;
    }
    snapshot.m_LatencyP50 = std::chrono::microseconds(Percentile(0.50, older, newer));
    snapshot.m_LatencyP99 = std::chrono::microseconds(Percentile(0.99, older, newer));
    snapshot.m_LatencyMax =
        std::chrono::microseconds(std::max(older.m_nMaxMicros, newer.m_nMaxMicros));
}

}  // namespace Korvane
