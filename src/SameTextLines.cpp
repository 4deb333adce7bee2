/*
 * Keeps, for each text being carried by a transfer, the lines that wait for its answer. Lead opens
 * an entry and Follow adds lines to it; PassOn, LetGoOn or LetGoOnShortOfResources empties and
 * erases it when the leader is done. Single lines may leave earlier through Withdraw or
 * EndPastTheDeadline, which keep the entry. A line's state changes through the shared ledger as it
 * joins or leaves, and the reference taken in Follow goes along with the line.
 */
#include "SameTextLines.h"

#include "WorkerConsole.h"

namespace Korvane {

// Lines still waiting here hold the reference Follow took, and nobody else would give it back.
SameTextLines::~SameTextLines() {
    for (auto& [text, led] : m_ByText) {
        for (WaitingLine& line : led.m_Followers) {
            line.m_pMsg->Release();
        }
    }
}

bool SameTextLines::Lead(std::string_view text, Leader leader) {
    if (Following(text) != m_ByText.end()) {
        return false;
    }
    // The key does not copy the text, so the entry must be erased before the leader's text goes
    // away. A transfer that got false has no entry, and its later PassOn or LetGoOn does nothing.
    m_ByText.emplace(text, Led{leader, {}, true});
    return true;
}

// Lead adds an entry only when this finds none, so at most one entry per text takes followers.
// Others with the same text may remain after TakeNoMoreFollowers, which is why the map allows
// duplicates.
SameTextLines::ByText::iterator SameTextLines::Following(std::string_view text) {
    const auto [first, last] = m_ByText.equal_range(text);
    for (auto led = first; led != last; ++led) {
        if (led->second.m_bTakesFollowers) {
            return led;
        }
    }
    return m_ByText.end();
}

bool SameTextLines::Follow(std::string_view text, ChatFilterMessage* pMsg,
                           WorkerClock::time_point takenAt) {
    if (m_ByText.empty()) {
        return false;
    }
    const auto led = Following(text);
    if (led == m_ByText.end()) {
        return false;
    }
    LineLedger::WaitingLines& followers = led->second.m_Followers;
    followers.push_back(WaitingLine{pMsg, takenAt, CURLE_OK, 0, LineState::Outside});
    // The line is stored as Outside first and then changed through the ledger, whose count of
    // following lines EndPastTheDeadline relies on.
    m_Ledger.Change(followers.back().m_eState, LineState::FollowingSameText);
    pMsg->Acquire();
    return true;
}

// Matches the leader as well as the text and ignores m_bTakesFollowers, so a transfer closed to
// new lines still finds those it has.
SameTextLines::ByText::iterator SameTextLines::LedBy(std::string_view text, Leader leader) {
    const auto [first, last] = m_ByText.equal_range(text);
    for (auto led = first; led != last; ++led) {
        if (led->second.m_Leader == leader) {
            return led;
        }
    }
    return m_ByText.end();
}

size_t SameTextLines::FollowersOf(std::string_view text, Leader leader) {
    const auto led = LedBy(text, leader);
    return led == m_ByText.end() ? 0 : led->second.m_Followers.size();
}

void SameTextLines::PassOn(std::string_view text, Leader leader,
                           const ChatFilterMessage& answered) {
    const auto led = LedBy(text, leader);
    if (led == m_ByText.end()) {
        return;
    }
    LineLedger::WaitingLines& followers = led->second.m_Followers;
    // Room for the whole list is asked for before the first line is changed or queued.
    m_Ledger.MakeRoomToHandBack(followers.size());
    for (WaitingLine& line : followers) {
        ChatFilterMessage* pMsg = line.m_pMsg;
        pMsg->m_Result = answered.m_Result;
        pMsg->m_eOutcome = answered.m_eOutcome;
        pMsg->m_nCurlCode = answered.m_nCurlCode;
        pMsg->m_nHttpStatus = answered.m_nHttpStatus;
        NoteRequestId(*pMsg, answered.m_szRequestId);
        m_Ledger.Change(line.m_eState, LineState::Outside);
        m_Ledger.QueueHandBack(pMsg);
    }
    // No Release here: the queued messages take their references with them.
    followers.clear();
    m_ByText.erase(led);
}

void SameTextLines::LetGoOn(std::string_view text, Leader leader) {
    const auto led = LedBy(text, leader);
    if (led == m_ByText.end()) {
        return;
    }
    LineLedger::WaitingLines& followers = led->second.m_Followers;
    // The loop ends only because HoldFrom takes the line out of followers. Taking the front each
    // time hands the lines over in the order they came.
    while (!followers.empty()) {
        m_Ledger.HoldFrom(followers, followers.begin(), LineState::HeldForService);
    }
    m_ByText.erase(led);
}

void SameTextLines::LetGoOnShortOfResources(std::string_view text, Leader leader, CURLcode result) {
    const auto led = LedBy(text, leader);
    if (led == m_ByText.end()) {
        return;
    }
    LineLedger::WaitingLines& followers = led->second.m_Followers;
    while (!followers.empty()) {
        // Set before HoldFrom, after which the front is another line.
        followers.front().m_LastResult = result;
        m_Ledger.HoldFrom(followers, followers.begin(), LineState::ShortOfResources);
    }
    m_ByText.erase(led);
}

// A line waiting for the same text's answer is withdrawn alone: the
// transfer goes on for the others.
size_t SameTextLines::Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw,
                               const std::function<void(ChatFilterMessage*)>& handBackWithdrawn) {
    size_t nWithdrawn = 0;
    for (auto& [text, led] : m_ByText) {
        LineLedger::WaitingLines& followers = led.m_Followers;
        for (auto line = followers.begin(); line != followers.end();) {
            if (!bWithdraw(*line->m_pMsg)) {
                ++line;
                continue;
            }
            // The reference passes to the callback, so none is released here. The entry stays even
            // when its last follower leaves, since the leader still leads and may gain new ones.
            handBackWithdrawn(line->m_pMsg);
            m_Ledger.Change(line->m_eState, LineState::Outside);
            line = followers.erase(line);
            ++nWithdrawn;
        }
    }
    return nWithdrawn;
}

// A line waiting for the same text's answer still has its own deadline; it
// ends as its own transfer would have.
bool SameTextLines::EndPastTheDeadline(WorkerClock::time_point now, const WorkerSettings& settings,
                                       size_t& nRoomLeft, const WhatItWaitedFor& whatItWaitedFor) {
    if (m_Ledger.Count(LineState::FollowingSameText) == 0 || settings.m_nVerdictDeadlineMs <= 0) {
        return true;
    }
    for (auto& [text, led] : m_ByText) {
        LineLedger::WaitingLines& followers = led.m_Followers;
        // Only the front is looked at, so a line behind one that still has time waits for it to
        // leave first.
        while (!followers.empty() &&
               PastTheDeadline(followers.front().m_pMsg->m_QueuedAt, now, settings)) {
            // False means an overdue line was left behind. With room for 2 and three overdue, two
            // go back and the result is false; with just two overdue it is true and nRoomLeft ends
            // at 0.
            if (nRoomLeft == 0) {
                return false;
            }
            m_Ledger.MakeRoomToHandBack(1);
            ChatFilterMessage* pMsg = followers.front().m_pMsg;
            CURLcode code = CURLE_OK;
            // Fills in code by reference, so it has to run before the line is ended with that
            // code.
            const char* szWaitedFor = whatItWaitedFor(led.m_Leader, code);
            WorkerConsole::EndPastTheDeadline(*pMsg, szWaitedFor, code);
            m_Ledger.Change(followers.front().m_eState, LineState::Outside);
            m_Ledger.QueueHandBack(pMsg);
            followers.pop_front();
            --nRoomLeft;
        }
    }
    return true;
}

// Following skips the closed entries from now on, so the next line with the same text can lead a
// second entry beside the old one.
void SameTextLines::TakeNoMoreFollowers() {
    for (auto& [text, led] : m_ByText) {
        led.m_bTakesFollowers = false;
    }
}

}  // namespace Korvane
