// How the worker treats answers: a slow one on a fresh connection is waited
// for, one that is not its own never judges a line, a Retry-After past the
// deadline is not waited out, a line past its deadline is not sent; and what
// the verdicts it keeps count in bytes.
#include <atomic>
#include <chrono>
#include <future>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Queues.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using Outcome = Korvane::ChatFilterMessage::Outcome;
using quillon_test::AnswerProbeThen;
using quillon_test::EchoingRequestId;
using quillon_test::GoodVerdict;
using quillon_test::HttpResponse;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::Reply;
using quillon_test::RequestsFor;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::VerdictBody;

namespace {

using std::chrono::milliseconds;

constexpr auto WAIT = std::chrono::seconds(10);
const char* const LINE = "65:65:slur";
const char* const LINE_REQUEST = "GET /check?text=slur HTTP/1.1";

class PolicyRulesTest : public quillon_test::FilterServiceTest {
protected:
    // Queues the line and runs until it is back.
    ChatFilterMessage* Judge(const std::string& strLine) {
        ChatFilterMessage* pMsg = Queue(strLine);
        EXPECT_TRUE(RunUntilResults(m_Results.size() + 1)) << strLine;
        return pMsg;
    }
};

struct ShortWaitCase {
    const char* szName;
    bool bServiceKeepsConnections;
    bool bReuseConnections;
    size_t nRequestsPerLine;
};

void PrintTo(const ShortWaitCase& c, std::ostream* os) {
    *os << c.szName;
}

class ShortAnswerWait : public PolicyRulesTest,
                        public testing::WithParamInterface<ShortWaitCase> {};

// The short wait tells a kept connection that died while idle; a fresh
// connection has no such doubt, and a service slower than the wait still
// judges the line there, on its first transfer.
TEST_P(ShortAnswerWait, EndsOnlyRequestsOnKeptConnections) {
    const ShortWaitCase& c = GetParam();
    ChatFilterThread::m_nReusedConnectionAnswerWaitMs = 100;
    ChatFilterThread::m_bReuseConnections = c.bReuseConnections;
    ScriptedServer server([&](const std::string& strRequestLine) {
        const bool bProbe = strRequestLine == PROBE_REQUEST_LINE;
        if (!bProbe) {
            std::this_thread::sleep_for(milliseconds(400));
        }
        const std::string strBody = bProbe ? "{}" : VerdictBody('1');
        return c.bServiceKeepsConnections ? Reply::KeepOpen(KeepAliveHttpResponse(200, strBody))
                                          : Reply::Bytes(HttpResponse(200, strBody));
    });
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture capture;
    const std::vector<std::string> lines = {"65:65:one", "65:65:two"};
    for (const std::string& strLine : lines) {
        Judge(strLine);
    }
    capture.Stop();

    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Bad) << pMsg->m_strText;
        EXPECT_EQ(pMsg->m_eOutcome, Outcome::Verdict) << pMsg->m_strText;
    }
    for (const char* szText : {"one", "two"}) {
        EXPECT_EQ(RequestsFor(server, "GET /check?text=" + std::string(szText) + " HTTP/1.1"),
                  c.nRequestsPerLine)
            << szText;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Connections, ShortAnswerWait,
    testing::Values(ShortWaitCase{"FreshFromAServiceThatClosesThem", false, true, 1},
                    ShortWaitCase{"FreshWithReuseOff", true, false, 1},
                    // Each line waits out the wait on a kept connection, then goes fresh.
                    ShortWaitCase{"Kept", true, true, 2}),
    [](const testing::TestParamInfo<ShortWaitCase>& info) { return info.param.szName; });

// What keeps the line from going again once an answer not its own came.
enum class LastChance { BothTransfersAnsweredByAnother, DeadlineTooClose, TimeLimitTooClose };

struct NotOwnCase {
    const char* szName;
    LastChance lastChance;
    size_t nRequests;
};

void PrintTo(const NotOwnCase& c, std::ostream* os) {
    *os << c.szName;
}

class AnswerNotItsOwn : public PolicyRulesTest, public testing::WithParamInterface<NotOwnCase> {};

// Every answer carries another request's id and a Bad verdict: whether or not
// the line can go again, no such answer judges it.
TEST_P(AnswerNotItsOwn, NeverJudgesTheLineThatCannotGoAgain) {
    const NotOwnCase& c = GetParam();
    ChatFilterThread::m_nMaxAttempts = 1;
    std::promise<void> open;
    const std::shared_future<void> opened = open.get_future().share();
    ScriptedServer server(AnswerProbeThen([&](const std::string&) {
        opened.wait_for(WAIT);
        return Reply::Bytes(
            EchoingRequestId(HttpResponse(200, VerdictBody('1')), "0123456789abcdef01234567"));
    }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture capture;
    ChatFilterMessage* pMsg = Queue(LINE);
    ASSERT_TRUE(RunUntil([&] { return RequestsFor(server, LINE_REQUEST) == 1; }));
    // The host shortens the line's time while its request is out.
    std::this_thread::sleep_for(milliseconds(20));
    if (c.lastChance == LastChance::DeadlineTooClose) {
        ChatFilterThread::m_nVerdictDeadlineMs = 1;
    } else if (c.lastChance == LastChance::TimeLimitTooClose) {
        ChatFilterThread::m_nTransferTimeoutMs = 1;
    }
    open.set_value();
    ASSERT_TRUE(RunUntilResults(1));
    RunCycles(20);
    capture.Stop();

    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_NE(pMsg->m_eOutcome, Outcome::Verdict);
    EXPECT_EQ(RequestsFor(server, LINE_REQUEST), c.nRequests);
    EXPECT_EQ(Snapshot().m_nAnswersNotTheirOwn, c.nRequests);
    EXPECT_EQ(Snapshot().m_nCacheEntries, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerNotItsOwn,
    testing::Values(
        NotOwnCase{"BothTransfersAnsweredByAnother", LastChance::BothTransfersAnsweredByAnother, 2},
        NotOwnCase{"DeadlineTooCloseForAnotherTransfer", LastChance::DeadlineTooClose, 1},
        NotOwnCase{"TimeLimitTooCloseForAnotherTransfer", LastChance::TimeLimitTooClose, 1}),
    [](const testing::TestParamInfo<NotOwnCase>& info) { return info.param.szName; });

// A busy service that asks for more time than the line has left: the line
// ends with the busy answer now, rather than waiting for its deadline.
TEST_F(PolicyRulesTest, ARetryAfterBeyondTheDeadlineEndsTheLineAtOnce) {
    ChatFilterThread::m_nVerdictDeadlineMs = 3000;
    ChatFilterThread::m_nMaxAttempts = 3;
    ChatFilterThread::m_nBackoffBaseMs = 10;
    ChatFilterThread::m_nBackoffCeilingMs = 40;
    ScriptedServer server(AnswerProbeThen([](const std::string&) {
        return Reply::Bytes(
            "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 30\r\nContent-Length: 0\r\n"
            "Connection: close\r\n\r\n");
    }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture capture;
    const ChatFilterMessage* pMsg = Judge(LINE);
    capture.Stop();

    EXPECT_EQ(pMsg->m_eOutcome, Outcome::ServiceBusy);
    EXPECT_EQ(pMsg->m_nHttpStatus, 503);
    EXPECT_EQ(pMsg->m_nAttempts, 1);
    EXPECT_EQ(RequestsFor(server, LINE_REQUEST), 1u);
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    EXPECT_EQ(snapshot.m_nRetries, 0u);
    EXPECT_EQ(snapshot.m_nOutcomes[static_cast<size_t>(Outcome::ServiceBusy)], 1u);
}

// A line RequestFiltering finds in the cache goes back within the call, as
// the cached verdict; only a 2xx answer's verdict is kept for it.
TEST_F(PolicyRulesTest, RequestFilteringHandsACachedVerdictBackWithinTheCall) {
    ScriptedServer server(AnswerProbeThen([](const std::string& strRequestLine) {
        if (strRequestLine.find("not-found") != std::string::npos) {
            return Reply::Bytes("HTTP/1.1 404 Not Found\r\nContent-Length: " +
                                std::to_string(VerdictBody('1').size()) +
                                "\r\nConnection: close\r\n\r\n" + VerdictBody('1'));
        }
        return GoodVerdict();
    }));
    ASSERT_TRUE(MakeAvailable(server));
    Judge(LINE);
    Judge("65:65:not-found");

    ChatFilterMessage* pCached = quillon_test::NewMessage(LINE);
    m_Created.push_back(pCached);
    EXPECT_FALSE(m_pWorker->RequestFiltering(pCached)) << "no transfer started";
    CollectResults();
    ASSERT_EQ(m_Results.size(), 3u);
    EXPECT_EQ(m_Results.back(), pCached);
    EXPECT_EQ(pCached->m_eOutcome, Outcome::CachedVerdict);
    EXPECT_EQ(pCached->m_Result, ChatFilterMessage::FR_Good);

    const ChatFilterMessage* pAgain = Judge("65:65:not-found");
    EXPECT_NE(pAgain->m_eOutcome, Outcome::CachedVerdict) << "a 404's verdict is not kept";
    EXPECT_EQ(RequestsFor(server, "GET /check?text=not-found HTTP/1.1"), 2u);
}

// A retry reads only its own answer: the busy answer's body, verdict-like as
// it is, is gone before the next attempt.
TEST_F(PolicyRulesTest, ARetryReadsOnlyItsOwnAnswer) {
    ChatFilterThread::m_nVerdictDeadlineMs = 3000;
    ChatFilterThread::m_nMaxAttempts = 3;
    ChatFilterThread::m_nBackoffBaseMs = 10;
    ChatFilterThread::m_nBackoffCeilingMs = 40;
    const std::string strBusyBody = VerdictBody('1');
    std::atomic<size_t> nAnswered{0};
    ScriptedServer server(AnswerProbeThen([&](const std::string&) {
        if (nAnswered++ == 0) {
            return Reply::Bytes("HTTP/1.1 503 Service Unavailable\r\nContent-Length: " +
                                std::to_string(strBusyBody.size()) +
                                "\r\nConnection: close\r\n\r\n" + strBusyBody);
        }
        return GoodVerdict();
    }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture capture;
    const ChatFilterMessage* pMsg = Judge(LINE);
    capture.Stop();

    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
    EXPECT_EQ(pMsg->m_nAttempts, 2);
    EXPECT_EQ(Snapshot().m_nRetries, 1u);
}

// A line whose deadline has passed while the host was held up comes back as
// DeadlinePassed without a request: its verdict could no longer be used. With
// a cycle's share of expired lines of one, the oldest comes back as the worker
// watches the queue and the others as it takes them; none is sent.
TEST_F(PolicyRulesTest, LinesQueuedPastTheirDeadlineAreNotSent) {
    constexpr size_t LINES = 6;
    constexpr long DEADLINE_MS = 300;
    ChatFilterThread::m_nMaxExpiredPerCycle = 1;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterThread::m_nVerdictDeadlineMs = DEADLINE_MS;
    StdoutCapture capture;
    for (size_t i = 0; i < LINES; ++i) {
        Queue("65:65:line " + std::to_string(i));
    }
    std::this_thread::sleep_for(milliseconds(2 * DEADLINE_MS));
    ASSERT_TRUE(RunUntilResults(LINES));
    RunCycles(20);
    capture.Stop();

    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_eOutcome, Outcome::DeadlinePassed) << pMsg->m_strText;
        EXPECT_EQ(pMsg->m_nAttempts, 0) << pMsg->m_strText;
    }
    EXPECT_EQ(server.RequestLines(), std::vector<std::string>{PROBE_REQUEST_LINE});
}

// A line between two attempts whose deadline passes while the host is held
// up is past it when its next attempt falls due: it comes back as
// DeadlinePassed, and that attempt is never sent.
TEST_F(PolicyRulesTest, ALineDueForAnotherAttemptPastItsDeadlineIsNotSent) {
    constexpr long DEADLINE_MS = 300;
    ChatFilterThread::m_nMaxAttempts = 3;
    ChatFilterThread::m_nBackoffBaseMs = 40;
    ChatFilterThread::m_nBackoffCeilingMs = 40;
    std::atomic<size_t> nAsked{0};
    ScriptedServer server(AnswerProbeThen([&](const std::string&) {
        return ++nAsked == 1 ? Reply::Bytes(HttpResponse(503, "")) : GoodVerdict();
    }));
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterThread::m_nVerdictDeadlineMs = DEADLINE_MS;
    StdoutCapture capture;
    ChatFilterMessage* pMsg = Queue(LINE);
    ASSERT_TRUE(RunUntil([&] { return Snapshot().m_nAwaitingRetry == 1; }));
    std::this_thread::sleep_for(milliseconds(2 * DEADLINE_MS));
    ASSERT_TRUE(RunUntilResults(1));
    RunCycles(20);
    capture.Stop();

    EXPECT_EQ(pMsg->m_eOutcome, Outcome::DeadlinePassed);
    EXPECT_EQ(pMsg->m_nAttempts, 1);
    EXPECT_EQ(RequestsFor(server, LINE_REQUEST), 1u);
}

class CacheBytes : public PolicyRulesTest, public testing::WithParamInterface<size_t> {};

// An entry costs its bookkeeping, and a text too long to live inside its
// string costs its own allocation besides: its bytes, its NUL, and what the
// heap adds to an allocation (a header and rounding, at most 32 bytes).
TEST_P(CacheBytes, CountTheTextOfALongEntryBesidesItsBookkeeping) {
    const size_t nLength = GetParam();
    const size_t nInPlace = std::string().capacity();
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    Judge("65:65:a");
    const size_t nBookkeeping = Snapshot().m_nCacheBytes;
    Judge("65:65:" + std::string(nLength, 'b'));
    ASSERT_EQ(Snapshot().m_nCacheEntries, 2u);
    const size_t nEntryBytes = Snapshot().m_nCacheBytes - nBookkeeping;

    if (nLength <= nInPlace) {
        EXPECT_EQ(nEntryBytes, nBookkeeping);
    } else {
        EXPECT_GE(nEntryBytes, nBookkeeping + nLength + 1);
        EXPECT_LE(nEntryBytes, nBookkeeping + nLength + 1 + 32);
    }
}

INSTANTIATE_TEST_SUITE_P(TextLengths, CacheBytes,
                         testing::Values(std::string().capacity(), std::string().capacity() + 1,
                                         100, 250),
                         [](const testing::TestParamInfo<size_t>& info) {
                             return "Bytes" + std::to_string(info.param);
                         });

}  // namespace
