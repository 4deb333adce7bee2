#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "WorkerConsole.h"
#include "WorkerPolicy.h"

namespace Korvane {

namespace {

using Outcome = ChatFilterMessage::Outcome;

static_assert(ChatFilterMessage::REQUEST_ID_LENGTH == HttpTransfer::REQUEST_ID_LENGTH,
              "a line holds the id its request carried");

}  // namespace

std::string_view WorkerPolicy::JudgedTextOf(const FilterRequest& request) {
    return std::string_view(request.m_strAddress).substr(request.m_nJudgedTextAt);
}

// Why a line taken to watch its deadline has not gone out, for the console.
const char* WorkerPolicy::WhatHeldLinesWaitFor() const {
    return m_Health.IsAvailable() ? "still queued" : "the chat filter is unavailable";
}

AttemptFindings WorkerPolicy::FindingsOf(const FilterRequest& request) const {
    const HttpTransfer& transfer = *request.m_pTransfer;
    AttemptFindings found;
    found.m_Result = transfer.m_Result;
    found.m_nHttpStatus = transfer.m_nStatus;
    found.m_bNeverSentForWantOfResources = transfer.NeverSentForWantOfResources();
    found.m_bGotNoAnswerOfItsOwn = transfer.GotNoAnswerOfItsOwn();
    found.m_bEndedBeforeAnAnswer = transfer.EndedBeforeAnAnswer();
    found.m_bNeverReachedService = transfer.NeverReachedService();
    found.m_bTimedOutBeforeConnecting = transfer.TimedOutBeforeConnecting();
    found.m_bAnswerNotOwn = transfer.m_bAnswerNotOwn;
    found.m_bAnswerTooLarge = transfer.m_bAnswerTooLarge;
    found.m_nRetryAfterSeconds = transfer.m_Result == CURLE_OK && IsBusyStatus(transfer.m_nStatus)
                                     ? transfer.RetryAfterSeconds()
                                     : 0;
    return found;
}

AttemptLine WorkerPolicy::LineOf(const FilterRequest& request) {
    AttemptLine line;
    line.m_QueuedAt = request.m_pMsg->m_QueuedAt;
    line.m_TakenAt = request.m_TakenAt;
    line.m_nAttempts = request.m_nAttempts;
    line.m_nTransfersMade = request.m_pMsg->m_nAttempts;
    line.m_nRetries = request.m_nRetries;
    line.m_bExtraAllowed = m_Budget.AllowsExtra(WorkerClock::now(), m_Settings);
    line.m_WaitedFor = request.m_WaitedFor;
    line.m_bLimitedByDeadline = request.m_bLimitedByDeadline;
    line.m_bServiceAvailable = m_Health.IsAvailable();
    line.m_bUnreachedEndsAvailability = m_Health.NextUnreachedEndsAvailability(m_Settings);
    line.m_RetryBackoff = m_Health.Backoff(request.m_nRetries + 1, m_Settings);
    line.m_RetryAfterJitter = m_Health.Backoff(1, m_Settings);
    return line;
}

// Hands the message back with its verdict, keeps it waiting when the transfer
// never got to the service for want of descriptors or memory, sends it once
// more on a fresh connection when a kept one failed it, within its time
// limit, or tries it again later when the service did not answer it. True
// once the request is done with.
bool WorkerPolicy::FinishRequest(FilterRequest& request) {
    if (request.m_pTransfer == nullptr) {
        // Its attempt is decided; memory ran out before its line went back.
        return ProcessFilteredMessage(request);
    }
    const HttpTransfer& transfer = *request.m_pTransfer;
    ChatFilterMessage& msg = *request.m_pMsg;
    msg.m_nHttpStatus = static_cast<int32_t>(transfer.m_nStatus);
    request.m_bAnswerNotOwn = transfer.m_szNotOwnBecause != nullptr;
    request.m_bAnswerProven = transfer.AnswerIsProven();
    if (transfer.m_bFirstNotOwnOnConnection) {
        WorkerConsole::PrintAnswerNotItsOwn(m_Settings.m_strAddress.c_str(),
                                            transfer.m_szNotOwnBecause);
    }
    if (transfer.m_bSent) {
        NoteRequestId(msg, transfer.m_szRequestId);
    }
    const WorkerClock::time_point now = WorkerClock::now();
    const AttemptFindings found = FindingsOf(request);
    AttemptLine line = LineOf(request);
    AttemptDecision decision = DecideAfterAttempt(found, line, now, m_Settings);
    NoteTheBudget(decision, now);
    if (decision.m_eStep == AttemptStep::ResendOnFreshConnection) {
        switch (SendAgainOnFreshConnection(request)) {
            case Resend::Sent:
                m_Budget.NoteExtra(now, false);
                return false;
            case Resend::NoMemory:
                // Its transfer has gone with the one that failed.
                WorkerConsole::EndWithTransferError(msg, curl_easy_strerror(CURLE_OUT_OF_MEMORY),
                                                    Outcome::TransferFailed, CURLE_OUT_OF_MEMORY);
                return ProcessFilteredMessage(request);
            case Resend::NoFreshConnection:
                line.m_bNoFreshConnection = true;
                decision = DecideAfterAttempt(found, line, now, m_Settings);
                break;
        }
    }
    if (decision.m_eStep == AttemptStep::WaitForResources) {
        // It never went out: the line has its attempts still, and the lines
        // of its text their time limits.
        --msg.m_nAttempts;
        WaitForResources(&msg, request.m_TakenAt, transfer.m_Result, request.m_nRetries);
        m_SameText.LetGoOnShortOfResources(JudgedTextOf(request), &request, transfer.m_Result);
        EndTransfer(request);
        return true;
    }
    m_Counters.m_nConnectionsReused += transfer.m_bReusedConnection ? 1 : 0;
    NoteTheService(decision.m_eServiceNote, transfer);
    switch (decision.m_eStep) {
        case AttemptStep::RetryLater:
            m_Budget.NoteExtra(now, false);
            AwaitRetry(request, decision);
            return false;
        case AttemptStep::WaitForService:
            HoldForService(&msg, request.m_TakenAt, transfer.m_Result, request.m_nRetries);
            EndTransfer(request);
            return true;
        case AttemptStep::EndWithoutVerdict:
            EndWithoutAnswer(request, decision);
            break;
        default:
            NoteTheAnswerTime(request, now);
            break;
    }
    EndTransfer(request);
    return ProcessFilteredMessage(request);
}

// What the hedge delay is learned from, and how far answers have overtaken
// the requests still silent: a hedge's answer says nothing of the requests
// sent before it.
void WorkerPolicy::NoteTheAnswerTime(const FilterRequest& request, WorkerClock::time_point now) {
    const HttpTransfer& transfer = *request.m_pTransfer;
    m_Counters.m_AnswerTimes.Add(
        std::chrono::duration_cast<std::chrono::microseconds>(now - transfer.m_StartedAt), now);
    if (request.m_nAttempts == 1) {
        m_LatestAnsweredStart = std::max(m_LatestAnsweredStart, transfer.m_StartedAt);
    }
}

// A busy answer's Retry-After holds every line's retries back; a line the
// budget kept from going again is counted.
void WorkerPolicy::NoteTheBudget(const AttemptDecision& decision, WorkerClock::time_point now) {
    if (decision.m_RetryAfter > WorkerClock::duration::zero()) {
        m_Budget.PauseUntil(now + decision.m_RetryAfter);
    }
    m_Counters.m_nOverRetryBudget += decision.m_bOverBudget ? 1 : 0;
}

// An answer to a line in flight says the service is back as well as the
// probe could: the lines held for it go at once.
void WorkerPolicy::NoteTheService(ServiceNote note, const HttpTransfer& transfer) {
    if (note == ServiceNote::Reached) {
        m_Health.NoteReached();
        if (!m_Health.IsAvailable()) {
            NoteTheServiceBack(WorkerClock::now());
            EndTheProbe();
        }
    } else if (note == ServiceNote::Unreached) {
        m_Health.NoteUnreached(transfer.FailureReason(), m_Settings.m_strAddress,
                               WorkerClock::now(), m_Settings);
    }
}

// Its request is kept, without a transfer, until the retry is due.
void WorkerPolicy::AwaitRetry(FilterRequest& request, const AttemptDecision& decision) {
    const HttpTransfer& transfer = *request.m_pTransfer;
    request.m_strLastFailure =
        decision.m_bBusy ? "HTTP " + std::to_string(transfer.m_nStatus) : transfer.FailureReason();
    request.m_RetryAt = decision.m_RetryAt;
    ++request.m_nRetries;
    ++m_Counters.m_nRetries;
    m_Lines.Change(request.m_eState, LineState::AwaitingRetry);
    EndTransfer(request);
}

// A failed transfer gives no verdict, whatever bytes came before the failure.
void WorkerPolicy::EndWithoutAnswer(FilterRequest& request, const AttemptDecision& decision) {
    ChatFilterMessage& msg = *request.m_pMsg;
    std::string strReason;
    switch (decision.m_eWords) {
        case FailureWords::Transfer:
            strReason = request.m_pTransfer->FailureReason();
            break;
        case FailureWords::WaitedFor:
        case FailureWords::GotNothing:
            strReason = curl_easy_strerror(decision.m_Code);
            break;
    }
    if (decision.m_eOutcome == Outcome::DeadlinePassed) {
        WorkerConsole::EndPastTheDeadline(msg, strReason.c_str(), decision.m_Code);
    } else {
        WorkerConsole::EndWithTransferError(msg, strReason.c_str(), decision.m_eOutcome,
                                            decision.m_Code);
    }
    request.m_pMem->size = 0;
}

// The same line on a fresh connection, in the same place of the list.
WorkerPolicy::Resend WorkerPolicy::SendAgainOnFreshConnection(FilterRequest& request) {
    HttpTransfer* pTransfer = m_Transport.Take();
    if (pTransfer == nullptr) {
        return Resend::NoFreshConnection;
    }
    EndTransfer(request);
    request.m_pTransfer = pTransfer;
    // A fresh time limit: what the kept connection used of the old one is
    // no sign of the service.
    request.m_TakenAt = WorkerClock::now();
    request.m_pMem->size = 0;
    request.m_pMem->memory[0] = '\0';
    if (!StartTransfer(request, true)) {
        EndTransfer(request);
        return Resend::NoMemory;
    }
    return Resend::Sent;
}

// Reads the verdict, keeps it, and queues the line and then the lines that
// waited for its text to go back, in that order.
bool WorkerPolicy::ProcessFilteredMessage(FilterRequest& request) {
    ChatFilterMessage* pMsg = request.m_pMsg;
    if (pMsg == nullptr) {
        return false;
    }
    // Room for the line and every line that waits for its text, before any changes state.
    m_Lines.MakeRoomToHandBack(1 + m_SameText.FollowersOf(JudgedTextOf(request), &request));
    pMsg->m_Result = ChatFilterMessage::FR_Error;
    const ChatFilterThread::MemoryStruct* pMem = request.m_pMem;
    // An empty body is still handed back, as an error, so no message is lost.
    if (pMem != nullptr && pMem->size != 0) {
        pMsg->m_Result = ChatText::ReadVerdict(pMem->memory, ChatFilterThread::RESULT_CODE_TAG);
    }
    // Settled before the hand-back, for the cache and the lines waiting on it.
    SettleOutcome(*pMsg);
    KeepTheVerdict(request);
    m_Lines.Change(request.m_eState, LineState::Outside);
    pMsg->Acquire();
    m_Lines.QueueHandBack(pMsg);
    PassOnToTheSameText(request);
    return true;
}

// Only the service's word on a text is kept: a verdict read from a complete
// 2xx answer that is beyond doubt its own, from the service at the address
// lines go to now; never an Error, a refusal or a cut-off answer.
void WorkerPolicy::KeepTheVerdict(const FilterRequest& request) {
    const ChatFilterMessage& msg = *request.m_pMsg;
    if (!VerdictCache::IsOn(m_Settings) || msg.m_eOutcome != Outcome::Verdict ||
        msg.m_nHttpStatus < 200 || msg.m_nHttpStatus > 299 || request.m_nJudgedTextAt == 0 ||
        !request.m_bAnswerProven || request.m_nAddressGeneration != m_nAddressGeneration) {
        return;
    }
    m_Cache.Keep(JudgedTextOf(request), msg.m_Result, msg.m_szRequestId, WorkerClock::now(),
                 m_Settings);
}

// Lines of the same judged text that come while this transfer is on its way
// wait for its answer.
void WorkerPolicy::LeadTheSameText(const FilterRequest& request) {
    if (m_Settings.m_bCoalesceIdenticalLines) {
        m_SameText.Lead(JudgedTextOf(request), &request);
    }
}

// A deadline is each line's own: when the answer is that this line's
// deadline passed, the others go on without it; and so they do when the
// answer it read was not its own.
void WorkerPolicy::PassOnToTheSameText(const FilterRequest& request) {
    const ChatFilterMessage& answered = *request.m_pMsg;
    if (answered.m_eOutcome == Outcome::DeadlinePassed || request.m_bAnswerNotOwn) {
        LetTheSameTextGoOn(request);
        return;
    }
    m_SameText.PassOn(JudgedTextOf(request), &request, answered);
}

void WorkerPolicy::LetTheSameTextGoOn(const FilterRequest& request) {
    m_SameText.LetGoOn(JudgedTextOf(request), &request);
}

// Lines that could not start within the time limit come back as errors, with
// the reason of their last attempt, and lines past their deadline as
// DeadlinePassed. Lines held for the service are in the order of their
// deadlines, so the first within it ends the look, unless lines short of
// resources, in any order of their time limits, wait too.
bool WorkerPolicy::EndExpiredWaitingLines() {
    const WorkerClock::time_point now = WorkerClock::now();
    LineLedger::WaitingLines& waiting = m_Lines.Waiting();
    for (auto line = waiting.begin(); line != waiting.end();) {
        if (m_nExpiriesLeft == 0) {
            return false;
        }
        ChatFilterMessage* pMsg = line->m_pMsg;
        const bool bForService = line->m_eState == LineState::HeldForService;
        const bool bPastTheDeadline = PastTheDeadline(pMsg->m_QueuedAt, now, m_Settings);
        if (!bPastTheDeadline &&
            (bForService || !PastTheTimeLimit(line->m_TakenAt, now, m_Settings))) {
            if (m_Lines.Count(LineState::ShortOfResources) == 0) {
                return true;
            }
            ++line;
            continue;
        }
        const char* szWaitedFor = curl_easy_strerror(line->m_LastResult);
        if (bForService && line->m_LastResult == CURLE_OK) {
            szWaitedFor = WhatHeldLinesWaitFor();
        }
        m_Lines.MakeRoomToHandBack(1);
        if (bPastTheDeadline) {
            WorkerConsole::EndPastTheDeadline(*pMsg, szWaitedFor, CURLE_OK);
        } else {
            WorkerConsole::EndWithTransferError(*pMsg, szWaitedFor, Outcome::TransferFailed,
                                                line->m_LastResult);
        }
        --m_nExpiriesLeft;
        line = m_Lines.Unhold(line);
        m_Lines.QueueHandBack(pMsg);
    }
    return true;
}

bool WorkerPolicy::EndExpiredFollowers() {
    return m_SameText.EndPastTheDeadline(WorkerClock::now(), m_Settings, m_nExpiriesLeft,
                                         [](SameTextLines::Leader leader, CURLcode& code) {
                                             const auto& request =
                                                 *static_cast<const FilterRequest*>(leader);
                                             if (request.m_eState == LineState::AwaitingRetry) {
                                                 code = CURLE_OK;
                                                 return request.m_strLastFailure.c_str();
                                             }
                                             code = CURLE_OPERATION_TIMEDOUT;
                                             return curl_easy_strerror(CURLE_OPERATION_TIMEDOUT);
                                         });
}

// A line between two attempts whose deadline passed ends with why its last
// attempt failed; the lines waiting for its text go on without it.
void WorkerPolicy::EndRetriesPastTheDeadline(WorkerClock::time_point now) {
    RequestList& requests = m_Worker.m_RequestsList;
    for (auto request = requests.begin(); request != requests.end() && m_nExpiriesLeft > 0;) {
        const auto next = std::next(request);
        if (request->m_eState == LineState::AwaitingRetry &&
            PastTheDeadline(request->m_pMsg->m_QueuedAt, now, m_Settings)) {
            m_Lines.MakeRoomToHandBack(1);
            ChatFilterMessage* pMsg = request->m_pMsg;
            WorkerConsole::EndPastTheDeadline(*pMsg, request->m_strLastFailure.c_str(), CURLE_OK);
            --m_nExpiriesLeft;
            m_Lines.Change(request->m_eState, LineState::Outside);
            pMsg->Acquire();
            m_Lines.QueueHandBack(pMsg);
            EraseRequest(request);
        }
        request = next;
    }
}

void WorkerPolicy::UpdateMessageProcessing() {
    RequestList& requests = m_Worker.m_RequestsList;
    if (!requests.empty()) {
        ProcessEndedTransfers();
    }
    if (requests.empty() && m_Lines.Waiting().empty() && !m_bLinesLeftQueued) {
        m_Transport.ReleaseIdle();
    }
    HandBackInTurn();
}

// The probe's step, when it made one in this cycle, moved these transfers too.
void WorkerPolicy::ProcessEndedTransfers() {
    RequestList& requests = m_Worker.m_RequestsList;
    const bool bLearn = !m_bPerformedThisCycle;
    // Those started in this cycle are counted once, as its starts.
    const size_t nUnsent = HandshakesUnderway();
    const size_t nHandshakes = nUnsent - std::min(nUnsent, m_Pacer.StartedThisCycle());
    const uint64_t nHandshakesBefore = m_Transport.HandshakesMade();
    const WorkerClock::time_point stepStart = WorkerClock::now();
    if (!m_bPerformedThisCycle) {
        PerformTransfers();
    }
    const WorkerClock::time_point now = WorkerClock::now();
    const WorkerClock::duration hedgeDelay = HedgeDelay(now);
    std::vector<RequestList::iterator> ended;
    for (auto request = requests.begin(); request != requests.end(); ++request) {
        if (request->m_eState == LineState::AwaitingRetry) {
            continue;
        }
        if (request->m_nRunningHandles != 0 && request->m_pTransfer != nullptr) {
            SettleTheHedge(*request);
            if (request->m_pTransfer->m_bEnded) {
                request->m_nRunningHandles = 0;
            } else {
                HedgeIfDue(*request, now, hedgeDelay);
            }
        }
        if (request->m_nRunningHandles == 0) {
            ended.push_back(request);
        }
    }
    if (bLearn) {
        m_Pacer.LearnStepCost(
            now - stepStart, ended.size() + nHandshakes,
            static_cast<size_t>(m_Transport.HandshakesMade() - nHandshakesBefore));
    }
    for (const auto request : ended) {
        if (FinishRequest(*request)) {
            EraseRequest(request);
        }
    }
    EndRetriesPastTheDeadline(now);
}

// Lines still waiting for the request's answer go on without it.
void WorkerPolicy::EraseRequest(RequestList::iterator request) {
    LetTheSameTextGoOn(*request);
    m_Lines.Change(request->m_eState, LineState::Outside);
    m_Worker.m_RequestsList.erase(request);
}

}  // namespace Korvane
