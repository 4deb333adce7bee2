// Memory that runs out inside Update: the one allocation chosen by the test
// throws std::bad_alloc, as operator new does when the heap is exhausted.
// Each case brings the worker to one Update and counts the allocations that
// Update makes; then, once for each of them and in a process of its own, it
// runs again failing exactly that one. Whatever it hits, the exception
// reaches the host, every line still comes back exactly once with an
// outcome, and a line queued afterwards is judged.
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <ostream>
#include <string>
#include <thread>

#include "Descriptors.h"
#include "FrontEndFixture.h"
#include "LoopbackPorts.h"
#include "Queues.h"
#include "ScriptedServer.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using Outcome = Korvane::ChatFilterMessage::Outcome;
using quillon_test::DescriptorShortage;
using quillon_test::EchoingRequestId;
using quillon_test::HttpResponse;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::PumpedFrontEnd;
using quillon_test::Reply;
using quillon_test::RequestsFor;
using quillon_test::ReservedPort;
using quillon_test::SavedWorkerSettings;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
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

// More allocations than any Update makes: the budget of the run that counts them.
constexpr long NONE_FAILS = 1L << 40;
constexpr auto SERVER_WAIT = std::chrono::seconds(10);
// Far longer than any run takes, even one whose lines never come back.
constexpr unsigned CASE_SECONDS = 120;
// A deadline long enough for every line of a case on loopback.
constexpr long LONG_DEADLINE_MS = 10000;
// A deadline or time limit a case reaches its Update well within, then waits out.
constexpr long WAITED_OUT_MS = 300;
constexpr auto PAST_WHAT_IS_WAITED_OUT = std::chrono::milliseconds(WAITED_OUT_MS * 3 / 2);
// Longer than any back-off of the cases that retry.
constexpr long BACKOFF_CEILING_MS = 40;
constexpr auto PAST_THE_BACKOFF = std::chrono::milliseconds(BACKOFF_CEILING_MS * 3);

// While it is shut, the service's answers wait, so that none reaches the
// worker inside the Update under test and that Update does the same work in
// every run.
class Gate {
public:
    void Shut() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bOpen = false;
    }
    void Open() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bOpen = true;
        }
        m_Opened.notify_all();
    }
    void Pass() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Opened.wait(lock, [&] { return m_bOpen; });
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Opened;
    bool m_bOpen = true;
};

// The filter service on a port of the case's own: a scripted server whose
// answers pass a gate, another server on the same port later, or none, when
// the port refuses every connection.
class Service {
public:
    Service() = default;
    ~Service() { GoAway(); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    std::string CheckUrl() const { return m_Port.CheckUrl(); }
    // Ends the server there was, and opens the gate.
    void Serve(const ScriptedServer::Responder& respond) {
        GoAway();
        m_pServer = std::make_unique<ScriptedServer>(
            [this, respond](const std::string& strRequestLine) {
                m_Gate.Pass();
                return respond(strRequestLine);
            },
            m_Port.Port());
    }
    // Every connection ends; the gate opens first, so that no answer waits for ever.
    void GoAway() {
        m_Gate.Open();
        m_pServer.reset();
    }
    void HoldAnswers() { m_Gate.Shut(); }
    void LetAnswersGo() { m_Gate.Open(); }
    const ScriptedServer& Server() const { return *m_pServer; }
    size_t Requests() const { return m_pServer->RequestLines().size(); }

private:
    ReservedPort m_Port;
    Gate m_Gate;
    std::unique_ptr<ScriptedServer> m_pServer;
};

// Texts long enough that every copy of them is on the heap.
constexpr char SAME_TEXT[] = "the same words, typed again";
constexpr char JUDGED_TEXT[] = "good game, well played";

std::string GroupLine(const std::string& strText) {
    return "65:65:" + strText;
}

std::string PrivateLine(const std::string& strText) {
    return "30:ann:bob:" + strText;
}

bool IsProbe(const std::string& strRequestLine) {
    return strRequestLine == PROBE_REQUEST_LINE;
}

std::string AnswerBodyFor(const std::string& strRequestLine) {
    return IsProbe(strRequestLine) ? "{}" : VerdictBody('0');
}

// Judges every line Good on connections kept for the next request, echoing
// each request's id, so that every verdict may be kept in the cache.
Reply JudgesEveryLine(const std::string& strRequestLine) {
    return Reply::KeepOpen(
        EchoingRequestId(KeepAliveHttpResponse(200, AnswerBodyFor(strRequestLine))));
}

// Judges every line Good and closes each connection after its answer.
Reply JudgesEveryLineAndCloses(const std::string& strRequestLine) {
    return Reply::Bytes(HttpResponse(200, AnswerBodyFor(strRequestLine)));
}

// Answers the probe and closes every line's connection without an answer.
Reply DropsEveryLine(const std::string& strRequestLine) {
    return IsProbe(strRequestLine) ? JudgesEveryLineAndCloses(strRequestLine)
                                   : Reply::CloseWithoutAnswer();
}

// Answers the probe; every line gets a 503 that asks for a retry a second later.
Reply BusyWithEveryLine(const std::string& strRequestLine) {
    return IsProbe(strRequestLine)
               ? JudgesEveryLineAndCloses(strRequestLine)
               : Reply::Bytes(
                     "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Length: "
                     "0\r\nConnection: close\r\n\r\n");
}

Reply HoldsEveryRequest(const std::string& /*strRequestLine*/) {
    return Reply::Hold();
}

// The probe never gets its answer, so the service stays unavailable.
Reply HoldsTheProbeAndDropsEveryLine(const std::string& strRequestLine) {
    return IsProbe(strRequestLine) ? Reply::Hold() : Reply::CloseWithoutAnswer();
}

// A kept connection that falls silent: this line's request is never answered.
constexpr char UNANSWERED_LINE[] = "65:65:unanswered, though sent on a kept connection";

Reply NeverAnswersOneLine(const std::string& strRequestLine) {
    return strRequestLine.find("text=unanswered") != std::string::npos
               ? Reply::Hold()
               : JudgesEveryLine(strRequestLine);
}

class OutOfMemory;

// One case: how the worker is brought to the Update under test, what that
// Update does when no allocation fails, and what the service does afterwards
// so that every line can come back.
struct Scenario {
    const char* szName;
    // False, with a failure, when the case did not get where it should.
    bool (*prepare)(OutOfMemory&);
    void (*checkUpdate)(OutOfMemory&);
    void (*recover)(OutOfMemory&);
};

void PrintTo(const Scenario& scenario, std::ostream* pOut) {
    *pOut << scenario.szName;
}

class OutOfMemory : public PumpedFrontEnd, public testing::WithParamInterface<Scenario> {
public:
    // The allocations the Update under test made; below NONE_FAILS, the one
    // numbered nFailing (from 0) failed.
    long RunCase(long nFailing);
    // The same in a process of its own, which ends with it: a fault that
    // corrupts the worker, crashes or leaks shows at its own allocation, and
    // every later one still runs.
    void RunCaseAlone(long nFailing);

    // What the cases work with.
    Service& TheService() { return m_pCase->service; }
    ChatFilterMessage* QueueLine(const std::string& strText) { return Queue(strText); }
    void QueueLines(const std::string& strPrefix, size_t nCount) {
        for (size_t i = 0; i < nCount; ++i) {
            Queue(strPrefix + std::to_string(i));
        }
    }
    const ChatFilterMessage& LastQueued() const { return *m_Created.back(); }
    void Pump() { m_pFilter->Update(); }
    // Pumps until done() holds; false after DEADLINE.
    bool PumpUntil(const std::function<bool()>& done);
    bool MakeAvailable(const ScriptedServer::Responder& respond) {
        TheService().Serve(respond);
        return PumpUntil([&] { return m_pFilter->IsServiceAvailable(); });
    }
    bool IsServiceAvailable() const { return m_pFilter->IsServiceAvailable(); }
    ChatFilterThread::Snapshot Snapshot() const { return m_pFilter->TakeSnapshot(); }
    uint64_t Outcomes(Outcome outcome) const {
        return Snapshot().m_nOutcomes[static_cast<size_t>(outcome)];
    }
    // Lines the worker took and holds: for resources, for the service, to watch a deadline.
    size_t LinesTheWorkerHolds() const {
        return m_pFilter->Worker()->CountResources().m_nWaitingLines;
    }
    size_t LinesBack() const { return m_pFilter->Returned().size(); }
    size_t WithdrawEveryLine() {
        return m_pFilter->Withdraw([](const ChatFilterMessage&) { return true; });
    }
    // Until the case ends: no socket can be made.
    void RunShortOfDescriptors() { m_pCase->pShortage = std::make_unique<DescriptorShortage>(0); }
    static bool Reached(bool bReached, const char* szWhat) {
        if (!bReached) {
            ADD_FAILURE() << "the case did not get this far: " << szWhat;
        }
        return bReached;
    }

private:
    // What one run has of its own, undone in this order: the descriptors
    // come back, the service goes, the console capture ends, the settings
    // are put back.
    struct Case {
        SavedWorkerSettings settings;
        StdoutCapture console;
        Service service;
        std::unique_ptr<DescriptorShortage> pShortage;
    };

    void PrepareFailAndRecover(long nFailing, long& nAllocations);
    void PumpUntilEveryLineIsBackOrLost();
    bool HoldsNoLine() const;

    std::unique_ptr<Case> m_pCase;
};

bool OutOfMemory::PumpUntil(const std::function<bool()>& done) {
    const auto giveUpAt = std::chrono::steady_clock::now() + DEADLINE;
    while (!done()) {
        if (std::chrono::steady_clock::now() > giveUpAt) {
            return false;
        }
        Pump();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

bool OutOfMemory::HoldsNoLine() const {
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    return snapshot.m_nQueuedLines == 0 && snapshot.m_nWaitingForResources == 0 &&
           snapshot.m_nInFlight == 0 && snapshot.m_nAwaitingRetry == 0 &&
           snapshot.m_nWaitingForSameText == 0;
}

// Lines answered or refused go back in the next Update, so a line still not
// back after a few Updates in which the worker held nothing never will be.
void OutOfMemory::PumpUntilEveryLineIsBackOrLost() {
    int nUpdatesHoldingNothing = 0;
    PumpUntil([&] {
        if (LinesBack() >= m_Created.size()) {
            return true;
        }
        nUpdatesHoldingNothing = HoldsNoLine() ? nUpdatesHoldingNothing + 1 : 0;
        return nUpdatesHoldingNothing > 3;
    });
}

void OutOfMemory::PrepareFailAndRecover(long nFailing, long& nAllocations) {
    const Scenario& scenario = GetParam();
    // Every line a case queues is taken in one Update, however long it takes.
    ChatFilterThread::m_nMinStartsPerCycle = 64;
    ChatFilterThread::m_ChatFilterAddress = TheService().CheckUrl();
    if (!scenario.prepare(*this)) {
        return;
    }

    bool bThrown = false;
    t_nAllocationsBeforeFailure = nFailing;
    try {
        m_pFilter->Update();
    } catch (const std::bad_alloc&) {
        bThrown = true;
    }
    const long nLeft = t_nAllocationsBeforeFailure;
    t_nAllocationsBeforeFailure = -1;
    m_pCase->pShortage.reset();
    if (nFailing == NONE_FAILS) {
        nAllocations = NONE_FAILS - nLeft;
        EXPECT_FALSE(bThrown);
        scenario.checkUpdate(*this);
    } else {
        EXPECT_TRUE(bThrown) << "the bad_alloc did not reach the host";
        EXPECT_EQ(nLeft, -1) << "the Update made fewer allocations than when none failed";
    }

    scenario.recover(*this);
    PumpUntilEveryLineIsBackOrLost();
    // The worker still works: a line queued now is judged.
    ChatFilterThread::m_nVerdictDeadlineMs = 0;
    const ChatFilterMessage* pLater = Queue("65:65:queued once memory was back");
    EXPECT_TRUE(PumpUntil([&] { return TimesReturned(pLater) > 0; }));
    EXPECT_EQ(pLater->m_Result, ChatFilterMessage::FR_Good)
        << "a line queued afterwards; its outcome " << static_cast<int>(pLater->m_eOutcome)
        << ", its libcurl code " << pLater->m_nCurlCode;
}

// Failures the current test has recorded so far, in this process.
int FailuresSoFar() {
    const testing::TestResult& result =
        *testing::UnitTest::GetInstance()->current_test_info()->result();
    int nFailures = 0;
    for (int i = 0; i < result.total_part_count(); ++i) {
        nFailures += result.GetTestPartResult(i).failed() ? 1 : 0;
    }
    return nFailures;
}

std::string DescribeEnd(int nStatus) {
    if (WIFSIGNALED(nStatus)) {
        return std::string("killed by ") + strsignal(WTERMSIG(nStatus));
    }
    return "exit status " + std::to_string(WEXITSTATUS(nStatus));
}

// The parent holds no thread here: the run before it has ended its servers.
// The child exits rather than returning, so its output is flushed and, under
// the sanitizer, its leaks are checked.
void OutOfMemory::RunCaseAlone(long nFailing) {
    ASSERT_EQ(quillon_test::ThreadCount(), 1u) << "a process with threads must not fork";
    fflush(stdout);
    fflush(stderr);
    const pid_t nParent = getpid();
    const pid_t nChild = fork();
    ASSERT_GE(nChild, 0) << strerror(errno);
    if (nChild == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != nParent) {
            _exit(1);
        }
        // A run that hangs ends anyway.
        alarm(CASE_SECONDS);
        const int nFailuresBefore = FailuresSoFar();
        RunCase(nFailing);
        std::exit(FailuresSoFar() > nFailuresBefore ? 1 : 0);
    }
    int nStatus = 0;
    while (waitpid(nChild, &nStatus, 0) < 0 && errno == EINTR) {
    }
    EXPECT_EQ(DescribeEnd(nStatus), "exit status 0")
        << "the run failing this allocation failed; its output is above";
}

long OutOfMemory::RunCase(long nFailing) {
    long nAllocations = 0;
    m_pCase = std::make_unique<Case>();
    PrepareFailAndRecover(nFailing, nAllocations);
    const std::string strConsole = m_pCase->console.Stop();
    m_pCase.reset();
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_EQ(TimesReturned(pMsg), 1u)
            << "times back: '" << pMsg->m_strText << "'; the console said:\n"
            << strConsole;
        EXPECT_NE(pMsg->m_eOutcome, Outcome::Pending) << pMsg->m_strText;
        EXPECT_NE(pMsg->m_Result, ChatFilterMessage::FR_Waiting) << pMsg->m_strText;
    }
    StartAfresh();
    return nAllocations;
}

TEST_P(OutOfMemory, AtEachAllocationOfTheUpdateNoLineIsLost) {
    const long nAllocations = RunCase(NONE_FAILS);
    ASSERT_FALSE(HasFailure()) << "the case does not hold when no allocation fails";
    ASSERT_GT(nAllocations, 0);
    RecordProperty("allocations", static_cast<int>(nAllocations));
    for (long nFailing = 0; nFailing < nAllocations; ++nFailing) {
        SCOPED_TRACE(testing::Message()
                     << "allocation " << nFailing << " of " << nAllocations << " fails");
        RunCaseAlone(nFailing);
    }
}

// How the service lets the lines come back.
void LetTheAnswersGo(OutOfMemory& test) {
    test.TheService().LetAnswersGo();
}

void JudgeEveryLineFromNowOn(OutOfMemory& test) {
    test.TheService().Serve(JudgesEveryLine);
}

// Lines started and refused while the answers to two lines are read.
bool StartLinesWhileOthersAreAnswered(OutOfMemory& test) {
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(JudgesEveryLine), "the service answered")) {
        return false;
    }
    service.HoldAnswers();
    test.QueueLines("65:65:a line answered in that Update ", 2);
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 3; }),
                              "two lines sent")) {
        return false;
    }
    service.LetAnswersGo();
    if (!OutOfMemory::Reached(service.Server().WaitForRepliesSent(3, SERVER_WAIT),
                              "two lines answered")) {
        return false;
    }
    service.HoldAnswers();
    test.QueueLine("65:65:a group line to start");
    test.QueueLine("30:ann:bob:a private line to start");
    test.QueueLine("not a chat line");
    test.QueueLine("65:65:another group line to start");
    return true;
}

void CheckStartedRefusedAndJudged(OutOfMemory& test) {
    EXPECT_EQ(test.Outcomes(Outcome::Verdict), 2u);
    EXPECT_EQ(test.Outcomes(Outcome::NotAChatLine), 1u);
    EXPECT_EQ(test.Snapshot().m_nInFlight, 3u);
}

// The service holds every request: the probe is sent and waits.
bool SendAProbeThatGetsNoAnswer(OutOfMemory& test) {
    test.TheService().Serve(HoldsEveryRequest);
    return OutOfMemory::Reached(test.PumpUntil([&] { return test.TheService().Requests() == 1; }),
                                "the probe sent");
}

// The probe waits for its answer while lines are queued with a deadline: the
// worker takes the oldest to watch it.
bool QueueLinesWhileTheProbeWaits(OutOfMemory& test) {
    ChatFilterThread::m_nVerdictDeadlineMs = LONG_DEADLINE_MS;
    if (!SendAProbeThatGetsNoAnswer(test)) {
        return false;
    }
    test.QueueLines("65:65:a line queued while the probe waits ", 20);
    return true;
}

void CheckTheOldestLineHeld(OutOfMemory& test) {
    EXPECT_FALSE(test.IsServiceAvailable());
    EXPECT_EQ(test.LinesTheWorkerHolds(), 1u);
    EXPECT_EQ(test.Snapshot().m_nQueuedLines, 20u);
}

// The line held to watch the deadline and the lines queued behind it pass
// their deadline while the probe waits; two lines queued since have not.
bool LetQueuedLinesPassTheirDeadline(OutOfMemory& test) {
    ChatFilterThread::m_nVerdictDeadlineMs = WAITED_OUT_MS;
    if (!SendAProbeThatGetsNoAnswer(test)) {
        return false;
    }
    test.QueueLines("65:65:a line past its deadline ", 6);
    test.Pump();
    if (!OutOfMemory::Reached(test.LinesTheWorkerHolds() == 1, "the oldest line held")) {
        return false;
    }
    std::this_thread::sleep_for(PAST_WHAT_IS_WAITED_OUT);
    test.QueueLines("65:65:a line within its deadline ", 2);
    return true;
}

void CheckLinesPastTheirDeadlineBack(OutOfMemory& test) {
    EXPECT_EQ(test.Outcomes(Outcome::DeadlinePassed), 6u);
    EXPECT_EQ(test.LinesBack(), 6u);
    EXPECT_EQ(test.LinesTheWorkerHolds(), 1u);
}

// The probe is answered while the worker holds the oldest queued line.
bool HoldALineUntilTheProbeIsAnswered(OutOfMemory& test) {
    ChatFilterThread::m_nVerdictDeadlineMs = LONG_DEADLINE_MS;
    Service& service = test.TheService();
    service.Serve(JudgesEveryLine);
    service.HoldAnswers();
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 1; }),
                              "the probe sent")) {
        return false;
    }
    test.QueueLines("65:65:a line queued while the probe waits ", 5);
    test.Pump();
    if (!OutOfMemory::Reached(test.LinesTheWorkerHolds() == 1, "the oldest line held")) {
        return false;
    }
    service.LetAnswersGo();
    if (!OutOfMemory::Reached(service.Server().WaitForRepliesSent(1, SERVER_WAIT),
                              "the probe answered")) {
        return false;
    }
    service.HoldAnswers();
    return true;
}

void CheckAvailableWithTheLineHeld(OutOfMemory& test) {
    EXPECT_TRUE(test.IsServiceAvailable());
    EXPECT_EQ(test.LinesTheWorkerHolds(), 1u);
}

// Every line the worker holds and every line queued behind them are withdrawn
// while the probe waits.
bool WithdrawLinesWhileTheProbeWaits(OutOfMemory& test) {
    if (!QueueLinesWhileTheProbeWaits(test)) {
        return false;
    }
    test.Pump();
    return OutOfMemory::Reached(test.LinesTheWorkerHolds() == 1, "the oldest line held") &&
           OutOfMemory::Reached(test.WithdrawEveryLine() == 20, "every line withdrawn");
}

void CheckEveryLineBackWithdrawn(OutOfMemory& test) {
    EXPECT_EQ(test.Outcomes(Outcome::Withdrawn), 20u);
    EXPECT_EQ(test.LinesBack(), 20u);
}

// Two lines whose fresh connections are on their way: their requests go
// out in the Update under test.
bool ConnectForTwoLines(OutOfMemory& test) {
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(JudgesEveryLineAndCloses),
                              "the service answered") ||
        !OutOfMemory::Reached(
            test.PumpUntil([&] { return test.Snapshot().m_nOpenConnections == 0; }),
            "the probe's connection closed")) {
        return false;
    }
    service.HoldAnswers();
    test.QueueLines("65:65:a line on a fresh connection ", 2);
    test.Pump();
    return OutOfMemory::Reached(test.Snapshot().m_nInFlight == 2, "two lines started") &&
           OutOfMemory::Reached(service.Requests() == 1, "no line sent yet");
}

void CheckBothSent(OutOfMemory& test) {
    EXPECT_TRUE(test.TheService().Server().WaitForRequests(3, SERVER_WAIT));
    EXPECT_EQ(test.Snapshot().m_nInFlight, 2u);
}

void RetryWhatNeverReachedTheService() {
    ChatFilterThread::m_nVerdictDeadlineMs = LONG_DEADLINE_MS;
    ChatFilterThread::m_nMaxAttempts = 3;
    ChatFilterThread::m_nBackoffBaseMs = BACKOFF_CEILING_MS / 4;
    ChatFilterThread::m_nBackoffCeilingMs = BACKOFF_CEILING_MS;
}

// nLines lines sent, and their connections closed without an answer.
bool DropLines(OutOfMemory& test, size_t nLines) {
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(DropsEveryLine), "the service answered")) {
        return false;
    }
    service.HoldAnswers();
    test.QueueLines("65:65:a line whose connection is dropped ", nLines);
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 1 + nLines; }),
                              "the lines sent")) {
        return false;
    }
    service.LetAnswersGo();
    return OutOfMemory::Reached(service.Server().WaitForConnectionsEnded(1 + nLines, SERVER_WAIT),
                                "the lines dropped");
}

// Three connections dropped in a row: the service is unavailable when the
// third is read.
bool DropLinesUntilTheServiceIsUnreached(OutOfMemory& test) {
    RetryWhatNeverReachedTheService();
    ChatFilterThread::m_nFailuresBeforeProbing = 3;
    return DropLines(test, 3);
}

void CheckTwoAwaitARetryAndOneWaitsForTheService(OutOfMemory& test) {
    EXPECT_FALSE(test.IsServiceAvailable());
    EXPECT_EQ(test.Snapshot().m_nAwaitingRetry, 2u);
    EXPECT_EQ(test.LinesTheWorkerHolds(), 1u);
}

// The same, then every line passes its deadline while the probe waits.
bool LetLinesPassTheirDeadlineWhileTheServiceIsAway(OutOfMemory& test) {
    if (!DropLinesUntilTheServiceIsUnreached(test)) {
        return false;
    }
    ChatFilterThread::m_nVerdictDeadlineMs = WAITED_OUT_MS;
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return !test.IsServiceAvailable(); }),
                              "the service unavailable")) {
        return false;
    }
    service.Serve(HoldsEveryRequest);
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 1; }),
                              "the probe sent")) {
        return false;
    }
    if (!OutOfMemory::Reached(test.Snapshot().m_nAwaitingRetry == 2, "two lines await a retry")) {
        return false;
    }
    std::this_thread::sleep_for(PAST_WHAT_IS_WAITED_OUT);
    return true;
}

void CheckEveryLinePastItsDeadlineBack(OutOfMemory& test) {
    EXPECT_EQ(test.Outcomes(Outcome::DeadlinePassed), 3u);
    EXPECT_EQ(test.Snapshot().m_nAwaitingRetry, 0u);
    EXPECT_EQ(test.LinesTheWorkerHolds(), 0u);
}

// Two lines answered 503 with a Retry-After.
bool ReadBusyAnswers(OutOfMemory& test) {
    RetryWhatNeverReachedTheService();
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(BusyWithEveryLine), "the service answered")) {
        return false;
    }
    service.HoldAnswers();
    test.QueueLines("65:65:a line the busy service turns away ", 2);
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 3; }),
                              "the lines sent")) {
        return false;
    }
    service.LetAnswersGo();
    return OutOfMemory::Reached(service.Server().WaitForRepliesSent(3, SERVER_WAIT),
                                "the lines answered");
}

void CheckTwoAwaitARetry(OutOfMemory& test) {
    EXPECT_TRUE(test.IsServiceAvailable());
    EXPECT_EQ(test.Snapshot().m_nAwaitingRetry, 2u);
}

// Two dropped connections while the service stays available.
bool DropTwoLines(OutOfMemory& test) {
    RetryWhatNeverReachedTheService();
    return DropLines(test, 2);
}

// The same, then their back-off passes, and two new lines are queued.
bool LetTwoDroppedLinesGoAgain(OutOfMemory& test) {
    if (!DropTwoLines(test)) {
        return false;
    }
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return test.Snapshot().m_nAwaitingRetry == 2; }),
                              "two lines await a retry")) {
        return false;
    }
    test.TheService().Serve(JudgesEveryLine);
    test.TheService().HoldAnswers();
    std::this_thread::sleep_for(PAST_THE_BACKOFF);
    test.QueueLines("65:65:a line started beside the retries ", 2);
    return true;
}

void CheckBothSentAgainBesideTheNewLines(OutOfMemory& test) {
    const ChatFilterThread::Snapshot snapshot = test.Snapshot();
    EXPECT_EQ(snapshot.m_nAwaitingRetry, 0u);
    EXPECT_EQ(snapshot.m_nRetries, 2u);
    EXPECT_EQ(snapshot.m_nInFlight, 4u);
}

// Three lines of one text queued behind a transfer of that text whose answer
// has come.
bool QueueTheSameTextAsAnAnsweredLine(OutOfMemory& test) {
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(JudgesEveryLine), "the service answered")) {
        return false;
    }
    service.HoldAnswers();
    test.QueueLine(GroupLine(SAME_TEXT));
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 2; }),
                              "the first line sent")) {
        return false;
    }
    service.LetAnswersGo();
    if (!OutOfMemory::Reached(service.Server().WaitForRepliesSent(2, SERVER_WAIT),
                              "the first line answered")) {
        return false;
    }
    service.HoldAnswers();
    test.QueueLine(GroupLine(SAME_TEXT));
    test.QueueLine(GroupLine(SAME_TEXT));
    test.QueueLine(PrivateLine(SAME_TEXT));
    return true;
}

void CheckTheSameTextAnsweredOnce(OutOfMemory& test) {
    EXPECT_EQ(test.Snapshot().m_nLinesCoalesced, 3u);
    EXPECT_EQ(test.Outcomes(Outcome::Verdict), 4u);
    EXPECT_EQ(test.LinesBack(), 4u);
}

// Three lines of a text whose verdict is kept, and one line of another text.
bool QueueAJudgedText(OutOfMemory& test) {
    if (!OutOfMemory::Reached(test.MakeAvailable(JudgesEveryLine), "the service answered")) {
        return false;
    }
    test.QueueLine(GroupLine(JUDGED_TEXT));
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return test.LinesBack() == 1; }),
                              "the text judged")) {
        return false;
    }
    test.TheService().HoldAnswers();
    test.QueueLine(GroupLine(JUDGED_TEXT));
    test.QueueLine(GroupLine(JUDGED_TEXT));
    test.QueueLine(PrivateLine(JUDGED_TEXT));
    test.QueueLine("65:65:a text not judged yet");
    return true;
}

void CheckThreeAnsweredFromTheCache(OutOfMemory& test) {
    EXPECT_EQ(test.Snapshot().m_nCacheHits, 3u);
    EXPECT_EQ(test.Outcomes(Outcome::CachedVerdict), 3u);
    EXPECT_EQ(test.Snapshot().m_nInFlight, 1u);
}

// The same while the service is unavailable: the other text waits for it.
bool QueueAJudgedTextWhileTheServiceIsAway(OutOfMemory& test) {
    ChatFilterThread::m_nFailuresBeforeProbing = 1;
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(JudgesEveryLine), "the service answered")) {
        return false;
    }
    test.QueueLine(GroupLine(JUDGED_TEXT));
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return test.LinesBack() == 1; }),
                              "the text judged")) {
        return false;
    }
    service.Serve(HoldsTheProbeAndDropsEveryLine);
    test.QueueLine("65:65:a line whose connection is dropped");
    if (!OutOfMemory::Reached(test.PumpUntil([&] {
            return test.LinesBack() == 2 && !test.IsServiceAvailable() &&
                   RequestsFor(service.Server(), PROBE_REQUEST_LINE) == 1;
        }),
                              "the service unavailable, its probe sent")) {
        return false;
    }
    test.QueueLine(GroupLine(JUDGED_TEXT));
    test.QueueLine(GroupLine(JUDGED_TEXT));
    test.QueueLine(PrivateLine(JUDGED_TEXT));
    test.QueueLines("65:65:a text not judged yet ", 2);
    return true;
}

void CheckThreeAnsweredAndTwoWaitForTheService(OutOfMemory& test) {
    EXPECT_FALSE(test.IsServiceAvailable());
    EXPECT_EQ(test.Snapshot().m_nCacheHits, 3u);
    EXPECT_EQ(test.Outcomes(Outcome::CachedVerdict), 3u);
    EXPECT_EQ(test.LinesTheWorkerHolds(), 2u);
}

// Four lines of one text while the service holds its answers: the first is
// sent, and the three after it wait for its answer.
bool QueueFourLinesOfOneText(OutOfMemory& test) {
    Service& service = test.TheService();
    service.HoldAnswers();
    test.QueueLine(GroupLine(SAME_TEXT));
    test.QueueLine(GroupLine(SAME_TEXT));
    test.QueueLine(GroupLine(SAME_TEXT));
    test.QueueLine(PrivateLine(SAME_TEXT));
    return OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 2; }),
                                "the first line sent");
}

// Three lines wait for the answer to the same text, whose connection is
// dropped: the service is unavailable when that is read.
bool DropALineThatOthersWaitFor(OutOfMemory& test) {
    RetryWhatNeverReachedTheService();
    ChatFilterThread::m_nFailuresBeforeProbing = 1;
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(DropsEveryLine), "the service answered")) {
        return false;
    }
    if (!QueueFourLinesOfOneText(test)) {
        return false;
    }
    if (!OutOfMemory::Reached(test.Snapshot().m_nWaitingForSameText == 3,
                              "three lines wait for its answer")) {
        return false;
    }
    service.LetAnswersGo();
    return OutOfMemory::Reached(service.Server().WaitForConnectionsEnded(2, SERVER_WAIT),
                                "the first line dropped");
}

void CheckAllFourWaitForTheService(OutOfMemory& test) {
    EXPECT_FALSE(test.IsServiceAvailable());
    EXPECT_EQ(test.Snapshot().m_nWaitingForSameText, 0u);
    EXPECT_EQ(test.LinesTheWorkerHolds(), 4u);
}

// Three lines wait for the answer to the same text, and all four pass their
// deadline before it comes.
bool LetLinesOfOneTextPassTheirDeadline(OutOfMemory& test) {
    ChatFilterThread::m_nVerdictDeadlineMs = WAITED_OUT_MS;
    if (!OutOfMemory::Reached(test.MakeAvailable(JudgesEveryLine), "the service answered")) {
        return false;
    }
    if (!QueueFourLinesOfOneText(test)) {
        return false;
    }
    std::this_thread::sleep_for(PAST_WHAT_IS_WAITED_OUT);
    return true;
}

void CheckAllFourPastTheirDeadlineBack(OutOfMemory& test) {
    EXPECT_EQ(test.Outcomes(Outcome::DeadlinePassed), 4u);
    EXPECT_EQ(test.LinesBack(), 4u);
}

// Lines taken while no socket can be made.
bool QueueLinesShortOfDescriptors(OutOfMemory& test) {
    if (!OutOfMemory::Reached(test.MakeAvailable(JudgesEveryLineAndCloses),
                              "the service answered")) {
        return false;
    }
    if (!OutOfMemory::Reached(
            test.PumpUntil([&] { return test.Snapshot().m_nOpenConnections == 0; }),
            "the probe's connection closed")) {
        return false;
    }
    // The service closes its end in a thread of this process: a descriptor it
    // closed after the shortage began would let a line's socket be made.
    const ScriptedServer& server = test.TheService().Server();
    if (!OutOfMemory::Reached(server.WaitForConnectionsEnded(server.ConnectionCount(), SERVER_WAIT),
                              "the service closed its end of the probe's connection")) {
        return false;
    }
    // The request path once, and the lines queued, before the shortage: the
    // undefined behaviour sanitizer needs a descriptor to check a type the
    // first time it meets it.
    test.Pump();
    test.QueueLines("65:65:a line short of descriptors ", 3);
    test.RunShortOfDescriptors();
    return true;
}

void CheckThreeWaitForDescriptors(OutOfMemory& test) {
    EXPECT_EQ(test.Snapshot().m_nWaitingForResources, 3u);
    EXPECT_EQ(test.LinesBack(), 0u);
}

// The same, and they wait past their time limit.
bool LetLinesWaitForDescriptorsPastTheirTimeLimit(OutOfMemory& test) {
    ChatFilterThread::m_nTransferTimeoutMs = WAITED_OUT_MS;
    if (!QueueLinesShortOfDescriptors(test)) {
        return false;
    }
    test.Pump();
    if (!OutOfMemory::Reached(test.Snapshot().m_nWaitingForResources == 3,
                              "three lines wait for descriptors")) {
        return false;
    }
    std::this_thread::sleep_for(PAST_WHAT_IS_WAITED_OUT);
    return true;
}

void CheckThreeBackAsTransferFailed(OutOfMemory& test) {
    EXPECT_EQ(test.Outcomes(Outcome::TransferFailed), 3u);
    EXPECT_EQ(test.Snapshot().m_nWaitingForResources, 0u);
}

// A line sent on a kept connection that stays silent past the short wait.
bool SendALineOnAConnectionThatFallsSilent(OutOfMemory& test) {
    ChatFilterThread::m_nReusedConnectionAnswerWaitMs = WAITED_OUT_MS;
    Service& service = test.TheService();
    if (!OutOfMemory::Reached(test.MakeAvailable(NeverAnswersOneLine), "the service answered")) {
        return false;
    }
    test.QueueLine("65:65:answered on the kept connection");
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return test.LinesBack() == 1; }),
                              "a line judged")) {
        return false;
    }
    test.QueueLine(UNANSWERED_LINE);
    if (!OutOfMemory::Reached(test.PumpUntil([&] { return service.Requests() == 3; }),
                              "the line sent")) {
        return false;
    }
    if (!OutOfMemory::Reached(
            test.Snapshot().m_nConnectionsReused >= 1 && service.Server().ConnectionCount() == 1,
            "on the kept connection")) {
        return false;
    }
    std::this_thread::sleep_for(PAST_WHAT_IS_WAITED_OUT);
    return true;
}

void CheckSentAgainOnAFreshConnection(OutOfMemory& test) {
    EXPECT_EQ(test.LastQueued().m_nAttempts, 2);
    EXPECT_EQ(test.Snapshot().m_nInFlight, 1u);
    EXPECT_EQ(test.LinesBack(), 1u);
}

const Scenario SCENARIOS[] = {
    {"StartsRefusesAndJudges", StartLinesWhileOthersAreAnswered, CheckStartedRefusedAndJudged,
     LetTheAnswersGo},
    {"HoldsTheOldestLineWhileProbing", QueueLinesWhileTheProbeWaits, CheckTheOldestLineHeld,
     JudgeEveryLineFromNowOn},
    {"HandsBackLinesPastTheirDeadlineWhileProbing", LetQueuedLinesPassTheirDeadline,
     CheckLinesPastTheirDeadlineBack, JudgeEveryLineFromNowOn},
    {"HandsBackWithdrawnLines", WithdrawLinesWhileTheProbeWaits, CheckEveryLineBackWithdrawn,
     JudgeEveryLineFromNowOn},
    {"ReadsTheProbesAnswerWithALineHeld", HoldALineUntilTheProbeIsAnswered,
     CheckAvailableWithTheLineHeld, LetTheAnswersGo},
    {"SendsLinesOnFreshConnections", ConnectForTwoLines, CheckBothSent, LetTheAnswersGo},
    {"HoldsLinesWhenTheServiceGoesAway", DropLinesUntilTheServiceIsUnreached,
     CheckTwoAwaitARetryAndOneWaitsForTheService, JudgeEveryLineFromNowOn},
    {"HandsBackLinesPastTheirDeadlineWhileTheServiceIsAway",
     LetLinesPassTheirDeadlineWhileTheServiceIsAway, CheckEveryLinePastItsDeadlineBack,
     JudgeEveryLineFromNowOn},
    {"RetriesBusyAnswersLater", ReadBusyAnswers, CheckTwoAwaitARetry, JudgeEveryLineFromNowOn},
    {"RetriesDroppedConnectionsLater", DropTwoLines, CheckTwoAwaitARetry, JudgeEveryLineFromNowOn},
    {"SendsRetriesAgain", LetTwoDroppedLinesGoAgain, CheckBothSentAgainBesideTheNewLines,
     LetTheAnswersGo},
    {"PassesAnAnswerOnToTheSameText", QueueTheSameTextAsAnAnsweredLine,
     CheckTheSameTextAnsweredOnce, LetTheAnswersGo},
    {"AnswersFromTheCache", QueueAJudgedText, CheckThreeAnsweredFromTheCache, LetTheAnswersGo},
    {"AnswersFromTheCacheWhileTheServiceIsAway", QueueAJudgedTextWhileTheServiceIsAway,
     CheckThreeAnsweredAndTwoWaitForTheService, JudgeEveryLineFromNowOn},
    {"HoldsTheSameTextWhenTheServiceGoesAway", DropALineThatOthersWaitFor,
     CheckAllFourWaitForTheService, JudgeEveryLineFromNowOn},
    {"HandsBackTheSameTextPastItsDeadline", LetLinesOfOneTextPassTheirDeadline,
     CheckAllFourPastTheirDeadlineBack, LetTheAnswersGo},
    {"HoldsLinesShortOfDescriptors", QueueLinesShortOfDescriptors, CheckThreeWaitForDescriptors,
     LetTheAnswersGo},
    {"HandsBackLinesShortOfDescriptorsPastTheirTimeLimit",
     LetLinesWaitForDescriptorsPastTheirTimeLimit, CheckThreeBackAsTransferFailed, LetTheAnswersGo},
    {"ResendsOnAFreshConnection", SendALineOnAConnectionThatFallsSilent,
     CheckSentAgainOnAFreshConnection, JudgeEveryLineFromNowOn},
};

INSTANTIATE_TEST_SUITE_P(Cases, OutOfMemory, testing::ValuesIn(SCENARIOS),
                         [](const testing::TestParamInfo<Scenario>& info) {
                             return std::string(info.param.szName);
                         });

}  // namespace
