#ifndef QUILLON_CHAT_DATA_INTERFACE_H
#define QUILLON_CHAT_DATA_INTERFACE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

namespace Korvane {

// One chat line travelling from its creator through the filter and back.
// Every holder of a pointer owns one reference; the last Release deletes.
class ChatFilterMessage {
public:
    enum FilterResult : int32_t {
        FR_Waiting = 0,
        FR_Good = 1,
        FR_Bad = 2,
        FR_Error = 3,
    };

    ChatFilterMessage() : m_nTargetType(0), m_cStatus(0), m_Result(FR_Waiting), m_nRef(1) {}
    ~ChatFilterMessage() = default;

    ChatFilterMessage(const ChatFilterMessage&) = delete;
    ChatFilterMessage& operator=(const ChatFilterMessage&) = delete;

    uint32_t GetNumReferences() const { return m_nRef; }

    void Acquire() { ++m_nRef; }

    void Release() {
        if (--m_nRef == 0) {
            delete this;
        }
    }

    std::string m_strFromName;
    std::string m_strToName;
    int32_t m_nTargetType;
    std::string m_strText;
    char m_cStatus;
    FilterResult m_Result;

private:
    uint32_t m_nRef;

public:
    // What happened to the line, set when it comes back: every outcome but
    // Verdict and CachedVerdict comes back as FR_Error. A host may switch on it.
    enum class Outcome : int32_t {
        Pending = 0,     // not back yet
        Verdict,         // the service judged it: FR_Good or FR_Bad
        NotAChatLine,    // refused: not a group or private chat line
        TooLong,         // refused: the judged text, encoded, passes the length limit
        BadSettings,     // refused: the host's request headers stop every transfer
        DeadlinePassed,  // no verdict within the deadline from AddMessage
        TransferFailed,  // the transfer failed; m_nCurlCode says how
        AnswerTooLarge,  // the answer passed the answer cap
        NoResultCode,    // an answer without a usable result code
        ServiceBusy,     // a 429 or 503 answer was left after the last attempt
        Withdrawn,       // the host took it back before it was sent
        CachedVerdict,   // the service's verdict on the same text, m_CacheEntryAge old
    };
    static constexpr int32_t OUTCOME_COUNT = static_cast<int32_t>(Outcome::CachedVerdict) + 1;

    Outcome m_eOutcome = Outcome::Pending;
    // libcurl's CURLcode of the last failed transfer, 0 when none failed.
    int32_t m_nCurlCode = 0;
    // HTTP status of the last answer, 0 when none came.
    int32_t m_nHttpStatus = 0;
    // Transfers made for the line.
    int32_t m_nAttempts = 0;
    // When AddMessage queued it: its deadline counts from here.
    std::chrono::steady_clock::time_point m_QueuedAt;
    // From AddMessage to hand-back.
    std::chrono::microseconds m_TimeTaken{0};
    // How long before the hand-back the service judged the text of a CachedVerdict.
    std::chrono::microseconds m_CacheEntryAge{0};
    // The id of the last request sent for the line, whose answer judged it; of
    // a CachedVerdict or a line that waited for the same text, the request
    // whose answer it shares. Empty when no request carried one. A host logs
    // it to find the line in the service's logs.
    static constexpr size_t REQUEST_ID_LENGTH = 24;
    char m_szRequestId[REQUEST_ID_LENGTH + 1] = {};
};

// How the worker takes waiting messages and hands them back with a verdict.
// Add* take a reference of their own; Get* pass the queue's reference to the caller.
// Nobody owns an implementation through this interface, hence no virtual destructor.
class ChatDataInterface {
public:
    virtual void AddMessage(ChatFilterMessage* pMsg) = 0;
    virtual ChatFilterMessage* GetMessage() = 0;
    virtual void AddFilteredMessage(ChatFilterMessage* pMsg) = 0;
    virtual void GetFilteredMessages(std::list<ChatFilterMessage*>& filtered) = 0;
};

}  // namespace Korvane

#endif
