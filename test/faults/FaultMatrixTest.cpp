// Faults of the filter service seen end to end: many messages at once through
// the real front end and worker, against real servers on 127.0.0.1. The same
// faults for one message at a time are in probe_test and request_test; a burst
// of 10,000 lines against the reference service, also under a descriptor limit
// of 1,024, is service_burst_test.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "ChatFilterThread.h"
#include "FrontEndFixture.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::AnswerProbeThen;
using quillon_test::AvailableLine;
using quillon_test::ChunkedHttpResponse;
using quillon_test::HeapBytesInUse;
using quillon_test::HttpResponse;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::Occurrences;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::ProbeFailureLine;
using quillon_test::PumpedFrontEnd;
using quillon_test::Reply;
using quillon_test::ReservedPort;
using quillon_test::ScriptedServer;
using quillon_test::SortedLines;
using quillon_test::TransferErrorLine;
using quillon_test::VerdictBody;
using quillon_test::VerdictLine;

namespace {

// Longest wait for the server to see the worker's side of its connections closed, which can lag
// behind the last Update.
constexpr std::chrono::seconds WAIT{5};
// Kept short because a held connection costs this whole time: the burst test alone goes through
// several rounds of it.
constexpr long TIME_LIMIT_MS = 300;
// Both texts are libcurl's wording for its error codes and are compared as part of whole console
// lines, so a libcurl that words them otherwise fails these tests.
const char* const NOT_CONNECTED = "Couldn't connect to server";
const char* const TIMED_OUT = "Timeout was reached";

// Chat lines of the tests carry only unreserved characters, so the judged
// text reaches the service unchanged. Every third line is one the service
// finds bad.
std::string JudgedText(const ChatFilterMessage* pMsg) {
    // Takes what follows the last colon, so "65:65:held-3" gives "held-3". That is the judged text
    // only as long as the text itself holds no colon. Without any colon, npos + 1 wraps to 0 and
    // the whole line comes back.
    return pMsg->m_strText.substr(pMsg->m_strText.rfind(':') + 1);
}

// Must follow the same rule as JudgingService, which looks for "bad" in the request line: this
// side computes the expected verdict, that one the served verdict.
ChatFilterMessage::FilterResult VerdictOfService(const ChatFilterMessage* pMsg) {
    return JudgedText(pMsg).find("bad") == std::string::npos ? ChatFilterMessage::FR_Good
                                                             : ChatFilterMessage::FR_Bad;
}

// Puts the text in without percent-encoding, which matches the real request only because the batch
// texts are letters, digits and dashes.
std::string RequestLineOf(const std::string& strJudgedText) {
    return "GET /check?text=" + strJudgedText + " HTTP/1.1";
}

// Answers the probe and gives every line its verdict.
Reply JudgingService(const std::string& strRequestLine) {
    // The probe is told apart first, since its answer is a bare JSON object and carries no
    // verdict.
    if (strRequestLine == PROBE_REQUEST_LINE) {
        return Reply::Bytes(HttpResponse(200, "{}"));
    }
    // Searching the whole request line is enough, as nothing in it but the text can contain "bad".
    const bool bBad = strRequestLine.find("bad") != std::string::npos;
    return Reply::Bytes(HttpResponse(200, VerdictBody(bBad ? '1' : '0')));
}

std::string Repeated(const std::string& strLine, size_t nTimes) {
    std::string strAll;
    for (size_t i = 0; i < nTimes; ++i) {
        strAll += strLine;
    }
    return strAll;
}

// Takes its argument by value, so the caller's vector keeps its order. Both sides of a comparison
// are sorted because requests in flight together may finish in any order; duplicates stay and
// still count.
std::vector<std::string> Sorted(std::vector<std::string> lines) {
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Adds batches of lines and order-free console comparison to the fixture. A test keeps an offset
// into m_strConsole and moves it on phase by phase.
class FaultMatrix : public PumpedFrontEnd {
protected:
    // Queues nCount group lines "<strLabel>-<i>", every third one bad.
    std::vector<ChatFilterMessage*> QueueBatch(const std::string& strLabel, size_t nCount) {
        // The pointers are borrowed: Queue also enters each message in m_Created, and TearDown
        // releases it there.
        std::vector<ChatFilterMessage*> batch;
        for (size_t i = 0; i < nCount; ++i) {
            // The index keeps lines of a batch distinct. With i % 3 == 2 as the bad ones, a batch
            // of 6 labelled "early" has early-2-bad and early-5-bad.
            const std::string strText = strLabel + "-" + std::to_string(i);
            batch.push_back(Queue("65:65:" + (i % 3 == 2 ? strText + "-bad" : strText)));
        }
        return batch;
    }

    // Everything printed since nFrom, sorted; then nFrom moves to the end.
    std::vector<std::string> PrintedSince(size_t& nFrom) {
        // nFrom must lie at the start of a line and not beyond the end of the console, where
        // substr would throw.
        const std::string strPart = m_strConsole.substr(nFrom);
        nFrom = m_strConsole.size();
        return SortedLines(strPart);
    }
};

// One verdict line for each message and nothing else, so a stray transfer error or a verdict
// printed twice breaks the comparison.
std::vector<std::string> JudgedLines(const std::vector<ChatFilterMessage*>& batch) {
    std::vector<std::string> lines;
    for (const ChatFilterMessage* pMsg : batch) {
        lines.push_back(VerdictLine(VerdictOfService(pMsg), pMsg->m_strText));
    }
    return Sorted(lines);
}

// A failed transfer prints two lines for its message, the reason and the error verdict, so six
// messages give twelve lines.
std::vector<std::string> FailedLines(const std::vector<ChatFilterMessage*>& batch,
                                     const std::string& strReason) {
    std::vector<std::string> lines;
    for (const ChatFilterMessage* pMsg : batch) {
        lines.push_back(TransferErrorLine(strReason, pMsg->m_strText));
        lines.push_back(VerdictLine(ChatFilterMessage::FR_Error, pMsg->m_strText));
    }
    return Sorted(lines);
}

// Leaves the probe out; a test that expects one adds PROBE_REQUEST_LINE itself and sorts again.
std::vector<std::string> RequestLines(const std::vector<ChatFilterMessage*>& batch) {
    std::vector<std::string> lines;
    for (const ChatFilterMessage* pMsg : batch) {
        lines.push_back(RequestLineOf(JudgedText(pMsg)));
    }
    return Sorted(lines);
}

// Checks the verdict stored in the message, which the host reads, as opposed to the one printed.
void ExpectResults(const std::vector<ChatFilterMessage*>& batch) {
    for (const ChatFilterMessage* pMsg : batch) {
        EXPECT_EQ(pMsg->m_Result, VerdictOfService(pMsg)) << pMsg->m_strText;
    }
}

// Lines queued before the service is found are held back instead of failed. The batch "late" joins
// while probes are failing, which shows that waiting lines keep their order across batches.
TEST_F(FaultMatrix, ServiceDownAtStartIsProbedUntilItComesUpThenEveryWaitingLineIsJudged) {
    ReservedPort port;
    ChatFilterThread::m_ChatFilterAddress = port.CheckUrl();
    const std::string strFailure = ProbeFailureLine(port.CheckUrl(), NOT_CONNECTED);

    QueueBatch("early", 6);
    ASSERT_TRUE(UpdateUntilPrinted(strFailure, 3));
    QueueBatch("late", 6);
    // The count runs over the whole console, so 6 asks for at least three more failures after the
    // second batch was queued.
    ASSERT_TRUE(UpdateUntilPrinted(strFailure, 6));
    EXPECT_TRUE(m_pFilter->Returned().empty());
    EXPECT_EQ(PeekInbound(), m_Created) << "lines must wait, oldest first, while nothing answers";

    // The port gets its listener only now; every probe up to here was refused. The address stays
    // the same, so the worker finds the service without being told.
    ScriptedServer server(JudgingService, port.Port());
    ASSERT_TRUE(UpdateUntilAllReturned());

    // How many probes fail depends on timing, so the number is read from the console and the
    // expected opening is built from it. At least six are certain from the wait above.
    const size_t nFailedProbes = Occurrences(m_strConsole, strFailure);
    EXPECT_GE(nFailedProbes, 6u);
    const std::string strProbePhase =
        Repeated(strFailure, nFailedProbes) + AvailableLine(port.CheckUrl());
    // Comparing the exact opening proves that no verdict was printed before the service was
    // announced. It is an ASSERT because the offset taken next relies on it.
    ASSERT_EQ(m_strConsole.substr(0, strProbePhase.size()), strProbePhase);
    size_t nPrinted = strProbePhase.size();
    EXPECT_EQ(PrintedSince(nPrinted), JudgedLines(m_Created));
    ExpectResults(m_Created);

    // Twelve lines and one probe make thirteen requests. The failed probes reached no server and
    // are not among them.
    std::vector<std::string> expectedRequests = RequestLines(m_Created);
    expectedRequests.push_back(PROBE_REQUEST_LINE);
    EXPECT_EQ(Sorted(server.RequestLines()), Sorted(expectedRequests));
    // Sorting hides the order, so the probe's place before every line is checked by itself.
    EXPECT_EQ(server.RequestLines().front(), PROBE_REQUEST_LINE);
}

// Once the service has been found, an outage no longer holds lines back: each one is tried and
// fails by itself. That is the opposite of the wait before the first success.
TEST_F(FaultMatrix, ServiceGoneAfterItWasFoundFailsEachLineAndJudgesAgainOnceBackWithoutAProbe) {
    ReservedPort port;
    ChatFilterThread::m_ChatFilterAddress = port.CheckUrl();
    // Held by pointer so that the service can be taken down and started again on the same port in
    // mid-test.
    auto pServer = std::make_unique<ScriptedServer>(JudgingService, port.Port());
    const std::vector<ChatFilterMessage*> before = QueueBatch("before", 6);
    ASSERT_TRUE(UpdateUntilAllReturned());
    // rfind with position 0 tests for a prefix: the announcement must open the console, with no
    // failed probe ahead of it.
    ASSERT_EQ(m_strConsole.rfind(AvailableLine(port.CheckUrl()), 0), 0u) << m_strConsole;
    size_t nPrinted = AvailableLine(port.CheckUrl()).size();
    EXPECT_EQ(PrintedSince(nPrinted), JudgedLines(before));
    std::vector<std::string> expectedRequests = RequestLines(before);
    expectedRequests.push_back(PROBE_REQUEST_LINE);
    EXPECT_EQ(Sorted(pServer->RequestLines()), Sorted(expectedRequests));
    // The request lines had to be read before this, since they go with the server. From here on
    // connections to the port are refused.
    pServer.reset();

    const std::vector<ChatFilterMessage*> gone = QueueBatch("gone", 6);
    ASSERT_TRUE(UpdateUntilAllReturned());
    EXPECT_EQ(PrintedSince(nPrinted), FailedLines(gone, NOT_CONNECTED));
    for (const ChatFilterMessage* pMsg : gone) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error) << pMsg->m_strText;
    }

    pServer = std::make_unique<ScriptedServer>(JudgingService, port.Port());
    const std::vector<ChatFilterMessage*> back = QueueBatch("back", 6);
    ASSERT_TRUE(UpdateUntilAllReturned());
    EXPECT_EQ(PrintedSince(nPrinted), JudgedLines(back));
    // The new server's record starts empty, so exactly the six lines of "back" may be in it.
    EXPECT_EQ(Sorted(pServer->RequestLines()), RequestLines(back)) << "no probe once found";

    ExpectResults(before);
    ExpectResults(back);
    // Counted from the start of the console and not from nPrinted, so it covers the outage and the
    // return too.
    EXPECT_EQ(Occurrences(m_strConsole, "Chat filter"), 1u);
}

// Holds the first probe, answers the second and holds all the requests, so the time limit is seen
// to end both kinds of transfer.
TEST_F(FaultMatrix, ServiceThatAcceptsAndNeverAnswersEndsProbeAndRequestsAtTheTimeLimit) {
    ChatFilterThread::m_nTransferTimeoutMs = TIME_LIMIT_MS;
    // Atomic because the server's handler counts while the test's own thread reads.
    std::atomic<int> nProbes{0};
    ScriptedServer server([&](const std::string& strRequestLine) {
        // The && keeps requests for chat lines out of the count. The first probe makes it 1 and is
        // held; the second makes it 2 and is answered.
        const bool bAnswer = strRequestLine == PROBE_REQUEST_LINE && ++nProbes > 1;
        return bAnswer ? Reply::Bytes(HttpResponse(200, "{}")) : Reply::Hold();
    });
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    const std::vector<ChatFilterMessage*> held = QueueBatch("held", 8);

    // Only a lower bound is checked later: with a limit of 300 ms, one held probe and one shared
    // wait of the eight requests take at least 2 * 298 = 596 ms. An upper bound would depend on
    // the load of the machine.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(UpdateUntilAllReturned());
    const auto elapsed = std::chrono::steady_clock::now() - started;

    const std::string strProbePhase =
        ProbeFailureLine(server.CheckUrl(), TIMED_OUT) + AvailableLine(server.CheckUrl());
    ASSERT_EQ(m_strConsole.substr(0, strProbePhase.size()), strProbePhase);
    size_t nPrinted = strProbePhase.size();
    EXPECT_EQ(PrintedSince(nPrinted), FailedLines(held, TIMED_OUT));
    for (const ChatFilterMessage* pMsg : held) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error) << pMsg->m_strText;
    }
    // One probe and then the requests waited out the limit; libcurl counts whole milliseconds.
    EXPECT_GE(elapsed, std::chrono::milliseconds(2 * (TIME_LIMIT_MS - 2)));
    // One probe held and one answered. Eight timed-out requests did not set the worker probing
    // again.
    EXPECT_EQ(nProbes.load(), 2);
    // The worker itself closed every connection it gave up on.
    EXPECT_TRUE(server.WaitForClosedByClient(1 + held.size(), WAIT));
}

// Compared as part of whole console lines, so the wording and the figure both count.
const char* const ANSWER_TOO_LARGE = "Answer larger than 65536 bytes";

// Gives each byte of the body its own chunk, so the verdict arrives split at every possible place
// and has to be put together before it is read.
std::string OneByteChunks(const std::string& strBody) {
    std::vector<std::string> chunks;
    for (char c : strBody) {
        chunks.emplace_back(1, c);
    }
    return ChunkedHttpResponse(chunks);
}

// One way for an answer to go wrong or come slowly, with the outcome expected for it. The server
// picks the row by its label, so labels must differ and need no percent-encoding.
struct BodyFault {
    const char* szLabel;  // names the chat line, and so its request line
    size_t nLines;
    // A function and not a stored Reply, so that each request gets one made for it.
    std::function<Reply()> reply;
    const char* szTransferError;  // libcurl's text, empty when the transfer succeeds
    ChatFilterMessage::FilterResult eVerdict;
};

// Built once, on first use, and then only read, by the test and by the server's handler alike.
const std::vector<BodyFault>& BodyFaults() {
    static const std::vector<BodyFault> faults = {
        {"reset", 3,
         [] {
             // Promises 100 bytes of body and sends 11 before the reset, so libcurl knows the
             // answer is incomplete.
             return Reply::ResetAfter(
                 "HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"result-co");
         },
         "Failure when receiving data from the peer", ChatFilterMessage::FR_Error},
        {"trickle", 3, [] { return Reply::OneByteAtATime(HttpResponse(200, VerdictBody('1'))); },
         "", ChatFilterMessage::FR_Bad},
        {"endless", 3,
         [] { return Reply::Endless("HTTP/1.1 200 OK\r\n\r\n", std::string(4096, ' ')); },
         ANSWER_TOO_LARGE, ChatFilterMessage::FR_Error},
        {"foreign", 3,
         [] {
             // The length is given because the bytes include NULs; without it the string would end
             // after three bytes. 13 bytes and the 28 of the text line make 41. The literal is
             // split after \xff because the digits of "220" would otherwise be read as part of
             // that escape.
             return Reply::Bytes(
                 std::string("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03\x00\xff"
                             "220 mail.example.com ESMTP\r\n",
                             41));
         },
         "Unsupported protocol", ChatFilterMessage::FR_Error},
        {"chunked", 3, [] { return Reply::Bytes(OneByteChunks(VerdictBody('0'))); }, "",
         ChatFilterMessage::FR_Good},
    };
    return faults;
}

// All rows run in one batch, so a transfer that breaks or stalls must leave its neighbours'
// outcomes alone.
TEST_F(FaultMatrix, BrokenSlowEndlessForeignAndChunkedBodiesInFlightTogetherEachGiveTheirOutcome) {
    auto pServer = std::make_unique<ScriptedServer>(AnswerProbeThen([](const std::string& strLine) {
        for (const BodyFault& fault : BodyFaults()) {
            // "text=" in front and the dash behind tie the label to the start of the judged text,
            // as in "text=reset-0".
            if (strLine.find(std::string("text=") + fault.szLabel + "-") != std::string::npos) {
                return fault.reply();
            }
        }
        // Answers a request no row accounts for; such a request also shows up in the comparison of
        // request lines.
        return Reply::CloseWithoutAnswer();
    }));
    ChatFilterThread::m_ChatFilterAddress = pServer->CheckUrl();
    // The service is found before anything is measured, so what the probe costs belongs to the
    // heap baseline.
    ASSERT_TRUE(UpdateUntilPrinted(AvailableLine(pServer->CheckUrl()), 1));
    size_t nPrinted = m_strConsole.size();
    ASSERT_EQ(m_strConsole, AvailableLine(pServer->CheckUrl()));

    const size_t nHeapBefore = HeapBytesInUse();
    std::vector<std::string> expectedLines;
    std::vector<std::string> expectedRequests = {PROBE_REQUEST_LINE};
    std::vector<ChatFilterMessage::FilterResult> expectedVerdicts;
    for (const BodyFault& fault : BodyFaults()) {
        for (size_t i = 0; i < fault.nLines; ++i) {
            const std::string strText = std::string(fault.szLabel) + "-" + std::to_string(i);
            const std::string strChatLine = "65:65:" + strText;
            Queue(strChatLine);
            // Runs parallel to m_Created: this loop makes the test's only messages, so entry i
            // belongs to message i.
            expectedVerdicts.push_back(fault.eVerdict);
            expectedRequests.push_back(RequestLineOf(strText));
            expectedLines.push_back(VerdictLine(fault.eVerdict, strChatLine));
            // Three rows of three lines fail and print two lines each, the other two rows one
            // each: 18 + 6 = 24 lines for 15 messages.
            if (*fault.szTransferError != '\0') {
                expectedLines.push_back(TransferErrorLine(fault.szTransferError, strChatLine));
            }
        }
    }
    // Sampled after each Update, so a peak inside one goes unseen. Three endless bodies cut at
    // 65536 bytes hold 196,608 bytes, far below the 4 MiB allowed, whereas bodies kept without a
    // cap would go on growing.
    size_t nHeapPeak = 0;
    ASSERT_TRUE(UpdateUntilAllReturned([&] { nHeapPeak = std::max(nHeapPeak, HeapBytesInUse()); }));
    const std::vector<std::string> requests = pServer->RequestLines();
    // Nothing of the service's side stays behind to blur the count.
    pServer.reset();
    const size_t nHeapAfter = HeapBytesInUse();

    EXPECT_EQ(PrintedSince(nPrinted), Sorted(expectedLines));
    for (size_t i = 0; i < m_Created.size(); ++i) {
        EXPECT_EQ(m_Created[i]->m_Result, expectedVerdicts[i]) << m_Created[i]->m_strText;
    }
    EXPECT_EQ(Sorted(requests), Sorted(expectedRequests));
    // The endless bodies were cut off at the cap, and their buffers given back.
    EXPECT_LT(nHeapPeak, nHeapBefore + (size_t{4} << 20))
        << "before " << nHeapBefore << ", peak " << nHeapPeak << ", after " << nHeapAfter;
    // Leaves 1 MiB of slack because the console text and the expected lines were themselves
    // allocated after the baseline.
    EXPECT_LT(nHeapAfter, nHeapBefore + (size_t{1} << 20));
}

// The burst is 3 * 64 + 8 = 200 lines, three full loads and a rest. As no request is answered, a
// place becomes free only when a held one times out.
TEST_F(FaultMatrix, BurstBeyondTheCapAgainstAServiceThatHoldsEveryConnectionWaitsInOrder) {
    constexpr size_t CAP = 64;
    constexpr size_t BURST = 3 * CAP + 8;
    ChatFilterThread::m_nMaxRequestsInFlight = CAP;
    ChatFilterThread::m_nTransferTimeoutMs = TIME_LIMIT_MS;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    const std::vector<ChatFilterMessage*> burst = QueueBatch("held", BURST);

    size_t nLargestInFlight = 0;
    bool bWaitingInOrder = true;
    ASSERT_TRUE(UpdateUntilAllReturned([&] {
        // Taken lines are in flight until they come back; none is refused here.
        const std::vector<ChatFilterMessage*> inbound = PeekInbound();
        // With 136 lines still inbound, 64 are taken, and the inbound queue must then equal the
        // burst from index 64 on. Any line taken out of turn shifts that comparison.
        const size_t nTaken = BURST - inbound.size();
        bWaitingInOrder =
            bWaitingInOrder && std::equal(inbound.begin(), inbound.end(), burst.begin() + nTaken);
        // What was taken and has not come back is in flight, so 100 taken and 40 returned would
        // count as 60.
        nLargestInFlight = std::max(nLargestInFlight, nTaken - m_pFilter->Returned().size());
    }));

    // Equality asks for both: the cap is reached, and no sample exceeds it.
    EXPECT_EQ(nLargestInFlight, CAP);
    EXPECT_TRUE(bWaitingInOrder) << "lines must be taken oldest first";
    size_t nPrinted = AvailableLine(server.CheckUrl()).size();
    ASSERT_EQ(m_strConsole.substr(0, nPrinted), AvailableLine(server.CheckUrl()));
    EXPECT_EQ(PrintedSince(nPrinted), FailedLines(burst, TIMED_OUT));
    // A held connection cannot be reused, so each of the 200 lines needs its own beside the
    // probe's.
    EXPECT_EQ(server.ConnectionCount(), 1 + BURST);
    EXPECT_TRUE(server.WaitForClosedByClient(1 + BURST, WAIT));
}

// Keeps every connection open after its answer, and closes each idle one
// after a random pause: sometimes before the worker reuses it, sometimes
// just as a request is on its way.
class DroppingIdleConnectionsAtRandom {
public:
    Reply operator()(const std::string& strRequestLine) {
        const bool bProbe = strRequestLine == PROBE_REQUEST_LINE;
        const bool bBad = strRequestLine.find("bad") != std::string::npos;
        const std::string strBody = bProbe ? "{}" : VerdictBody(bBad ? '1' : '0');
        // Handlers of several connections and the test itself draw from one generator, which is
        // not made for concurrent use. The body is built before the lock, as it shares nothing.
        std::lock_guard<std::mutex> lock(m_Mutex);
        return Reply::KeepOpen(KeepAliveHttpResponse(200, strBody), m_IdleMs(m_Random));
    }

    // Draws from the same range as the idle times, so the next round's requests fall before, after
    // or right at the moment of a close.
    int Pause() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_IdleMs(m_Random);
    }

private:
    std::mutex m_Mutex;
    // A fixed seed repeats the sequence of pauses; which connection gets which number still
    // depends on timing.
    std::mt19937 m_Random{20261222};
    // Both ends are included: 0 closes at once, 12 is the longest pause in milliseconds.
    std::uniform_int_distribution<int> m_IdleMs{0, 12};
};

TEST_F(FaultMatrix, ServiceDroppingIdleConnectionsAtRandomNeverCostsALineItsVerdict) {
    // Rounds of 1 to 5 lines in turn make 4 * 15 + 10 = 70 lines. A connection for each request
    // would come to 71, so a lower count proves reuse.
    constexpr size_t ROUNDS = 24;
    DroppingIdleConnectionsAtRandom service;
    // Wrapped in a lambda because the object holds a mutex and cannot be copied into a handler.
    ScriptedServer server([&](const std::string& strLine) { return service(strLine); });
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    for (size_t nRound = 0; nRound < ROUNDS; ++nRound) {
        QueueBatch("round" + std::to_string(nRound), 1 + nRound % 5);
        ASSERT_TRUE(UpdateUntilAllReturned());
        std::this_thread::sleep_for(std::chrono::milliseconds(service.Pause()));
    }

    size_t nPrinted = AvailableLine(server.CheckUrl()).size();
    ASSERT_EQ(m_strConsole.substr(0, nPrinted), AvailableLine(server.CheckUrl()));
    EXPECT_EQ(PrintedSince(nPrinted), JudgedLines(m_Created)) << "no transfer error line";
    ExpectResults(m_Created);
    // Both kinds of connection were there: some kept and reused, some closed by the service.
    EXPECT_LT(server.ConnectionCount(), 1 + m_Created.size());
    // Without a close during idling the test would pass without having met the fault.
    EXPECT_GT(server.ClosedWhileIdleCount(), 0u);
}

// A field of /proc/self/status in kB ("VmHWM").
long StatusKb(const std::string& strField) {
    std::ifstream status("/proc/self/status");
    for (std::string strLine; std::getline(status, strLine);) {
        // The colon is part of the prefix, so a field whose name merely begins with strField does
        // not match.
        if (strLine.rfind(strField + ":", 0) == 0) {
            // stol skips the blanks before the number and stops at the unit behind it.
            return std::stol(strLine.substr(strField.size() + 1));
        }
    }
    return -1;
}

// The peak resident size starts again from the present one.
void ResetPeakResident() {
    // Writing 5 here makes Linux reset VmHWM. The temporary stream is closed, and so flushed, at
    // the end of the statement, before the next reading.
    std::ofstream("/proc/self/clear_refs") << "5";
}

struct FloodCase {
    const char* szName;
    Reply reply;
};

// GoogleTest finds this by argument-dependent lookup; otherwise it would print the bytes of the
// struct as the parameter.
void PrintTo(const FloodCase& c, std::ostream* os) {
    *os << c.szName;
}

class ServiceFlood : public FaultMatrix, public testing::WithParamInterface<FloodCase> {};

TEST_P(ServiceFlood, EveryTransferInFlightIsCutOffAtTheCapAndComesBackAsError) {
    constexpr size_t IN_FLIGHT = 256;
    ChatFilterThread::m_nMinStartsPerCycle = IN_FLIGHT;
    const Reply flood = GetParam().reply;
    // Captures flood by reference, so flood has to be declared before the server in order to
    // outlive it.
    ScriptedServer server(AnswerProbeThen([&](const std::string&) { return flood; }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ASSERT_TRUE(UpdateUntilPrinted(AvailableLine(server.CheckUrl()), 1));
    size_t nPrinted = m_strConsole.size();

    // The reset comes first, or an earlier peak of the process would be counted as growth of this
    // flood.
    ResetPeakResident();
    const long nResidentBeforeKb = StatusKb("VmRSS");
    const std::vector<ChatFilterMessage*> flooded = QueueBatch("flood", IN_FLIGHT);
    ASSERT_TRUE(UpdateUntilAllReturned());
    // Whole-process figures: the scripted server runs in this process too, so its buffers are part
    // of the growth.
    const long nPeakGrowthKb = StatusKb("VmHWM") - nResidentBeforeKb;

    EXPECT_EQ(PrintedSince(nPrinted), FailedLines(flooded, ANSWER_TOO_LARGE));
    for (const ChatFilterMessage* pMsg : flooded) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error) << pMsg->m_strText;
    }
    // Bounded by the cap for every transfer in flight, with room for libcurl's own buffers.
    const long nBoundKb =
        static_cast<long>((64 << 10) + IN_FLIGHT * ChatFilterThread::m_nMaxAnswerBytes / 1024);
    // Printed on success as well, to show how near the bound a run came. With a cap of 65536 bytes
    // the bound is 65536 + 256 * 64 = 81920 kB.
    printf("%s, %zu in flight: peak resident growth %ld kB (bound %ld kB)\n", GetParam().szName,
           IN_FLIGHT, nPeakGrowthKb, nBoundKb);
#if !defined(__SANITIZE_ADDRESS__)
    // The sanitizer's allocator keeps freed blocks in quarantine, so there the
    // resident size says nothing about what the component holds.
    EXPECT_LT(nPeakGrowthKb, nBoundKb);
#endif
}

// The second case sends header lines without end and so never reaches a body: the cap has to count
// header bytes too. The names become part of the test names and may hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Answers, ServiceFlood,
    testing::Values(FloodCase{"EndlessBody",
                              Reply::Endless("HTTP/1.1 200 OK\r\n\r\n", std::string(16384, ' '))},
                    FloodCase{"HeaderFlood", Reply::Endless("HTTP/1.1 200 OK\r\n", "X-A: b\r\n")}),
    [](const testing::TestParamInfo<FloodCase>& info) { return info.param.szName; });

}  // namespace
