#include "AttemptDecision.h"

namespace Korvane {

namespace {

using Outcome = ChatFilterMessage::Outcome;

// libcurl's clock may end a transfer cut short by the deadline a little
// before the worker's clock says the deadline has passed.
bool DeadlineHasEnded(const AttemptFindings& found, const AttemptLine& line,
                      WorkerClock::time_point now, const WorkerSettings& settings) {
    return PastTheDeadline(line.m_QueuedAt, now, settings) ||
           (found.m_Result == CURLE_OPERATION_TIMEDOUT && line.m_bLimitedByDeadline);
}

bool HasAttemptsLeft(const AttemptLine& line, const WorkerSettings& settings) {
    return line.m_nTransfersMade < settings.m_nMaxAttempts;
}

// The kept connection's fault, not the service's: a line's very first
// transfer may go once more on a fresh connection even with no attempt left.
bool FirstAttemptMaySendAgain(const AttemptFindings& found, const AttemptLine& line,
                              WorkerClock::time_point now, const WorkerSettings& settings) {
    return line.m_nAttempts == 1 &&
           (HasAttemptsLeft(line, settings) || line.m_nTransfersMade == 1) &&
           found.m_bGotNoAnswerOfItsOwn && !line.m_bNoFreshConnection &&
           !PastTheTimeLimit(line.m_TakenAt, now, settings) &&
           !PastTheDeadline(line.m_QueuedAt, now, settings);
}

// A transfer that ran out of the time its line's deadline left it, or of
// what waiting for descriptors or memory left of its time limit, says
// nothing of whether the service can be reached.
ServiceNote NoteOf(const AttemptFindings& found, const AttemptLine& line) {
    if (found.m_Result == CURLE_OK) {
        return ServiceNote::Reached;
    }
    if (found.m_Result == CURLE_OPERATION_TIMEDOUT &&
        (line.m_bLimitedByDeadline || line.m_WaitedFor != CURLE_OK)) {
        return ServiceNote::Nothing;
    }
    return found.m_bNeverReachedService ? ServiceNote::Unreached : ServiceNote::Nothing;
}

// A transfer that ended before the service answered, or a 429 or 503
// answer, goes again after a back-off (a busy answer's Retry-After, when it
// gives one), if that is within the line's deadline, attempts and the retry
// budget. One that never reached the service while it is away waits for it
// instead, if it has attempts left. False when the line does not go again.
bool TryAgain(const AttemptFindings& found, const AttemptLine& line, WorkerClock::time_point now,
              const WorkerSettings& settings, AttemptDecision& decision) {
    const bool bBusy = found.m_Result == CURLE_OK && IsBusyStatus(found.m_nHttpStatus);
    if (settings.m_nMaxAttempts <= 1 || (!bBusy && !found.m_bEndedBeforeAnAnswer) ||
        DeadlineHasEnded(found, line, now, settings) || !HasAttemptsLeft(line, settings)) {
        return false;
    }
    const bool bServiceAvailable =
        line.m_bServiceAvailable &&
        !(decision.m_eServiceNote == ServiceNote::Unreached && line.m_bUnreachedEndsAvailability);
    if (!bServiceAvailable && found.m_bNeverReachedService) {
        decision.m_eStep = AttemptStep::WaitForService;
        return true;
    }
    if (!line.m_bExtraAllowed) {
        decision.m_bOverBudget = true;
        return false;
    }
    WorkerClock::duration wait = line.m_RetryBackoff;
    if (decision.m_RetryAfter > WorkerClock::duration::zero()) {
        wait = decision.m_RetryAfter + line.m_RetryAfterJitter;
    }
    if (settings.m_nVerdictDeadlineMs > 0 && now + wait >= DeadlineOf(line.m_QueuedAt, settings)) {
        return false;
    }
    decision.m_eStep = AttemptStep::RetryLater;
    decision.m_RetryAt = now + wait;
    decision.m_bBusy = bBusy;
    return true;
}

// Why the line gets no verdict; false when it has an answer to read.
bool EndsWithoutVerdict(const AttemptFindings& found, const AttemptLine& line,
                        WorkerClock::time_point now, const WorkerSettings& settings,
                        AttemptDecision& decision) {
    if (found.m_bAnswerNotOwn) {
        decision.m_Code = CURLE_GOT_NOTHING;
        decision.m_eWords = FailureWords::GotNothing;
    } else if (line.m_WaitedFor != CURLE_OK && found.m_bTimedOutBeforeConnecting) {
        // It had waited for descriptors or memory, and its time ran out on its
        // next attempt before that got a socket: it ends with what it waited for.
        decision.m_Code = line.m_WaitedFor;
        decision.m_eWords = FailureWords::WaitedFor;
    } else if (found.m_Result == CURLE_OK) {
        return false;
    } else {
        decision.m_Code = found.m_Result;
        decision.m_eWords = FailureWords::Transfer;
    }
    decision.m_eStep = AttemptStep::EndWithoutVerdict;
    if (found.m_bEndedBeforeAnAnswer && DeadlineHasEnded(found, line, now, settings)) {
        decision.m_eOutcome = Outcome::DeadlinePassed;
    } else {
        decision.m_eOutcome =
            found.m_bAnswerTooLarge ? Outcome::AnswerTooLarge : Outcome::TransferFailed;
    }
    return true;
}

}  // namespace

bool IsBusyStatus(long nStatus) {
    return nStatus == 429 || nStatus == 503;
}

AttemptDecision DecideAfterAttempt(const AttemptFindings& found, const AttemptLine& line,
                                   WorkerClock::time_point now, const WorkerSettings& settings) {
    AttemptDecision decision;
    if (found.m_bNeverSentForWantOfResources) {
        decision.m_eStep = AttemptStep::WaitForResources;
        return decision;
    }
    if (FirstAttemptMaySendAgain(found, line, now, settings)) {
        if (line.m_bExtraAllowed) {
            decision.m_eStep = AttemptStep::ResendOnFreshConnection;
            return decision;
        }
        decision.m_bOverBudget = true;
    }
    decision.m_eServiceNote = NoteOf(found, line);
    if (found.m_Result == CURLE_OK && IsBusyStatus(found.m_nHttpStatus)) {
        decision.m_RetryAfter = std::chrono::seconds(found.m_nRetryAfterSeconds);
    }
    if (TryAgain(found, line, now, settings, decision) ||
        EndsWithoutVerdict(found, line, now, settings, decision)) {
        return decision;
    }
    decision.m_eStep = AttemptStep::Verdict;
    return decision;
}

}  // namespace Korvane
