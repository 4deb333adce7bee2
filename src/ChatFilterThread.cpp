#include "ChatFilterThread.h"

#include <algorithm>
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
    return settings;
}

// A line's time limit counts from when the worker first took it; 0 is no limit.
bool PastTheTimeLimit(Clock::time_point takenAt, Clock::time_point now) {
    return ChatFilterThread::m_nTransferTimeoutMs > 0 &&
           now - takenAt >= std::chrono::milliseconds(ChatFilterThread::m_nTransferTimeoutMs);
}

// What is left of the line's time limit for a transfer that starts now; 0 is no limit.
long RemainingTimeLimitMs(Clock::time_point takenAt) {
    if (ChatFilterThread::m_nTransferTimeoutMs <= 0) {
        return ChatFilterThread::m_nTransferTimeoutMs;
    }
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - takenAt);
    return std::max(1L,
                    ChatFilterThread::m_nTransferTimeoutMs - static_cast<long>(elapsed.count()));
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
void RejectMessage(ChatFilterMessage* pMsg) {
    ChatFilterThread::PrintConsoleLine("Cannot process chat message.\n\r");
    pMsg->m_Result = ChatFilterMessage::FR_Error;
}

void PrintTransferError(const char* szReason, const ChatFilterMessage* pMsg) {
    ChatFilterThread::PrintConsoleLine(
        "Curl error processing the filter request! ('%s') - '%s'.\n\r", szReason,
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
      m_pTransfer(other.m_pTransfer),
      m_TakenAt(other.m_TakenAt),
      m_nAttempts(other.m_nAttempts),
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
      m_pTransport(new HttpTransport),
      m_LastStartCycle(Clock::now()),
      m_nStartedThisCycle(0),
      m_dMicrosPerTransferStep(FIRST_GUESS_MICROS_PER_TRANSFER_STEP),
      m_bLinesLeftQueued(false),
      m_bRunning(false) {}

// Every transfer in flight ends here, its message released with its request;
// the transport then frees the multi handle and the easy handles, in
// libcurl's documented order, and ends a name lookup still running.
ChatFilterThread::~ChatFilterThread() {
    m_pOwner = nullptr;
    for (FilterRequest& filterRequest : m_RequestsList) {
        EndTransfer(filterRequest);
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
}

void ChatFilterThread::Run() {
    if (m_pOwner == nullptr || m_bRunning) {
        return;
    }
    const ReentrancyGuard running(m_bRunning);
    m_pTransport->Follow(TransportSettings(), m_ChatFilterAddress, Clock::now());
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
    return m_pTransport->Start(transfer, szUrl, RemainingTimeLimitMs(request.m_TakenAt),
                               bFreshConnection, bProbe ? TestConnectionCallback : MemoryCallback,
                               request.m_pMem);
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
    const size_t nInUse =
        m_bLinesLeftQueued ? m_nMaxRequestsInFlight : m_pTransport->ConnectionsInUse();
    for (const int nKind : m_pTransport->Perform(nInUse + m_nMaxIdleConnections)) {
        PrintConsoleLine("Something impossible happened! (%d)\n\r", nKind);
    }
}

// Ends the probe in flight: with szFailure null it succeeded, otherwise
// szFailure says why not, and a new probe follows in the next poll cycle.
void ChatFilterThread::FinishProbe(const char* szFailure) {
    const std::string strAddress = ChatText::MaskedAddress(m_ChatFilterAddress);
    if (szFailure == nullptr) {
        m_bCannotConnectMsg = false;
        m_bServerAvailable = true;
        // The start budget is earned from now on, not while lines could not go out.
        m_LastStartCycle = Clock::now();
        if (HttpTransport::IsTls(m_ChatFilterAddress.c_str())) {
            m_dMicrosPerTransferStep =
                std::max(m_dMicrosPerTransferStep, FIRST_GUESS_MICROS_PER_TLS_TRANSFER_STEP);
        }
        PrintConsoleLine("Chat filter available - '%s'.\n\r", strAddress.c_str());
    } else {
        PrintConsoleLine("CURL: Cannot connect to chat filter %s (%s).\n\r", strAddress.c_str(),
                         szFailure);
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

void ChatFilterThread::UpdateMessageConnection() {
    if (!m_bServerAvailable && m_pConnectionTest == nullptr) {
        m_pConnectionTest = new FilterRequest(nullptr, m_pOwner, nullptr, nullptr, nullptr);
        m_pConnectionTest->m_TakenAt = Clock::now();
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
    strText = ChatText::PercentEncode(strText.data() + nTextStart, strText.size() - nTextStart);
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
}

std::string ChatFilterThread::EscapeForConsole(const std::string& strText) {
    return ChatText::EscapeForConsole(strText);
}

// Keeps the line, oldest first, until descriptors, memory or the service's
// addresses are there.
void ChatFilterThread::WaitForResources(ChatFilterMessage* pMsg, Clock::time_point takenAt,
                                        CURLcode result) {
    auto later =
        std::find_if(m_WaitingMessages.begin(), m_WaitingMessages.end(),
                     [&](const WaitingMessage& waiting) { return waiting.m_TakenAt > takenAt; });
    m_WaitingMessages.insert(later, WaitingMessage{pMsg, takenAt, result});
    pMsg->Acquire();
}

// Lines that could not start within the time limit come back as errors, with
// the reason of their last attempt. A line the owner's queue had no memory
// for stays first in line for a later cycle.
void ChatFilterThread::GiveUpWaitingPastTheTimeLimit() {
    const Clock::time_point now = Clock::now();
    while (!m_WaitingMessages.empty() &&
           PastTheTimeLimit(m_WaitingMessages.front().m_TakenAt, now)) {
        const WaitingMessage waiting = m_WaitingMessages.front();
        PrintTransferError(curl_easy_strerror(waiting.m_LastResult), waiting.m_pMsg);
        waiting.m_pMsg->m_Result = ChatFilterMessage::FR_Error;
        try {
            m_pOwner->AddFilteredMessage(waiting.m_pMsg);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (...) {
            m_WaitingMessages.pop_front();
            waiting.m_pMsg->Release();
            throw;
        }
        m_WaitingMessages.pop_front();
        waiting.m_pMsg->Release();
    }
}

// A line whose transfer needs the service's addresses waits for the lookup, or
// is refused as an error when the lookup found none.
ChatFilterThread::Start ChatFilterThread::AwaitAddresses(ChatFilterMessage* pMsg,
                                                         Clock::time_point takenAt) {
    switch (m_pTransport->RequireAddresses(takenAt, Clock::now())) {
        case HttpTransport::Addresses::Known:
            return Start::Started;
        case HttpTransport::Addresses::Failed:
            PrintTransferError(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), pMsg);
            pMsg->m_Result = ChatFilterMessage::FR_Error;
            return Start::Refused;
        case HttpTransport::Addresses::Pending:
            break;
    }
    WaitForResources(pMsg, takenAt, CURLE_OPERATION_TIMEDOUT);
    return Start::Waiting;
}

// waitedFor: why a line that waited for resources waited, CURLE_OK for a new one.
ChatFilterThread::Start ChatFilterThread::StartRequest(ChatFilterMessage* pMsg,
                                                       Clock::time_point takenAt,
                                                       CURLcode waitedFor) {
    // The length is known before the text is encoded, so an over-long line costs
    // no more than the limit's worth of work.
    const std::string& strText = pMsg->m_strText;
    const size_t nTextStart = ChatText::JudgedTextStart(strText, ChatLineTags());
    if (nTextStart == std::string::npos ||
        ChatText::EncodedLength(strText.data() + nTextStart, strText.size() - nTextStart,
                                m_ChatFilterStringMaxLength) > m_ChatFilterStringMaxLength) {
        RejectMessage(pMsg);
        return Start::Refused;
    }
    if (!m_pTransport->SettingsRefusal().empty()) {
        PrintTransferError(m_pTransport->SettingsRefusal().c_str(), pMsg);
        pMsg->m_Result = ChatFilterMessage::FR_Error;
        return Start::Refused;
    }
    const std::string strCleanedText =
        ChatText::PercentEncode(strText.data() + nTextStart, strText.size() - nTextStart);
    const Start addresses = AwaitAddresses(pMsg, takenAt);
    if (addresses != Start::Started) {
        return addresses;
    }
    HttpTransfer* pTransfer = m_pTransport->Take();
    if (pTransfer == nullptr) {
        WaitForResources(pMsg, takenAt, CURLE_FAILED_INIT);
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
    filterRequest.m_pMem = NewMemoryStruct();
    filterRequest.m_strAddress.swap(strUrl);
    bool bStarted = false;
    try {
        bStarted = filterRequest.m_pMem != nullptr && StartTransfer(filterRequest, false);
    } catch (...) {
        EndTransfer(filterRequest);
        m_RequestsList.pop_back();
        throw;
    }
    if (!bStarted) {
        EndTransfer(filterRequest);
        m_RequestsList.pop_back();
        WaitForResources(pMsg, takenAt, CURLE_OUT_OF_MEMORY);
        return Start::Waiting;
    }
    return Start::Started;
}

bool ChatFilterThread::RequestFiltering(ChatFilterMessage* pMsg) {
    if (pMsg == nullptr) {
        PrintConsoleLine("Cannot process chat message.\n\r");
        return false;
    }
    const Start start = StartRequest(pMsg, Clock::now(), CURLE_OK);
    if (start == Start::Refused) {
        m_pOwner->AddFilteredMessage(pMsg);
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

// What one call may do: start up to the budget and refuse up to
// m_nMaxRefusalsPerCycle lines. Beyond the m_nMinStartsPerCycle lines a cycle
// always takes, no line is taken once m_nMaxSetUpMicrosPerCycle would pass
// before the step has sent the starts: most of a start's cost (a socket, a
// connect, the request written) comes in that step, after the taking.
// Refused lines go back only when taking is over, so a host that queues one
// again from its handler sees it in a later Update.
void ChatFilterThread::UpdateMessageRequests() {
    HandBackRefusedLines();
    GiveUpWaitingPastTheTimeLimit();
    const Clock::time_point start = Clock::now();
    m_nStartedThisCycle = 0;
    const size_t nBudget = StartBudget(start);
    const size_t nAlwaysTaken = std::max<size_t>(1, m_nMinStartsPerCycle);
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
        size_t nStarted = 0;
        while (nStarted < nBudget && refused.size() < m_nMaxRefusalsPerCycle &&
               m_RequestsList.size() < m_nMaxRequestsInFlight &&
               (nStarted + refused.size() < nAlwaysTaken || NextStartFits(start, nStarted))) {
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
                m_bLinesLeftQueued = false;
                break;
            }
            const Start result = StartRequest(pInHand, takenAt, waitedFor);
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
            m_nStartedThisCycle = nStarted;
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

// Every refused line gets its one hand-back, oldest first, even when the
// host's handler throws for one of them; the first exception reaches the host
// once all are back. A handler that throws has the line, except for want of
// memory (std::bad_alloc): then the owner's queue had no room for it, and it
// and the lines after it go back in a later cycle.
void ChatFilterThread::HandBackRefusedLines() {
    std::exception_ptr pFailure;
    size_t nHandedBack = 0;
    for (; nHandedBack < m_RefusedLines.size(); ++nHandedBack) {
        ChatFilterMessage* pMsg = m_RefusedLines[nHandedBack];
        try {
            m_pOwner->AddFilteredMessage(pMsg);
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
    m_RefusedLines.erase(m_RefusedLines.begin(),
                         m_RefusedLines.begin() + static_cast<std::ptrdiff_t>(nHandedBack));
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
// never got to the service for want of descriptors or memory, or sends it
// once more on a fresh connection when a kept one failed it, within its time
// limit. True once the request is done with.
bool ChatFilterThread::FinishRequest(FilterRequest& request) {
    if (request.m_pTransfer == nullptr) {
        // Its verdict is read; only the hand-back is left, which had no memory before.
        return HandBack(request);
    }
    if (request.m_pTransfer->NeverSentForWantOfResources()) {
        WaitForResources(request.m_pMsg, request.m_TakenAt, request.m_pTransfer->m_Result);
        EndTransfer(request);
        return true;
    }
    if (request.m_nAttempts == 1 && request.m_pTransfer->KeptConnectionFailed() &&
        !PastTheTimeLimit(request.m_TakenAt, Clock::now()) && SendAgainOnFreshConnection(request)) {
        return false;
    }
    const std::string strFailure = FailureOf(request);
    if (!strFailure.empty()) {
        PrintTransferError(strFailure.c_str(), request.m_pMsg);
        // A failed transfer gives no verdict, whatever bytes came before the failure.
        request.m_pMem->size = 0;
    }
    EndTransfer(request);
    return HandBack(request);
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

// Why the line gets no verdict, in the console's words; empty when it has an answer.
std::string ChatFilterThread::FailureOf(const FilterRequest& request) {
    const HttpTransfer* pTransfer = request.m_pTransfer;
    if (pTransfer == nullptr) {
        // No handle or memory to send it again with.
        return curl_easy_strerror(CURLE_OUT_OF_MEMORY);
    }
    if (pTransfer->m_bAnswerNotOwn) {
        return curl_easy_strerror(CURLE_GOT_NOTHING);
    }
    if (request.m_WaitedFor != CURLE_OK && pTransfer->TimedOutBeforeConnecting()) {
        // It had waited for descriptors or memory, and its time ran out on its
        // next attempt before that got a socket: it ends with what it waited for.
        return curl_easy_strerror(request.m_WaitedFor);
    }
    return pTransfer->m_Result == CURLE_OK ? std::string() : pTransfer->FailureReason();
}

void ChatFilterThread::UpdateMessageProcessing() {
    if (m_RequestsList.empty()) {
        return;
    }
    const size_t nHandshakes = HandshakesUnderway();
    const Clock::time_point stepStart = Clock::now();
    PerformTransfers();
    const Clock::time_point now = Clock::now();
    std::vector<std::list<FilterRequest>::iterator> toDelete;
    for (auto iter_cur = m_RequestsList.begin(), iter_end = m_RequestsList.end();
         iter_cur != iter_end; ++iter_cur) {
        if (iter_cur->m_nRunningHandles != 0 && iter_cur->m_pTransfer != nullptr &&
            m_pTransport->HasEnded(*iter_cur->m_pTransfer, now)) {
            iter_cur->m_nRunningHandles = 0;
        }
        if (iter_cur->m_nRunningHandles == 0) {
            toDelete.push_back(iter_cur);
        }
    }
    LearnWhatAStepCosts(stepStart, now, toDelete.size() + nHandshakes);
    for (auto iter : toDelete) {
        if (iter->m_bHandedBack || FinishRequest(*iter)) {
            m_RequestsList.erase(iter);
        }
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
    filterRequest.m_pOwner->AddFilteredMessage(pMsg);
    return true;
}

}  // namespace Korvane
