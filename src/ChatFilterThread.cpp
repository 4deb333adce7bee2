/*
 * Keeps the worker's process-wide settings, the response buffers that collect an answer's bytes,
 * and the life of a FilterRequest, and passes the worker's public calls on to its WorkerPolicy,
 * which does the real work. An answer grows piece by piece through MemoryCallback in a buffer its
 * request owns, until the policy reads the verdict from it. The calls that run a step of the cycle
 * have the policy follow the settings first; those that hand back, count, withdraw or empty the
 * cache go straight through. Buffers come from malloc and messages are counted by reference, so
 * the constructors and destructor of FilterRequest must stay in balance on both.
 */
#include "ChatFilterThread.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ChatText.h"
#include "LineLedger.h"
#include "WorkerConsole.h"
#include "WorkerPolicy.h"

#ifndef QUILLON_FILTER_ADDRESS
// Only the default: a build may define the macro itself, and the static it fills can still be
// changed at run time.
#define QUILLON_FILTER_ADDRESS "http://localhost/check"
#endif

namespace Korvane {

// The strings here are built during static initialisation, so a static object in another source
// file must not read them in its constructor: they may not exist yet.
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
long ChatFilterThread::m_nIdleTrimSeconds = 10;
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
long ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 2000;
int32_t ChatFilterThread::m_nUpdateSharePercent = 10;
std::string ChatFilterThread::m_strCaFile;
std::string ChatFilterThread::m_strCaDirectory;
std::string ChatFilterThread::m_strCaPem;
std::string ChatFilterThread::m_strClientCertificateFile;
std::string ChatFilterThread::m_strClientKeyFile;
ChatFilterThread::HttpVersion ChatFilterThread::m_eHttpVersion =
    ChatFilterThread::HttpVersion::Http2OverTls;
long ChatFilterThread::m_nMaxNewConnectionsPerSecond = 2;
size_t ChatFilterThread::m_nMaxOverheadBytesPerSecond = 32 * 1024;
std::vector<std::string> ChatFilterThread::m_RequestHeaders;
long ChatFilterThread::m_nVerdictDeadlineMs = 30000;
size_t ChatFilterThread::m_nMaxExpiredPerCycle = 256;
int32_t ChatFilterThread::m_nFailuresBeforeProbing = 3;
long ChatFilterThread::m_nBackoffBaseMs = 20;
long ChatFilterThread::m_nBackoffCeilingMs = 2000;
// Three attempts that each use the full 10000 ms transfer timeout already come to the 30000 ms
// verdict deadline. That deadline counts from AddMessage, so queueing and backoff use it up as
// well; weigh the three values together when changing one.
int32_t ChatFilterThread::m_nMaxAttempts = 3;
int32_t ChatFilterThread::m_nRetryBudgetPercent = 20;
int32_t ChatFilterThread::m_nRetryBudgetFloor = 10;
int32_t ChatFilterThread::m_nHedgePercent = 5;
int32_t ChatFilterThread::m_nHedgeDelayPercentOfP99 = 200;
long ChatFilterThread::m_nHedgeDelayFloorMs = 20;
long ChatFilterThread::m_nHedgeDelayCeilingMs = 1000;
long ChatFilterThread::m_nVerdictCacheLifetimeMs = 30000;
long ChatFilterThread::m_nVerdictCacheOutageLifetimeMs = 5 * 60 * 1000;
size_t ChatFilterThread::m_nVerdictCacheMaxEntries = 65536;
// 8 MiB over 65536 entries is 128 bytes for each, so the byte limit is the tighter of the two once
// entries average more than that.
size_t ChatFilterThread::m_nVerdictCacheMaxBytes = 8 * 1024 * 1024;
size_t ChatFilterThread::m_nMaxCacheHitsPerCycle = 256;
bool ChatFilterThread::m_bCoalesceIdenticalLines = true;
std::string ChatFilterThread::m_strRequestIdHeader = "X-Request-Id";

}  // namespace Korvane

// Follows libcurl's write callback contract: the result is the number of bytes taken, and any
// other number than size * nmemb makes libcurl fail the transfer. Returning 0 for a missing buffer
// or for want of memory therefore ends the transfer instead of leaving a gap in the answer.
size_t MemoryCallback(void* contents, size_t size, size_t nmemb, void* userp) {
    if (userp == nullptr) {
        return 0;
    }
    const size_t realsize = size * nmemb;
    auto* mem = static_cast<Korvane::ChatFilterThread::MemoryStruct*>(userp);
    // The extra byte is for the terminator: with 5 bytes held and 3 arriving it asks for 9, copies
    // to offset 5 and ends the text at index 8. The result goes to a pointer of its own because a
    // failed realloc leaves the old block alive, and mem must still own it to free it.
    auto* grown = static_cast<char*>(realloc(mem->memory, mem->size + realsize + 1));
    if (grown == nullptr) {
        return 0;
    }
    mem->memory = grown;
    memcpy(grown + mem->size, contents, realsize);
    mem->size += realsize;
    // Not counted in size, but needed: the policy hands memory to ChatText::ReadVerdict without a
    // length.
    grown[mem->size] = '\0';
    return realsize;
}

namespace Korvane {

ChatText::LineTags ChatLineTags() {
    return ChatText::LineTags{ChatFilterThread::SEPARATOR_TAG, ChatFilterThread::GROUP_MESSAGE_TAG,
                              ChatFilterThread::PRIVATE_MESSAGE_TAG};
}

namespace {

// Uses malloc because MemoryCallback grows the text with realloc and FreeResponseBuffer ends it
// with free. Even an empty buffer has its one byte, so memory is a valid empty string from the
// start and a resend may write memory[0] unasked.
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
    // With a size of 1 the callback returns the bytes copied, so any other count means the memory
    // ran out. The unfinished copy is freed here, as nobody else has its pointer yet.
    if (pCopy != nullptr && pMem->size > 0 &&
        MemoryCallback(pMem->memory, 1, pMem->size, pCopy) != pMem->size) {
        free(pCopy->memory);
        free(pCopy);
        return nullptr;
    }
    return pCopy;
}

}  // namespace

ChatFilterThread::MemoryStruct* NewResponseBuffer() {
    return NewMemoryStruct();
}

// Takes the pointer by reference and clears it, so a second call on the same pointer does nothing.
void FreeResponseBuffer(ChatFilterThread::MemoryStruct*& pMem) {
    if (pMem != nullptr) {
        free(pMem->memory);
        free(pMem);
        pMem = nullptr;
    }
}

// Takes a message reference of its own and takes over pMem; the destructor gives both back. The
// running count starts at 1 because ProcessEndedTransfers takes 0 as ended. A judged text position
// of 0 means none is set, and KeepTheVerdict then caches nothing.
ChatFilterThread::FilterRequest::FilterRequest(ChatFilterMessage* pMsg, ChatDataInterface* pOwner,
                                               CURLM* pM, CURL* pE, MemoryStruct* pMem)
    : m_pMsg(pMsg),
      m_pOwner(pOwner),
      m_pCurlM(pM),
      m_pCurlE(pE),
      m_nRunningHandles(1),
      m_pMem(pMem),
      m_pTransfer(nullptr),
      m_pHedge(nullptr),
      m_pHedgeMem(nullptr),
      m_nAttempts(0),
      m_eState(LineState::Outside),
      m_WaitedFor(CURLE_OK),
      m_nRetries(0),
      m_bLimitedByDeadline(false),
      m_nJudgedTextAt(0),
      m_bAnswerNotOwn(false),
      m_bAnswerProven(false),
      m_nAddressGeneration(0) {
    if (m_pMsg != nullptr) {
        m_pMsg->Acquire();
    }
}

// A copy is not counted among the worker's lines.
ChatFilterThread::FilterRequest::FilterRequest(const FilterRequest& other)
    : m_pMsg(other.m_pMsg),
      m_pOwner(other.m_pOwner),
      m_pCurlM(other.m_pCurlM),
      m_pCurlE(other.m_pCurlE),
      m_nRunningHandles(other.m_nRunningHandles),
      m_pMem(CopyOfMemoryStruct(other.m_pMem)),
      m_strAddress(other.m_strAddress),
      m_pTransfer(other.m_pTransfer),
      m_pHedge(nullptr),
      m_pHedgeMem(nullptr),
      m_TakenAt(other.m_TakenAt),
      m_nAttempts(other.m_nAttempts),
      m_eState(LineState::Outside),
      m_WaitedFor(other.m_WaitedFor),
      m_nRetries(other.m_nRetries),
      m_RetryAt(other.m_RetryAt),
      m_strLastFailure(other.m_strLastFailure),
      m_bLimitedByDeadline(other.m_bLimitedByDeadline),
      m_nJudgedTextAt(other.m_nJudgedTextAt),
      m_bAnswerNotOwn(other.m_bAnswerNotOwn),
      m_bAnswerProven(other.m_bAnswerProven),
      m_nAddressGeneration(other.m_nAddressGeneration) {
    // Both destructors release the message, so the copy needs its own reference. The hedge and its
    // buffer stay with the original alone. If the buffer could not be copied, m_pMem is null,
    // which the policy's ProcessFilteredMessage treats like an empty answer: FR_Error.
    if (m_pMsg != nullptr) {
        m_pMsg->Acquire();
    }
}

// Releasing may delete the message; a line handed back lives on because the policy acquires a
// reference for the queue before the request is erased. The transfer and the hedge are not ended
// here, so that must happen before.
ChatFilterThread::FilterRequest::~FilterRequest() {
    if (m_pMsg != nullptr) {
        m_pMsg->Release();
        m_pMsg = nullptr;
    }
    FreeResponseBuffer(m_pMem);
    FreeResponseBuffer(m_pHedgeMem);
}

// The policy receives *this while it is still being built: its constructor may keep the reference,
// but must not rely on members declared after m_pPolicy.
ChatFilterThread::ChatFilterThread(ChatDataInterface* pOwner)
    : m_nIterationTimeout(100000000),
      m_nIterationSleep(0),
      m_bServerAvailable(false),
      m_bCannotConnectMsg(false),
      m_pOwner(pOwner),
      m_pConnectionTest(nullptr),
      m_pPolicy(new WorkerPolicy(*this)),
      m_bRunning(false) {}

// Every transfer in flight ends with the policy, its message released with
// its request; the transport then frees the multi handle and the easy
// handles, in libcurl's documented order, and ends a name lookup still running.
ChatFilterThread::~ChatFilterThread() {
    // With no owner, Run returns at once from here on. The policy is ended by hand, while the
    // members it reaches into, such as m_RequestsList, still exist.
    m_pOwner = nullptr;
    m_pPolicy.reset();
}

void ChatFilterThread::Run() {
    // A Run entered from inside another does nothing: an inner cycle could erase requests whose
    // iterators the outer one still holds in ProcessEndedTransfers.
    if (m_pOwner == nullptr || m_bRunning) {
        return;
    }
    const ReentrancyGuard running(m_bRunning);
    // The policy decides by its own m_Settings, not by the statics above, so this comes before the
    // step, here and in the single-step calls below.
    m_pPolicy->FollowSettings();
    m_pPolicy->Run();
}

void ChatFilterThread::UpdateMessageConnection() {
    m_pPolicy->FollowSettings();
    m_pPolicy->UpdateMessageConnection();
}

void ChatFilterThread::UpdateMessageRequests() {
    m_pPolicy->FollowSettings();
    m_pPolicy->UpdateMessageRequests();
}

void ChatFilterThread::UpdateMessageProcessing() {
    m_pPolicy->FollowSettings();
    m_pPolicy->UpdateMessageProcessing();
}

bool ChatFilterThread::RequestFiltering(ChatFilterMessage* pMsg) {
    m_pPolicy->FollowSettings();
    return m_pPolicy->RequestFiltering(pMsg);
}

// Goes to the policy's HandBackFiltered, not to its method of the same name, and does not follow
// the settings first.
bool ChatFilterThread::ProcessFilteredMessage(FilterRequest& filterRequest) {
    return m_pPolicy->HandBackFiltered(filterRequest);
}

// The caller supplies the inbound count, since that queue belongs to ChatFilter and not to the
// worker.
ChatFilterThread::Snapshot ChatFilterThread::TakeSnapshot(size_t nInboundQueued) const {
    return m_pPolicy->TakeSnapshot(nInboundQueued);
}

ChatFilterThread::ResourceCounts ChatFilterThread::CountResources() const {
    return m_pPolicy->CountResources();
}

size_t ChatFilterThread::Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw) {
    return m_pPolicy->Withdraw(bWithdraw);
}

void ChatFilterThread::HandBackWithdrawn(ChatFilterMessage* pMsg) {
    m_pPolicy->HandBackWithdrawn(pMsg);
}

void ChatFilterThread::EmptyVerdictCache() {
    m_pPolicy->EmptyVerdictCache();
}

bool ChatFilterThread::SendEmail(std::string /*strSubject*/, std::string /*strBody*/) {
    return false;
}

// Replaces the whole line with its judged part, percent-encoded: of a 12-byte line whose text
// starts at 5, the last 7 bytes are encoded and the tags before them are dropped. When no judged
// text is found it returns false and leaves strText as it was.
bool ChatFilterThread::CleanText(std::string& strText, std::string& /*strLanguage*/) {
    const size_t nTextStart = ChatText::JudgedTextStart(strText, ChatLineTags());
    if (nTextStart == std::string::npos) {
        return false;
    }
    strText = ChatText::PercentEncode(strText.data() + nTextStart, strText.size() - nTextStart);
    return true;
}

// The search and replacement strings are copies, so a caller may pass strInput itself as either
// one.
void ChatFilterThread::Replace(std::string& strInput, std::string strFind, std::string strReplace) {
    ChatText::ReplaceAll(strInput, strFind, strReplace);
}

void ChatFilterThread::PrintConsoleLine(const char* szFormat, ...) {
    va_list arguments;
    va_start(arguments, szFormat);
    // The call may use up the argument list, so it is not read again afterwards; va_end has to run
    // in the same function as va_start.
    WorkerConsole::PrintLineV(szFormat, arguments);
    va_end(arguments);
}

std::string ChatFilterThread::EscapeForConsole(const std::string& strText) {
    return ChatText::EscapeForConsole(strText);
}

}  // namespace Korvane
