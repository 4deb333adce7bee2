#ifndef QUILLON_SAME_TEXT_LINES_H
#define QUILLON_SAME_TEXT_LINES_H

#include <curl/curl.h>

#include <cstddef>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "LineLedger.h"

namespace Korvane {

// Lines whose judged text is already on its way to the service wait for
// that answer instead of sending their own. A text's leader is the transfer
// that carries it; its key is a view of that transfer's own text, valid for
// as long as it leads.
class SameTextLines {
public:
    using Leader = const void*;
    // What a follower of the leader waited for when its deadline passed:
    // the console's words, and the code the line ends with.
    using WhatItWaitedFor = std::function<const char*(Leader, CURLcode&)>;

    explicit SameTextLines(LineLedger& ledger) : m_Ledger(ledger) {}
    SameTextLines(const SameTextLines&) = delete;
    SameTextLines& operator=(const SameTextLines&) = delete;
    ~SameTextLines();

    // True when the leader now leads the text: none led it before.
    bool Lead(std::string_view text, Leader leader);
    // The line, taken at takenAt, waits for the leader of its text, with a
    // reference of its own; false when no transfer carries the text.
    bool Follow(std::string_view text, ChatFilterMessage* pMsg, WorkerClock::time_point takenAt);
    // Lines that wait for this leader's answer.
    size_t FollowersOf(std::string_view text, Leader leader);
    // The followers get what the answer gave, and go back after it, in
    // their order.
    void PassOn(std::string_view text, Leader leader, const ChatFilterMessage& answered);
    // The transfer ends without an answer for them: they wait for the
    // service as held lines do, each within its own deadline; or, when it
    // never went out for want of descriptors or memory (result), they wait
    // for those as its line does, each within its own time limit.
    void LetGoOn(std::string_view text, Leader leader);
    void LetGoOnShortOfResources(std::string_view text, Leader leader, CURLcode result);
    // Withdrawn lines go back with the reference they had; returns how many.
    size_t Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw,
                    const std::function<void(ChatFilterMessage*)>& handBackWithdrawn);
    // Followers past their deadline go back, as many as nRoomLeft allows;
    // false when it ran out first.
    bool EndPastTheDeadline(WorkerClock::time_point now, const WorkerSettings& settings,
                            size_t& nRoomLeft, const WhatItWaitedFor& whatItWaitedFor);
    // Lines still to come follow no transfer made so far, whose address is
    // another service's; the lines that wait already get its answer.
    void TakeNoMoreFollowers();
    bool Empty() const { return m_ByText.empty(); }

private:
    struct Led {
        Leader m_Leader;
        LineLedger::WaitingLines m_Followers;
        bool m_bTakesFollowers;
    };
    using ByText = std::unordered_multimap<std::string_view, Led>;
    // The text's entry that lines may still follow; end() when none.
    ByText::iterator Following(std::string_view text);
    // The text's entry while this leader leads it; end() otherwise.
    ByText::iterator LedBy(std::string_view text, Leader leader);

    LineLedger& m_Ledger;
    ByText m_ByText;
};

}  // namespace Korvane

#endif
