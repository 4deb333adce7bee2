#include "ChatFilterThread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
        pRequest->m_bOutOfResources =
            errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
        return CURL_SOCKET_BAD;
    }
    ++pRequest->m_nSocketsOpened;
    return nFd;
}

int CloseConnectionSocket(void* clientp, curl_socket_t nFd) {
    --static_cast<ChatFilterThread*>(clientp)->m_nOpenSockets;
    return close(nFd);
}

// Counts the answer's bytes; false once they are more than a host wants to hold.
bool AdmitAnswerBytes(ChatFilterThread::FilterRequest& request, size_t nBytes) {
    request.m_nAnswerBytes += nBytes;
    return request.m_nAnswerBytes <= ChatFilterThread::m_nMaxAnswerBytes;
}

bool AnswerTooLarge(const ChatFilterThread::FilterRequest& request) {
    return request.m_nAnswerBytes > ChatFilterThread::m_nMaxAnswerBytes;
}

// Why a transfer ended without a complete answer, in the console's words.
std::string TransferErrorReason(const ChatFilterThread::FilterRequest& request) {
    if (AnswerTooLarge(request)) {
        return "Answer larger than " + std::to_string(ChatFilterThread::m_nMaxAnswerBytes) +
               " bytes";
    }
    return curl_easy_strerror(request.m_TransferResult);
}

// libcurl keeps every header line of an answer and spends as much work on a
// short line as on hundreds of body bytes, so each line counts with this many
// bytes beside its own: the default cap then admits about 120 header lines,
// where a verdict answer has a handful.
constexpr size_t HEADER_LINE_COST_BYTES = 512;

size_t ReceiveHeader(char* /*buffer*/, size_t size, size_t nitems, void* userdata) {
    auto* pRequest = static_cast<ChatFilterThread::FilterRequest*>(userdata);
    const size_t nBytes = size * nitems;
    return AdmitAnswerBytes(*pRequest, nBytes + HEADER_LINE_COST_BYTES) ? nBytes : 0;
}

// The probe drops its body, so only its headers count against the cap; a
// request keeps its body in its response buffer.
size_t ReceiveBody(void* contents, size_t size, size_t nmemb, void* userp) {
    auto* pRequest = static_cast<ChatFilterThread::FilterRequest*>(userp);
    if (pRequest->m_pMem == nullptr) {
        return TestConnectionCallback(contents, size, nmemb, nullptr);
    }
    if (!AdmitAnswerBytes(*pRequest, size * nmemb)) {
        return 0;
    }
    return MemoryCallback(contents, size, nmemb, pRequest->m_pMem);
}

// Options every transfer of the worker shares, set once per easy handle.
void ConfigureEasyHandle(ChatFilterThread& worker, CURL* pCurlE) {
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(pCurlE, CURLOPT_PROTOCOLS_STR, "http");
#else
    curl_easy_setopt(pCurlE, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
#endif
    curl_easy_setopt(pCurlE, CURLOPT_NOPROGRESS, 1L);
    // Time limits without signals, so the host's signal handling is never touched.
    curl_easy_setopt(pCurlE, CURLOPT_NOSIGNAL, 1L);
    // The configured address is the one asked: no proxy setting from the environment applies.
    curl_easy_setopt(pCurlE, CURLOPT_PROXY, "");
    curl_easy_setopt(pCurlE, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    curl_easy_setopt(pCurlE, CURLOPT_OPENSOCKETFUNCTION, OpenConnectionSocket);
    curl_easy_setopt(pCurlE, CURLOPT_CLOSESOCKETFUNCTION, CloseConnectionSocket);
    curl_easy_setopt(pCurlE, CURLOPT_CLOSESOCKETDATA, &worker);
    curl_easy_setopt(pCurlE, CURLOPT_HEADERFUNCTION, ReceiveHeader);
    curl_easy_setopt(pCurlE, CURLOPT_WRITEFUNCTION, ReceiveBody);
#if LIBCURL_VERSION_NUM >= 0x075700
    // Ending a transfer whose name lookup is still running leaves the lookup
    // behind instead of waiting for it, so no Update waits for a name server.
    curl_easy_setopt(pCurlE, CURLOPT_QUICK_EXIT, 1L);
#endif
}

CURLM* WorkerMulti(ChatFilterThread& worker) {
    if (worker.m_pCurlM == nullptr) {
        worker.m_pCurlM = curl_multi_init();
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
    if (pCurlE != nullptr) {
        ConfigureEasyHandle(worker, pCurlE);
    }
    return pCurlE;
}

// Sets the options of this one transfer and adds it to the worker's multi
// handle; false when libcurl had no memory for it.
bool StartTransfer(ChatFilterThread::FilterRequest& request, const char* szUrl) {
    CURL* pCurlE = request.m_pCurlE;
    const long nFreshConnection = ChatFilterThread::m_bReuseConnections ? 0L : 1L;
    curl_easy_setopt(pCurlE, CURLOPT_FRESH_CONNECT, nFreshConnection);
    curl_easy_setopt(pCurlE, CURLOPT_FORBID_REUSE, nFreshConnection);
    curl_easy_setopt(pCurlE, CURLOPT_TIMEOUT_MS, ChatFilterThread::m_nTransferTimeoutMs);
    curl_easy_setopt(pCurlE, CURLOPT_HEADERDATA, &request);
    curl_easy_setopt(pCurlE, CURLOPT_WRITEDATA, &request);
    curl_easy_setopt(pCurlE, CURLOPT_OPENSOCKETDATA, &request);
    curl_easy_setopt(pCurlE, CURLOPT_PRIVATE, &request);
    return curl_easy_setopt(pCurlE, CURLOPT_URL, szUrl) == CURLE_OK &&
           curl_multi_add_handle(request.m_pCurlM, pCurlE) == CURLM_OK;
}

// Detaches the transfer and keeps its easy handle for the next one; the
// connection stays in the multi handle's cache when the service keeps it open.
void EndTransfer(ChatFilterThread& worker, ChatFilterThread::FilterRequest& request) {
    if (request.m_pCurlE != nullptr) {
        curl_multi_remove_handle(request.m_pCurlM, request.m_pCurlE);
        if (worker.m_IdleEasyHandles.size() < ChatFilterThread::m_nMaxRequestsInFlight) {
            worker.m_IdleEasyHandles.push_back(request.m_pCurlE);
        } else {
            curl_easy_cleanup(request.m_pCurlE);
        }
    }
    worker.m_nOpenSockets += request.m_nSocketsOpened;
    request.m_nSocketsOpened = 0;
    request.m_pCurlM = nullptr;
    request.m_pCurlE = nullptr;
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
        pRequest->m_TransferResult = pMessage->data.result;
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
    }
    while (worker.m_IdleEasyHandles.size() > ChatFilterThread::m_nMaxIdleConnections) {
        curl_easy_cleanup(worker.m_IdleEasyHandles.back());
        worker.m_IdleEasyHandles.pop_back();
    }
}

// A host that pumps rarely gets a budget in proportion to the time between
// its pumps; a host that pumps without pause gets the floor in every cycle.
size_t StartBudget(ChatFilterThread& worker) {
    const Clock::time_point now = Clock::now();
    const double dSeconds = std::chrono::duration<double>(now - worker.m_LastStartCycle).count();
    worker.m_LastStartCycle = now;
    const double dEarned = dSeconds * static_cast<double>(ChatFilterThread::m_nStartsPerSecond);
    return std::max(ChatFilterThread::m_nMinStartsPerCycle, dEarned < static_cast<double>(SIZE_MAX)
                                                                ? static_cast<size_t>(dEarned)
                                                                : SIZE_MAX);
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

// Bytes of the printable character at p: 1 for printable ASCII, 2 to 4 for a
// valid UTF-8 sequence that is not a C1 control; 0 when p shows nothing safely.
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
    return nLength;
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

// The address as the console shows it: a password in its user information is
// masked, the transfers still use it.
std::string MaskedAddress(const std::string& strAddress) {
    const size_t nSchemeEnd = strAddress.find("://");
    const size_t nAuthority = nSchemeEnd == std::string::npos ? 0 : nSchemeEnd + 3;
    const size_t nAuthorityEnd =
        std::min(strAddress.find_first_of("/?#", nAuthority), strAddress.size());
    const size_t nAt = strAddress.rfind('@', nAuthorityEnd - 1);
    if (nAt == std::string::npos || nAt < nAuthority || nAuthorityEnd == 0) {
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
        ChatFilterThread::PrintConsoleLine("Chat filter available - '%s'.\n\r", strAddress.c_str());
    } else {
        ChatFilterThread::PrintConsoleLine("CURL: Cannot connect to chat filter %s (%s).\n\r",
                                           strAddress.c_str(), szFailure);
    }
    EndTransfer(worker, *worker.m_pConnectionTest);
    delete worker.m_pConnectionTest;
    worker.m_pConnectionTest = nullptr;
}

bool RejectMessage(ChatDataInterface* pOwner, ChatFilterMessage* pMsg) {
    ChatFilterThread::PrintConsoleLine("Cannot process chat message.\n\r");
    pMsg->m_Result = ChatFilterMessage::FR_Error;
    pOwner->AddFilteredMessage(pMsg);
    return false;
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
    pMsg->Acquire();
    worker.m_WaitingMessages.insert(later, ChatFilterThread::WaitingMessage{pMsg, takenAt, result});
}

bool WaitedPastTheTimeLimit(const ChatFilterThread::WaitingMessage& waiting,
                            Clock::time_point now) {
    return now - waiting.m_TakenAt >=
           std::chrono::milliseconds(ChatFilterThread::m_nTransferTimeoutMs);
}

// Lines that could not start within the time limit come back as errors, with
// the reason of their last attempt.
void GiveUpWaitingPastTheTimeLimit(ChatFilterThread& worker) {
    const Clock::time_point now = Clock::now();
    while (!worker.m_WaitingMessages.empty() &&
           WaitedPastTheTimeLimit(worker.m_WaitingMessages.front(), now)) {
        const ChatFilterThread::WaitingMessage waiting = worker.m_WaitingMessages.front();
        worker.m_WaitingMessages.pop_front();
        PrintTransferError(curl_easy_strerror(waiting.m_LastResult), waiting.m_pMsg);
        waiting.m_pMsg->m_Result = ChatFilterMessage::FR_Error;
        worker.m_pOwner->AddFilteredMessage(waiting.m_pMsg);
        waiting.m_pMsg->Release();
    }
}

// The service never saw a request that failed for want of a socket or of memory
// before a byte was sent.
bool EndedForWantOfResources(const ChatFilterThread::FilterRequest& request) {
    if (!request.m_bOutOfResources && request.m_TransferResult != CURLE_OUT_OF_MEMORY) {
        return false;
    }
    long nRequestBytes = 0;
    curl_easy_getinfo(request.m_pCurlE, CURLINFO_REQUEST_SIZE, &nRequestBytes);
    return nRequestBytes == 0;
}

// Hands the message back with its verdict, or keeps it waiting when the
// transfer never got to the service for want of descriptors or memory.
void FinishRequest(ChatFilterThread& worker, ChatFilterThread::FilterRequest& request) {
    if (EndedForWantOfResources(request)) {
        WaitForResources(worker, request.m_pMsg, request.m_TakenAt, request.m_TransferResult);
    } else {
        if (request.m_TransferResult != CURLE_OK) {
            PrintTransferError(TransferErrorReason(request).c_str(), request.m_pMsg);
        }
        // An answer cut off at the cap carries no verdict, whatever its first bytes say.
        if (AnswerTooLarge(request)) {
            request.m_pMem->size = 0;
        }
        worker.ProcessFilteredMessage(request);
    }
    EndTransfer(worker, request);
}

enum class Start { Started, Refused, Waiting };

Start StartRequest(ChatFilterThread& worker, ChatFilterMessage* pMsg, Clock::time_point takenAt) {
    std::string strLanguage = "en";
    std::string strCleanedText = pMsg->m_strText;
    if (!ChatFilterThread::CleanText(strCleanedText, strLanguage) ||
        strCleanedText.size() > ChatFilterThread::m_ChatFilterStringMaxLength) {
        RejectMessage(worker.m_pOwner, pMsg);
        return Start::Refused;
    }
    CURLM* pCurlM = WorkerMulti(worker);
    CURL* pCurlE = pCurlM != nullptr ? TakeEasyHandle(worker) : nullptr;
    if (pCurlE == nullptr) {
        WaitForResources(worker, pMsg, takenAt, CURLE_FAILED_INIT);
        return Start::Waiting;
    }
    ChatFilterThread::FilterRequest& filterRequest =
        worker.m_RequestsList.emplace_back(pMsg, worker.m_pOwner, pCurlM, pCurlE, nullptr);
    filterRequest.m_TakenAt = takenAt;
    filterRequest.m_pMem = NewMemoryStruct();
    filterRequest.m_strAddress.reserve(ChatFilterThread::m_ChatFilterAddress.size() +
                                       sizeof(TEXT_QUERY) - 1 + strCleanedText.size());
    filterRequest.m_strAddress.append(ChatFilterThread::m_ChatFilterAddress)
        .append(TEXT_QUERY)
        .append(strCleanedText);
    if (filterRequest.m_pMem == nullptr ||
        !StartTransfer(filterRequest, filterRequest.m_strAddress.c_str())) {
        EndTransfer(worker, filterRequest);
        WaitForResources(worker, pMsg, takenAt, CURLE_OUT_OF_MEMORY);
        worker.m_RequestsList.pop_back();
        return Start::Waiting;
    }
    return Start::Started;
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
      m_TransferResult(CURLE_OK),
      m_bOutOfResources(false),
      m_nSocketsOpened(0),
      m_nAnswerBytes(0) {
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
      m_pMem(other.m_pMem),
      m_strAddress(other.m_strAddress),
      m_TransferResult(other.m_TransferResult),
      m_bOutOfResources(other.m_bOutOfResources),
      m_nSocketsOpened(other.m_nSocketsOpened),
      m_nAnswerBytes(other.m_nAnswerBytes),
      m_TakenAt(other.m_TakenAt) {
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
      m_bRunning(false) {}

ChatFilterThread::~ChatFilterThread() {
    m_pOwner = nullptr;
    std::vector<CURL*> easyHandles;
    easyHandles.swap(m_IdleEasyHandles);
    for (FilterRequest& filterRequest : m_RequestsList) {
        curl_multi_remove_handle(m_pCurlM, filterRequest.m_pCurlE);
        easyHandles.push_back(filterRequest.m_pCurlE);
    }
    m_RequestsList.clear();
    if (m_pConnectionTest != nullptr) {
        curl_multi_remove_handle(m_pCurlM, m_pConnectionTest->m_pCurlE);
        easyHandles.push_back(m_pConnectionTest->m_pCurlE);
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
}

void ChatFilterThread::Run() {
    if (m_pOwner == nullptr || m_bRunning) {
        return;
    }
    m_bRunning = true;
    if (!m_bServerAvailable) {
        UpdateMessageConnection();
    } else {
        UpdateMessageRequests();
        UpdateMessageProcessing();
    }
    m_bRunning = false;
}

bool ChatFilterThread::SendEmail(std::string /*strSubject*/, std::string /*strBody*/) {
    return false;
}

void ChatFilterThread::UpdateMessageConnection() {
    if (!m_bServerAvailable && m_pConnectionTest == nullptr) {
        CURLM* pCurlM = WorkerMulti(*this);
        CURL* pCurlE = pCurlM != nullptr ? TakeEasyHandle(*this) : nullptr;
        m_pConnectionTest = new FilterRequest(nullptr, m_pOwner, pCurlM, pCurlE, nullptr);
        if (pCurlE == nullptr || !StartTransfer(*m_pConnectionTest, m_ChatFilterAddress.c_str())) {
            FinishProbe(*this, curl_easy_strerror(CURLE_FAILED_INIT));
            return;
        }
    }
    if (m_pConnectionTest == nullptr) {
        return;
    }
    PerformTransfers(*this);
    if (m_pConnectionTest->m_nRunningHandles == 0) {
        FinishProbe(*this, m_pConnectionTest->m_TransferResult == CURLE_OK
                               ? nullptr
                               : TransferErrorReason(*m_pConnectionTest).c_str());
    }
}

bool ChatFilterThread::CleanText(std::string& strText, std::string& /*strLanguage*/) {
    const size_t nSeparatorLength = SEPARATOR_TAG.size();
    const size_t nTypeEnd = strText.find(SEPARATOR_TAG);
    if (nTypeEnd == std::string::npos) {
        return false;
    }
    const size_t nDataStart = nTypeEnd + nSeparatorLength;
    if (nTypeEnd == 0 || nDataStart >= strText.size()) {
        return false;
    }
    size_t nSkippedFields = 0;
    if (strText.compare(0, nTypeEnd, GROUP_MESSAGE_TAG) == 0) {
        nSkippedFields = 1;
    } else if (strText.compare(0, nTypeEnd, PRIVATE_MESSAGE_TAG) == 0) {
        nSkippedFields = 2;
    } else {
        return false;
    }
    size_t nTextStart = nDataStart;
    for (size_t i = 0; i < nSkippedFields; ++i) {
        const size_t nSeparator = strText.find(SEPARATOR_TAG, nTextStart);
        if (nSeparator == std::string::npos) {
            return false;
        }
        nTextStart = nSeparator + nSeparatorLength;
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
    return StartRequest(*this, pMsg, Clock::now()) == Start::Started;
}

void ChatFilterThread::UpdateMessageRequests() {
    GiveUpWaitingPastTheTimeLimit(*this);
    const size_t nBudget = StartBudget(*this);
    // Refused lines never enter the list, so they count neither against the cap nor the budget.
    size_t nStarted = 0;
    while (nStarted < nBudget && m_RequestsList.size() < m_nMaxRequestsInFlight) {
        ChatFilterMessage* pMsg = nullptr;
        Clock::time_point takenAt = Clock::now();
        if (!m_WaitingMessages.empty()) {
            pMsg = m_WaitingMessages.front().m_pMsg;
            takenAt = m_WaitingMessages.front().m_TakenAt;
            m_WaitingMessages.pop_front();
        } else {
            pMsg = m_pOwner->GetMessage();
        }
        if (pMsg == nullptr) {
            return;
        }
        const Start start = StartRequest(*this, pMsg, takenAt);
        pMsg->Release();
        if (start == Start::Waiting) {
            return;
        }
        nStarted += start == Start::Started ? 1 : 0;
    }
}

void ChatFilterThread::UpdateMessageProcessing() {
    if (m_RequestsList.empty()) {
        return;
    }
    PerformTransfers(*this);
    std::vector<std::list<FilterRequest>::iterator> toDelete;
    for (auto iter_cur = m_RequestsList.begin(), iter_end = m_RequestsList.end();
         iter_cur != iter_end; ++iter_cur) {
        if (iter_cur->m_nRunningHandles == 0) {
            toDelete.push_back(iter_cur);
        }
    }
    for (auto iter : toDelete) {
        FinishRequest(*this, *iter);
        m_RequestsList.erase(iter);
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
