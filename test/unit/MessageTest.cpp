/*
 * Checks the reference counting that keeps a ChatFilterMessage alive, first by itself and then as
 * held by a FilterRequest, which takes a reference when built or copied and gives it back when
 * destroyed. A count cannot be read from a destroyed object, so the last release is observed
 * through WasDeleted, which compares addresses only. A request also owns its response buffer,
 * which a copy has to duplicate.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ChatDataInterface.h"
#include "ChatFilterThread.h"
#include "DeletionTracking.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::ForgetDeletions;
using quillon_test::WasDeleted;

namespace {

TEST(ChatFilterMessage, StartsEmptyWaitingWithOneReference) {
    auto* pMsg = new ChatFilterMessage();
    EXPECT_TRUE(pMsg->m_strText.empty());
    EXPECT_TRUE(pMsg->m_strFromName.empty());
    EXPECT_TRUE(pMsg->m_strToName.empty());
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Waiting);
    EXPECT_EQ(pMsg->GetNumReferences(), 1u);
    pMsg->Release();
}

TEST(ChatFilterMessage, VerdictValuesAndSize) {
    EXPECT_EQ(ChatFilterMessage::FR_Waiting, 0);
    EXPECT_EQ(ChatFilterMessage::FR_Good, 1);
    EXPECT_EQ(ChatFilterMessage::FR_Bad, 2);
    EXPECT_EQ(ChatFilterMessage::FR_Error, 3);
    EXPECT_EQ(sizeof(ChatFilterMessage::FilterResult), 4u);
}

TEST(ChatFilterMessage, AcquireThenReleaseKeepsItAlive) {
    // Comes before the allocation because malloc may return an address that was freed earlier,
    // which would then already count as deleted.
    ForgetDeletions();
    auto* pMsg = new ChatFilterMessage();
    pMsg->Acquire();
    EXPECT_EQ(pMsg->GetNumReferences(), 2u);
    pMsg->Release();
    EXPECT_FALSE(WasDeleted(pMsg));
    EXPECT_EQ(pMsg->GetNumReferences(), 1u);
    pMsg->Release();
    EXPECT_TRUE(WasDeleted(pMsg));
}

TEST(FilterRequest, ConstructionAndCopyEachHoldAReference) {
    auto* pMsg = new ChatFilterMessage();
    {
        ChatFilterThread::FilterRequest request(pMsg, nullptr, nullptr, nullptr, nullptr);
        EXPECT_EQ(pMsg->GetNumReferences(), 2u);
        {
            ChatFilterThread::FilterRequest copy(request);
            EXPECT_EQ(pMsg->GetNumReferences(), 3u);
            EXPECT_EQ(copy.m_pMsg, pMsg);
            EXPECT_EQ(copy.m_nRunningHandles, 1);
        }
        EXPECT_EQ(pMsg->GetNumReferences(), 2u);
    }
    EXPECT_EQ(pMsg->GetNumReferences(), 1u);
    pMsg->Release();
}

TEST(FilterRequest, ACopyHasAResponseBufferOfItsOwn) {
    // The request takes over this buffer, so the test does not free it. One byte with size 0
    // stands for an empty response with room for the terminator.
    auto* pMem = static_cast<ChatFilterThread::MemoryStruct*>(
        malloc(sizeof(ChatFilterThread::MemoryStruct)));
    pMem->memory = static_cast<char*>(malloc(1));
    pMem->size = 0;
    ChatFilterThread::FilterRequest request(nullptr, nullptr, nullptr, nullptr, pMem);
    ASSERT_EQ(MemoryCallback(const_cast<char*>("abc"), 1, 3, pMem), 3u);
    {
        ChatFilterThread::FilterRequest copy(request);
        ASSERT_NE(copy.m_pMem, nullptr);
        EXPECT_NE(copy.m_pMem, request.m_pMem);
        EXPECT_NE(copy.m_pMem->memory, request.m_pMem->memory);
        EXPECT_EQ(std::string(copy.m_pMem->memory, copy.m_pMem->size), "abc");
        // The size of 3 leaves out the terminator, so index 3 is the NUL the copy must bring
        // along.
        EXPECT_EQ(copy.m_pMem->memory[3], '\0');
    }
    // The copy is gone, the original's buffer is intact (a shared one would be freed twice).
    EXPECT_EQ(std::string(request.m_pMem->memory, request.m_pMem->size), "abc");
}

TEST(FilterRequest, HoldingTheLastReferenceDestroysTheMessage) {
    ForgetDeletions();
    auto* pMsg = new ChatFilterMessage();
    auto* pRequest = new ChatFilterThread::FilterRequest(pMsg, nullptr, nullptr, nullptr, nullptr);
    pMsg->Release();
    EXPECT_FALSE(WasDeleted(pMsg));
    // The count went from 2 to 1 with the test's Release, and the request's destructor takes it to
    // 0.
    delete pRequest;
    EXPECT_TRUE(WasDeleted(pMsg));
}

TEST(FilterRequest, ProbeRequestTakesNoReference) {
    ChatFilterThread::FilterRequest probe(nullptr, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(probe.m_pMsg, nullptr);
    EXPECT_EQ(probe.m_pMem, nullptr);
    EXPECT_TRUE(probe.m_strAddress.empty());
    EXPECT_EQ(probe.m_nRunningHandles, 1);
}

}  // namespace
