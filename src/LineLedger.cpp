/*
 * Keeps count of lines by state, holds those that wait, and passes finished ones to their owner. A
 * waiting line enters through Hold or HoldFrom and leaves through Unhold, which releases no
 * reference. A finished line takes MakeRoomToHandBack, then QueueHandBack, then HandBackInTurn,
 * which calls HandOver for it and drops the queue's reference.
 */
#include "LineLedger.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "AttemptDecision.h"
#include "WorkerCounters.h"

namespace Korvane {

using Outcome = ChatFilterMessage::Outcome;

void NoteRequestId(ChatFilterMessage& msg, const char* szRequestId) {
    // strncpy writes no terminator when the id fills all REQUEST_ID_LENGTH characters, so the next
    // line sets it.
    strncpy(msg.m_szRequestId, szRequestId, ChatFilterMessage::REQUEST_ID_LENGTH);
    msg.m_szRequestId[ChatFilterMessage::REQUEST_ID_LENGTH] = '\0';
}

void SettleOutcome(ChatFilterMessage& msg) {
    if (msg.m_eOutcome != Outcome::Pending) {
        return;
    }
    if (msg.m_Result == ChatFilterMessage::FR_Good || msg.m_Result == ChatFilterMessage::FR_Bad) {
        msg.m_eOutcome = Outcome::Verdict;
    } else {
        msg.m_eOutcome =
            IsBusyStatus(msg.m_nHttpStatus) ? Outcome::ServiceBusy : Outcome::NoResultCode;
    }
}

LineLedger::~LineLedger() {
    for (WaitingLine& line : m_Waiting) {
        line.m_pMsg->Release();
    }
    for (ChatFilterMessage* pMsg : m_HandingBack) {
        pMsg->Release();
    }
}

void LineLedger::Change(LineState& state, LineState to) {
    // Outside is never counted, so entering or leaving the ledger touches one count and a move
    // between states touches two.
    if (state != LineState::Outside) {
        --m_nLines[static_cast<size_t>(state)];
    }
    if (to != LineState::Outside) {
        ++m_nLines[static_cast<size_t>(to)];
    }
    state = to;
}

// A line held is mostly the latest, so the search starts at the back.
// Lines held for the service wait in the order they were queued, among
// themselves, so their deadlines pass in their order, and a line taken again
// after a wait keeps its place before those queued after it. A line short of
// resources goes last: it has just failed, and the others get their turn.
LineLedger::WaitingLines::iterator LineLedger::PlaceFor(const ChatFilterMessage& msg,
                                                        LineState state) {
    auto place = m_Waiting.end();
    if (state == LineState::ShortOfResources) {
        return place;
    }
    // The comparison is strict, so equal times keep their arrival order: with lines queued at 10,
    // 20 and 30 and one short of resources, another queued at 20 lands just before 30.
    while (place != m_Waiting.begin() &&
           (std::prev(place)->m_eState == LineState::ShortOfResources ||
            std::prev(place)->m_pMsg->m_QueuedAt > msg.m_QueuedAt)) {
        --place;
    }
    return place;
}

void LineLedger::Hold(const WaitingLine& line) {
    const auto held = m_Waiting.insert(PlaceFor(*line.m_pMsg, line.m_eState), line);
    // The copy arrives already bearing its target state; resetting it to Outside makes Change
    // count it once. An insert that throws leaves the counts untouched.
    held->m_eState = LineState::Outside;
    Change(held->m_eState, line.m_eState);
}

void LineLedger::HoldFrom(WaitingLines& lines, WaitingLines::iterator line, LineState waitsAs) {
    WaitingLine& moved = *line;
    // Splicing allocates nothing and keeps the reference valid, so Change still sees the old
    // state.
    m_Waiting.splice(PlaceFor(*moved.m_pMsg, waitsAs), lines, line);
    Change(moved.m_eState, waitsAs);
}

LineLedger::WaitingLines::iterator LineLedger::Unhold(WaitingLines::iterator line) {
    Change(line->m_eState, LineState::Outside);
    return m_Waiting.erase(line);
}

void LineLedger::MakeRoomToHandBack(size_t nMore) {
    const size_t nNeeded = m_HandingBack.size() + nMore;
    if (nNeeded > m_HandingBack.capacity()) {
        // Doubling spares frequent reallocation: with 20 queued, a capacity of 20 and one more to
        // come, it reserves 40.
        m_HandingBack.reserve(std::max<size_t>({16, nNeeded, 2 * m_HandingBack.size()}));
    }
}

void LineLedger::QueueHandBack(ChatFilterMessage* pMsg) {
    m_HandingBack.push_back(pMsg);
    ++m_nLines[static_cast<size_t>(LineState::HandingBack)];
}

void LineLedger::HandBackInTurn(ChatDataInterface* pOwner, WorkerCounters& counters) {
    std::exception_ptr pFailure;
    // Lines queued during a hand-back wait for the next call.
    const size_t nQueued = m_HandingBack.size();
    size_t nHandedBack = 0;
    for (; nHandedBack < nQueued; ++nHandedBack) {
        ChatFilterMessage* pMsg = m_HandingBack[nHandedBack];
        try {
            HandOver(pOwner, pMsg, counters);
        } catch (const std::bad_alloc&) {
            if (!pFailure) {
                pFailure = std::current_exception();
            }
            // This line keeps its reference and its place: if the third of five fails here, two
            // are erased and three stay.
            break;
        } catch (...) {
            if (!pFailure) {
                pFailure = std::current_exception();
            }
        }
        pMsg->Release();
    }
    m_HandingBack.erase(m_HandingBack.begin(),
                        m_HandingBack.begin() + static_cast<std::ptrdiff_t>(nHandedBack));
    m_nLines[static_cast<size_t>(LineState::HandingBack)] -= nHandedBack;
    if (pFailure) {
        std::rethrow_exception(pFailure);
    }
}

void HandOver(ChatDataInterface* pOwner, ChatFilterMessage* pMsg, WorkerCounters& counters) {
    const WorkerClock::time_point now = WorkerClock::now();
    pMsg->m_TimeTaken =
        std::chrono::duration_cast<std::chrono::microseconds>(now - pMsg->m_QueuedAt);
    SettleOutcome(*pMsg);
    try {
        pOwner->AddFilteredMessage(pMsg);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        // The owner has the line despite the exception, so it counts.
        counters.CountHandedBack(*pMsg, now);
        throw;
    }
    counters.CountHandedBack(*pMsg, now);
}

}  // namespace Korvane
