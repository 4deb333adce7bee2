#ifndef QUILLON_TEST_FRONT_END_FIXTURE_H
#define QUILLON_TEST_FRONT_END_FIXTURE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "LoopbackPorts.h"
#include "ServiceHarness.h"
#include "Transcript.h"

namespace quillon_test {

// Heap bytes the process holds right now, as the allocator in use counts them.
size_t HeapBytesInUse();

// The verdict line the front end prints for a message, with its "\n\r";
// strShown is the chat line as the console shows it.
std::string VerdictLine(Korvane::ChatFilterMessage::FilterResult eResult,
                        const std::string& strShown);

// The real front end, which also notes every message it takes from the result
// queue in its Update, so a test can tell that each came back exactly once.
class RecordingFilter : public Korvane::ChatFilter {
public:
    RecordingFilter();
    void GetFilteredMessages(std::list<Korvane::ChatFilterMessage*>& filtered) override;

    const std::vector<const Korvane::ChatFilterMessage*>& Returned() const { return m_Returned; }

private:
    std::vector<const Korvane::ChatFilterMessage*> m_Returned;
};

// Drives the real front end with Update, as a host does, and keeps everything
// it prints. At the end it checks that each message came back exactly once or
// is still waiting in the inbound queue (none is lost in flight), that each is
// held by its creator alone, that both queues are empty and that the process
// holds as many descriptors as before the test.
class PumpedFrontEnd : public testing::Test {
protected:
    static constexpr std::chrono::seconds DEADLINE{20};

    PumpedFrontEnd();
    void TearDown() override;
    // Checks what the tear-down checks, then gives the test a new front end:
    // for a test that runs one case after another.
    void StartAfresh();

    Korvane::ChatFilterMessage* Queue(const std::string& strText);
    // One Update; what it printed is appended to m_strConsole.
    void UpdateOnce();
    // Updates until done() holds, calling afterUpdate after each; false after DEADLINE.
    bool UpdateUntil(const std::function<bool()>& done,
                     const std::function<void()>& afterUpdate = nullptr);
    bool UpdateUntilAllReturned(const std::function<void()>& afterUpdate = nullptr);
    // Updates until the console shows strLine nCount times.
    bool UpdateUntilPrinted(const std::string& strLine, size_t nCount);

    size_t TimesReturned(const Korvane::ChatFilterMessage* pMsg) const;
    // The inbound queue, oldest first, left exactly as it was.
    std::vector<Korvane::ChatFilterMessage*> PeekInbound();

    SavedWorkerSettings m_Settings;
    size_t m_nDescriptorsBefore;
    std::unique_ptr<RecordingFilter> m_pFilter;
    // Every message the test created, oldest first, each with its creator's reference.
    std::vector<Korvane::ChatFilterMessage*> m_Created;
    std::string m_strConsole;

private:
    // The tear-down's checks; lets go of every message and of the front end.
    void CheckAndLetGo();
};

}  // namespace quillon_test

#endif
