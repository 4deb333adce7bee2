#ifndef QUILLON_LINE_LEDGER_H
#define QUILLON_LINE_LEDGER_H

#include <curl/curl.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <list>
#include <vector>

#include "ChatDataInterface.h"
#include "WorkerSettings.h"

namespace Korvane {

struct WorkerCounters;

// Where a line the worker has taken is: each is in exactly one state, and
// every change of state goes through LineLedger::Change, which keeps the
// count of each state.
enum class LineState : uint8_t {
    Outside,
    HeldForService,
    ShortOfResources,
    InFlight,
    AwaitingRetry,
    FollowingSameText,
    HandingBack,
};

// A line that waits, holding one reference: for the service (taken to watch
// its deadline, or failed while the service was away), or for descriptors,
// memory or the service's addresses. m_LastResult is why it waited last.
struct WaitingLine {
    ChatFilterMessage* m_pMsg;
    WorkerClock::time_point m_TakenAt;
    CURLcode m_LastResult;
    int32_t m_nRetries;
    LineState m_eState;
};

// The lines the worker holds outside its transfers: those that wait (held
// for the service oldest queued first, so their deadlines pass in their
// order; short of resources in turn), and those that go back to the owner,
// in their order. A
// request in flight, a line awaiting its retry and one that follows the same
// text live with their transfer, and keep their state here through Change.
class LineLedger {
public:
    using WaitingLines = std::list<WaitingLine>;

    LineLedger() = default;
    LineLedger(const LineLedger&) = delete;
    LineLedger& operator=(const LineLedger&) = delete;
    // Lines still held let go of their references.
    ~LineLedger();

    void Change(LineState& state, LineState to);
    size_t Count(LineState state) const { return m_nLines[static_cast<size_t>(state)]; }

    // The line waits in the place its taking time gives it; the reference
    // is the caller's, given over once the place is made.
    void Hold(const WaitingLine& line);
    // Moves a line that waits somewhere else (a follower's list) in here,
    // in the state it now waits in.
    void HoldFrom(WaitingLines& lines, WaitingLines::iterator line, LineState waitsAs);
    // Takes the line out of the waiting lines, its reference with it;
    // returns the one after it.
    WaitingLines::iterator Unhold(WaitingLines::iterator line);
    WaitingLines& Waiting() { return m_Waiting; }
    const WaitingLines& Waiting() const { return m_Waiting; }

    // Room for nMore lines to go back, made before any line changes state,
    // so that ending a line never needs memory.
    void MakeRoomToHandBack(size_t nMore);
    // The line, its outcome set, goes back in its turn, with a reference
    // the caller gives over. Needs the room made first.
    void QueueHandBack(ChatFilterMessage* pMsg);
    // Hands back, oldest first, the lines queued when it was called. Every
    // line gets its one hand-back even when the owner's handler throws for
    // one of them: a handler that throws has the line, except for want of
    // memory (std::bad_alloc), when its queue had no room for it, and it and
    // the lines after it go back later. The first exception reaches the
    // caller once the others are back.
    void HandBackInTurn(ChatDataInterface* pOwner, WorkerCounters& counters);

private:
    // Where a line taken then waits: after every line taken before it.
    WaitingLines::iterator PlaceFor(const ChatFilterMessage& msg, LineState state);

    std::array<size_t, static_cast<size_t>(LineState::HandingBack) + 1> m_nLines{};
    WaitingLines m_Waiting;
    std::vector<ChatFilterMessage*> m_HandingBack;
};

// The id of the request whose answer the line has.
void NoteRequestId(ChatFilterMessage& msg, const char* szRequestId);

// A line whose outcome nothing else has set gets what its answer gave.
void SettleOutcome(ChatFilterMessage& msg);

// Hands one line to its owner: what it took is known only now, and it is
// counted once the owner has it. For want of memory (std::bad_alloc) the
// owner had no room for it, and it is not counted.
void HandOver(ChatDataInterface* pOwner, ChatFilterMessage* pMsg, WorkerCounters& counters);

}  // namespace Korvane

#endif
