// Memory that runs out inside Update: the one allocation chosen by the test
// throws std::bad_alloc, as operator new does when the heap is exhausted.
// Whatever it hits, the exception reaches the host, every line still comes
// back exactly once, and the next Updates judge lines again.
#include <cstdlib>
#include <new>
#include <string>

#include "FrontEndFixture.h"
#include "ScriptedServer.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::PumpedFrontEnd;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::VerdictBody;

namespace {

// Allocations on the armed thread left before one throws; -1 while disarmed,
// so the servers' threads and the test framework never see a failure.
thread_local long t_nAllocationsBeforeFailure = -1;

void* Allocate(std::size_t nSize) {
    if (t_nAllocationsBeforeFailure == 0) {
        t_nAllocationsBeforeFailure = -1;
        throw std::bad_alloc();
    }
    if (t_nAllocationsBeforeFailure > 0) {
        --t_nAllocationsBeforeFailure;
    }
    if (void* p = std::malloc(nSize == 0 ? 1 : nSize)) {
        return p;
    }
    throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t nSize) {
    return Allocate(nSize);
}
void* operator new[](std::size_t nSize) {
    return Allocate(nSize);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete[](void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

class OutOfMemory : public PumpedFrontEnd, public testing::WithParamInterface<long> {};

TEST_P(OutOfMemory, InUpdateReachesTheHostAndLosesNoLine) {
    ScriptedServer server([](const std::string& strRequestLine) {
        return Reply::KeepOpen(KeepAliveHttpResponse(
            200, strRequestLine == PROBE_REQUEST_LINE ? "{}" : VerdictBody('0')));
    });
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ASSERT_TRUE(UpdateUntil([&] { return m_pFilter->IsServiceAvailable(); }));
    Queue("65:65:one");
    Queue("30:ann:bob:two");
    Queue("not a chat line");
    Queue("65:65:three");

    bool bThrown = false;
    t_nAllocationsBeforeFailure = GetParam();
    try {
        m_pFilter->Update();
    } catch (const std::bad_alloc&) {
        bThrown = true;
    }
    const bool bArmedAfterwards = t_nAllocationsBeforeFailure >= 0;
    t_nAllocationsBeforeFailure = -1;
    ASSERT_TRUE(bThrown) << "no allocation number " << GetParam() << " in this Update";
    ASSERT_FALSE(bArmedAfterwards);
    ASSERT_TRUE(UpdateUntilAllReturned());

    // The worker still runs: a line queued now is judged.
    ChatFilterMessage* pLater = Queue("65:65:later");
    ASSERT_TRUE(UpdateUntilAllReturned());
    EXPECT_EQ(pLater->m_Result, ChatFilterMessage::FR_Good);
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_NE(pMsg->m_Result, ChatFilterMessage::FR_Waiting) << pMsg->m_strText;
    }
}

// The allocations of one Update that starts three lines and refuses one: the
// lines' texts and addresses, the request list, the refused list, the result
// queue, the console lines.
INSTANTIATE_TEST_SUITE_P(EachAllocation, OutOfMemory, testing::Range(0L, 10L));

}  // namespace
