// Hosts that pump the filter again from inside its own callback, as a host
// does whose verdict handler drops a player whose destructor pumps: the
// nested pump does nothing and every message still comes back exactly once.
// Run under the sanitizer preset, a second hand-back or a use after free fails.
#include <gtest/gtest.h>

#include <chrono>
#include <list>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "Queues.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"

using Korvane::ChatDataInterface;
using Korvane::ChatFilter;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::AnswerProbeThen;
using quillon_test::HttpResponse;
using quillon_test::NewMessage;
using quillon_test::Reply;
using quillon_test::SavedWorkerSettings;
using quillon_test::ScriptedServer;
using quillon_test::StdoutCapture;
using quillon_test::VerdictBody;

namespace {

// Bounds each pump loop below: a line that never comes back ends the loop after ten seconds and
// fails the checks that follow, where the test would otherwise hang.
constexpr std::chrono::seconds DEADLINE{10};
constexpr size_t LINES = 24;

Reply JudgeGood(const std::string&) {
    return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
}

// Every line but the last is sent; the last is refused without a transfer.
std::vector<ChatFilterMessage*> NewLines() {
    std::vector<ChatFilterMessage*> lines;
    for (size_t i = 0; i + 1 < LINES; ++i) {
        lines.push_back(NewMessage("65:65:line-" + std::to_string(i)));
    }
    lines.push_back(NewMessage("not a chat line"));
    return lines;
}

// Relies on the order NewLines builds: the last line is expected as Error, those before it as
// Good. Indexing the map yields 0 for a line that never came back, so a missing line fails as 0
// and a doubled one as 2. The one reference left is the creator's, released last because the
// failure messages still read the text.
void ExpectEachBackOnceThenRelease(std::vector<ChatFilterMessage*>& lines,
                                   std::map<const ChatFilterMessage*, int>& handedBack) {
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(handedBack[lines[i]], 1) << lines[i]->m_strText;
        const auto eExpected =
            i + 1 < lines.size() ? ChatFilterMessage::FR_Good : ChatFilterMessage::FR_Error;
        EXPECT_EQ(lines[i]->m_Result, eExpected) << lines[i]->m_strText;
        EXPECT_EQ(lines[i]->GetNumReferences(), 1u) << lines[i]->m_strText;
        lines[i]->Release();
    }
}

class PumpsFromItsVerdictHandler : public ChatFilter {
public:
    // The count goes up before the nested Update, so a second hand-back from inside it would bring
    // the line to 2. The pointer keys stay valid because the test holds a reference to every line
    // until the end.
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        ChatFilter::AddFilteredMessage(pMsg);
        ++m_HandedBack[pMsg];
        Update();
    }

    std::map<const ChatFilterMessage*, int> m_HandedBack;
};

// A service that judges every line good, with every line started in one cycle.
class Reentrancy : public testing::Test {
protected:
    Reentrancy() : m_Server(AnswerProbeThen(JudgeGood)) {
        ChatFilterThread::m_ChatFilterAddress = m_Server.CheckUrl();
        ChatFilterThread::m_nMinStartsPerCycle = LINES;
        quillon_test::EveryFailureAtOnce();
    }

    SavedWorkerSettings m_Settings;
    ScriptedServer m_Server;
};

TEST_F(Reentrancy, UpdateCalledFromTheVerdictHandlerDoesNothing) {
    PumpsFromItsVerdictHandler filter;
    std::vector<ChatFilterMessage*> lines = NewLines();
    for (ChatFilterMessage* pMsg : lines) {
        filter.AddMessage(pMsg);
    }

    StdoutCapture capture;
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // Ends on the number of different lines, not of hand-backs, so a duplicate cannot end the loop
    // early.
    while (filter.m_HandedBack.size() < LINES && std::chrono::steady_clock::now() < deadline) {
        filter.Update();
    }
    // One more pump with nothing left to do gives a late second hand-back the chance to show.
    filter.Update();
    const std::string strPrinted = capture.Stop();

    for (const ChatFilterMessage* pMsg : lines) {
        const std::string strPrefix = pMsg == lines.back() ? "******* Error: " : "******* Good : ";
        const std::string strLine = strPrefix + pMsg->m_strText + ".\n\r";
        // Both searches agree when the text occurs once, but also when it is absent and both yield
        // npos, which the next check rules out. The full stop in strLine keeps line-1 from
        // matching inside line-10.
        EXPECT_EQ(strPrinted.find(strLine), strPrinted.rfind(strLine))
            << "printed twice: " << strLine;
        EXPECT_NE(strPrinted.find(strLine), std::string::npos) << "never printed: " << strLine;
    }
    ExpectEachBackOnceThenRelease(lines, filter.m_HandedBack);
}

// A host that is its own data interface and pumps its worker directly.
class PumpingHost : public ChatDataInterface {
public:
    PumpingHost() : m_Worker(this) {}

    // Takes a reference for the queue, which GetMessage passes on with the line. The verdict
    // handler releases none, so the count of one expected at the end holds only if the worker
    // drops that reference itself.
    void AddMessage(ChatFilterMessage* pMsg) override {
        pMsg->Acquire();
        m_Inbound.push_back(pMsg);
    }
    ChatFilterMessage* GetMessage() override {
        if (m_Inbound.empty()) {
            return nullptr;
        }
        ChatFilterMessage* pMsg = m_Inbound.front();
        m_Inbound.pop_front();
        return pMsg;
    }
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        ++m_HandedBack[pMsg];
        // Reenters the worker with no ChatFilter in between, so the worker's own Run has to return
        // without doing anything.
        m_Worker.Run();
    }
    void GetFilteredMessages(std::list<ChatFilterMessage*>&) override {}

    ChatFilterThread m_Worker;
    std::list<ChatFilterMessage*> m_Inbound;
    std::map<const ChatFilterMessage*, int> m_HandedBack;
};

TEST_F(Reentrancy, RunCalledFromTheVerdictHandlerDoesNothing) {
    std::vector<ChatFilterMessage*> lines = NewLines();
    {
        PumpingHost host;
        for (ChatFilterMessage* pMsg : lines) {
            host.AddMessage(pMsg);
        }
        StdoutCapture capture;
        const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
        while (host.m_HandedBack.size() < LINES && std::chrono::steady_clock::now() < deadline) {
            host.m_Worker.Run();
        }
        capture.Stop();
        EXPECT_TRUE(host.m_Inbound.empty());
        ExpectEachBackOnceThenRelease(lines, host.m_HandedBack);
    }
}

// A host that queues every Error line again from its verdict handler.
class RequeuesItsErrors : public ChatFilter {
public:
    // Queues the line while the pump that refused it is still running. If that pump took it again,
    // it would be refused and queued once more without end, so Update must leave it for the next
    // call.
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        ChatFilter::AddFilteredMessage(pMsg);
        ++m_nHandedBack;
        if (pMsg->m_Result == ChatFilterMessage::FR_Error) {
            AddMessage(pMsg);
        }
    }

    size_t m_nHandedBack = 0;
};

TEST_F(Reentrancy, ALineQueuedAgainFromTheVerdictHandlerWaitsForTheNextUpdate) {
    RequeuesItsErrors filter;
    StdoutCapture capture;
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // Lines stay queued until the service is available, so the line is added only afterwards and
    // the first Update already hands it back.
    while (!filter.IsServiceAvailable() && std::chrono::steady_clock::now() < deadline) {
        filter.Update();
    }
    ASSERT_TRUE(filter.IsServiceAvailable());
    // Has the form of a sendable line but is 306 characters long, and is refused for that length
    // in the same Update that takes it.
    ChatFilterMessage* pMsg = NewMessage("65:65:" + std::string(300, 'x'));
    filter.AddMessage(pMsg);
    for (size_t nUpdate = 1; nUpdate <= 3; ++nUpdate) {
        filter.Update();
        EXPECT_EQ(filter.m_nHandedBack, nUpdate) << "refused once in every Update";
    }
    capture.Stop();
    // By now the line is queued again and has been handed to the base class three times; Clear
    // must drop every reference taken for that.
    filter.Clear();
    EXPECT_EQ(pMsg->GetNumReferences(), 1u);
    pMsg->Release();
}

// A host whose verdict handler throws, once for the first refused line and
// once for the first judged one.
class ThrowsFromItsHandler : public ChatFilter {
public:
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        ChatFilter::AddFilteredMessage(pMsg);
        ++m_HandedBack[pMsg];
        // A reference, so that setting it changes the member and each kind of line throws once.
        // The hand-back is counted before the throw, so the line that caused it still counts.
        bool& bThrown = pMsg->m_Result == ChatFilterMessage::FR_Error ? m_bThrownForRefused
                                                                      : m_bThrownForJudged;
        if (!bThrown) {
            bThrown = true;
            throw std::runtime_error("the host's own bug");
        }
    }

    std::map<const ChatFilterMessage*, int> m_HandedBack;
    bool m_bThrownForRefused = false;
    bool m_bThrownForJudged = false;
};

// The exception reaches the host, and the pumps keep working: every line, the
// refused ones and those judged, comes back exactly once.
TEST_F(Reentrancy, AnExceptionFromTheVerdictHandlerLeavesThePumpsWorkingAndNoLineLost) {
    ThrowsFromItsHandler filter;
    std::vector<ChatFilterMessage*> lines = NewLines();
    // Puts a refused line at each end, 25 lines in all. The first one handed back uses up the
    // throw, so the other shows that refused lines still come back afterwards.
    lines.insert(lines.begin(), NewMessage("neither a chat line"));
    for (ChatFilterMessage* pMsg : lines) {
        filter.AddMessage(pMsg);
    }

    StdoutCapture capture;
    size_t nThrown = 0;
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (filter.m_HandedBack.size() < lines.size() &&
           std::chrono::steady_clock::now() < deadline) {
        try {
            filter.Update();
        } catch (const std::runtime_error&) {
            ++nThrown;
        }
    }
    filter.Update();
    capture.Stop();

    EXPECT_EQ(nThrown, 2u);
    ChatFilterMessage* pFirst = lines.front();
    EXPECT_EQ(filter.m_HandedBack[pFirst], 1);
    EXPECT_EQ(pFirst->m_Result, ChatFilterMessage::FR_Error);
    EXPECT_EQ(pFirst->GetNumReferences(), 1u);
    pFirst->Release();
    // With the extra line gone, the last is again the only refused one, as the helper expects.
    lines.erase(lines.begin());
    ExpectEachBackOnceThenRelease(lines, filter.m_HandedBack);
}

}  // namespace
