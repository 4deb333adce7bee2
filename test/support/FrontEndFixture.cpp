#include "FrontEndFixture.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>

#include "Descriptors.h"
#include "Queues.h"

#if defined(__SANITIZE_ADDRESS__)
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using Korvane::ChatFilterMessage;

namespace quillon_test {

size_t HeapBytesInUse() {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator replaces malloc, so glibc's counters see nothing.
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

std::string VerdictLine(ChatFilterMessage::FilterResult eResult, const std::string& strShown) {
    switch (eResult) {
        case ChatFilterMessage::FR_Good:
            return "******* Good : " + strShown + ".\n\r";
        case ChatFilterMessage::FR_Bad:
            return "******* Bad  : " + strShown + ".\n\r";
        default:
            return "******* Error: " + strShown + ".\n\r";
    }
}

// Room for every message a test makes, so that noting one never needs memory
// inside an Update, where a test may make an allocation fail.
RecordingFilter::RecordingFilter() {
    m_Returned.reserve(4096);
}

void RecordingFilter::GetFilteredMessages(std::list<ChatFilterMessage*>& filtered) {
    std::list<ChatFilterMessage*> taken;
    ChatFilter::GetFilteredMessages(taken);
    m_Returned.insert(m_Returned.end(), taken.begin(), taken.end());
    filtered.splice(filtered.end(), taken);
}

PumpedFrontEnd::PumpedFrontEnd()
    : m_nDescriptorsBefore(OpenDescriptorCount()), m_pFilter(std::make_unique<RecordingFilter>()) {
    EveryFailureAtOnce();
}

void PumpedFrontEnd::TearDown() {
    CheckAndLetGo();
}

void PumpedFrontEnd::StartAfresh() {
    CheckAndLetGo();
    m_pFilter = std::make_unique<RecordingFilter>();
    m_strConsole.clear();
}

void PumpedFrontEnd::CheckAndLetGo() {
    std::vector<ChatFilterMessage*> inbound;
    while (ChatFilterMessage* pMsg = m_pFilter->GetMessage()) {
        inbound.push_back(pMsg);
    }
    for (const ChatFilterMessage* pMsg : m_Created) {
        const bool bWaiting = std::find(inbound.begin(), inbound.end(), pMsg) != inbound.end();
        EXPECT_EQ(TimesReturned(pMsg) + (bWaiting ? 1 : 0), 1u)
            << "neither back exactly once nor waiting: " << pMsg->m_strText;
    }
    const std::list<ChatFilterMessage*> unreported = TakeResults(*m_pFilter);
    EXPECT_TRUE(unreported.empty()) << "messages left in the result queue";
    // Ends whatever is still in flight, as the host's exit does.
    m_pFilter.reset();
    for (ChatFilterMessage* pMsg : inbound) {
        pMsg->Release();
    }
    for (ChatFilterMessage* pMsg : unreported) {
        pMsg->Release();
    }
    for (ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->GetNumReferences(), 1u) << pMsg->m_strText;
        pMsg->Release();
    }
    m_Created.clear();
    EXPECT_EQ(OpenDescriptorCount(), m_nDescriptorsBefore);
}

ChatFilterMessage* PumpedFrontEnd::Queue(const std::string& strText) {
    ChatFilterMessage* pMsg = NewMessage(strText);
    m_Created.push_back(pMsg);
    m_pFilter->AddMessage(pMsg);
    return pMsg;
}

void PumpedFrontEnd::UpdateOnce() {
    StdoutCapture capture;
    m_pFilter->Update();
    m_strConsole += capture.Stop();
}

bool PumpedFrontEnd::UpdateUntil(const std::function<bool()>& done,
                                 const std::function<void()>& afterUpdate) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        UpdateOnce();
        if (afterUpdate) {
            afterUpdate();
        }
    }
    return true;
}

bool PumpedFrontEnd::UpdateUntilAllReturned(const std::function<void()>& afterUpdate) {
    return UpdateUntil([&] { return m_pFilter->Returned().size() >= m_Created.size(); },
                       afterUpdate);
}

bool PumpedFrontEnd::UpdateUntilPrinted(const std::string& strLine, size_t nCount) {
    return UpdateUntil([&] { return Occurrences(m_strConsole, strLine) >= nCount; });
}

size_t PumpedFrontEnd::TimesReturned(const ChatFilterMessage* pMsg) const {
    const auto& returned = m_pFilter->Returned();
    return static_cast<size_t>(std::count(returned.begin(), returned.end(), pMsg));
}

std::vector<ChatFilterMessage*> PumpedFrontEnd::PeekInbound() {
    std::vector<ChatFilterMessage*> inbound;
    while (ChatFilterMessage* pMsg = m_pFilter->GetMessage()) {
        inbound.push_back(pMsg);
    }
    for (ChatFilterMessage* pMsg : inbound) {
        m_pFilter->AddMessage(pMsg);
        pMsg->Release();
    }
    return inbound;
}

}  // namespace quillon_test
