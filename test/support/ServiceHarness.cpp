/*
 * Lets a test drive a filter worker by hand against a scripted HTTP server, with helpers for the
 * expected requests, answers and console lines. A line enters through Queue, travels through the
 * front end's inbound queue to the worker, and comes back through CollectResults after a poll
 * cycle. MakeAvailable normally comes before that, since it sets the service address and runs the
 * probe. Every message keeps a creator's reference besides the queue's own, and TearDown settles
 * both.
 */
#include "ServiceHarness.h"

#include <algorithm>
#include <utility>

#include "Queues.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;

namespace quillon_test {

const char* const PROBE_REQUEST_LINE = "GET /check HTTP/1.1";
const char* const TEST_LINE = "65:65:This is a test!";
// Only the text after the second colon of TEST_LINE is sent, percent-encoded: each space becomes
// %20 and the exclamation mark %21.
const char* const TEST_LINE_REQUEST = "GET /check?text=This%20is%20a%20test%21 HTTP/1.1";

const char* const REJECTED_LINE = "Cannot process chat message.\n\r";

std::string AvailableLine(const std::string& strAddress) {
    return "Chat filter available - '" + strAddress + "'.\n\r";
}

std::string ProbeFailureLine(const std::string& strAddress, const std::string& strReason) {
    return "CURL: Cannot connect to chat filter " + strAddress + " (" + strReason + ").\n\r";
}

std::string TransferErrorLine(const std::string& strReason, const std::string& strChatLine) {
    return "Curl error processing the filter request! ('" + strReason + "') - '" + strChatLine +
           "'.\n\r";
}

std::string VerdictBody(char cResultCode) {
    // The digit is appended as a character, so '0' gives {"result-code": 0, "badwords": []}.
    return std::string("{\"result-code\": ") + cResultCode + ", \"badwords\": []}";
}

Reply GoodVerdict() {
    return Reply::Bytes(HttpResponse(200, VerdictBody('0')));
}

size_t RequestsFor(const ScriptedServer& server, const std::string& strRequestLine) {
    // One copy is taken so that both iterators belong to the same vector while the server goes on
    // recording.
    const std::vector<std::string> lines = server.RequestLines();
    return static_cast<size_t>(std::count(lines.begin(), lines.end(), strRequestLine));
}

ScriptedServer::Responder AnswerProbeThen(ScriptedServer::Responder respond) {
    return [respond = std::move(respond)](const std::string& strRequestLine) {
        if (strRequestLine == PROBE_REQUEST_LINE) {
            return Reply::Bytes(HttpResponse(200, "{}"));
        }
        return respond(strRequestLine);
    };
}

std::string Repeated(const std::string& strLine, size_t nTimes) {
    std::string strAll;
    for (size_t i = 0; i < nTimes; ++i) {
        strAll += strLine;
    }
    return strAll;
}

FilterServiceTest::FilterServiceTest() : m_pWorker(std::make_unique<ChatFilterThread>(&m_Filter)) {
    EveryFailureAtOnce();
}

void FilterServiceTest::TearDown() {
    // The worker goes first, so that it can neither move messages nor hold them while the queues
    // are emptied and the references counted.
    m_pWorker.reset();
    std::vector<ChatFilterMessage*> inbound = TakeInbound();
    EXPECT_TRUE(inbound.empty()) << "messages left in the inbound queue";
    ReleaseAll(inbound);
    CollectResults();
    ReleaseAll(m_Results);
    for (ChatFilterMessage* pMsg : m_Created) {
        // With both queues' references released above, a count other than 1 means a reference was
        // leaked or dropped once too often.
        EXPECT_EQ(pMsg->GetNumReferences(), 1u) << pMsg->m_strText;
        pMsg->Release();
    }
    m_Created.clear();
}

bool FilterServiceTest::RunUntil(const std::function<bool()>& done,
                                 const std::function<void()>& afterCycle) {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    // The condition is tested before the first cycle, so one that already holds runs none. The
    // deadline is looked at between cycles only and cannot interrupt a Run.
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) {
            return false;
        }
        m_pWorker->Run();
        CollectResults();
        if (afterCycle) {
            afterCycle();
        }
    }
    return true;
}

bool FilterServiceTest::RunUntilResults(size_t nCount) {
    return RunUntil([&] { return m_Results.size() >= nCount; });
}

void FilterServiceTest::RunCycles(size_t nCycles) {
    for (size_t i = 0; i < nCycles; ++i) {
        m_pWorker->Run();
        CollectResults();
    }
}

bool FilterServiceTest::MakeAvailable(const ScriptedServer& server) {
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    StdoutCapture capture;
    const bool bAvailable = RunUntil([&] { return m_pWorker->m_bServerAvailable; });
    // The whole output must be this one line, so a failure printed by an earlier probe fails the
    // test too.
    EXPECT_EQ(capture.Stop(), AvailableLine(server.CheckUrl()));
    return bAvailable;
}

ChatFilterThread::Snapshot FilterServiceTest::Snapshot() const {
    return m_pWorker->TakeSnapshot(m_Filter.TakeSnapshot().m_nQueuedLines);
}

ChatFilterMessage* FilterServiceTest::Queue(const std::string& strText) {
    ChatFilterMessage* pMsg = NewMessage(strText);
    m_Created.push_back(pMsg);
    m_Filter.AddMessage(pMsg);
    return pMsg;
}

void FilterServiceTest::CollectResults() {
    for (ChatFilterMessage* pMsg : TakeResults(m_Filter)) {
        m_Results.push_back(pMsg);
    }
}

std::vector<ChatFilterMessage*> FilterServiceTest::TakeInbound() {
    std::vector<ChatFilterMessage*> inbound;
    while (ChatFilterMessage* pMsg = m_Filter.GetMessage()) {
        inbound.push_back(pMsg);
    }
    return inbound;
}

void FilterServiceTest::ReleaseAll(std::vector<ChatFilterMessage*>& messages) {
    for (ChatFilterMessage* pMsg : messages) {
        pMsg->Release();
    }
    messages.clear();
}

}  // namespace quillon_test
