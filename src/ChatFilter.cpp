/*
 * Queues chat lines for judging, drives the worker that judges them and prints the verdicts.
 * AddMessage fills one list; Update runs the worker, which calls back here to take lines with
 * GetMessage and return them with AddFilteredMessage, and then empties the second list and prints
 * its lines. Lines are judged only as long as the host keeps calling Update. The lists have no
 * lock, so calls must not overlap, even on different instances.
 */
#include "ChatFilter.h"

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <string>

#include "ChatFilterThread.h"

namespace Korvane {

// Each entry owns one reference to its message. The lists outlive any single ChatFilter; Clear
// drops what they hold.
std::list<ChatFilterMessage*> ChatFilter::m_MsgList;
std::list<ChatFilterMessage*> ChatFilter::m_MsgListFiltered;

ChatFilter::ChatFilter() : m_bUpdating(false) {
    curl_global_init(CURL_GLOBAL_ALL);
    m_pChatFilterThread = new ChatFilterThread(this);
}

ChatFilter::~ChatFilter() {
    if (m_pChatFilterThread != nullptr) {
        // Lines the worker still holds are released without being handed back.
        delete m_pChatFilterThread;
        m_pChatFilterThread = nullptr;
    }
}

// A line queued again after it came back starts afresh: its deadline and
// what happened to it count from now.
void ChatFilter::AddMessage(ChatFilterMessage* pMsg) {
    // The order must stay oldest first: the worker looks at the front line alone to tell whether
    // any queued line has passed its deadline.
    m_MsgList.push_back(pMsg);
    pMsg->Acquire();
    // The worker derives an outcome from the answer only if it finds Pending, so an old outcome
    // left here would stick.
    pMsg->m_eOutcome = ChatFilterMessage::Outcome::Pending;
    pMsg->m_nCurlCode = 0;
    pMsg->m_nHttpStatus = 0;
    pMsg->m_nAttempts = 0;
    pMsg->m_QueuedAt = std::chrono::steady_clock::now();
    pMsg->m_TimeTaken = std::chrono::microseconds(0);
    pMsg->m_CacheEntryAge = std::chrono::microseconds(0);
}

ChatFilterMessage* ChatFilter::GetMessage() {
    if (m_MsgList.empty()) {
        return nullptr;
    }
    ChatFilterMessage* pMsg = m_MsgList.front();
    m_MsgList.pop_front();
    return pMsg;
}

// Queued before its reference is taken: should the queue have no memory for
// it, the message is left as it was.
void ChatFilter::AddFilteredMessage(ChatFilterMessage* pMsg) {
    m_MsgListFiltered.push_back(pMsg);
    pMsg->Acquire();
}

void ChatFilter::GetFilteredMessages(std::list<ChatFilterMessage*>& filtered) {
    // Moves the list nodes themselves, so this needs no memory, changes no reference count and
    // leaves the shared list empty.
    filtered.splice(filtered.end(), m_MsgListFiltered);
}

void ChatFilter::Clear() {
    for (ChatFilterMessage* pMsg : m_MsgList) {
        pMsg->Release();
    }
    m_MsgList.clear();
    for (ChatFilterMessage* pMsg : m_MsgListFiltered) {
        pMsg->Release();
    }
    m_MsgListFiltered.clear();
}

bool ChatFilter::IsServiceAvailable() const {
    return m_pChatFilterThread != nullptr && m_pChatFilterThread->m_bServerAvailable;
}

ChatFilterThread::Snapshot ChatFilter::TakeSnapshot() const {
    if (m_pChatFilterThread == nullptr) {
        ChatFilterThread::Snapshot snapshot;
        snapshot.m_nQueuedLines = m_MsgList.size();
        return snapshot;
    }
    // The worker adds the lines it holds for the service: 5 queued here and 1 held there are
    // reported as 6.
    return m_pChatFilterThread->TakeSnapshot(m_MsgList.size());
}

// The worker's lines were taken before any still queued here, so they go back first.
size_t ChatFilter::Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw) {
    if (m_pChatFilterThread == nullptr) {
        return 0;
    }
    size_t nWithdrawn = m_pChatFilterThread->Withdraw(bWithdraw);
    for (auto iter = m_MsgList.begin(); iter != m_MsgList.end();) {
        ChatFilterMessage* pMsg = *iter;
        if (!bWithdraw(*pMsg)) {
            ++iter;
            continue;
        }
        // The queue's reference passes to the worker, so the erase below releases nothing. Should
        // this throw for want of memory, the line is still queued.
        m_pChatFilterThread->HandBackWithdrawn(pMsg);
        iter = m_MsgList.erase(iter);
        ++nWithdrawn;
    }
    return nWithdrawn;
}

void ChatFilter::EmptyVerdictCache() {
    if (m_pChatFilterThread != nullptr) {
        m_pChatFilterThread->EmptyVerdictCache();
    }
}

void ChatFilter::Update() {
    if (m_bUpdating) {
        return;
    }
    const ChatFilterThread::ReentrancyGuard updating(m_bUpdating);
    if (m_pChatFilterThread != nullptr) {
        // If this throws, lines already returned stay in the shared list for the next Update.
        m_pChatFilterThread->Run();
    }
    std::list<ChatFilterMessage*> MsgListToProcess;
    GetFilteredMessages(MsgListToProcess);
    // Every message taken is released, even when memory for printing one runs
    // out; the first such failure reaches the host afterwards.
    std::exception_ptr pFailure;
    for (ChatFilterMessage* pMsg : MsgListToProcess) {
        if (pMsg == nullptr) {
            continue;
        }
        try {
            PrintVerdictLine(*pMsg);
        } catch (...) {
            if (!pFailure) {
                pFailure = std::current_exception();
            }
        }
        // Drops the reference AddFilteredMessage took, which may delete the message.
        pMsg->Release();
    }
    if (pFailure) {
        std::rethrow_exception(pFailure);
    }
}

void ChatFilter::PrintVerdictLine(const ChatFilterMessage& msg) {
    // Printed as an argument and never as the format, so a percent sign in chat text is not read
    // as a directive.
    const std::string strShown = ChatFilterThread::EscapeForConsole(msg.m_strText);
    switch (msg.m_Result) {
        case ChatFilterMessage::FR_Good:
            ChatFilterThread::PrintConsoleLine("******* Good : %s.", strShown.c_str());
            break;
        case ChatFilterMessage::FR_Bad:
            ChatFilterThread::PrintConsoleLine("******* Bad  : %s.", strShown.c_str());
            break;
        default:
            ChatFilterThread::PrintConsoleLine("******* Error: %s.", strShown.c_str());
            break;
    }
}

}  // namespace Korvane
