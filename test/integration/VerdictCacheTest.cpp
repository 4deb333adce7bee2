/*
 * Drives the chat filter worker against scripted servers on the loopback and checks when a verdict
 * is reused, when it is shared between lines of the same text and when the service must be asked
 * again. A test sets the worker's static settings, makes a server available, queues lines and runs
 * update cycles until they are back. It then compares three views of the same events: the outcome
 * on the message, the requests the server recorded and the counters in the worker's snapshot.
 * Settings are often changed midway, so the order of setting, queueing and running is part of what
 * is tested.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "LoopbackPorts.h"
#include "Queues.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using Outcome = Korvane::ChatFilterMessage::Outcome;
using quillon_test::AnswerProbeThen;
using quillon_test::EchoingRequestId;
using quillon_test::GoodVerdict;
using quillon_test::HandBackRecorder;
using quillon_test::HttpResponse;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::Reply;
using quillon_test::RequestsFor;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::VerdictBody;

namespace {

// The text to be judged is what follows the second colon, so this line asks about "gg"; the six
// characters before it do not reach the request below.
constexpr char GG_LINE[] = "65:65:gg";
constexpr char GG_REQUEST[] = "GET /check?text=gg HTTP/1.1";
// Bounds both the gate's wait and the update loop in the first test, so that a broken worker ends
// in a failed expectation and not in a hang.
constexpr auto WAIT = std::chrono::seconds(10);

// Holds every answer to a line until the test opens it, as a slow service
// would, so that lines can meet while a transfer is on its way.
class Gate {
public:
    explicit Gate(std::function<Reply()> answer) : m_Answer(std::move(answer)) {}

    // Lets the probe through at once, since the worker must find the service available before the
    // lines under test are sent. Any other request blocks its caller here, so the gate has to be
    // called from a different thread than the one that opens it.
    Reply operator()(const std::string& strRequestLine) {
        if (strRequestLine == PROBE_REQUEST_LINE) {
            return GoodVerdict();
        }
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The predicate is checked under the lock, so an Open() that came before the wait is not
        // missed. If nobody opens the gate, the request is answered anyway once WAIT has passed.
        m_Opened.wait_for(lock, WAIT, [&] { return m_bOpen; });
        // Runs with the mutex still held, so answers are made one at a time and an answer function
        // may keep a plain counter.
        return m_Answer();
    }
    void Open() {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        m_bOpen = true;
        // Wakes all waiters, because requests for different texts, such as A and B, can be held at
        // the same time.
        m_Opened.notify_all();
    }

private:
    std::function<Reply()> m_Answer;
    std::mutex m_Mutex;
    std::condition_variable m_Opened;
    // Guarded by m_Mutex and never set back, so requests arriving after Open() pass without
    // waiting.
    bool m_bOpen = false;
};

// Adds to the service fixture a way to judge one line at a time, and a view of the results that
// can be compared with an expected list.
class VerdictCacheTest : public quillon_test::FilterServiceTest {
protected:
    // Queues the line and runs until it is back.
    ChatFilterMessage* Judge(const std::string& strLine) {
        ChatFilterMessage* pMsg = Queue(strLine);
        // The target is the total of results so far plus one, not this message itself. Call it
        // with no other line outstanding, or that line's return could end the wait and leave this
        // message unjudged.
        const size_t nBack = m_Results.size();
        EXPECT_TRUE(RunUntilResults(nBack + 1)) << strLine;
        return pMsg;
    }
    // How often each line came back, in the order they did.
    std::vector<const ChatFilterMessage*> Back() const {
        // The copy turns the pointers into pointers to const, so that it compares directly with an
        // expected vector. Lines are matched by address, which tells apart messages with the same
        // text.
        return std::vector<const ChatFilterMessage*>(m_Results.begin(), m_Results.end());
    }
};

// The second "gg", from another player and from a private line alike, comes
// back in the Update that takes it, with its verdict line as usual, the
// entry's age and no request; emptying the cache asks the service again.
TEST(VerdictCache, RepeatedTextIsAnsweredInTheUpdateThatTakesIt) {
    // This test stands without the fixture and changes the static service address itself. Being
    // declared first, this object is destroyed last, after the filter and the server.
    const quillon_test::SavedWorkerSettings saved;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    HandBackRecorder filter;
    // Adds the line and calls Update() until one more message is back or WAIT has passed. The
    // message is returned in either case, so the caller must check its outcome.
    auto judge = [&](const std::string& strText) {
        ChatFilterMessage* pMsg = quillon_test::NewMessage(strText);
        filter.AddMessage(pMsg);
        const auto deadline = std::chrono::steady_clock::now() + WAIT;
        const size_t nBack = filter.m_Back.size();
        while (filter.m_Back.size() == nBack && std::chrono::steady_clock::now() < deadline) {
            filter.Update();
        }
        return pMsg;
    };
    StdoutCapture quiet;
    ChatFilterMessage* pFirst = judge(GG_LINE);
    quiet.Stop();
    ASSERT_EQ(pFirst->m_eOutcome, Outcome::Verdict);

    ChatFilterMessage* pAgain = quillon_test::NewMessage(GG_LINE);
    ChatFilterMessage* pPrivate = quillon_test::NewMessage("30:ann:bob:gg");
    filter.AddMessage(pAgain);
    filter.AddMessage(pPrivate);
    StdoutCapture capture;
    filter.Update();
    // The capture spans a single Update, so this also proves that both verdict lines were printed
    // in it, in the order the messages were added.
    EXPECT_EQ(capture.Stop(), "******* Good : 65:65:gg.\n\r******* Good : 30:ann:bob:gg.\n\r");
    ASSERT_EQ(filter.m_Back.size(), 3u) << "both in the Update that took them";
    for (const ChatFilterMessage* pMsg : {pAgain, pPrivate}) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
        EXPECT_EQ(pMsg->m_eOutcome, Outcome::CachedVerdict);
        // An attempt is a request sent for the line, and a line answered from the cache sends
        // none.
        EXPECT_EQ(pMsg->m_nAttempts, 0);
        EXPECT_GT(pMsg->m_CacheEntryAge.count(), 0);
        EXPECT_LT(pMsg->m_CacheEntryAge,
                  std::chrono::milliseconds(ChatFilterThread::m_nVerdictCacheLifetimeMs));
    }
    EXPECT_EQ(RequestsFor(server, GG_REQUEST), 1u);
    const ChatFilterThread::Snapshot snapshot = filter.TakeSnapshot();
    // The first "gg" missed and made the only entry; the public and the private line both hit it,
    // so what precedes the text plays no part in finding an entry.
    EXPECT_EQ(snapshot.m_nCacheHits, 2u);
    EXPECT_EQ(snapshot.m_nCacheMisses, 1u);
    EXPECT_EQ(snapshot.m_nCacheEntries, 1u);
    // The text "gg" alone is two bytes, so an entry must be charged for more than its text.
    EXPECT_GT(snapshot.m_nCacheBytes, 2u);
    EXPECT_EQ(snapshot.m_nOutcomes[static_cast<size_t>(Outcome::CachedVerdict)], 2u);

    filter.EmptyVerdictCache();
    EXPECT_EQ(filter.TakeSnapshot().m_nCacheEntries, 0u);
    StdoutCapture quietAgain;
    ChatFilterMessage* pAfterEmptying = judge(GG_LINE);
    quietAgain.Stop();
    EXPECT_EQ(pAfterEmptying->m_eOutcome, Outcome::Verdict);
    EXPECT_EQ(RequestsFor(server, GG_REQUEST), 2u);
    // The test made these four messages itself and gives them up only here, after the last look at
    // their fields.
    for (ChatFilterMessage* pMsg : {pFirst, pAgain, pPrivate, pAfterEmptying}) {
        pMsg->Release();
    }
}

// Each answer costs the host its verdict line, so one Update answers a
// bounded share from the cache and the rest follow in the next ones.
TEST_F(VerdictCacheTest, AnUpdateAnswersAtMostItsShareFromTheCache) {
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    Judge(GG_LINE);
    ChatFilterThread::m_nMaxCacheHitsPerCycle = 2;
    for (int i = 0; i < 5; ++i) {
        Queue(GG_LINE);
    }
    // One line is back from the first Judge. With a share of 2, the five queued lines return as 2,
    // 2 and 1, which gives totals of 3, 5 and 6.
    for (const size_t nBack : {3u, 5u, 6u}) {
        RunCycles(1);
        EXPECT_EQ(m_Results.size(), nBack);
    }
    EXPECT_EQ(RequestsFor(server, GG_REQUEST), 1u);
}

// What the service said of a text in a complete 2xx answer, and nothing else,
// is kept: after any other answer, and for a refused line, the same text is
// sent again. An error status's verdict is still read, as it always was.
struct NotKeptCase {
    const char* szName;
    std::string strLine;
    std::function<Reply()> reply;
    // Zero leaves the fixture's cap on the answer size as it is.
    size_t nAnswerCap;
    ChatFilterMessage::FilterResult result;
    // Requests expected for two judgements of the line, the probe not counted: 2 when it is sent
    // each time, 0 when it is refused before sending.
    size_t nRequestsForTwo;
};

// GoogleTest finds this overload through the type's namespace and uses it to show the parameter in
// its messages.
void PrintTo(const NotKeptCase& notKept, std::ostream* pOut) {
    *pOut << notKept.szName;
}

class NeverKept : public VerdictCacheTest, public testing::WithParamInterface<NotKeptCase> {};

TEST_P(NeverKept, TheSameTextGoesAgain) {
    const NotKeptCase& notKept = GetParam();
    ScriptedServer server(AnswerProbeThen([&](const std::string&) { return notKept.reply(); }));
    ASSERT_TRUE(MakeAvailable(server));
    if (notKept.nAnswerCap != 0) {
        // Lowered only after the probe was answered, so the cap applies to the verdicts and not to
        // the answer that made the service available.
        ChatFilterThread::m_nMaxAnswerBytes = notKept.nAnswerCap;
    }
    StdoutCapture quiet;
    // The second line is queued only when the first is back, so it cannot join the first one's
    // transfer; it can only find a cache entry or send again.
    for (int i = 0; i < 2; ++i) {
        const ChatFilterMessage* pMsg = Judge(notKept.strLine);
        EXPECT_EQ(pMsg->m_Result, notKept.result);
        EXPECT_NE(pMsg->m_eOutcome, Outcome::CachedVerdict);
    }
    // One is taken off for the probe. An exact count of 2 also shows that neither line was sent a
    // second time after its failure.
    EXPECT_EQ(server.RequestLines().size() - 1, notKept.nRequestsForTwo);
    EXPECT_EQ(Snapshot().m_nCacheEntries, 0u);
    EXPECT_EQ(Snapshot().m_nCacheHits, 0u);
}

// The two error statuses carry a readable verdict, so the lines end as Good and yet leave no
// entry. The last two cases have a server that would answer Good, but expect an Error and no
// request, because the line is turned down before it is sent.
INSTANTIATE_TEST_SUITE_P(
    AnswersAndRefusals, NeverKept,
    testing::Values(
        NotKeptCase{"NoResultCode", GG_LINE,
                    [] { return Reply::Bytes(HttpResponse(200, "{\"badwords\": []}")); }, 0,
                    ChatFilterMessage::FR_Error, 2},
        NotKeptCase{"ResultCodeOnAServerError", GG_LINE,
                    [] { return Reply::Bytes(HttpResponse(500, VerdictBody('0'))); }, 0,
                    ChatFilterMessage::FR_Good, 2},
        NotKeptCase{"Busy", GG_LINE,
                    [] { return Reply::Bytes(HttpResponse(503, VerdictBody('0'))); }, 0,
                    ChatFilterMessage::FR_Good, 2},
        NotKeptCase{"CutOffAtTheAnswerCap", GG_LINE,
                    [] { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }, 40,
                    ChatFilterMessage::FR_Error, 2},
        NotKeptCase{"ClosedWithoutAnswer", GG_LINE, [] { return Reply::CloseWithoutAnswer(); }, 0,
                    ChatFilterMessage::FR_Error, 2},
        NotKeptCase{"VerdictInABodyCutShort", GG_LINE,
                    [] {
                        // The header promises 500 bytes and the verdict is all that follows, so
                        // the transfer ends incomplete although the verdict itself could be read.
                        return Reply::Bytes("HTTP/1.1 200 OK\r\nContent-Length: 500\r\n\r\n" +
                                            VerdictBody('0'));
                    },
                    0, ChatFilterMessage::FR_Error, 2},
        NotKeptCase{"NotAChatLine", "gg", GoodVerdict, 0, ChatFilterMessage::FR_Error, 0},
        NotKeptCase{"TooLong", GG_LINE + std::string(300, 'g'), GoodVerdict, 0,
                    ChatFilterMessage::FR_Error, 0}),
    [](const testing::TestParamInfo<NotKeptCase>& info) { return info.param.szName; });

// A verdict is kept only from an answer that is its own beyond doubt: one that
// echoed its request's id, or the first on a fresh connection. A kept
// connection's answer without the id may be a stray meant for another request.
struct ProofCase {
    const char* szName;
    bool bKeptConnection;
    // Read only when the connection is kept; the server's fresh-connection answers never echo the
    // id.
    bool bEchoes;
    bool bIdSent;
    bool bKept;
};

void PrintTo(const ProofCase& proof, std::ostream* pOut) {
    *pOut << proof.szName;
}

class KeptOnlyWhenProven : public VerdictCacheTest,
                           public testing::WithParamInterface<ProofCase> {};

TEST_P(KeptOnlyWhenProven, AnAnswerOnAKeptConnectionMustEchoItsId) {
    const ProofCase& proof = GetParam();
    ChatFilterThread::m_strRequestIdHeader = proof.bIdSent ? "X-Request-Id" : "";
    // The probe is answered in the same connection style as the lines. With a kept connection, the
    // probe's answer is therefore the first on it, and a line's verdict is never the first and
    // needs the echoed id as proof.
    ScriptedServer server([&](const std::string& strRequestLine) {
        const std::string strBody = strRequestLine == PROBE_REQUEST_LINE ? "{}" : VerdictBody('1');
        if (!proof.bKeptConnection) {
            return Reply::Bytes(HttpResponse(200, strBody));
        }
        const std::string strAnswer = KeepAliveHttpResponse(200, strBody);
        return Reply::KeepOpen(proof.bEchoes ? EchoingRequestId(strAnswer) : strAnswer);
    });
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    const ChatFilterMessage* pFirst = Judge(GG_LINE);
    const ChatFilterMessage* pSecond = Judge(GG_LINE);

    // Both lines get the verdict in every case: an unproven answer still judges the line that
    // asked, it just is not kept for the next one.
    EXPECT_EQ(pFirst->m_Result, ChatFilterMessage::FR_Bad);
    EXPECT_EQ(pSecond->m_Result, ChatFilterMessage::FR_Bad);
    const size_t nAsked = proof.bKept ? 1 : 2;
    EXPECT_EQ(RequestsFor(server, GG_REQUEST), nAsked);
    // A kept connection carries the probe and all lines. Otherwise the probe and each request have
    // their own: 1 + 1 = 2 when the verdict is kept, 1 + 2 = 3 when it is not.
    EXPECT_EQ(server.ConnectionCount(), proof.bKeptConnection ? 1 : 1 + nAsked);
    EXPECT_EQ(pSecond->m_eOutcome, proof.bKept ? Outcome::CachedVerdict : Outcome::Verdict);
    if (proof.bKept) {
        // A line answered from the cache carries the id of the request that fetched the verdict,
        // so it can be traced back to that exchange.
        EXPECT_STREQ(pSecond->m_szRequestId, pFirst->m_szRequestId) << "the answer it shares";
    }
    // An answer without an id is not counted as belonging to another request; only its right to be
    // kept is lost.
    EXPECT_EQ(Snapshot().m_nAnswersNotTheirOwn, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, KeptOnlyWhenProven,
    testing::Values(ProofCase{"KeptConnectionEchoingTheId", true, true, true, true},
                    ProofCase{"KeptConnectionWithoutTheId", true, false, true, false},
                    ProofCase{"KeptConnectionWithNoIdSent", true, false, false, false},
                    ProofCase{"FreshConnection", false, false, true, true},
                    ProofCase{"FreshConnectionWithNoIdSent", false, false, false, true}),
    [](const testing::TestParamInfo<ProofCase>& info) { return info.param.szName; });

TEST_F(VerdictCacheTest, AnEntryPastItsLifetimeIsAskedAgain) {
    ChatFilterThread::m_nVerdictCacheLifetimeMs = 50;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    Judge(GG_LINE);
    // Twice the lifetime set above, so the entry has expired when the same text comes again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const ChatFilterMessage* pLater = Judge(GG_LINE);
    EXPECT_EQ(pLater->m_eOutcome, Outcome::Verdict);
    EXPECT_EQ(RequestsFor(server, GG_REQUEST), 2u);
    EXPECT_EQ(Snapshot().m_nCacheEntries, 1u) << "the answer replaced the old entry";
}

// Verdicts of one service say nothing of another's.
TEST_F(VerdictCacheTest, AnotherServiceIsAskedAfresh) {
    ScriptedServer good(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ScriptedServer bad(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('1'))); }));
    ASSERT_TRUE(MakeAvailable(good));
    StdoutCapture quiet;
    EXPECT_EQ(Judge(GG_LINE)->m_Result, ChatFilterMessage::FR_Good);
    // The address changes while no line is under way, and the entry made by the first server is
    // well within its lifetime. Only the change of service can therefore explain the new request
    // and the opposite verdict.
    ChatFilterThread::m_ChatFilterAddress = bad.CheckUrl();
    EXPECT_EQ(Judge(GG_LINE)->m_Result, ChatFilterMessage::FR_Bad);
    EXPECT_EQ(RequestsFor(bad, GG_REQUEST), 1u);
}

// Least recently used first out, whichever bound is met: the entry just used
// stays, the one behind it goes.
enum class Bound { Entries, Bytes };

void PrintTo(Bound bound, std::ostream* pOut) {
    *pOut << (bound == Bound::Entries ? "Entries" : "Bytes");
}

class Eviction : public VerdictCacheTest, public testing::WithParamInterface<Bound> {};

TEST_P(Eviction, KeepsTheBoundAndDropsTheLeastRecentlyUsed) {
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    // The numbers used have a single digit, so the texts are equally long and one entry's size
    // stands for the others.
    auto line = [](int n) { return "65:65:line " + std::to_string(n); };
    Judge(line(0));
    const size_t nEntryBytes = Snapshot().m_nCacheBytes;
    ASSERT_GT(nEntryBytes, line(0).size() - 6);
    if (GetParam() == Bound::Entries) {
        ChatFilterThread::m_nVerdictCacheMaxEntries = 3;
    } else {
        // One byte short of four entries: three fit and the fourth forces one out, which makes
        // this bound act like the limit of three entries.
        ChatFilterThread::m_nVerdictCacheMaxBytes = 4 * nEntryBytes - 1;
    }
    Judge(line(1));
    Judge(line(2));
    EXPECT_EQ(Judge(line(0))->m_eOutcome, Outcome::CachedVerdict);
    Judge(line(3));
    EXPECT_EQ(Judge(line(0))->m_eOutcome, Outcome::CachedVerdict) << "used lately, kept";
    EXPECT_EQ(Judge(line(1))->m_eOutcome, Outcome::Verdict) << "least recently used, gone";
    for (int n = 4; n <= 5; ++n) {
        Judge(line(n));
        const ChatFilterThread::Snapshot snapshot = Snapshot();
        EXPECT_EQ(snapshot.m_nCacheEntries, 3u);
        EXPECT_LE(snapshot.m_nCacheBytes, 3 * nEntryBytes);
    }
    EXPECT_EQ(Snapshot().m_nCacheEvictions, 4u);
    EXPECT_EQ(RequestsFor(server, "GET /check?text=line%201 HTTP/1.1"), 2u);
}

INSTANTIATE_TEST_SUITE_P(BothBounds, Eviction, testing::Values(Bound::Entries, Bound::Bytes),
                         [](const testing::TestParamInfo<Bound>& info) {
                             return info.param == Bound::Entries ? "Entries" : "Bytes";
                         });

// A service that is slow to answer, or away: lines meet while the first of
// their text is on its way.
class SameTextInFlight : public VerdictCacheTest {
protected:
    // Queues A, A, B, A from players of their own and runs until the service
    // has both texts' requests.
    std::vector<ChatFilterMessage*> QueueWhileTheAnswerIsHeld(const ScriptedServer& server) {
        std::vector<ChatFilterMessage*> lines;
        for (const char* szText : {"65:65:A", "65:65:A", "65:65:B", "65:65:A"}) {
            lines.push_back(Queue(szText));
            // Names run from "player 1" to "player 4", one above the index in the returned vector,
            // so a test can pick out a single line although the texts are the same.
            lines.back()->m_strFromName = "player " + std::to_string(lines.size());
        }
        // Three requests are the probe, one for A and one for B. The two further lines with A add
        // none, so in the returned vector index 0 leads, 1 and 3 wait for it and 2 stands alone.
        EXPECT_TRUE(RunUntil([&] { return server.RequestLines().size() == 3; }));
        return lines;
    }
};

// The parameter is true when the shared transfer is to fail.
class OneAnswer : public SameTextInFlight, public testing::WithParamInterface<bool> {};

TEST_P(OneAnswer, LinesComeBackOnceEachInOrderWithTheSameOutcome) {
    const bool bFails = GetParam();
    Gate gate([&] { return bFails ? Reply::CloseWithoutAnswer() : GoodVerdict(); });
    ScriptedServer server([&](const std::string& strLine) { return gate(strLine); });
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    const std::vector<ChatFilterMessage*> lines = QueueWhileTheAnswerIsHeld(server);
    EXPECT_EQ(RequestsFor(server, "GET /check?text=A HTTP/1.1"), 1u);
    EXPECT_EQ(Snapshot().m_nWaitingForSameText, 2u);
    gate.Open();
    ASSERT_TRUE(RunUntilResults(lines.size()));
    // Two cycles more than needed, so that a line handed back a second time would show in the
    // count below.
    RunCycles(2);
    std::vector<const ChatFilterMessage*> back = Back();
    EXPECT_EQ(back.size(), lines.size()) << "each once";
    // B has a transfer of its own and may finish before or after A, so its place is not fixed;
    // only the order among the lines with text A is checked.
    back.erase(std::remove(back.begin(), back.end(), lines[2]), back.end());
    EXPECT_EQ(back, (std::vector<const ChatFilterMessage*>{lines[0], lines[1], lines[3]}));
    for (const ChatFilterMessage* pMsg : lines) {
        EXPECT_EQ(pMsg->m_Result,
                  bFails ? ChatFilterMessage::FR_Error : ChatFilterMessage::FR_Good);
        EXPECT_EQ(pMsg->m_eOutcome, bFails ? Outcome::TransferFailed : Outcome::Verdict);
    }
    // Still one request after the gate was opened: a failed transfer also settles the waiting
    // lines, which do not send the text again.
    EXPECT_EQ(RequestsFor(server, "GET /check?text=A HTTP/1.1"), 1u);
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    EXPECT_EQ(snapshot.m_nWaitingForSameText, 0u);
    EXPECT_EQ(snapshot.m_nLinesCoalesced, 2u);
}

INSTANTIATE_TEST_SUITE_P(AnsweredOrFailed, OneAnswer, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "TheSharedTransferFails" : "TheServiceAnswers";
                         });

// An answer that is not its own judges no line: when the leader's line cannot
// go again and ends as an Error, the lines waiting for it send their text
// themselves.
TEST_F(SameTextInFlight, AnAnswerNotItsOwnIsNotPassedOn) {
    // Changed only inside the gate's answer, which runs under the gate's mutex. B goes past the
    // gate and is not counted.
    size_t nAskedForA = 0;
    Gate gate([&] {
        const std::string strNotItsOwn =
            EchoingRequestId(HttpResponse(200, VerdictBody('0')), "another");
        // The foreign answers say Good and the genuine one says Bad, so a waiting line judged by a
        // foreign answer would be told apart by its result. Two foreign answers use up both
        // sendings of the first line.
        return ++nAskedForA <= 2
                   ? Reply::Bytes(strNotItsOwn)
                   : Reply::Bytes(EchoingRequestId(HttpResponse(200, VerdictBody('1'))));
    });
    ScriptedServer server([&](const std::string& strLine) {
        return strLine == "GET /check?text=B HTTP/1.1" ? GoodVerdict() : gate(strLine);
    });
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    const std::vector<ChatFilterMessage*> lines = QueueWhileTheAnswerIsHeld(server);
    gate.Open();
    ASSERT_TRUE(RunUntilResults(lines.size()));
    EXPECT_EQ(lines[0]->m_Result, ChatFilterMessage::FR_Error) << "sent twice, neither its own";
    EXPECT_EQ(lines[1]->m_Result, ChatFilterMessage::FR_Bad);
    EXPECT_EQ(lines[3]->m_Result, ChatFilterMessage::FR_Bad);
    // Two requests belong to the first line. The third serves both remaining lines, so they share
    // a request again after the first line gave up.
    EXPECT_EQ(RequestsFor(server, "GET /check?text=A HTTP/1.1"), 3u);
    EXPECT_EQ(Snapshot().m_nAnswersNotTheirOwn, 2u);
}

TEST_F(SameTextInFlight, AWithdrawnLineLeavesTheOthersUntouched) {
    Gate gate(GoodVerdict);
    ScriptedServer server([&](const std::string& strLine) { return gate(strLine); });
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    const std::vector<ChatFilterMessage*> lines = QueueWhileTheAnswerIsHeld(server);
    // "player 2" is the line at index 1, which waits for A and has no transfer of its own. The
    // predicate goes by name because the text would match three lines.
    EXPECT_EQ(m_pWorker->Withdraw(
                  [](const ChatFilterMessage& msg) { return msg.m_strFromName == "player 2"; }),
              1u);
    // The gate is still closed, so no verdict can arrive in this cycle and the withdrawn line must
    // be the only one back.
    RunCycles(1);
    ASSERT_EQ(Back(), (std::vector<const ChatFilterMessage*>{lines[1]}));
    EXPECT_EQ(lines[1]->m_eOutcome, Outcome::Withdrawn);
    gate.Open();
    ASSERT_TRUE(RunUntilResults(lines.size()));
    for (const size_t n : {0, 2, 3}) {
        EXPECT_EQ(lines[n]->m_eOutcome, Outcome::Verdict) << n;
    }
    EXPECT_EQ(RequestsFor(server, "GET /check?text=A HTTP/1.1"), 1u);
}

// The first line's deadline ends its transfer; a line queued later still has
// time of its own, and its text goes again.
TEST_F(SameTextInFlight, EachLineKeepsItsOwnDeadline) {
    // The first line expires about 2000 ms after it was queued. The later one is queued some 1000
    // ms after it, so about 1000 ms remain for sending its text again.
    ChatFilterThread::m_nVerdictDeadlineMs = 2000;
    std::mutex mutex;
    size_t nRequests = 0;
    ScriptedServer server(AnswerProbeThen([&](const std::string&) {
        const std::lock_guard<std::mutex> lock(mutex);
        // Only the first request for the text is left without an answer; the probe is answered
        // elsewhere and not counted.
        return ++nRequests == 1 ? Reply::Hold() : GoodVerdict();
    }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    ChatFilterMessage* pFirst = Queue(GG_LINE);
    // The probe and the first line's request: the transfer must be on its way before the second
    // line is queued, or there would be nothing to wait for.
    ASSERT_TRUE(RunUntil([&] { return server.RequestLines().size() == 2; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    ChatFilterMessage* pLater = Queue(GG_LINE);
    ASSERT_TRUE(RunUntilResults(2));
    EXPECT_EQ(pFirst->m_eOutcome, Outcome::DeadlinePassed);
    EXPECT_EQ(pLater->m_eOutcome, Outcome::Verdict);
    EXPECT_EQ(RequestsFor(server, GG_REQUEST), 2u);
}

// A host that lowers the deadline: a waiting line past it comes back while the
// transfer it waited for goes on.
TEST_F(SameTextInFlight, AWaitingLinePastItsDeadlineComesBackAlone) {
    // The server never answers, so this timeout is what finally ends the first line's transfer.
    ChatFilterThread::m_nTransferTimeoutMs = 1500;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return Reply::Hold(); }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture capture;
    ChatFilterMessage* pFirst = Queue(GG_LINE);
    ChatFilterMessage* pWaiting = Queue(GG_LINE);
    // Both lines must be placed, one sent and one waiting, before the deadline is lowered;
    // otherwise they could expire while still in the queue.
    ASSERT_TRUE(RunUntil([&] { return Snapshot().m_nWaitingForSameText == 1; }));
    // Makes both lines older than the 10 ms deadline set next, so that a single cycle is enough to
    // find the waiting one expired.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ChatFilterThread::m_nVerdictDeadlineMs = 10;
    RunCycles(1);
    ASSERT_EQ(Back(), (std::vector<const ChatFilterMessage*>{pWaiting}));
    EXPECT_EQ(pWaiting->m_eOutcome, Outcome::DeadlinePassed);
    EXPECT_EQ(capture.Stop(),
              "No verdict within the deadline ('Timeout was reached') - '65:65:gg'.\n\r");
    // The first line is past the lowered deadline as well, but its transfer is still running and
    // ends later through the transfer timeout.
    EXPECT_EQ(Snapshot().m_nInFlight, 1u);
    ASSERT_TRUE(RunUntilResults(2));
    EXPECT_EQ(pFirst->m_Result, ChatFilterMessage::FR_Error);
}

// While the service is away, a line whose text it judged lately keeps its
// verdict for the outage lifetime, and a new line waits for the service
// until its deadline; with no outage lifetime, a repeated line waits too.
class WhileAway : public VerdictCacheTest, public testing::WithParamInterface<long> {};

TEST_P(WhileAway, RepeatedLinesKeepTheirVerdictsAndNewLinesWait) {
    ChatFilterThread::m_nVerdictCacheLifetimeMs = 50;
    ChatFilterThread::m_nVerdictCacheOutageLifetimeMs = GetParam();
    ChatFilterThread::m_nVerdictDeadlineMs = 800;
    ChatFilterThread::m_nFailuresBeforeProbing = 3;
    ChatFilterThread::m_nMaxAttempts = 3;
    ChatFilterThread::m_nBackoffBaseMs = 10;
    ChatFilterThread::m_nBackoffCeilingMs = 40;
    // Held by pointer so that the test can take the server away while the worker goes on running.
    auto server = std::make_unique<ScriptedServer>(
        AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(*server));
    StdoutCapture quiet;
    Judge(GG_LINE);
    server.reset();
    // Three lines that cannot be delivered match the three failures after which the worker treats
    // the service as away.
    for (int n = 0; n < 3; ++n) {
        Queue("65:65:unreached " + std::to_string(n));
    }
    ASSERT_TRUE(RunUntil([&] { return !m_pWorker->m_bServerAvailable; }));
    // Longer than the ordinary lifetime of 50 ms, so only the outage lifetime can still allow the
    // entry to be used.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));

    const size_t nBack = m_Results.size();
    ChatFilterMessage* pRepeated = Queue(GG_LINE);
    ChatFilterMessage* pNew = Queue("65:65:new line");
    RunCycles(1);
    const bool bKept = GetParam() > 0;
    // The repeated line must be back within this one cycle or not at all; with an outage lifetime
    // of 0 neither new line may return yet.
    ASSERT_EQ(m_Results.size(), nBack + (bKept ? 1 : 0));
    if (bKept) {
        EXPECT_EQ(m_Results.back(), pRepeated);
        EXPECT_EQ(pRepeated->m_eOutcome, Outcome::CachedVerdict);
        EXPECT_EQ(pRepeated->m_Result, ChatFilterMessage::FR_Good);
        EXPECT_GE(pRepeated->m_CacheEntryAge, std::chrono::milliseconds(50));
    }
    // A lower bound, because lines that failed to reach the service may be queued again beside the
    // new one.
    EXPECT_GE(Snapshot().m_nQueuedLines, bKept ? 1u : 2u);
    // Six in total: the first judged line, the three unreached ones, the repeated one and the new
    // one.
    ASSERT_TRUE(RunUntilResults(6));
    EXPECT_EQ(pNew->m_eOutcome, Outcome::DeadlinePassed);
    EXPECT_EQ(pRepeated->m_eOutcome, bKept ? Outcome::CachedVerdict : Outcome::DeadlinePassed);
}

INSTANTIATE_TEST_SUITE_P(OutageLifetime, WhileAway, testing::Values(60000L, 0L),
                         [](const testing::TestParamInfo<long>& info) {
                             return info.param > 0 ? "OneMinute" : "Off";
                         });

// With the cache and coalescing off, every line is sent and judged on its
// own, as before either existed.
TEST_F(VerdictCacheTest, WithBothOffEveryLineIsSent) {
    ChatFilterThread::m_nVerdictCacheMaxEntries = 0;
    ChatFilterThread::m_bCoalesceIdenticalLines = false;
    // Lets the three lines start in the same cycle; with a smaller share the count in flight would
    // say nothing about coalescing.
    ChatFilterThread::m_nMinStartsPerCycle = 4;
    ScriptedServer server(AnswerProbeThen([](const std::string&) { return GoodVerdict(); }));
    ASSERT_TRUE(MakeAvailable(server));
    StdoutCapture quiet;
    Judge(GG_LINE);
    for (int i = 0; i < 3; ++i) {
        Queue(GG_LINE);
    }
    RunCycles(1);
    EXPECT_EQ(m_pWorker->m_RequestsList.size(), 3u) << "all three in flight at once";
    ASSERT_TRUE(RunUntilResults(4));
    for (const ChatFilterMessage* pMsg : m_Results) {
        EXPECT_EQ(pMsg->m_eOutcome, Outcome::Verdict);
        EXPECT_EQ(pMsg->m_nAttempts, 1);
    }
    EXPECT_EQ(RequestsFor(server, GG_REQUEST), 4u);
    const ChatFilterThread::Snapshot snapshot = Snapshot();
    // With no cache a line counts as neither hit nor miss, so the sum of the three counters must
    // stay at zero.
    EXPECT_EQ(snapshot.m_nCacheHits + snapshot.m_nCacheMisses + snapshot.m_nLinesCoalesced, 0u);
}

}  // namespace
