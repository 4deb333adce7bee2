#include "ComponentRun.h"

#include <gtest/gtest.h>

#include <list>

#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "Descriptors.h"
#include "Queues.h"

namespace quillon_test {

namespace {

using Korvane::ChatFilterMessage;

// Messages come back roughly in the order they were queued, so the scan for
// the first one still waiting starts where the last scan stopped.
bool AllJudged(const std::vector<ChatFilterMessage*>& messages, size_t& nFirstWaiting) {
    while (nFirstWaiting < messages.size() &&
           messages[nFirstWaiting]->m_Result != ChatFilterMessage::FR_Waiting) {
        ++nFirstWaiting;
    }
    return nFirstWaiting == messages.size();
}

}  // namespace

ComponentRun JudgeThroughComponent(const std::string& strCheckUrl,
                                   const std::vector<std::string>& lines,
                                   std::chrono::seconds deadline) {
    const std::string strSavedAddress = Korvane::ChatFilterThread::m_ChatFilterAddress;
    Korvane::ChatFilterThread::m_ChatFilterAddress = strCheckUrl;
    // Each line goes once: a loaded machine's hiccup would otherwise earn one
    // a hedge, and hedges have tests of their own.
    const int32_t nSavedHedgePercent = Korvane::ChatFilterThread::m_nHedgePercent;
    Korvane::ChatFilterThread::m_nHedgePercent = 0;
    const size_t nDescriptorsBefore = OpenDescriptorCount();
    auto* pFilter = new Korvane::ChatFilter();
    std::vector<ChatFilterMessage*> messages;
    for (const std::string& strLine : lines) {
        messages.push_back(NewMessage(strLine));
        pFilter->AddMessage(messages.back());
    }

    ComponentRun run;
    const auto start = std::chrono::steady_clock::now();
    size_t nFirstWaiting = 0;
    {
        StdoutCapture capture;
        while (!AllJudged(messages, nFirstWaiting) &&
               std::chrono::steady_clock::now() - start < deadline) {
            pFilter->Update();
        }
        run.strPrinted = capture.Stop();
    }
    run.elapsed = std::chrono::steady_clock::now() - start;

    // Once every verdict is in, both queues are empty; after a missed deadline they are drained.
    size_t nLeftQueued = 0;
    while (ChatFilterMessage* pMsg = pFilter->GetMessage()) {
        ++nLeftQueued;
        pMsg->Release();
    }
    const std::list<ChatFilterMessage*> unreported = TakeResults(*pFilter);
    EXPECT_EQ(nLeftQueued, 0u);
    EXPECT_TRUE(unreported.empty());
    for (ChatFilterMessage* pMsg : unreported) {
        pMsg->Release();
    }
    // Transfers still in flight after a missed deadline end with the worker.
    delete pFilter;
    EXPECT_EQ(OpenDescriptorCount(), nDescriptorsBefore);
    for (ChatFilterMessage* pMsg : messages) {
        run.verdicts.push_back(pMsg->m_Result);
        EXPECT_EQ(pMsg->GetNumReferences(), 1u) << pMsg->m_strText;
        pMsg->Release();
    }
    Korvane::ChatFilterThread::m_ChatFilterAddress = strSavedAddress;
    Korvane::ChatFilterThread::m_nHedgePercent = nSavedHedgePercent;
    return run;
}

}  // namespace quillon_test
