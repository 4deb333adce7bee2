#ifndef QUILLON_ATTEMPT_DECISION_H
#define QUILLON_ATTEMPT_DECISION_H

#include <curl/curl.h>

#include <cstdint>

#include "ChatDataInterface.h"
#include "WorkerSettings.h"

namespace Korvane {

// What one ended attempt found, read off its transfer.
struct AttemptFindings {
    CURLcode m_Result = CURLE_OK;
    long m_nHttpStatus = 0;
    // Descriptors, memory or a handle were short before anything was sent.
    bool m_bNeverSentForWantOfResources = false;
    // A kept connection gave it nothing of its own: sending it again on a
    // fresh one is safe.
    bool m_bGotNoAnswerOfItsOwn = false;
    bool m_bEndedBeforeAnAnswer = false;
    bool m_bNeverReachedService = false;
    bool m_bTimedOutBeforeConnecting = false;
    bool m_bAnswerNotOwn = false;
    bool m_bAnswerTooLarge = false;
    long m_nRetryAfterSeconds = 0;
};

// The line's side of it: its times and tries, and the service's state.
struct AttemptLine {
    WorkerClock::time_point m_QueuedAt;
    WorkerClock::time_point m_TakenAt;
    // Transfers of this request, and of the line whatever it waited for
    // between them, this one included.
    int32_t m_nAttempts = 1;
    int32_t m_nTransfersMade = 1;
    int32_t m_nRetries = 0;
    // The retry budget has room for one more transfer.
    bool m_bExtraAllowed = true;
    // What it waited for before this transfer; CURLE_OK when it never did.
    CURLcode m_WaitedFor = CURLE_OK;
    // The deadline, not the time limit, limited this transfer.
    bool m_bLimitedByDeadline = false;
    bool m_bServiceAvailable = true;
    // This failure to reach the service would be the one too many.
    bool m_bUnreachedEndsAvailability = false;
    // No fresh connection could be had for a resend.
    bool m_bNoFreshConnection = false;
    // The back-off drawn for its next retry, and the jitter put on a
    // busy answer's Retry-After.
    WorkerClock::duration m_RetryBackoff{};
    WorkerClock::duration m_RetryAfterJitter{};
};

enum class AttemptStep {
    // Read the verdict from the answer and hand the line back.
    Verdict,
    ResendOnFreshConnection,
    RetryLater,
    WaitForService,
    WaitForResources,
    EndWithoutVerdict,
};

// Where the console's reason for a line's end comes from.
enum class FailureWords { Transfer, WaitedFor, GotNothing };

// What the service's health learns from the attempt.
enum class ServiceNote { Nothing, Reached, Unreached };

struct AttemptDecision {
    AttemptStep m_eStep = AttemptStep::Verdict;
    ServiceNote m_eServiceNote = ServiceNote::Nothing;
    // RetryLater: when, and whether a busy answer made it.
    WorkerClock::time_point m_RetryAt;
    bool m_bBusy = false;
    // A busy answer's Retry-After, which pauses every line's retries; 0 when none.
    WorkerClock::duration m_RetryAfter{};
    // It would have gone again but for the retry budget.
    bool m_bOverBudget = false;
    // EndWithoutVerdict: the outcome, the code the line carries, and the
    // words the console gives.
    ChatFilterMessage::Outcome m_eOutcome = ChatFilterMessage::Outcome::Pending;
    CURLcode m_Code = CURLE_OK;
    FailureWords m_eWords = FailureWords::Transfer;
};

// One decision for every attempt that ended: a verdict, a resend on a fresh
// connection, a retry at a time, a wait for the service or for resources,
// or an end with an outcome.
AttemptDecision DecideAfterAttempt(const AttemptFindings& found, const AttemptLine& line,
                                   WorkerClock::time_point now, const WorkerSettings& settings);

bool IsBusyStatus(long nStatus);

}  // namespace Korvane

#endif
