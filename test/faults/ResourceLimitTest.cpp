// A host that has run out of descriptors is not a verdict on its lines: they
// wait, in order, and go out as descriptors free up. The reference service
// runs as a process of its own, so only the component feels the limit.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "ChatFilterThread.h"
#include "Descriptors.h"
#include "Queues.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"
#include "ServiceProcess.h"
#include "Transcript.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_service_test::ServiceProcess;
using quillon_test::AvailableLine;
using quillon_test::DescriptorShortage;
using quillon_test::FilterServiceTest;
using quillon_test::HttpResponse;
using quillon_test::Occurrences;
using quillon_test::OpenDescriptors;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::Repeated;
using quillon_test::Reply;
using quillon_test::RequestsFor;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::TransferErrorLine;

namespace {

class ResourceLimit : public FilterServiceTest {
protected:
    static constexpr long LIMIT_MS = 300;
    static constexpr long DEADLINE_MS = 3000;

    // The defaults' retries, back-offs and return to probing, with a time
    // limit and a deadline short enough for a test, the limit well inside it.
    static void DefaultsWithShortTimes() {
        ChatFilterThread::m_nTransferTimeoutMs = LIMIT_MS;
        ChatFilterThread::m_nVerdictDeadlineMs = DEADLINE_MS;
        ChatFilterThread::m_nMaxAttempts = 3;
        ChatFilterThread::m_nFailuresBeforeProbing = 3;
        ChatFilterThread::m_nBackoffCeilingMs = 2000;
    }

    // An Error with its last attempt's transfer error, at its time limit and
    // well before its deadline. The bound above leaves room for a loaded
    // machine's stalls.
    static void ExpectBackAtItsTimeLimit(const ChatFilterMessage& msg) {
        EXPECT_EQ(msg.m_Result, ChatFilterMessage::FR_Error) << msg.m_strText;
        EXPECT_EQ(msg.m_eOutcome, ChatFilterMessage::Outcome::TransferFailed) << msg.m_strText;
        EXPECT_EQ(msg.m_nCurlCode, static_cast<int32_t>(CURLE_COULDNT_CONNECT)) << msg.m_strText;
        const long long nTakenMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(msg.m_TimeTaken).count();
        EXPECT_GE(nTakenMs, LIMIT_MS) << msg.m_strText;
        EXPECT_LT(nTakenMs, DEADLINE_MS / 2) << msg.m_strText;
    }

    static std::chrono::steady_clock::time_point EndOf(const ChatFilterMessage& msg) {
        return msg.m_QueuedAt + msg.m_TimeTaken;
    }

    // One answer per connection, so that every line needs a descriptor of its own.
    ResourceLimit() : m_Service({"--port", "0", "--requests-per-connection", "1"}) {}

    // Call it before a DescriptorShortage begins, since the probe needs a descriptor as well. It
    // returns false when the service never listened, which lets the caller's ASSERT print the
    // service's own errors. The exact output expected here also shows that no probe failed on the
    // way.
    bool MakeServiceAvailable() {
        if (!m_Service.WaitUntilListening()) {
            return false;
        }
        ChatFilterThread::m_ChatFilterAddress = m_Service.CheckUrl();
        StdoutCapture capture;
        const bool bAvailable = RunUntil([&] { return m_pWorker->m_bServerAvailable; });
        // One cycle of the request path with nothing queued: UBSan checks the
        // owner's type on its first call and needs descriptors to do so.
        RunCycles(1);
        EXPECT_EQ(capture.Stop(), AvailableLine(m_Service.CheckUrl()));
        return bAvailable;
    }

    // What the service's stop line counts after strLabel.
    long long ServiceFigure(const std::string& strLabel) {
        // The figure is on the line printed at the stop, so calling this ends the service and
        // belongs at the end of a test. A missing label gives -1, which no test expects;
        // std::stoll reads the digits and ignores whatever follows them.
        EXPECT_EQ(m_Service.Stop(SIGTERM), 0);
        const std::string& strOutput = m_Service.Output();
        const size_t nAt = strOutput.find(strLabel);
        return nAt == std::string::npos ? -1 : std::stoll(strOutput.substr(nAt + strLabel.size()));
    }

    ServiceProcess m_Service;
};

TEST_F(ResourceLimit, LinesThatFindNoFreeDescriptorWaitAndAreAllJudged) {
    constexpr size_t LINES = 40;
    ASSERT_TRUE(MakeServiceAvailable()) << m_Service.Errors();
    for (size_t i = 0; i < LINES; ++i) {
        Queue(i % 4 == 0 ? "65:65:well darn " + std::to_string(i)
                         : "65:65:fine line " + std::to_string(i));
    }

    size_t nMostWaiting = 0;
    bool bAllJudged = false;
    std::string strPrinted;
    {
        StdoutCapture capture;
        // Two is far too few for 40 lines that each need a connection of their own, so some go out
        // while others wait.
        DescriptorShortage shortage(2);
        bAllJudged = RunUntil([&] { return m_Results.size() == LINES; },
                              [&] {
                                  // Sampled while the loop runs, because no line is waiting any
                                  // more once all are back.
                                  nMostWaiting = std::max(
                                      nMostWaiting, m_pWorker->CountResources().m_nWaitingLines);
                              });
        strPrinted = capture.Stop();
    }

    ASSERT_TRUE(bAllJudged);
    EXPECT_EQ(strPrinted, "") << "no transfer error";
    EXPECT_GT(nMostWaiting, 0u) << "no line ever had to wait";
    for (size_t i = 0; i < LINES; ++i) {
        EXPECT_EQ(m_Created[i]->m_Result,
                  i % 4 == 0 ? ChatFilterMessage::FR_Bad : ChatFilterMessage::FR_Good)
            << m_Created[i]->m_strText;
    }
    // A line sent again after its wait would make this 41.
    EXPECT_EQ(ServiceFigure("verdicts: "), static_cast<long long>(LINES)) << "each sent once";
}

TEST_F(ResourceLimit, WithoutATimeLimitAWaitingLineWaitsUntilItCanGo) {
    // Zero means no limit; taken as a limit of zero milliseconds, it would end the wait at once.
    ChatFilterThread::m_nTransferTimeoutMs = 0;
    ASSERT_TRUE(MakeServiceAvailable()) << m_Service.Errors();
    ChatFilterMessage* pMsg = Queue("65:65:no limit");
    {
        DescriptorShortage shortage(0);
        const auto freed = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
        // Keeps the worker running for 300 ms without a free descriptor, so that it has had many
        // occasions to give the line up.
        ASSERT_TRUE(RunUntil([&] { return std::chrono::steady_clock::now() >= freed; }));
        EXPECT_TRUE(m_Results.empty()) << "given up at once";
    }
    StdoutCapture capture;
    // The shortage ended with the block above, so the same line goes out now without being queued
    // again.
    ASSERT_TRUE(RunUntilResults(1));
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
}

TEST_F(ResourceLimit, AWorkerDeletedWhileLinesWaitLetsThemGo) {
    ASSERT_TRUE(MakeServiceAvailable()) << m_Service.Errors();
    ChatFilterMessage* pMsg = Queue("65:65:still waiting");
    {
        StdoutCapture capture;
        DescriptorShortage shortage(0);
        // Makes sure the worker holds the line as waiting before it is deleted; while the shortage
        // lasts, the line cannot go out in between.
        ASSERT_TRUE(RunUntil([&] { return m_pWorker->CountResources().m_nWaitingLines == 1; }));
        EXPECT_EQ(pMsg->GetNumReferences(), 2u) << "its creator's and the waiting line's";
        m_pWorker.reset();
        EXPECT_EQ(capture.Stop(), "");
    }
    // The worker gave its reference back without handing the line to the host: the creator's is
    // left and no result appeared.
    EXPECT_EQ(pMsg->GetNumReferences(), 1u);
    EXPECT_TRUE(m_Results.empty());
}

TEST_F(ResourceLimit, ALineThatFindsNoDescriptorWithinTheTimeLimitComesBackAsError) {
    constexpr long TIME_LIMIT_MS = 300;
    ChatFilterThread::m_nTransferTimeoutMs = TIME_LIMIT_MS;
    ASSERT_TRUE(MakeServiceAvailable()) << m_Service.Errors();
    ChatFilterMessage* pMsg = Queue("65:65:no room");

    std::string strPrinted;
    std::chrono::steady_clock::duration waited{};
    {
        StdoutCapture capture;
        DescriptorShortage shortage(0);
        // Read before the first cycle that can take the line, so the measured time covers the
        // whole limit and 300 ms is a true lower bound.
        const auto started = std::chrono::steady_clock::now();
        // The outcome is not checked here: if nothing came back, the comparison of m_Results below
        // fails.
        RunUntilResults(1);
        waited = std::chrono::steady_clock::now() - started;
        strPrinted = capture.Stop();
    }

    ASSERT_EQ(m_Results, std::vector<ChatFilterMessage*>{pMsg});
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_EQ(strPrinted, TransferErrorLine("Couldn't connect to server", pMsg->m_strText));
    EXPECT_GE(waited, std::chrono::milliseconds(TIME_LIMIT_MS));
    EXPECT_EQ(ServiceFigure("verdicts: "), 0) << "the service never saw the line";
}

// Lines of one text wait for the answer of one transfer; when that transfer
// finds no descriptor, every one of them is short of descriptors too, each
// with a time limit of its own.
TEST_F(ResourceLimit, LinesOfOneTextShortOfDescriptorsComeBackAsErrorsAtTheirTimeLimit) {
    constexpr size_t LINES = 3;
    const std::string strLine = "65:65:one text";
    DefaultsWithShortTimes();
    ASSERT_TRUE(MakeServiceAvailable()) << m_Service.Errors();
    for (size_t i = 0; i < LINES; ++i) {
        Queue(strLine);
    }

    std::string strPrinted;
    {
        StdoutCapture capture;
        DescriptorShortage shortage(0);
        ASSERT_TRUE(RunUntilResults(LINES));
        strPrinted = capture.Stop();
    }

    ASSERT_EQ(m_Results.size(), LINES);
    for (const ChatFilterMessage* pMsg : m_Results) {
        ExpectBackAtItsTimeLimit(*pMsg);
    }
    // Each keeps its own time limit, none a new one after another's ended.
    const auto [pFirstBack, pLastBack] =
        std::minmax_element(m_Results.begin(), m_Results.end(),
                            [](const ChatFilterMessage* pA, const ChatFilterMessage* pB) {
                                return EndOf(*pA) < EndOf(*pB);
                            });
    EXPECT_LT(EndOf(**pLastBack) - EndOf(**pFirstBack), std::chrono::milliseconds(LIMIT_MS));
    EXPECT_EQ(strPrinted,
              Repeated(TransferErrorLine("Couldn't connect to server", strLine), LINES));
    EXPECT_EQ(ServiceFigure("verdicts: "), 0) << "the service never saw a line";
}

// A line that could not reach the service while another was short of
// descriptors makes the service unavailable, and waits for it until its
// deadline; the line short of descriptors still comes back at its time limit.
TEST_F(ResourceLimit, ALineShortOfDescriptorsComesBackAtItsTimeLimitWhileTheServiceIsAway) {
    DefaultsWithShortTimes();
    ChatFilterThread::m_nFailuresBeforeProbing = 1;
    const std::string strFirstRequest = "GET /check?text=goes%20first HTTP/1.1";
    // The first line's request is closed without an answer once the other
    // line is short of descriptors; from then on the probe gets none either.
    std::promise<void> closeTheFirst;
    const std::shared_future<void> closing = closeTheFirst.get_future().share();
    ScriptedServer server([closing](const std::string& strRequestLine) {
        const bool bClosing =
            closing.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
        if (strRequestLine == PROBE_REQUEST_LINE && !bClosing) {
            return Reply::Bytes(HttpResponse(200, "{}"));
        }
        closing.wait_for(std::chrono::seconds(5));
        return Reply::CloseWithoutAnswer();
    });
    ASSERT_TRUE(MakeAvailable(server));
    ChatFilterMessage* pFirst = Queue("65:65:goes first");
    const bool bFirstSent = RunUntil([&] { return RequestsFor(server, strFirstRequest) == 1; });

    ChatFilterMessage* pShort = nullptr;
    bool bShort = false;
    std::string strPrinted;
    {
        StdoutCapture capture;
        DescriptorShortage shortage(0);
        pShort = Queue("65:65:no descriptor");
        bShort = bFirstSent && RunUntil([&] { return Snapshot().m_nWaitingForResources == 1; });
        // Only the first line's transfer may be in flight: the other is not
        // tried again, so it stays short of descriptors when the first ends.
        ChatFilterThread::m_nMaxRequestsInFlight = 1;
        closeTheFirst.set_value();
        if (bShort) {
            RunUntilResults(1);
        }
        strPrinted = capture.Stop();
    }

    ASSERT_TRUE(bFirstSent);
    ASSERT_TRUE(bShort);
    ASSERT_EQ(m_Results, std::vector<ChatFilterMessage*>{pShort});
    EXPECT_FALSE(m_pWorker->m_bServerAvailable);
    ExpectBackAtItsTimeLimit(*pShort);
    EXPECT_EQ(
        Occurrences(strPrinted, TransferErrorLine("Couldn't connect to server", pShort->m_strText)),
        1u);
    EXPECT_EQ(pFirst->m_eOutcome, ChatFilterMessage::Outcome::Pending) << "waits for the service";
}

// A host may let go of a line it queued; the waiting line's own reference
// keeps it alive until it comes back.
TEST_F(ResourceLimit, AWaitingLineItsHostLetGoOfComesBackAsErrorAtItsTimeLimit) {
    ChatFilterThread::m_nTransferTimeoutMs = 300;
    ASSERT_TRUE(MakeServiceAvailable()) << m_Service.Errors();
    ChatFilterMessage* pMsg = Queue("65:65:let go of");
    // The test lets go of the creator's reference itself.
    m_Created.pop_back();
    std::string strPrinted;
    {
        StdoutCapture capture;
        DescriptorShortage shortage(0);
        ASSERT_TRUE(RunUntil([&] { return m_pWorker->CountResources().m_nWaitingLines == 1; }));
        ASSERT_EQ(pMsg->GetNumReferences(), 2u) << "its creator's and the waiting line's";
        // From here on the worker keeps the line alive, so pMsg is not used again; the checks
        // below take the line from the results and know it by its text.
        pMsg->Release();
        ASSERT_TRUE(RunUntilResults(1));
        strPrinted = capture.Stop();
    }

    ASSERT_EQ(m_Results.size(), 1u);
    const ChatFilterMessage* pBack = m_Results.front();
    EXPECT_EQ(pBack->m_strText, "65:65:let go of");
    EXPECT_EQ(pBack->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_EQ(pBack->GetNumReferences(), 1u) << "the one taken from the result queue";
    EXPECT_EQ(strPrinted, TransferErrorLine("Couldn't connect to server", "65:65:let go of"));
}

}  // namespace
