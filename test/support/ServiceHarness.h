#ifndef QUILLON_TEST_SERVICE_HARNESS_H
#define QUILLON_TEST_SERVICE_HARNESS_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "SavedWorkerSettings.h"
#include "ScriptedServer.h"

namespace quillon_test {

// The request line of the probe: a GET of the bare check address.
extern const char* const PROBE_REQUEST_LINE;
extern const char* const TEST_LINE;
extern const char* const TEST_LINE_REQUEST;

// The lines the worker prints, with their "\n\r".
extern const char* const REJECTED_LINE;
std::string AvailableLine(const std::string& strAddress);
std::string ProbeFailureLine(const std::string& strAddress, const std::string& strReason);
std::string TransferErrorLine(const std::string& strReason, const std::string& strChatLine);

// strLine nTimes over.
std::string Repeated(const std::string& strLine, size_t nTimes);

// A body carrying the verdict digit the way the filter service writes it.
std::string VerdictBody(char cResultCode);

// A 200 answer with the Good verdict, the connection closed after it.
Reply GoodVerdict();

// How often the server has seen this request line.
size_t RequestsFor(const ScriptedServer& server, const std::string& strRequestLine);

// Answers the probe with 200 and hands every other request line to respond.
ScriptedServer::Responder AnswerProbeThen(ScriptedServer::Responder respond);

// The front end as a host drives it, noting every line handed back, in order.
class HandBackRecorder : public Korvane::ChatFilter {
public:
    void AddFilteredMessage(Korvane::ChatFilterMessage* pMsg) override {
        m_Back.push_back(pMsg);
        ChatFilter::AddFilteredMessage(pMsg);
    }
    std::vector<const Korvane::ChatFilterMessage*> m_Back;
};

// A front end that serves as owner and queues, and a worker of the test's own
// that the test drives one poll cycle at a time (the front end's own worker
// never runs: Update is not called). At the end it checks that every message
// is held by its creator alone and that both queues are empty.
class FilterServiceTest : public testing::Test {
protected:
    static constexpr std::chrono::seconds DEADLINE{10};

    FilterServiceTest();
    void TearDown() override;

    // Runs poll cycles until done() holds, collecting results and calling
    // afterCycle after each cycle; false after DEADLINE.
    bool RunUntil(const std::function<bool()>& done,
                  const std::function<void()>& afterCycle = nullptr);
    bool RunUntilResults(size_t nCount);
    // Runs nCycles poll cycles, collecting results.
    void RunCycles(size_t nCycles);
    // Points the worker at server and probes until the service is available.
    bool MakeAvailable(const ScriptedServer& server);
    // The front end's own worker never runs, so its count is the inbound queue's.
    Korvane::ChatFilterThread::Snapshot Snapshot() const;

    Korvane::ChatFilterMessage* Queue(const std::string& strText);
    void CollectResults();
    // Takes every message out of the inbound queue, oldest first, with the queue's reference.
    std::vector<Korvane::ChatFilterMessage*> TakeInbound();
    void ReleaseAll(std::vector<Korvane::ChatFilterMessage*>& messages);

    SavedWorkerSettings m_Settings;
    Korvane::ChatFilter m_Filter;
    std::unique_ptr<Korvane::ChatFilterThread> m_pWorker;
    // Messages handed back, each with the result queue's reference.
    std::vector<Korvane::ChatFilterMessage*> m_Results;
    // Every message the test created, each with its creator's reference.
    std::vector<Korvane::ChatFilterMessage*> m_Created;
};

}  // namespace quillon_test

#endif
