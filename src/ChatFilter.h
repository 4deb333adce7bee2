#ifndef QUILLON_CHAT_FILTER_H
#define QUILLON_CHAT_FILTER_H

#include <functional>
#include <list>

#include "ChatDataInterface.h"
#include "ChatFilterThread.h"

namespace Korvane {

// The object a host holds to have chat lines judged. Both queues are
// class-wide, so every ChatFilter in the process shares them.
class ChatFilter : public ChatDataInterface {
public:
    ChatFilter();
    virtual ~ChatFilter();

    ChatFilter(const ChatFilter&) = delete;
    ChatFilter& operator=(const ChatFilter&) = delete;

    void AddMessage(ChatFilterMessage* pMsg) override;
    ChatFilterMessage* GetMessage() override;
    void AddFilteredMessage(ChatFilterMessage* pMsg) override;
    void GetFilteredMessages(std::list<ChatFilterMessage*>& filtered) override;

    void Clear();
    // One poll cycle of the worker, then prints and releases every verdict that came back.
    void Update();
    // True while lines go to the filter service: once it has answered the
    // probe, until a run of failures makes the worker probe again.
    bool IsServiceAvailable() const;
    // The filter's state now, cheap enough to take every tick.
    ChatFilterThread::Snapshot TakeSnapshot() const;
    // Takes back every line not yet sent for which bWithdraw says true, such
    // as a muted player's: each comes back once, in the next Update, as an
    // Error with the outcome Withdrawn, and is never sent. Returns how many.
    size_t Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw);
    // Forgets every verdict kept, so each text goes to the service again: for
    // a host that knows the service's word list changed.
    void EmptyVerdictCache();
    // The worker, for a host that watches what it holds (CountResources).
    const ChatFilterThread* Worker() const { return m_pChatFilterThread; }

private:
    static void PrintVerdictLine(const ChatFilterMessage& msg);

    ChatFilterThread* m_pChatFilterThread;
    // Set while Update runs, so a host that pumps again from a callback does nothing.
    bool m_bUpdating;

    static std::list<ChatFilterMessage*> m_MsgList;
    static std::list<ChatFilterMessage*> m_MsgListFiltered;
};

}  // namespace Korvane

#endif
