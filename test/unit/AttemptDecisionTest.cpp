// What one ended attempt comes to, decided without a socket: a table of what
// the transfer found and where the line stands, against the step taken.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <string>

#include "AttemptDecision.h"

using Korvane::AttemptDecision;
using Korvane::AttemptFindings;
using Korvane::AttemptLine;
using Korvane::AttemptStep;
using Korvane::DecideAfterAttempt;
using Korvane::FailureWords;
using Korvane::ServiceNote;
using Korvane::WorkerClock;
using Korvane::WorkerSettings;
using Outcome = Korvane::ChatFilterMessage::Outcome;
using std::chrono::milliseconds;
using std::chrono::seconds;

namespace {

// A fixed moment makes the expected retry times exact. It lies an hour past the clock's epoch, so
// the cases can go back up to 30 s without reaching times before it.
const WorkerClock::time_point NOW = WorkerClock::time_point() + std::chrono::hours(1);

// The table's numbers are chosen around these limits: 10 s for a transfer, 30 s from queueing to
// the verdict, three attempts. They are written out here so that a change to the worker's own
// defaults does not shift the cases.
WorkerSettings Defaults() {
    WorkerSettings settings;
    settings.m_nTransferTimeoutMs = 10000;
    settings.m_nVerdictDeadlineMs = 30000;
    settings.m_nMaxAttempts = 3;
    return settings;
}

// Sets the status alone; a case that needs a failed transfer besides its status, such as
// AnswerTooLarge, adds the result code itself.
AttemptFindings Answered(long nStatus) {
    AttemptFindings found;
    found.m_nHttpStatus = nStatus;
    return found;
}

AttemptFindings Failed(CURLcode result) {
    AttemptFindings found;
    found.m_Result = result;
    found.m_bEndedBeforeAnAnswer = true;
    // A timeout alone does not show that the service was out of reach, so it leaves this false.
    // Every other code sets it, a reset (CURLE_RECV_ERROR) included; a case that means a timeout
    // while connecting has to set the flag itself.
    found.m_bNeverReachedService = result != CURLE_OPERATION_TIMEDOUT;
    return found;
}

// A line queued and taken a second ago, on its first attempt.
AttemptLine FreshLine() {
    AttemptLine line;
    // One second of age leaves 29 s of the 30 s deadline and 9 s of the 10 s transfer limit.
    line.m_QueuedAt = NOW - seconds(1);
    line.m_TakenAt = NOW - seconds(1);
    // Backoff and jitter differ so that a retry time shows which of them went into it: 150 ms
    // after a reset, 60 ms on top of a Retry-After.
    line.m_RetryBackoff = milliseconds(150);
    line.m_RetryAfterJitter = milliseconds(60);
    return line;
}

// One row of the table: the three inputs of DecideAfterAttempt, NOW being the same for all, and
// what should come out. The expected outcome and code count only when the expected step is
// EndWithoutVerdict.
struct DecisionCase {
    // Becomes part of the test's name, so it must be unique in the table and hold only letters,
    // digits and underscores.
    std::string strName;
    AttemptFindings found;
    AttemptLine line;
    WorkerSettings settings;
    AttemptStep expectedStep;
    Outcome expectedOutcome;
    CURLcode expectedCode;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the case's name instead
// of the bytes of the struct.
void PrintTo(const DecisionCase& c, std::ostream* os) {
    *os << c.strName;
}

// Takes the findings by value and returns the changed copy, so a row can state its one difference
// from Answered or Failed in place.
template <typename Change>
AttemptFindings With(AttemptFindings found, Change change) {
    change(found);
    return found;
}

// Rows change two separate counts through this. An m_nAttempts of 2 rules out a resend on a fresh
// connection but still allows a later retry; an m_nTransfersMade of 3 uses up the three attempts
// and rules out both.
template <typename Change>
AttemptLine LineWith(Change change) {
    AttemptLine line = FreshLine();
    change(line);
    return line;
}

template <typename Change>
WorkerSettings SettingsWith(Change change) {
    WorkerSettings settings = Defaults();
    change(settings);
    return settings;
}

class Decision : public testing::TestWithParam<DecisionCase> {};

TEST_P(Decision, OneStepForWhatTheAttemptFound) {
    const DecisionCase& c = GetParam();
    const AttemptDecision decision = DecideAfterAttempt(c.found, c.line, NOW, c.settings);
    EXPECT_EQ(decision.m_eStep, c.expectedStep);
    // Other steps leave the line alive, so the outcome and code in their rows are fillers and are
    // not compared.
    if (c.expectedStep == AttemptStep::EndWithoutVerdict) {
        EXPECT_EQ(decision.m_eOutcome, c.expectedOutcome);
        EXPECT_EQ(decision.m_Code, c.expectedCode);
    }
}

const AttemptStep VERDICT = AttemptStep::Verdict;
const AttemptStep END = AttemptStep::EndWithoutVerdict;
// Fills the outcome column of rows whose step does not end the line.
const Outcome NONE = Outcome::Pending;

// FreshLine has 29 s left, so a Retry-After of 29 s plus 60 ms of jitter lands 60 ms past the
// deadline and the 503 is read as it is. A line queued 29900 ms ago has 100 ms left, less than its
// 150 ms backoff; it ends as TransferFailed, as the deadline itself has not passed. At exactly 30
// s it has, and the outcome is DeadlinePassed. Where no retry is possible, a busy answer goes on
// to be read, while a reset ends the line.
INSTANTIATE_TEST_SUITE_P(
    Attempts, Decision,
    testing::Values(
        DecisionCase{"Answer200", Answered(200), FreshLine(), Defaults(), VERDICT, NONE, CURLE_OK},
        DecisionCase{"Answer500IsReadAsItIs", Answered(500), FreshLine(), Defaults(), VERDICT, NONE,
                     CURLE_OK},
        DecisionCase{"BusyGoesAgain", Answered(503), FreshLine(), Defaults(),
                     AttemptStep::RetryLater, NONE, CURLE_OK},
        DecisionCase{"TooManyRequestsGoesAgain", Answered(429), FreshLine(), Defaults(),
                     AttemptStep::RetryLater, NONE, CURLE_OK},
        DecisionCase{"BusyWithOneAttemptIsRead", Answered(503), FreshLine(),
                     SettingsWith([](WorkerSettings& s) { s.m_nMaxAttempts = 1; }), VERDICT, NONE,
                     CURLE_OK},
        DecisionCase{"BusyOnTheLastAttemptIsRead", Answered(503),
                     LineWith([](AttemptLine& l) { l.m_nTransfersMade = 3; }), Defaults(), VERDICT,
                     NONE, CURLE_OK},
        DecisionCase{"RetryAfterBeyondTheDeadlineIsRead",
                     With(Answered(503), [](AttemptFindings& f) { f.m_nRetryAfterSeconds = 29; }),
                     FreshLine(), Defaults(), VERDICT, NONE, CURLE_OK},
        DecisionCase{"BackoffBeyondTheDeadlineEnds", Failed(CURLE_RECV_ERROR),
                     LineWith([](AttemptLine& l) { l.m_QueuedAt = NOW - milliseconds(29900); }),
                     Defaults(), END, Outcome::TransferFailed, CURLE_RECV_ERROR},
        DecisionCase{"ResetGoesAgain", Failed(CURLE_RECV_ERROR), FreshLine(), Defaults(),
                     AttemptStep::RetryLater, NONE, CURLE_OK},
        DecisionCase{"ResetOnTheLastAttemptEnds", Failed(CURLE_RECV_ERROR),
                     LineWith([](AttemptLine& l) { l.m_nTransfersMade = 3; }), Defaults(), END,
                     Outcome::TransferFailed, CURLE_RECV_ERROR},
        DecisionCase{"ResetPastTheRetryBudgetEnds", Failed(CURLE_RECV_ERROR),
                     LineWith([](AttemptLine& l) { l.m_bExtraAllowed = false; }), Defaults(), END,
                     Outcome::TransferFailed, CURLE_RECV_ERROR},
        DecisionCase{"BusyPastTheRetryBudgetIsRead", Answered(503),
                     LineWith([](AttemptLine& l) { l.m_bExtraAllowed = false; }), Defaults(),
                     VERDICT, NONE, CURLE_OK},
        DecisionCase{"UnreachedWhileTheServiceIsAwayWaitsForIt", Failed(CURLE_COULDNT_CONNECT),
                     LineWith([](AttemptLine& l) { l.m_bServiceAvailable = false; }), Defaults(),
                     AttemptStep::WaitForService, NONE, CURLE_OK},
        DecisionCase{"TheOneFailureTooManyWaitsForTheService", Failed(CURLE_COULDNT_CONNECT),
                     LineWith([](AttemptLine& l) { l.m_bUnreachedEndsAvailability = true; }),
                     Defaults(), AttemptStep::WaitForService, NONE, CURLE_OK},
        DecisionCase{"UnreachedWithAttemptsLeftWaitsForTheServiceWhateverTheBudget",
                     Failed(CURLE_COULDNT_CONNECT), LineWith([](AttemptLine& l) {
                         l.m_bServiceAvailable = false;
                         // Two of three transfers made leaves one for when the service is back;
                         // the next case, with three made, ends instead.
                         l.m_nTransfersMade = 2;
                         // A spent retry budget ends a line after a reset, but it does not keep a
                         // line from waiting for the service.
                         l.m_bExtraAllowed = false;
                     }),
                     Defaults(), AttemptStep::WaitForService, NONE, CURLE_OK},
        // Waiting for the service would give it a fourth transfer once it is back.
        DecisionCase{"UnreachedOnItsLastAttemptEnds", Failed(CURLE_COULDNT_CONNECT),
                     LineWith([](AttemptLine& l) {
                         l.m_bServiceAvailable = false;
                         l.m_nTransfersMade = 3;
                     }),
                     Defaults(), END, Outcome::TransferFailed, CURLE_COULDNT_CONNECT},
        DecisionCase{"WantOfResourcesWaits",
                     With(Failed(CURLE_COULDNT_CONNECT),
                          [](AttemptFindings& f) { f.m_bNeverSentForWantOfResources = true; }),
                     FreshLine(), Defaults(), AttemptStep::WaitForResources, NONE, CURLE_OK},
        DecisionCase{"NothingOnAKeptConnectionGoesOnAFreshOne",
                     With(Failed(CURLE_GOT_NOTHING),
                          [](AttemptFindings& f) { f.m_bGotNoAnswerOfItsOwn = true; }),
                     FreshLine(), Defaults(), AttemptStep::ResendOnFreshConnection, NONE, CURLE_OK},
        DecisionCase{"ASecondAttemptIsNotSentFreshAgain",
                     With(Failed(CURLE_GOT_NOTHING),
                          [](AttemptFindings& f) { f.m_bGotNoAnswerOfItsOwn = true; }),
                     LineWith([](AttemptLine& l) { l.m_nAttempts = 2; }), Defaults(),
                     AttemptStep::RetryLater, NONE, CURLE_OK},
        // Taken again after waiting for the service, with its attempts spent.
        DecisionCase{"NoAttemptLeftIsNotSentFresh",
                     With(Failed(CURLE_GOT_NOTHING),
                          [](AttemptFindings& f) { f.m_bGotNoAnswerOfItsOwn = true; }),
                     LineWith([](AttemptLine& l) { l.m_nTransfersMade = 3; }), Defaults(), END,
                     Outcome::TransferFailed, CURLE_GOT_NOTHING},
        DecisionCase{"ALinesFirstTransferIsSentFreshEvenWithOneAttempt",
                     With(Failed(CURLE_GOT_NOTHING),
                          [](AttemptFindings& f) { f.m_bGotNoAnswerOfItsOwn = true; }),
                     FreshLine(), SettingsWith([](WorkerSettings& s) { s.m_nMaxAttempts = 1; }),
                     AttemptStep::ResendOnFreshConnection, NONE, CURLE_OK},
        DecisionCase{"PastTheTimeLimitIsNotSentFresh",
                     With(Failed(CURLE_GOT_NOTHING),
                          [](AttemptFindings& f) { f.m_bGotNoAnswerOfItsOwn = true; }),
                     LineWith([](AttemptLine& l) { l.m_TakenAt = NOW - seconds(10); }), Defaults(),
                     AttemptStep::RetryLater, NONE, CURLE_OK},
        DecisionCase{"NoFreshConnectionGoesLater",
                     With(Failed(CURLE_GOT_NOTHING),
                          [](AttemptFindings& f) { f.m_bGotNoAnswerOfItsOwn = true; }),
                     LineWith([](AttemptLine& l) { l.m_bNoFreshConnection = true; }), Defaults(),
                     AttemptStep::RetryLater, NONE, CURLE_OK},
        DecisionCase{"NotItsOwnNeverJudges",
                     With(Answered(200),
                          [](AttemptFindings& f) {
                              // The 200 is there but belongs to another request, so reading it
                              // could give this line a wrong verdict. The second attempt rules out
                              // a fresh connection, and the line ends with CURLE_GOT_NOTHING, a
                              // code the findings themselves do not carry. A plain empty reply at
                              // the same point is retried later.
                              f.m_bAnswerNotOwn = true;
                              f.m_bGotNoAnswerOfItsOwn = true;
                          }),
                     LineWith([](AttemptLine& l) { l.m_nAttempts = 2; }), Defaults(), END,
                     Outcome::TransferFailed, CURLE_GOT_NOTHING},
        DecisionCase{"NotItsOwnWithOneAttemptNeverJudges",
                     With(Answered(200),
                          [](AttemptFindings& f) {
                              // A first transfer may be resent even when one attempt is the limit,
                              // so m_bNoFreshConnection is set to close that way out. What remains
                              // is to end the line, not to read the foreign 200.
                              f.m_bAnswerNotOwn = true;
                              f.m_bGotNoAnswerOfItsOwn = true;
                          }),
                     LineWith([](AttemptLine& l) { l.m_bNoFreshConnection = true; }),
                     SettingsWith([](WorkerSettings& s) { s.m_nMaxAttempts = 1; }), END,
                     Outcome::TransferFailed, CURLE_GOT_NOTHING},
        DecisionCase{"CutShortByTheDeadline", Failed(CURLE_OPERATION_TIMEDOUT),
                     LineWith([](AttemptLine& l) { l.m_bLimitedByDeadline = true; }), Defaults(),
                     END, Outcome::DeadlinePassed, CURLE_OPERATION_TIMEDOUT},
        DecisionCase{"PastTheDeadlineEnds", Failed(CURLE_RECV_ERROR),
                     LineWith([](AttemptLine& l) { l.m_QueuedAt = NOW - seconds(30); }), Defaults(),
                     END, Outcome::DeadlinePassed, CURLE_RECV_ERROR},
        DecisionCase{"AnswerTooLarge",
                     With(Answered(200),
                          [](AttemptFindings& f) {
                              // libcurl reports CURLE_WRITE_ERROR when the write callback refuses
                              // data. The size flag makes the outcome AnswerTooLarge instead of
                              // TransferFailed, and the line ends although it has attempts left.
                              f.m_Result = CURLE_WRITE_ERROR;
                              f.m_bAnswerTooLarge = true;
                          }),
                     FreshLine(), Defaults(), END, Outcome::AnswerTooLarge, CURLE_WRITE_ERROR},
        DecisionCase{"TimedOutBeforeConnectingAfterWaitingEndsWithWhatItWaitedFor",
                     With(Failed(CURLE_OPERATION_TIMEDOUT),
                          [](AttemptFindings& f) { f.m_bTimedOutBeforeConnecting = true; }),
                     LineWith([](AttemptLine& l) {
                         // The expected code is this one and not the attempt's own
                         // CURLE_OPERATION_TIMEDOUT: the time went on the wait, so what the line
                         // waited for is reported.
                         l.m_WaitedFor = CURLE_COULDNT_CONNECT;
                         // With all three transfers made the line has to end, which is what brings
                         // the code out.
                         l.m_nTransfersMade = 3;
                     }),
                     Defaults(), END, Outcome::TransferFailed, CURLE_COULDNT_CONNECT}),
    [](const testing::TestParamInfo<DecisionCase>& info) { return info.param.strName; });

TEST(DecisionTimes, ARetryWaitsItsBackoffOrTheBusyAnswersRetryAfter) {
    const AttemptLine line = FreshLine();
    const AttemptDecision reset =
        DecideAfterAttempt(Failed(CURLE_RECV_ERROR), line, NOW, Defaults());
    // The backoff alone is used: NOW plus 150 ms, without the 60 ms of jitter.
    EXPECT_EQ(reset.m_RetryAt, NOW + milliseconds(150));
    EXPECT_FALSE(reset.m_bBusy);

    const AttemptDecision busy = DecideAfterAttempt(
        With(Answered(503), [](AttemptFindings& f) { f.m_nRetryAfterSeconds = 2; }), line, NOW,
        Defaults());
    // The service's 2 s take the place of the backoff, and the jitter is added: 2060 ms after NOW,
    // not 2210.
    EXPECT_EQ(busy.m_RetryAt, NOW + seconds(2) + milliseconds(60));
    EXPECT_TRUE(busy.m_bBusy);
}

// A deadline of 0 means none. Under the default 30 s, a Retry-After of 3600 s would leave no room
// for a retry and the 503 would be read at once.
TEST(DecisionTimes, NoDeadlineLetsAnyRetryWait) {
    const AttemptDecision decision = DecideAfterAttempt(
        With(Answered(503), [](AttemptFindings& f) { f.m_nRetryAfterSeconds = 3600; }), FreshLine(),
        NOW, SettingsWith([](WorkerSettings& s) { s.m_nVerdictDeadlineMs = 0; }));
    EXPECT_EQ(decision.m_eStep, AttemptStep::RetryLater);
}

// The note is separate from the step: a 503 is retried and a 200 read, yet both count as Reached.
TEST(DecisionNotes, WhatTheServiceHealthLearns) {
    const AttemptLine line = FreshLine();
    // Any answer, an error status's too, came from the service.
    for (const long nStatus : {200L, 404L, 500L, 503L}) {
        EXPECT_EQ(DecideAfterAttempt(Answered(nStatus), line, NOW, Defaults()).m_eServiceNote,
                  ServiceNote::Reached)
            << nStatus;
    }
    EXPECT_EQ(
        DecideAfterAttempt(Failed(CURLE_COULDNT_CONNECT), line, NOW, Defaults()).m_eServiceNote,
        ServiceNote::Unreached);
    // A request sent and not answered in time reached a service that is slow.
    AttemptFindings slow = Failed(CURLE_OPERATION_TIMEDOUT);
    // Failed leaves m_bNeverReachedService false for a timeout, which is what separates this from
    // the refused connection above.
    EXPECT_EQ(DecideAfterAttempt(slow, line, NOW, Defaults()).m_eServiceNote, ServiceNote::Nothing);
    slow.m_bNeverSentForWantOfResources = true;
    EXPECT_EQ(DecideAfterAttempt(slow, line, NOW, Defaults()).m_eServiceNote, ServiceNote::Nothing)
        << "a line that never went out says nothing of the service";
}

// A connection that could not be made in the few milliseconds the line's
// deadline, or its wait for descriptors, left it says nothing of the service.
TEST(DecisionNotes, AConnectCutShortByTheLinesDeadlineIsNoOutage) {
    const AttemptFindings cutShort = With(Failed(CURLE_OPERATION_TIMEDOUT), [](AttemptFindings& f) {
        f.m_bEndedBeforeAnAnswer = true;
        // Failed leaves this false for a timeout, but one that struck before the connection was
        // made did not reach the service.
        f.m_bNeverReachedService = true;
        f.m_bTimedOutBeforeConnecting = true;
    });
    AttemptLine line = FreshLine();
    // The same findings do count against the service while nothing had shortened the line's time;
    // the two checks below change the line only.
    EXPECT_EQ(DecideAfterAttempt(cutShort, line, NOW, Defaults()).m_eServiceNote,
              ServiceNote::Unreached);
    line.m_bLimitedByDeadline = true;
    EXPECT_EQ(DecideAfterAttempt(cutShort, line, NOW, Defaults()).m_eServiceNote,
              ServiceNote::Nothing);
    // Cleared again so that the wait alone has to account for the next result.
    line.m_bLimitedByDeadline = false;
    line.m_WaitedFor = CURLE_COULDNT_CONNECT;
    EXPECT_EQ(DecideAfterAttempt(cutShort, line, NOW, Defaults()).m_eServiceNote,
              ServiceNote::Nothing)
        << "its time limit went on waiting for descriptors";
}

// A busy answer's Retry-After pauses every line's retries; any other answer
// pauses nothing.
TEST(DecisionTimes, ABusyAnswersRetryAfterPausesRetries) {
    // Returns the pause meant for all retries, which is not the m_RetryAt of this one line.
    const auto retryAfter = [](long nStatus, long nSeconds) {
        return DecideAfterAttempt(
                   With(Answered(nStatus),
                        [&](AttemptFindings& f) { f.m_nRetryAfterSeconds = nSeconds; }),
                   FreshLine(), NOW, Defaults())
            .m_RetryAfter;
    };
    EXPECT_EQ(retryAfter(503, 2), seconds(2));
    // A whole day is passed on uncut, although it reaches far beyond this line's own 30 s
    // deadline.
    EXPECT_EQ(retryAfter(429, 86400), seconds(86400));
    // The header's 2 s are ignored here because a 200 is not a busy answer.
    EXPECT_EQ(retryAfter(200, 2), WorkerClock::duration::zero());
}

TEST(DecisionWords, TheConsoleSaysWhatEndedTheLine) {
    AttemptFindings notOwn = Answered(200);
    notOwn.m_bAnswerNotOwn = true;
    AttemptLine line = FreshLine();
    // On a second attempt the line is not sent on a fresh connection, so the foreign answer ends
    // it and there are words to check.
    line.m_nAttempts = 2;
    EXPECT_EQ(DecideAfterAttempt(notOwn, line, NOW, Defaults()).m_eWords, FailureWords::GotNothing);
    // Uses up the three attempts, so the reset ends the line instead of sending it into another
    // retry.
    line.m_nTransfersMade = 3;
    EXPECT_EQ(DecideAfterAttempt(Failed(CURLE_RECV_ERROR), line, NOW, Defaults()).m_eWords,
              FailureWords::Transfer);
}

}  // namespace
