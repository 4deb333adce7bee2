#include "ChatFilterThread.h"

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

using WriteFunction = size_t (*)(void*, size_t, size_t, void*);

// Put between the service address and the judged text of every request URL.
constexpr char TEXT_QUERY[] = "?text=";

// Answers are short; libcurl's default 16 kB receive buffer would be most of a
// transfer's memory.
constexpr long RECEIVE_BUFFER_BYTES = 4096;

void ConfigureTransfer(CURL* pCurlE, CURLSH* pDnsShare, const char* szUrl, WriteFunction pWrite,
                       void* pWriteData) {
#if LIBCURL_VERSION_NUM >= 0x075500
    curl_easy_setopt(pCurlE, CURLOPT_PROTOCOLS_STR, "http");
#else
    curl_easy_setopt(pCurlE, CURLOPT_PROTOCOLS, static_cast<long>(CURLPROTO_HTTP));
#endif
    curl_easy_setopt(pCurlE, CURLOPT_URL, szUrl);
    curl_easy_setopt(pCurlE, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(pCurlE, CURLOPT_WRITEFUNCTION, pWrite);
    curl_easy_setopt(pCurlE, CURLOPT_WRITEDATA, pWriteData);
    // Time limits without signals, so the host's signal handling is never touched.
    curl_easy_setopt(pCurlE, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(pCurlE, CURLOPT_TIMEOUT_MS, ChatFilterThread::m_nTransferTimeoutMs);
    // The configured address is the one asked: no proxy setting from the environment applies.
    curl_easy_setopt(pCurlE, CURLOPT_PROXY, "");
    curl_easy_setopt(pCurlE, CURLOPT_BUFFERSIZE, RECEIVE_BUFFER_BYTES);
    curl_easy_setopt(pCurlE, CURLOPT_SHARE, pDnsShare);
}

CURLSH* NewDnsShare() {
    CURLSH* pShare = curl_share_init();
    if (pShare != nullptr) {
        curl_share_setopt(pShare, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    }
    return pShare;
}

// libcurl's documented order: detach the easy handle, then free both.
void EndTransfer(ChatFilterThread::FilterRequest& filterRequest) {
    curl_multi_remove_handle(filterRequest.m_pCurlM, filterRequest.m_pCurlE);
    curl_multi_cleanup(filterRequest.m_pCurlM);
    curl_easy_cleanup(filterRequest.m_pCurlE);
    filterRequest.m_pCurlM = nullptr;
    filterRequest.m_pCurlE = nullptr;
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

// Ends the probe in flight, successful or not; a failed one is replaced next poll cycle.
void FinishProbe(ChatFilterThread& worker, CURLcode result) {
    if (result == CURLE_OK) {
        worker.m_bCannotConnectMsg = false;
        worker.m_bServerAvailable = true;
        printf("Chat filter available - '%s'.\n\r", ChatFilterThread::m_ChatFilterAddress.c_str());
    } else {
        printf("CURL: Cannot connect to chat filter %s (%s).\n\r",
               ChatFilterThread::m_ChatFilterAddress.c_str(), curl_easy_strerror(result));
    }
    EndTransfer(*worker.m_pConnectionTest);
    delete worker.m_pConnectionTest;
    worker.m_pConnectionTest = nullptr;
}

bool RejectMessage(ChatDataInterface* pOwner, ChatFilterMessage* pMsg) {
    printf("Cannot process chat message.\n\r");
    pMsg->m_Result = ChatFilterMessage::FR_Error;
    pOwner->AddFilteredMessage(pMsg);
    return false;
}

}  // namespace

ChatFilterThread::FilterRequest::FilterRequest(ChatFilterMessage* pMsg, ChatDataInterface* pOwner,
                                               CURLM* pM, CURL* pE, MemoryStruct* pMem)
    : m_pMsg(pMsg),
      m_pOwner(pOwner),
      m_pCurlM(pM),
      m_pCurlE(pE),
      m_nRunningHandles(1),
      m_pMem(pMem) {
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
      m_strAddress(other.m_strAddress) {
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
      m_pDnsShare(NewDnsShare()) {}

ChatFilterThread::~ChatFilterThread() {
    m_pOwner = nullptr;
    while (!m_RequestsList.empty()) {
        EndTransfer(m_RequestsList.front());
        m_RequestsList.pop_front();
    }
    if (m_pConnectionTest != nullptr) {
        EndTransfer(*m_pConnectionTest);
        delete m_pConnectionTest;
        m_pConnectionTest = nullptr;
    }
    // Only once no easy handle uses it any more.
    curl_share_cleanup(m_pDnsShare);
}

void ChatFilterThread::Run() {
    if (m_pOwner == nullptr) {
        return;
    }
    if (!m_bServerAvailable) {
        UpdateMessageConnection();
        return;
    }
    UpdateMessageRequests();
    UpdateMessageProcessing();
}

bool ChatFilterThread::SendEmail(std::string /*strSubject*/, std::string /*strBody*/) {
    return false;
}

void ChatFilterThread::UpdateMessageConnection() {
    if (!m_bServerAvailable && m_pConnectionTest == nullptr) {
        CURL* pCurlE = curl_easy_init();
        CURLM* pCurlM = curl_multi_init();
        m_pConnectionTest = new FilterRequest(nullptr, m_pOwner, pCurlM, pCurlE, nullptr);
        if (pCurlE == nullptr || pCurlM == nullptr) {
            FinishProbe(*this, CURLE_FAILED_INIT);
            return;
        }
        ConfigureTransfer(pCurlE, m_pDnsShare, m_ChatFilterAddress.c_str(), TestConnectionCallback,
                          nullptr);
        curl_multi_add_handle(pCurlM, pCurlE);
    }
    if (m_pConnectionTest == nullptr) {
        return;
    }
    CURLM* pCurlM = m_pConnectionTest->m_pCurlM;
    curl_multi_perform(pCurlM, &m_pConnectionTest->m_nRunningHandles);
    int nMsgInQueue = 0;
    const CURLMsg* pMessage = curl_multi_info_read(pCurlM, &nMsgInQueue);
    // Acted on whatever perform returned: libcurl hands out a completion message only once.
    if (pMessage != nullptr && pMessage->msg == CURLMSG_DONE) {
        FinishProbe(*this, pMessage->data.result);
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

bool ChatFilterThread::RequestFiltering(ChatFilterMessage* pMsg) {
    if (pMsg == nullptr) {
        printf("Cannot process chat message.\n\r");
        return false;
    }
    std::string strLanguage = "en";
    std::string strCleanedText = pMsg->m_strText;
    if (!CleanText(strCleanedText, strLanguage) ||
        strCleanedText.size() > m_ChatFilterStringMaxLength) {
        return RejectMessage(m_pOwner, pMsg);
    }
    CURL* pCurlE = curl_easy_init();
    CURLM* pCurlM = curl_multi_init();
    if (pCurlE == nullptr || pCurlM == nullptr) {
        curl_multi_cleanup(pCurlM);
        curl_easy_cleanup(pCurlE);
        return RejectMessage(m_pOwner, pMsg);
    }
    FilterRequest& filterRequest =
        m_RequestsList.emplace_back(pMsg, m_pOwner, pCurlM, pCurlE, nullptr);
    filterRequest.m_pMem = NewMemoryStruct();
    filterRequest.m_strAddress.reserve(m_ChatFilterAddress.size() + sizeof(TEXT_QUERY) - 1 +
                                       strCleanedText.size());
    filterRequest.m_strAddress.append(m_ChatFilterAddress)
        .append(TEXT_QUERY)
        .append(strCleanedText);
    ConfigureTransfer(pCurlE, m_pDnsShare, filterRequest.m_strAddress.c_str(), MemoryCallback,
                      filterRequest.m_pMem);
    curl_multi_add_handle(pCurlM, pCurlE);
    return true;
}

void ChatFilterThread::UpdateMessageRequests() {
    // Rejected lines never enter the list, so they do not count against the cap.
    while (m_RequestsList.size() < m_nMaxRequestsInFlight) {
        ChatFilterMessage* pMsg = m_pOwner->GetMessage();
        if (pMsg == nullptr) {
            return;
        }
        RequestFiltering(pMsg);
        pMsg->Release();
    }
}

void ChatFilterThread::UpdateMessageProcessing() {
    std::vector<std::list<FilterRequest>::iterator> toDelete;
    for (auto iter_cur = m_RequestsList.begin(), iter_end = m_RequestsList.end();
         iter_cur != iter_end; ++iter_cur) {
        FilterRequest& filterRequest = *iter_cur;
        curl_multi_perform(filterRequest.m_pCurlM, &filterRequest.m_nRunningHandles);
        int nMsgInQueue = 0;
        while (const CURLMsg* pMessage =
                   curl_multi_info_read(filterRequest.m_pCurlM, &nMsgInQueue)) {
            if (pMessage->msg != CURLMSG_DONE) {
                printf("Something impossible happened! (%d)\n\r", static_cast<int>(pMessage->msg));
            } else if (pMessage->data.result != CURLE_OK) {
                printf("Curl error processing the filter request! ('%s') - '%s'.\n\r",
                       curl_easy_strerror(pMessage->data.result),
                       filterRequest.m_pMsg->m_strText.c_str());
                filterRequest.m_nRunningHandles = 0;
            }
        }
        if (filterRequest.m_nRunningHandles == 0) {
            toDelete.push_back(iter_cur);
        }
    }
    for (auto iter : toDelete) {
        EndTransfer(*iter);
        ProcessFilteredMessage(*iter);
        m_RequestsList.erase(iter);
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
