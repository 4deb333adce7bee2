// libcurl's own allocator hook makes curl_easy_init or curl_multi_init yield
// no handle on demand. The hook can only be installed before libcurl's global
// set-up, which happens once per process, so these tests live in a program
// of their own.
#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "Queues.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::AnswerProbeThen;
using quillon_test::AvailableLine;
using quillon_test::FilterServiceTest;
using quillon_test::HttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::ProbeFailureLine;
using quillon_test::REJECTED_LINE;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::TEST_LINE;
using quillon_test::TEST_LINE_REQUEST;
using quillon_test::VerdictBody;

namespace {

// libcurl's allocations: after g_nAllowed more of them succeed, the next
// g_nToFail fail. All of libcurl's calls here run on the test's thread.
std::atomic<long> g_nAllocations{0};
std::atomic<long> g_nAllowed{0};
std::atomic<long> g_nToFail{0};
std::atomic<long> g_nFailed{0};

bool AllocationFails() {
    ++g_nAllocations;
    if (g_nToFail == 0) {
        return false;
    }
    if (g_nAllowed > 0) {
        --g_nAllowed;
        return false;
    }
    --g_nToFail;
    ++g_nFailed;
    return true;
}

void* HookMalloc(size_t nSize) {
    return AllocationFails() ? nullptr : malloc(nSize);
}

void HookFree(void* p) {
    free(p);
}

void* HookRealloc(void* p, size_t nSize) {
    return AllocationFails() ? nullptr : realloc(p, nSize);
}

char* HookStrdup(const char* sz) {
    return AllocationFails() ? nullptr : strdup(sz);
}

void* HookCalloc(size_t nCount, size_t nSize) {
    return AllocationFails() ? nullptr : calloc(nCount, nSize);
}

class FailingAllocatorEnvironment : public testing::Environment {
public:
    void SetUp() override {
        ASSERT_EQ(curl_global_init_mem(CURL_GLOBAL_ALL, HookMalloc, HookFree, HookRealloc,
                                       HookStrdup, HookCalloc),
                  CURLE_OK);
    }
};

testing::Environment* const g_pEnvironment =
    testing::AddGlobalTestEnvironment(new FailingAllocatorEnvironment);

// How many allocations a successful curl_easy_init makes.
long AllocationsOfEasyInit() {
    const long nBefore = g_nAllocations;
    CURL* pCurlE = curl_easy_init();
    const long nMade = g_nAllocations - nBefore;
    curl_easy_cleanup(pCurlE);
    return nMade;
}

enum class Handle { Easy, Multi };

struct FailureCase {
    const char* szName;
    Handle handle;
};

void PrintTo(const FailureCase& c, std::ostream* os) {
    *os << c.szName;
}

class HandleCreationFailure : public FilterServiceTest,
                              public testing::WithParamInterface<FailureCase> {
protected:
    // The next handle creation of the chosen kind yields no handle; curl_easy_init
    // comes first in every transfer, so a multi failure lets it succeed first.
    void FailNextCreation() {
        const long nEasyAllocations = AllocationsOfEasyInit();
        ASSERT_GT(nEasyAllocations, 0) << "libcurl does not allocate through the hook";
        g_nFailed = 0;
        g_nAllowed = GetParam().handle == Handle::Multi ? nEasyAllocations : 0;
        g_nToFail = 1;
    }

    void TearDown() override {
        g_nToFail = 0;
        FilterServiceTest::TearDown();
    }
};

TEST_P(HandleCreationFailure, EndsTheProbeAsFailedAndANewOneStartsNextCycle) {
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ChatFilterMessage* pMsg = Queue(TEST_LINE);
    ASSERT_NO_FATAL_FAILURE(FailNextCreation());

    StdoutCapture capture;
    m_pWorker->Run();
    EXPECT_EQ(g_nFailed, 1);
    EXPECT_EQ(m_pWorker->m_pConnectionTest, nullptr);
    EXPECT_FALSE(m_pWorker->m_bServerAvailable);
    ASSERT_TRUE(RunUntil([&] { return m_pWorker->m_bServerAvailable; }));
    EXPECT_EQ(capture.Stop(), ProbeFailureLine(server.CheckUrl(), "Failed initialization") +
                                  AvailableLine(server.CheckUrl()));

    EXPECT_EQ(server.RequestLines(), std::vector<std::string>{PROBE_REQUEST_LINE});
    std::vector<ChatFilterMessage*> inbound = TakeInbound();
    EXPECT_EQ(inbound, std::vector<ChatFilterMessage*>{pMsg});
    ReleaseAll(inbound);
}

INSTANTIATE_TEST_SUITE_P(Handles, HandleCreationFailure,
                         testing::Values(FailureCase{"EasyHandle", Handle::Easy},
                                         FailureCase{"MultiHandle", Handle::Multi}),
                         [](const testing::TestParamInfo<FailureCase>& info) {
                             return info.param.szName;
                         });

class AllocationFailureAtSetUp : public FilterServiceTest,
                                 public testing::WithParamInterface<long> {
protected:
    void TearDown() override {
        g_nToFail = 0;
        FilterServiceTest::TearDown();
    }
};

// Memory that runs out while a line's transfer is set up is a shortage of
// this host, not a verdict: the line waits and is sent once memory is back.
TEST_P(AllocationFailureAtSetUp, TheLineWaitsAndIsJudgedLaterWithoutAnError) {
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(TEST_LINE);
    g_nFailed = 0;
    g_nAllowed = GetParam();
    g_nToFail = 1;

    StdoutCapture capture;
    RunCycles(1);
    ASSERT_EQ(g_nFailed, 1) << "the allocation did not fail in the first cycle";
    EXPECT_TRUE(m_Results.empty());
    EXPECT_EQ(m_pWorker->CountResources().m_nWaitingLines + m_pWorker->m_RequestsList.size(), 1u);
    ASSERT_TRUE(RunUntilResults(1));
    EXPECT_EQ(capture.Stop(), "");

    EXPECT_EQ(m_Results, std::vector<ChatFilterMessage*>{pMsg});
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
    const std::vector<std::string> expected = {PROBE_REQUEST_LINE, TEST_LINE_REQUEST};
    EXPECT_EQ(server.RequestLines(), expected);
}

// From the first allocation of the cycle to ones inside libcurl's connect, all
// before the request is sent. Not the 18th: libcurl 7.88 ignores a failure to
// copy the query out of the URL and sends the bare address instead.
INSTANTIATE_TEST_SUITE_P(Allocations, AllocationFailureAtSetUp,
                         testing::Values(0, 1, 4, 8, 16, 24, 32));

class AllocationFailureInHandleSetUp : public FilterServiceTest,
                                       public testing::WithParamInterface<long> {
protected:
    void TearDown() override {
        g_nToFail = 0;
        unsetenv("http_proxy");
        FilterServiceTest::TearDown();
    }
};

// A handle that missed one of its options for want of memory is not used:
// without its empty proxy, for one, it would follow the environment's proxy.
TEST_P(AllocationFailureInHandleSetUp, NoTransferRunsOnAHandleThatMissedAnOption) {
    ScriptedServer proxy(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('1'))); });
    setenv("http_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ChatFilterMessage* pMsg = Queue(TEST_LINE);
    g_nFailed = 0;
    g_nAllowed = GetParam();
    g_nToFail = 1;

    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(1));
    capture.Stop();
    EXPECT_EQ(g_nFailed, 1);
    EXPECT_EQ(proxy.ConnectionCount(), 0u) << "a transfer went to the proxy";
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
}

// The allocations of the probe's multi and easy handles and their options.
INSTANTIATE_TEST_SUITE_P(Allocations, AllocationFailureInHandleSetUp, testing::Range(0L, 24L));

class AllocationFailureForAWhile : public FilterServiceTest {
protected:
    void FailEveryAllocation() {
        g_nAllowed = 0;
        g_nToFail = 1000 * 1000 * 1000;
    }

    void TearDown() override {
        g_nToFail = 0;
        FilterServiceTest::TearDown();
    }
};

// However long libcurl finds no memory, Run returns, and the lines wait in the
// order they were queued until memory is back: the one that waited goes first.
TEST_F(AllocationFailureForAWhile, RunReturnsAndTheLinesWaitInTheirOrder) {
    // One start a cycle, so the order of the starts shows.
    ChatFilterThread::m_nMinStartsPerCycle = 1;
    ChatFilterThread::m_nStartsPerSecond = 0;
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    ASSERT_TRUE(MakeAvailable(server));
    for (const char* szText : {"65:65:first", "65:65:second", "65:65:third"}) {
        Queue(szText);
    }

    StdoutCapture capture;
    FailEveryAllocation();
    RunCycles(20);
    g_nToFail = 0;
    EXPECT_TRUE(m_Results.empty());
    // A line queued now goes after those that waited.
    Queue("65:65:fourth");
    RunCycles(1);
    std::vector<ChatFilterMessage*> started = m_Results;
    for (const ChatFilterThread::FilterRequest& request : m_pWorker->m_RequestsList) {
        started.push_back(request.m_pMsg);
    }
    EXPECT_EQ(started, std::vector<ChatFilterMessage*>{m_Created.front()})
        << "the line that waited goes first";
    ASSERT_TRUE(RunUntilResults(4));
    EXPECT_EQ(capture.Stop(), "");

    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
    std::vector<std::string> requests = server.RequestLines();
    std::sort(requests.begin(), requests.end());
    const std::vector<std::string> expected = {
        PROBE_REQUEST_LINE, "GET /check?text=first HTTP/1.1", "GET /check?text=fourth HTTP/1.1",
        "GET /check?text=second HTTP/1.1", "GET /check?text=third HTTP/1.1"};
    EXPECT_EQ(requests, expected) << "each sent once";
}

// Memory that runs out once the request is out may have cost the line its
// verdict, but the service saw it: the line comes back as Error, never sent twice.
TEST_F(AllocationFailureForAWhile, AfterTheRequestWasSentTheLineIsAnErrorAndNotSentAgain) {
    std::mutex mutex;
    std::condition_variable answerMayGo;
    bool bAnswerMayGo = false;
    ScriptedServer server(AnswerProbeThen([&](const std::string&) {
        std::unique_lock<std::mutex> lock(mutex);
        answerMayGo.wait_for(lock, std::chrono::seconds(5), [&] { return bAnswerMayGo; });
        return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
    }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue(TEST_LINE);
    ASSERT_TRUE(RunUntil([&] { return server.RequestLines().size() == 2; }));

    StdoutCapture capture;
    FailEveryAllocation();
    {
        std::lock_guard<std::mutex> lock(mutex);
        bAnswerMayGo = true;
    }
    answerMayGo.notify_all();
    const bool bBack = RunUntilResults(1);
    g_nToFail = 0;
    ASSERT_TRUE(bBack);
    RunCycles(10);
    const std::string strPrinted = capture.Stop();

    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_NE(strPrinted.find("('Out of memory')"), std::string::npos) << strPrinted;
    EXPECT_EQ(server.RequestLines(),
              (std::vector<std::string>{PROBE_REQUEST_LINE, TEST_LINE_REQUEST}));
}

}  // namespace
