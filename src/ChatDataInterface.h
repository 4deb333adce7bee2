#ifndef QUILLON_CHAT_DATA_INTERFACE_H
#define QUILLON_CHAT_DATA_INTERFACE_H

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
