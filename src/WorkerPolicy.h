#ifndef QUILLON_WORKER_POLICY_H
#define QUILLON_WORKER_POLICY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <string>
#include <string_view>

#include "AttemptDecision.h"
#include "ChatFilterThread.h"
#include "ChatText.h"
#include "HttpTransport.h"
#include "LineLedger.h"
#include "RetryBudget.h"
#include "SameTextLines.h"
#include "ServiceHealth.h"
#include "StartPacer.h"
#include "VerdictCache.h"
#include "WorkerCounters.h"
#include "WorkerSettings.h"

namespace Korvane {

// The tags chat lines are read with, and a response buffer of a line's own
// and its release.
ChatText::LineTags ChatLineTags();
ChatFilterThread::MemoryStruct* NewResponseBuffer();
void FreeResponseBuffer(ChatFilterThread::MemoryStruct*& pMem);
// The probe only needs to know that a complete reply arrived; its body is dropped.
size_t DropProbeBody(void* contents, size_t size, size_t nmemb, void* userp);

// What the worker does with the lines it takes, in one poll cycle after
// another: the rooms it keeps, and the order it works them in. Lines are
// taken and started in LineStarts.cpp, the service probed in
// ServiceProbe.cpp, silent requests hedged in Hedging.cpp, and their
// attempts are ended, retried and handed back in AttemptEnds.cpp.
class WorkerPolicy {
public:
    using FilterRequest = ChatFilterThread::FilterRequest;
    using RequestList = std::list<FilterRequest>;

    explicit WorkerPolicy(ChatFilterThread& worker);
    WorkerPolicy(const WorkerPolicy&) = delete;
    WorkerPolicy& operator=(const WorkerPolicy&) = delete;
    // Ends every transfer while its requests are still there to release.
    ~WorkerPolicy();

    // Copies the host's settings: one cycle works to one set of them.
    void FollowSettings();
    void Run();
    void UpdateMessageConnection();
    void UpdateMessageRequests();
    void UpdateMessageProcessing();
    bool RequestFiltering(ChatFilterMessage* pMsg);
    // Reads the request's verdict and hands its line back, and the lines
    // that waited for its text.
    bool HandBackFiltered(FilterRequest& request);

    ChatFilterThread::Snapshot TakeSnapshot(size_t nInboundQueued) const;
    ChatFilterThread::ResourceCounts CountResources() const;
    size_t Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw);
    void HandBackWithdrawn(ChatFilterMessage* pMsg);
    void EmptyVerdictCache() { m_Cache.Empty(); }

private:
    // Refused: printed and marked FR_Error; Answered: from the cache;
    // Following: waits for the same text's answer. Each goes back in turn.
    enum class Start { Started, Refused, Waiting, Answered, Following };

    // ServiceProbe.cpp: the probe that finds out whether the service answers.
    void StartProbe();
    void FinishProbe(const char* szFailure);
    void NoteTheServiceBack(WorkerClock::time_point now);
    void EndTheProbe();

    // LineStarts.cpp: taking lines, starting transfers.
    Start StartRequest(ChatFilterMessage* pMsg, WorkerClock::time_point takenAt, CURLcode waitedFor,
                       int32_t nRetries);
    Start AwaitAddresses(ChatFilterMessage* pMsg, WorkerClock::time_point takenAt,
                         int32_t nRetries);
    bool StartTransfer(FilterRequest& request, bool bFreshConnection);
    bool StartTransferOf(FilterRequest& request, HttpTransfer& transfer,
                         ChatFilterThread::MemoryStruct* pMem, bool bFreshConnection);
    void EndTransfer(FilterRequest& request);
    void PerformTransfers();
    void ProcessEndedTransfers();
    // What a cycle has started so far against its set-up time.
    struct SetUpTally {
        WorkerClock::time_point m_Start;
        size_t m_nStarted = 0;
    };
    void TakeAndStartLines(SetUpTally& tally, size_t nBudget, ChatFilterMessage*& pInHand);
    bool NextStartFits(const SetUpTally& tally, bool bAlwaysTaken) const;
    ChatFilterMessage* TakeFromOwner();
    void WaitForResources(ChatFilterMessage* pMsg, WorkerClock::time_point takenAt, CURLcode result,
                          int32_t nRetries);
    void HoldForService(ChatFilterMessage* pMsg, WorkerClock::time_point takenAt, CURLcode result,
                        int32_t nRetries);
    void WatchTheOldestQueuedLine();
    void AnswerQueuedLinesFromTheCache();
    bool AnswerFromTheCache(ChatFilterMessage* pMsg, std::string_view judgedText);
    void RetryDueRequests(SetUpTally& tally, size_t nBudget);
    size_t HandshakesUnderway() const;
    void FollowTheServiceAddress();
    // A line in hand when memory ran out comes back as an Error.
    void EndForWantOfMemory(ChatFilterMessage* pMsg);

    void CopySettings();

    // Hedging.cpp: a second transfer for a line whose first is silent.
    WorkerClock::duration HedgeDelay(WorkerClock::time_point now) const;
    void HedgeIfDue(FilterRequest& request, WorkerClock::time_point now,
                    WorkerClock::duration hedgeDelay);
    bool StartHedge(FilterRequest& request, WorkerClock::time_point now, bool bFreshConnection);
    void SettleTheHedge(FilterRequest& request);
    void PromoteTheHedge(FilterRequest& request);
    void EndHedge(FilterRequest& request);

    // AttemptEnds.cpp: what an ended attempt comes to, and the hand-back.
    bool FinishRequest(FilterRequest& request);
    bool ProcessFilteredMessage(FilterRequest& request);
    AttemptFindings FindingsOf(const FilterRequest& request) const;
    AttemptLine LineOf(const FilterRequest& request);
    enum class Resend { Sent, NoFreshConnection, NoMemory };
    Resend SendAgainOnFreshConnection(FilterRequest& request);
    void NoteTheAnswerTime(const FilterRequest& request, WorkerClock::time_point now);
    void NoteTheBudget(const AttemptDecision& decision, WorkerClock::time_point now);
    void NoteTheService(ServiceNote note, const HttpTransfer& transfer);
    void AwaitRetry(FilterRequest& request, const AttemptDecision& decision);
    void EndWithoutAnswer(FilterRequest& request, const AttemptDecision& decision);
    void KeepTheVerdict(const FilterRequest& request);
    void PassOnToTheSameText(const FilterRequest& request);
    void LetTheSameTextGoOn(const FilterRequest& request);
    void LeadTheSameText(const FilterRequest& request);
    static std::string_view JudgedTextOf(const FilterRequest& request);
    const char* WhatHeldLinesWaitFor() const;
    // False when the cycle's share of lines past their deadline ran out first.
    bool EndExpiredWaitingLines();
    bool EndExpiredFollowers();
    void EndRetriesPastTheDeadline(WorkerClock::time_point now);
    void EraseRequest(RequestList::iterator request);
    void HandBackInTurn();

    ChatFilterThread& m_Worker;
    WorkerSettings m_Settings;
    HttpTransport m_Transport;
    LineLedger m_Lines;
    SameTextLines m_SameText{m_Lines};
    ServiceHealth m_Health;
    StartPacer m_Pacer;
    VerdictCache m_Cache;
    WorkerCounters m_Counters;
    RetryBudget m_Budget;
    // The latest start of a line's first transfer whose answer judged it.
    WorkerClock::time_point m_LatestAnsweredStart{};
    // The last poll cycle left lines in the owner's queue: every connection is kept for them.
    bool m_bLinesLeftQueued = false;
    // A step of every transfer has been made in this poll cycle.
    bool m_bPerformedThisCycle = false;
    // Lines past their deadline or time limit this poll cycle may still end.
    size_t m_nExpiriesLeft = 0;
    // The service's address lines go to, and its changes so far: an answer
    // to a request made before the last change is not that service's word.
    std::string m_strServiceAddress;
    uint64_t m_nAddressGeneration = 0;
};

}  // namespace Korvane

#endif
