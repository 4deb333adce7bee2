#ifndef QUILLON_CHAT_FILTER_THREAD_H
#define QUILLON_CHAT_FILTER_THREAD_H

#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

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

    // One transfer: the availability probe (no message, no buffer) or the
    // request for one message. Owns one reference on its message and its
    // buffer; whoever ends the transfer cleans up the libcurl handles.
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
    // Host name lookups shared by the worker's transfers, so each does not resolve afresh.
    CURLSH* m_pDnsShare;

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
};

}  // namespace Korvane

// libcurl write function of a filter request: appends the body bytes to the
// request's MemoryStruct (userp), keeping them NUL-terminated.
size_t MemoryCallback(void* contents, size_t size, size_t nmemb, void* userp);

#endif
