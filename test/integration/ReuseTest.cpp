// Connections kept open between lines, the set-up budget of a poll cycle and
// what stays open once the transfers have ended, against scripted servers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Queues.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::AnswerProbeThen;
using quillon_test::EchoingRequestId;
using quillon_test::FilterServiceTest;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::VerdictBody;

namespace {

constexpr std::chrono::seconds WAIT{5};

class ReuseTest : public FilterServiceTest {
protected:
    // These cases weigh the budget and the set-up ceiling: their cycles come
    // back to back, a tick whose share would leave room for the floor alone.
    ReuseTest() { ChatFilterThread::m_nUpdateSharePercent = 0; }

    void QueueLines(size_t nLines) {
        for (size_t i = 0; i < nLines; ++i) {
            Queue("65:65:line " + std::to_string(i));
        }
    }

    // Lets go of the lines no cycle took.
    void ReleaseInbound() {
        std::vector<ChatFilterMessage*> inbound = TakeInbound();
        ReleaseAll(inbound);
    }
};

std::string RequestLineOf(const std::string& strText) {
    return "GET /check?text=" + strText + " HTTP/1.1";
}

Reply KeptOpenVerdict(const std::string& strRequestLine) {
    return Reply::KeepOpen(
        KeepAliveHttpResponse(200, strRequestLine == PROBE_REQUEST_LINE ? "{}" : VerdictBody('0')));
}

TEST_F(ReuseTest, LinesOneAfterAnotherTravelOnTheConnectionOfTheProbe) {
    ScriptedServer server(KeptOpenVerdict);
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture capture;
    for (const char* szText : {"one", "two", "three"}) {
        Queue(std::string("65:65:") + szText);
        ASSERT_TRUE(RunUntilResults(m_Created.size()));
    }
    EXPECT_EQ(capture.Stop(), "");

    const std::vector<std::string> expectedLines = {PROBE_REQUEST_LINE, RequestLineOf("one"),
                                                    RequestLineOf("two"), RequestLineOf("three")};
    EXPECT_EQ(server.RequestLines(), expectedLines);
    EXPECT_EQ(server.RequestConnections(), (std::vector<size_t>{0, 0, 0, 0}));
    EXPECT_EQ(server.ConnectionCount(), 1u);
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
}

// Once a service has echoed a request's id, an answer on a kept connection
// without one is not its own; that is learnt of the service at one address,
// and forgotten when the address changes to a service that echoes nothing.
TEST_F(ReuseTest, AServiceThatEchoesIdsIsLearntForItsAddressAlone) {
    std::atomic<bool> bEchoing{true};
    ScriptedServer echoing([&](const std::string& strRequestLine) {
        const Reply kept = KeptOpenVerdict(strRequestLine);
        return bEchoing ? Reply::KeepOpen(EchoingRequestId(kept.strBytes)) : kept;
    });
    ScriptedServer silent(KeptOpenVerdict);
    ASSERT_TRUE(MakeAvailable(echoing));
    StdoutCapture capture;
    Queue("65:65:one");
    ASSERT_TRUE(RunUntilResults(1));
    bEchoing = false;
    Queue("65:65:two");
    ASSERT_TRUE(RunUntilResults(2));
    EXPECT_EQ(capture.Stop(),
              "Chat filter answer not its own - '" + echoing.CheckUrl() + "' (no request id).\n\r");
    EXPECT_EQ(echoing.RequestLines(),
              (std::vector<std::string>{PROBE_REQUEST_LINE, RequestLineOf("one"),
                                        RequestLineOf("two"), RequestLineOf("two")}));
    EXPECT_EQ(echoing.RequestConnections(), (std::vector<size_t>{0, 0, 0, 1}));

    ChatFilterThread::m_ChatFilterAddress = silent.CheckUrl();
    StdoutCapture quiet;
    for (const char* szText : {"three", "four"}) {
        Queue(std::string("65:65:") + szText);
        ASSERT_TRUE(RunUntilResults(m_Created.size()));
    }
    EXPECT_EQ(quiet.Stop().find("not its own"), std::string::npos);
    EXPECT_EQ(silent.ConnectionCount(), 1u);
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
    EXPECT_EQ(Snapshot().m_nAnswersNotTheirOwn, 1u);
}

TEST_F(ReuseTest, AConnectionIdleLongerThanTheIdleBoundIsNotUsedAgain) {
    ChatFilterThread::m_nMaxConnectionIdleSeconds = 1;
    ScriptedServer server(KeptOpenVerdict);
    ASSERT_TRUE(MakeAvailable(server));
    Queue("65:65:one");
    ASSERT_TRUE(RunUntilResults(1));
    // libcurl counts idle time in whole seconds, and only more than the bound counts.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    Queue("65:65:two");
    ASSERT_TRUE(RunUntilResults(2));

    EXPECT_EQ(server.RequestConnections(), (std::vector<size_t>{0, 0, 1}));
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
}

TEST_F(ReuseTest, WithoutReuseEveryLineHasAConnectionOfItsOwnThatTheWorkerCloses) {
    ChatFilterThread::m_bReuseConnections = false;
    ScriptedServer server(KeptOpenVerdict);
    ASSERT_TRUE(MakeAvailable(server));
    for (const char* szText : {"one", "two", "three"}) {
        Queue(std::string("65:65:") + szText);
        ASSERT_TRUE(RunUntilResults(m_Created.size()));
        EXPECT_EQ(m_pWorker->CountResources().m_nOpenSockets, 0) << szText;
    }

    EXPECT_EQ(server.RequestConnections(), (std::vector<size_t>{0, 1, 2, 3}));
    EXPECT_EQ(Snapshot().m_nConnectionsReused, 0u);
    EXPECT_TRUE(server.WaitForKeptOpenClosedByClient(4, WAIT));
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
}

TEST_F(ReuseTest, AKeptConnectionThatBreaksWhenReusedCostsTheLineNothing) {
    ScriptedServer server([](const std::string& strRequestLine) {
        return Reply::KeepOpenThenDropTheNextRequest(KeepAliveHttpResponse(
            200, strRequestLine == PROBE_REQUEST_LINE ? "{}" : VerdictBody('1')));
    });
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture capture;
    for (const char* szText : {"one", "two", "three"}) {
        Queue(std::string("65:65:") + szText);
        ASSERT_TRUE(RunUntilResults(m_Created.size()));
    }
    EXPECT_EQ(capture.Stop(), "") << "no transfer error line";

    // Each line was first sent on the kept connection, which the service
    // dropped, and then on a fresh one.
    const std::vector<std::string> expectedLines = {
        PROBE_REQUEST_LINE,   RequestLineOf("one"),   RequestLineOf("one"),  RequestLineOf("two"),
        RequestLineOf("two"), RequestLineOf("three"), RequestLineOf("three")};
    EXPECT_EQ(server.RequestLines(), expectedLines);
    EXPECT_EQ(server.RequestConnections(), (std::vector<size_t>{0, 0, 1, 1, 2, 2, 3}));
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Bad) << pMsg->m_strText;
    }
}

// Holds every answer until the chosen number of requests has arrived, so
// that many connections are open at once.
class AnswerTogether {
public:
    explicit AnswerTogether(size_t nRequests) : m_nWaitingFor(nRequests) {}

    Reply operator()(const std::string& strRequestLine) {
        if (strRequestLine == PROBE_REQUEST_LINE) {
            return KeptOpenVerdict(strRequestLine);
        }
        std::unique_lock<std::mutex> lock(m_Mutex);
        if (m_nWaitingFor > 0 && --m_nWaitingFor == 0) {
            m_AllArrived.notify_all();
        }
        m_AllArrived.wait_for(lock, WAIT, [&] { return m_nWaitingFor == 0; });
        return KeptOpenVerdict(strRequestLine);
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_AllArrived;
    size_t m_nWaitingFor;
};

// libcurl reads at most its 4 kB buffer at a time, so an answer of exactly that
// size ends its read and whatever the service wrote behind it stays unread.
std::string AnswerFillingOneRead(char cResultCode) {
    const std::string strHead = "HTTP/1.1 200 OK\r\nContent-Length: 4055\r\n\r\n";
    std::string strBody = VerdictBody(cResultCode);
    strBody.resize(4096 - strHead.size(), ' ');
    return strHead + strBody;
}

TEST_F(ReuseTest, AnAnswerWithBytesBehindItOnAKeptConnectionIsNotTrustedAndGoesAgainFresh) {
    std::mutex mutex;
    size_t nAsked = 0;
    ScriptedServer server([&](const std::string& strRequestLine) {
        if (strRequestLine == PROBE_REQUEST_LINE) {
            return KeptOpenVerdict(strRequestLine);
        }
        std::lock_guard<std::mutex> lock(mutex);
        // The first answer may be a stray meant for another request: the bytes
        // behind it say the connection is out of step.
        return ++nAsked == 1 ? Reply::KeepOpen(AnswerFillingOneRead('0') +
                                               KeepAliveHttpResponse(200, VerdictBody('0')))
                             : Reply::KeepOpen(KeepAliveHttpResponse(200, VerdictBody('1')));
    });
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pMsg = Queue("65:65:one");
    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(1));
    EXPECT_EQ(capture.Stop(), "Chat filter answer not its own - '" + server.CheckUrl() +
                                  "' (bytes after the answer).\n\r");

    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Bad);
    EXPECT_EQ(Snapshot().m_nAnswersNotTheirOwn, 1u);
    EXPECT_EQ(
        server.RequestLines(),
        (std::vector<std::string>{PROBE_REQUEST_LINE, RequestLineOf("one"), RequestLineOf("one")}));
    EXPECT_EQ(server.RequestConnections(), (std::vector<size_t>{0, 0, 1}));
}

TEST_F(ReuseTest, AnAnswerWithABodyWhereNoneMayBeClosesItsConnection) {
    ScriptedServer server([](const std::string& strRequestLine) {
        return strRequestLine == RequestLineOf("one")
                   ? Reply::KeepOpen("HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n")
                   : KeptOpenVerdict(strRequestLine);
    });
    ASSERT_TRUE(MakeAvailable(server));
    Queue("65:65:one");
    ASSERT_TRUE(RunUntilResults(1));
    Queue("65:65:two");
    ASSERT_TRUE(RunUntilResults(2));

    EXPECT_EQ(m_Created[0]->m_Result, ChatFilterMessage::FR_Error) << "a 204 carries no verdict";
    EXPECT_EQ(m_Created[1]->m_Result, ChatFilterMessage::FR_Good);
    EXPECT_EQ(server.RequestConnections(), (std::vector<size_t>{0, 0, 1}));
}

// Each connection is checked by the request that uses it; a check that broke a
// connection under another transfer would make libcurl send that line again.
TEST_F(ReuseTest, ABurstOnKeptConnectionsSendsEveryLineOnce) {
    constexpr size_t LINES = 600;
    ChatFilterThread::m_nMaxRequestsInFlight = 32;
    ScriptedServer server(KeptOpenVerdict);
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(LINES);
    StdoutCapture capture;
    ASSERT_TRUE(RunUntilResults(LINES));
    EXPECT_EQ(capture.Stop(), "");

    EXPECT_EQ(server.RequestLines().size(), LINES + 1);
    EXPECT_LT(server.ConnectionCount(), LINES / 2) << "lines shared connections";
}

// Answers every wave of requests together once the whole wave has arrived, so
// that the lines in flight all end at once while more wait in the queue.
class AnswerInWaves {
public:
    explicit AnswerInWaves(size_t nWave) : m_nWave(nWave) {}

    Reply operator()(const std::string& strRequestLine) {
        if (strRequestLine == PROBE_REQUEST_LINE) {
            return KeptOpenVerdict(strRequestLine);
        }
        std::unique_lock<std::mutex> lock(m_Mutex);
        const size_t nWave = m_nArrived++ / m_nWave;
        if (m_nArrived % m_nWave == 0) {
            m_WaveArrived.notify_all();
        }
        m_WaveArrived.wait_for(lock, WAIT, [&] { return m_nArrived >= (nWave + 1) * m_nWave; });
        return KeptOpenVerdict(strRequestLine);
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_WaveArrived;
    const size_t m_nWave;
    size_t m_nArrived = 0;
};

// Between waves nothing is in flight, but lines are still queued: no
// connection closes, so the burst needs no more connections than a wave.
TEST_F(ReuseTest, ABurstInWavesKeepsItsConnectionsWhileLinesAreQueued) {
    constexpr size_t WAVE = 32;
    constexpr size_t LINES = 12 * WAVE;
    ChatFilterThread::m_nMaxRequestsInFlight = WAVE;
    ChatFilterThread::m_nMaxIdleConnections = 1;
    AnswerInWaves answers(WAVE);
    ScriptedServer server([&](const std::string& strLine) { return answers(strLine); });
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(LINES);
    ASSERT_TRUE(RunUntilResults(LINES));

    EXPECT_EQ(server.RequestLines().size(), LINES + 1);
    EXPECT_EQ(server.ConnectionCount(), WAVE);
    EXPECT_EQ(m_pWorker->CountResources().m_nMultiHandlesMade, 1u);
}

TEST_F(ReuseTest, ARecycledHandleHoldsNothingOfItsLastTransfer) {
    ScriptedServer server(KeptOpenVerdict);
    ASSERT_TRUE(MakeAvailable(server));
    Queue("65:65:one");
    ASSERT_TRUE(RunUntilResults(1));
    ASSERT_EQ(m_pWorker->CountResources().m_nSpareEasyHandles, 1u);

    // The next line takes the spare handle; before its first step it must
    // report nothing of the answer to the line before.
    Queue("65:65:two");
    m_pWorker->UpdateMessageRequests();
    ASSERT_EQ(m_pWorker->m_RequestsList.size(), 1u);
    CURL* pCurlE = m_pWorker->m_RequestsList.front().m_pCurlE;
    long nStatus = -1;
    long nRequestBytes = -1;
    ASSERT_EQ(curl_easy_getinfo(pCurlE, CURLINFO_RESPONSE_CODE, &nStatus), CURLE_OK);
    ASSERT_EQ(curl_easy_getinfo(pCurlE, CURLINFO_REQUEST_SIZE, &nRequestBytes), CURLE_OK);
    EXPECT_EQ(nStatus, 0);
    EXPECT_EQ(nRequestBytes, 0);
    ASSERT_TRUE(RunUntilResults(2));
    EXPECT_EQ(m_Created[1]->m_Result, ChatFilterMessage::FR_Good);
}

// Connections outlive a burst: once all is quiet the idle setting's worth of
// them stays for the next lines, and only the excess closes.
TEST_F(ReuseTest, BurstsOneAfterAnotherReuseTheIdleSettingsWorthOfConnections) {
    constexpr size_t BURST = 24;
    constexpr size_t IDLE = 3;
    ChatFilterThread::m_nMaxIdleConnections = IDLE;
    ChatFilterThread::m_nIdleTrimSeconds = 0;
    ChatFilterThread::m_nMinStartsPerCycle = BURST;
    // The second burst repeats the first one's lines: they are sent again.
    ChatFilterThread::m_nVerdictCacheMaxEntries = 0;
    AnswerTogether answers(BURST);
    ScriptedServer server([&](const std::string& strLine) { return answers(strLine); });
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(BURST);
    ASSERT_TRUE(RunUntilResults(BURST));
    EXPECT_EQ(server.ConnectionCount(), BURST) << "all in flight at once";
    EXPECT_EQ(m_pWorker->CountResources().m_nSpareEasyHandles, IDLE) << "spare handles trimmed";
    EXPECT_TRUE(server.WaitForKeptOpenClosedByClient(BURST - IDLE, WAIT));

    QueueLines(BURST);
    ASSERT_TRUE(RunUntilResults(2 * BURST));

    // libcurl may hand a connection on within one step, so a burst can need
    // fewer; it never needs more than those it did not keep.
    EXPECT_LE(server.ConnectionCount(), BURST + (BURST - IDLE));
    const std::vector<size_t> connections = server.RequestConnections();
    EXPECT_TRUE(std::any_of(connections.begin() + BURST + 1, connections.end(),
                            [&](size_t nConnection) { return nConnection < BURST; }))
        << "the kept ones reused";
    EXPECT_EQ(m_pWorker->CountResources().m_nMultiHandlesMade, 1u);
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good) << pMsg->m_strText;
    }
}

// A flow that comes and goes keeps the connections it needed: those beyond
// the idle setting close only once it has not needed them for the trim delay.
TEST_F(ReuseTest, ConnectionsTheFlowNeededStayUntilItHasNotNeededThemForTheTrimDelay) {
    constexpr size_t BURST = 24;
    constexpr size_t IDLE = 3;
    ChatFilterThread::m_nMaxIdleConnections = IDLE;
    ChatFilterThread::m_nIdleTrimSeconds = 1;
    ChatFilterThread::m_nMinStartsPerCycle = BURST;
    AnswerTogether answers(BURST);
    ScriptedServer server([&](const std::string& strLine) { return answers(strLine); });
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(BURST);
    ASSERT_TRUE(RunUntilResults(BURST));
    RunCycles(10);
    EXPECT_EQ(Snapshot().m_nOpenConnections, static_cast<int64_t>(BURST))
        << "none closed while the flow may need them again";
    EXPECT_EQ(server.ConnectionCount(), BURST);

    // Two periods of the delay with nothing in flight: the excess goes.
    const auto quietUntil = std::chrono::steady_clock::now() + std::chrono::milliseconds(2100);
    RunUntil([&] { return std::chrono::steady_clock::now() >= quietUntil; });
    EXPECT_TRUE(server.WaitForKeptOpenClosedByClient(BURST - IDLE, WAIT));
    EXPECT_EQ(m_pWorker->CountResources().m_nSpareEasyHandles, IDLE);
}

std::vector<ChatFilterMessage*> InFlight(const ChatFilterThread& worker) {
    std::vector<ChatFilterMessage*> messages;
    for (const ChatFilterThread::FilterRequest& request : worker.m_RequestsList) {
        messages.push_back(request.m_pMsg);
    }
    return messages;
}

TEST_F(ReuseTest, ACycleStartsNoMoreThanItsBudgetAndTheRestWaitInOrder) {
    ChatFilterThread::m_nMinStartsPerCycle = 3;
    ChatFilterThread::m_nStartsPerSecond = 0;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    for (int i = 0; i < 8; ++i) {
        Queue("65:65:line-" + std::to_string(i));
    }
    // A refused line starts no transfer, so it takes nothing from the budget.
    Queue("not a chat line");
    Queue("65:65:line-8");

    std::vector<std::vector<ChatFilterMessage*>> inFlightAfterEachCycle;
    StdoutCapture capture;
    for (int nCycle = 0; nCycle < 4; ++nCycle) {
        RunCycles(1);
        inFlightAfterEachCycle.push_back(InFlight(*m_pWorker));
    }
    EXPECT_EQ(capture.Stop(), "Cannot process chat message.\n\r");

    auto First = [&](size_t nCount) {
        return std::vector<ChatFilterMessage*>(m_Created.begin(), m_Created.begin() + nCount);
    };
    std::vector<ChatFilterMessage*> all = First(8);
    all.push_back(m_Created.back());
    EXPECT_EQ(inFlightAfterEachCycle,
              (std::vector<std::vector<ChatFilterMessage*>>{First(3), First(6), all, all}));
    EXPECT_EQ(m_Results, std::vector<ChatFilterMessage*>{m_Created[8]});
}

TEST_F(ReuseTest, TheBudgetIsEarnedFromWhenLinesCanFirstGoOut) {
    constexpr size_t LINES = 100;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    // The service comes up a while after the worker was made.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(LINES);
    RunCycles(1);
    // 300 ms of probing would have earned 1,200 starts.
    EXPECT_LT(m_pWorker->m_RequestsList.size(), LINES / 2);
    EXPECT_GE(m_pWorker->m_RequestsList.size(), ChatFilterThread::m_nMinStartsPerCycle);
    ReleaseInbound();
}

TEST_F(ReuseTest, AHostThatHitchesEarnsNoMoreThanTheCeilingOfStarts) {
    constexpr size_t LINES = 1000;
    ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 10 * 1000 * 1000;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(LINES);
    // A level load: 100 ms without an Update earns 400 starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunCycles(1);
    EXPECT_EQ(m_pWorker->m_RequestsList.size(), ChatFilterThread::m_nMaxStartsPerCycle);
    ReleaseInbound();
}

// Most of a start's cost comes in the step that sends it, after the taking;
// what starts have cost bounds how many the next cycle takes.
TEST_F(ReuseTest, AfterAHitchACycleTakesOnlyTheStartsItsSetUpTimeHoldsAtWhatStartsCost) {
    constexpr size_t LINES = 1000;
    ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 1000;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(LINES);
    RunCycles(1);
    const size_t nBefore = m_pWorker->m_RequestsList.size();
    // 100 ms without an Update would earn the whole ceiling of 128 starts.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunCycles(1);
    const size_t nStarted = m_pWorker->m_RequestsList.size() - nBefore;

    EXPECT_GE(nStarted, ChatFilterThread::m_nMinStartsPerCycle);
    // A start (a socket, a connect, a request sent) costs well over 16 µs, so
    // 1,000 µs hold far fewer than the 128 earned.
    EXPECT_LE(nStarted, 64u);
    ReleaseInbound();
}

TEST_F(ReuseTest, OnceItsSetUpTimeIsSpentACycleTakesNoFurtherLine) {
    ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 0;
    ChatFilterThread::m_nMinStartsPerCycle = 1;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    QueueLines(20);
    RunCycles(1);
    EXPECT_EQ(m_pWorker->m_RequestsList.size(), 1u) << "one line in every cycle all the same";
    RunCycles(1);
    EXPECT_EQ(m_pWorker->m_RequestsList.size(), 2u);
    ReleaseInbound();
}

TEST_F(ReuseTest, ACycleRefusesNoMoreLinesThanItsBoundAndTheRestFollowInOrder) {
    constexpr size_t LINES = 150;
    ScriptedServer server(KeptOpenVerdict);
    ASSERT_TRUE(MakeAvailable(server));
    for (size_t i = 0; i < LINES; ++i) {
        Queue("not a chat line " + std::to_string(i));
    }
    StdoutCapture capture;
    RunCycles(1);
    EXPECT_EQ(m_Results.size(), ChatFilterThread::m_nMaxRefusalsPerCycle);
    ASSERT_TRUE(RunUntilResults(LINES));
    EXPECT_EQ(capture.Stop(), quillon_test::Repeated(quillon_test::REJECTED_LINE, LINES));
    EXPECT_EQ(m_Results, m_Created) << "handed back in the order they were queued";
    EXPECT_EQ(server.RequestLines().size(), 1u) << "only the probe";
}

TEST_F(ReuseTest, TheBudgetGrowsWithTheTimeSinceThePreviousCycle) {
    using std::chrono::duration;
    using std::chrono::steady_clock;
    constexpr size_t STARTS_PER_SECOND = 1000;
    ChatFilterThread::m_nMinStartsPerCycle = 1;
    ChatFilterThread::m_nStartsPerSecond = STARTS_PER_SECOND;
    // What is measured here is the budget, not the set-up time.
    ChatFilterThread::m_nMaxSetUpMicrosPerCycle = 10 * 1000 * 1000;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    for (int i = 0; i < 200; ++i) {
        Queue("65:65:line-" + std::to_string(i));
    }

    const auto beforeFirst = steady_clock::now();
    RunCycles(1);
    const auto afterFirst = steady_clock::now();
    const size_t nFirst = m_pWorker->m_RequestsList.size();
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    const auto beforeSecond = steady_clock::now();
    RunCycles(1);
    const auto afterSecond = steady_clock::now();
    const size_t nSecond = m_pWorker->m_RequestsList.size() - nFirst;

    // The worker measured the time between the two cycles somewhere inside
    // these bounds. The first cycle stopped at its budget with lines left, so
    // the second earns at twice the rate.
    const double dShortest = duration<double>(beforeSecond - afterFirst).count();
    const double dLongest = duration<double>(afterSecond - beforeFirst).count();
    EXPECT_GE(nSecond, static_cast<size_t>(2 * dShortest * STARTS_PER_SECOND));
    EXPECT_LE(nSecond, std::max<size_t>(1, static_cast<size_t>(2 * dLongest * STARTS_PER_SECOND)));
    EXPECT_GE(nSecond, 60u);
    std::vector<ChatFilterMessage*> waiting = TakeInbound();
    EXPECT_EQ(waiting.size(), 200 - nFirst - nSecond);
    ReleaseAll(waiting);
}

}  // namespace
