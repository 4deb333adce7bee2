#include <algorithm>
#include <exception>
#include <new>

#include "WorkerConsole.h"
#include "WorkerPolicy.h"

namespace Korvane {

namespace {

using Outcome = ChatFilterMessage::Outcome;

// Put between the service address and the judged text of every request URL.
constexpr char TEXT_QUERY[] = "?text=";

long MillisecondsUntil(WorkerClock::time_point then, WorkerClock::time_point now) {
    return static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(then - now).count());
}

// What is left of the line's time limit for a transfer that starts now, and
// of its deadline; 0 is no limit. The probe has no deadline. bByDeadline
// tells whether the deadline is what limits it.
long RemainingTimeLimitMs(WorkerClock::time_point takenAt, const ChatFilterMessage* pMsg,
                          const WorkerSettings& settings, bool& bByDeadline) {
    const WorkerClock::time_point now = WorkerClock::now();
    long nLimitMs = settings.m_nTransferTimeoutMs;
    if (nLimitMs > 0) {
        nLimitMs = std::max(1L, MillisecondsUntil(takenAt, now) + nLimitMs);
    }
    bByDeadline = false;
    if (pMsg == nullptr || settings.m_nVerdictDeadlineMs <= 0) {
        return nLimitMs;
    }
    // Rounded up, so a transfer cut short by the deadline ends past it.
    const long nDeadlineMs =
        std::max(1L, MillisecondsUntil(DeadlineOf(pMsg->m_QueuedAt, settings), now) + 1);
    bByDeadline = nLimitMs <= 0 || nDeadlineMs < nLimitMs;
    return bByDeadline ? nDeadlineMs : nLimitMs;
}

// Where the judged text of a line starts; npos, with the outcome of its
// refusal, for a line that is not a chat line or whose judged text, encoded,
// passes the length limit. The length is known before the text is encoded,
// so an over-long line costs no more than the limit's worth of work.
size_t JudgedTextWithinLimit(const std::string& strText, size_t nMaxLength, Outcome& refusal) {
    const size_t nTextStart = ChatText::JudgedTextStart(strText, ChatLineTags());
    if (nTextStart == std::string::npos) {
        refusal = Outcome::NotAChatLine;
        return nTextStart;
    }
    if (ChatText::EncodedLength(strText.data() + nTextStart, strText.size() - nTextStart,
                                nMaxLength) > nMaxLength) {
        refusal = Outcome::TooLong;
        return std::string::npos;
    }
    return nTextStart;
}

// The judged text as the request carries it.
std::string EncodedJudgedText(const std::string& strText, size_t nTextStart) {
    return ChatText::PercentEncode(strText.data() + nTextStart, strText.size() - nTextStart);
}

}  // namespace

// Verdicts of one service say nothing of another's: another address empties
// the cache, and no line waits for the answer of a transfer to the one before.
// A cache turned off lets go of what it held.
void WorkerPolicy::FollowTheServiceAddress() {
    if (m_strServiceAddress != m_Settings.m_strAddress) {
        m_strServiceAddress = m_Settings.m_strAddress;
        ++m_nAddressGeneration;
        m_Cache.Empty();
        m_SameText.TakeNoMoreFollowers();
    } else if (!VerdictCache::IsOn(m_Settings) && m_Cache.Entries() != 0) {
        m_Cache.Empty();
    }
}

// The line's transfer, with what is left of its time limit; false for want of memory.
bool WorkerPolicy::StartTransfer(FilterRequest& request, bool bFreshConnection) {
    HttpTransfer& transfer = *request.m_pTransfer;
    request.m_pCurlM = m_Transport.Multi();
    request.m_pCurlE = transfer.m_pCurlE;
    request.m_nRunningHandles = 1;
    if (!StartTransferOf(request, transfer, request.m_pMem, bFreshConnection)) {
        return false;
    }
    if (request.m_pMsg != nullptr && request.m_pMsg->m_nAttempts == 1) {
        m_Budget.NoteFirstAttempt(transfer.m_StartedAt);
    }
    return true;
}

// One of the request's transfers, its first or its hedge, into pMem.
bool WorkerPolicy::StartTransferOf(FilterRequest& request, HttpTransfer& transfer,
                                   ChatFilterThread::MemoryStruct* pMem, bool bFreshConnection) {
    const bool bProbe = request.m_pMsg == nullptr;
    const char* szUrl = bProbe ? m_Settings.m_strAddress.c_str() : request.m_strAddress.c_str();
    if (!m_Transport.Start(transfer, szUrl,
                           RemainingTimeLimitMs(request.m_TakenAt, request.m_pMsg, m_Settings,
                                                request.m_bLimitedByDeadline),
                           bFreshConnection, bProbe ? DropProbeBody : MemoryCallback, pMem)) {
        return false;
    }
    ++request.m_nAttempts;
    if (!bProbe) {
        ++request.m_pMsg->m_nAttempts;
    }
    return true;
}

void WorkerPolicy::EndTransfer(FilterRequest& request) {
    EndHedge(request);
    if (request.m_pTransfer != nullptr) {
        m_Transport.End(request.m_pTransfer);
    }
    request.m_pTransfer = nullptr;
    request.m_pCurlM = nullptr;
    request.m_pCurlE = nullptr;
}

// One step of every transfer. While lines are left queued, every connection is
// needed for them; otherwise those in use are.
void WorkerPolicy::PerformTransfers() {
    m_bPerformedThisCycle = true;
    const size_t nNeeded =
        m_bLinesLeftQueued ? m_Settings.m_nMaxRequestsInFlight : m_Transport.ConnectionsInUse();
    for (const int nKind : m_Transport.Perform(nNeeded, m_Pacer.HandshakesPerStep(m_Settings))) {
        WorkerConsole::PrintLine("Something impossible happened! (%d)", nKind);
    }
}

// Keeps the line, oldest first, until descriptors, memory or the service's
// addresses are there.
void WorkerPolicy::WaitForResources(ChatFilterMessage* pMsg, WorkerClock::time_point takenAt,
                                    CURLcode result, int32_t nRetries) {
    m_Lines.Hold(WaitingLine{pMsg, takenAt, result, nRetries, LineState::ShortOfResources});
    pMsg->Acquire();
}

void WorkerPolicy::HoldForService(ChatFilterMessage* pMsg, WorkerClock::time_point takenAt,
                                  CURLcode result, int32_t nRetries) {
    m_Lines.Hold(WaitingLine{pMsg, takenAt, result, nRetries, LineState::HeldForService});
    pMsg->Acquire();
}

// The line goes back with the reference in hand. Its console line is the
// last thing memory may fail, so it is said when it can be.
void WorkerPolicy::EndForWantOfMemory(ChatFilterMessage* pMsg) {
    WorkerConsole::EndWithoutVerdict(*pMsg, Outcome::TransferFailed, CURLE_OUT_OF_MEMORY);
    m_Lines.QueueHandBack(pMsg);
    try {
        WorkerConsole::PrintTransferError(curl_easy_strerror(CURLE_OUT_OF_MEMORY), *pMsg);
    } catch (const std::bad_alloc&) {
    }
}

// A line from an owner that does not say when it was queued counts from now.
ChatFilterMessage* WorkerPolicy::TakeFromOwner() {
    ChatFilterMessage* pMsg = m_Worker.m_pOwner->GetMessage();
    if (pMsg != nullptr && pMsg->m_QueuedAt == WorkerClock::time_point()) {
        pMsg->m_QueuedAt = WorkerClock::now();
    }
    return pMsg;
}

// The owner's queue is oldest first, so while its oldest line is within its
// deadline, every line behind it is too: holding that one line is enough to
// watch them all, whatever the queue holds. Lines past it come back, as many
// as the cycle has time for. Room to hand a line back is made before it is
// taken, so that a line in hand always has a way back.
void WorkerPolicy::WatchTheOldestQueuedLine() {
    if (m_Settings.m_nVerdictDeadlineMs <= 0 || !m_Lines.Waiting().empty()) {
        return;
    }
    const WorkerClock::time_point now = WorkerClock::now();
    while (m_nExpiriesLeft > 0) {
        m_Lines.MakeRoomToHandBack(1);
        ChatFilterMessage* pMsg = TakeFromOwner();
        if (pMsg == nullptr) {
            return;
        }
        try {
            if (!PastTheDeadline(pMsg->m_QueuedAt, now, m_Settings)) {
                m_Lines.Hold(WaitingLine{pMsg, now, CURLE_OK, 0, LineState::HeldForService});
                return;
            }
            WorkerConsole::EndPastTheDeadline(*pMsg, WhatHeldLinesWaitFor(), CURLE_OK);
        } catch (...) {
            EndForWantOfMemory(pMsg);
            throw;
        }
        --m_nExpiriesLeft;
        m_Lines.QueueHandBack(pMsg);
        // Each goes back before the next is taken, as the owner's queue
        // frees what its result queue then takes again.
        HandBackInTurn();
    }
}

// A line whose transfer needs the service's addresses waits for the lookup, or
// is refused as an error when the lookup found none. A failed lookup is a
// failure that never reached the service: should it be one too many, the
// line waits for the service to be back.
WorkerPolicy::Start WorkerPolicy::AwaitAddresses(ChatFilterMessage* pMsg,
                                                 WorkerClock::time_point takenAt,
                                                 int32_t nRetries) {
    const WorkerClock::time_point now = WorkerClock::now();
    switch (m_Transport.RequireAddresses(takenAt, now)) {
        case HttpTransport::Addresses::Known:
            return Start::Started;
        case HttpTransport::Addresses::Failed:
            m_Health.NoteUnreached(curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST),
                                   m_Settings.m_strAddress, now, m_Settings);
            if (!m_Health.IsAvailable()) {
                HoldForService(pMsg, takenAt, CURLE_COULDNT_RESOLVE_HOST, nRetries);
                return Start::Waiting;
            }
            WorkerConsole::EndWithTransferError(
                *pMsg, curl_easy_strerror(CURLE_COULDNT_RESOLVE_HOST), Outcome::TransferFailed,
                CURLE_COULDNT_RESOLVE_HOST);
            return Start::Refused;
        case HttpTransport::Addresses::Pending:
            break;
    }
    WaitForResources(pMsg, takenAt, CURLE_OPERATION_TIMEDOUT, nRetries);
    return Start::Waiting;
}

bool WorkerPolicy::AnswerFromTheCache(ChatFilterMessage* pMsg, std::string_view judgedText) {
    VerdictCache::Found found{};
    if (!m_Cache.Answer(judgedText, m_Health.IsAvailable(), WorkerClock::now(), m_Settings,
                        found)) {
        return false;
    }
    pMsg->m_Result = found.m_Verdict;
    pMsg->m_eOutcome = Outcome::CachedVerdict;
    pMsg->m_CacheEntryAge = std::chrono::duration_cast<std::chrono::microseconds>(found.m_Age);
    NoteRequestId(*pMsg, found.m_szRequestId);
    return true;
}

// waitedFor: why a line that waited for resources waited, CURLE_OK for a new
// one; nRetries: the attempts after a back-off it has made.
WorkerPolicy::Start WorkerPolicy::StartRequest(ChatFilterMessage* pMsg,
                                               WorkerClock::time_point takenAt, CURLcode waitedFor,
                                               int32_t nRetries) {
    const std::string& strText = pMsg->m_strText;
    Outcome refusal = Outcome::Pending;
    const size_t nTextStart = JudgedTextWithinLimit(strText, m_Settings.m_nMaxTextLength, refusal);
    if (nTextStart == std::string::npos) {
        WorkerConsole::EndRefused(*pMsg, refusal);
        return Start::Refused;
    }
    if (!m_Transport.SettingsRefusal().empty()) {
        WorkerConsole::EndWithTransferError(*pMsg, m_Transport.SettingsRefusal().c_str(),
                                            Outcome::BadSettings, CURLE_OK);
        return Start::Refused;
    }
    if (PastTheDeadline(pMsg->m_QueuedAt, WorkerClock::now(), m_Settings)) {
        m_nExpiriesLeft -= m_nExpiriesLeft > 0 ? 1 : 0;
        WorkerConsole::EndPastTheDeadline(
            *pMsg, curl_easy_strerror(waitedFor == CURLE_OK ? CURLE_OPERATION_TIMEDOUT : waitedFor),
            CURLE_OK);
        return Start::Refused;
    }
    const std::string strCleanedText = EncodedJudgedText(strText, nTextStart);
    if (AnswerFromTheCache(pMsg, strCleanedText)) {
        return Start::Answered;
    }
    // A line short of resources keeps its own time limit: it goes on its own
    // instead of waiting for another's answer.
    if (m_Settings.m_bCoalesceIdenticalLines && waitedFor == CURLE_OK &&
        m_SameText.Follow(strCleanedText, pMsg, takenAt)) {
        ++m_Counters.m_nLinesCoalesced;
        return Start::Following;
    }
    const Start addresses = AwaitAddresses(pMsg, takenAt, nRetries);
    if (addresses != Start::Started) {
        return addresses;
    }
    HttpTransfer* pTransfer = m_Transport.Take();
    if (pTransfer == nullptr) {
        WaitForResources(pMsg, takenAt, CURLE_FAILED_INIT, nRetries);
        return Start::Waiting;
    }
    RequestList& requests = m_Worker.m_RequestsList;
    const std::string& strAddress = m_Settings.m_strAddress;
    std::string strUrl;
    try {
        strUrl.reserve(strAddress.size() + sizeof(TEXT_QUERY) - 1 + strCleanedText.size());
        strUrl.append(strAddress).append(TEXT_QUERY).append(strCleanedText);
        requests.emplace_back(pMsg, m_Worker.m_pOwner, m_Transport.Multi(), pTransfer->m_pCurlE,
                              nullptr);
    } catch (...) {
        m_Transport.End(pTransfer);
        throw;
    }
    FilterRequest& request = requests.back();
    request.m_pTransfer = pTransfer;
    request.m_TakenAt = takenAt;
    request.m_WaitedFor = waitedFor;
    request.m_nRetries = nRetries;
    request.m_pMem = NewResponseBuffer();
    request.m_strAddress.swap(strUrl);
    request.m_nJudgedTextAt = strAddress.size() + sizeof(TEXT_QUERY) - 1;
    request.m_nAddressGeneration = m_nAddressGeneration;
    bool bStarted = false;
    try {
        bStarted = request.m_pMem != nullptr && StartTransfer(request, false);
        // Nor does it lead: a line that follows one likely to fail for want
        // of resources again would be held again, its time limit from anew.
        if (bStarted && waitedFor == CURLE_OK) {
            LeadTheSameText(request);
        }
    } catch (...) {
        EndTransfer(request);
        requests.pop_back();
        throw;
    }
    if (!bStarted) {
        EndTransfer(request);
        requests.pop_back();
        WaitForResources(pMsg, takenAt, CURLE_OUT_OF_MEMORY, nRetries);
        return Start::Waiting;
    }
    m_Lines.Change(request.m_eState, LineState::InFlight);
    return Start::Started;
}

bool WorkerPolicy::RequestFiltering(ChatFilterMessage* pMsg) {
    if (pMsg == nullptr) {
        WorkerConsole::PrintRefused();
        return false;
    }
    if (pMsg->m_QueuedAt == WorkerClock::time_point()) {
        pMsg->m_QueuedAt = WorkerClock::now();
    }
    m_Lines.MakeRoomToHandBack(1);
    const Start start = StartRequest(pMsg, WorkerClock::now(), CURLE_OK, 0);
    if (start == Start::Refused || start == Start::Answered) {
        pMsg->Acquire();
        m_Lines.QueueHandBack(pMsg);
        HandBackInTurn();
    }
    return start == Start::Started;
}

// Transfers over https not yet sent: the step spends on their handshakes.
size_t WorkerPolicy::HandshakesUnderway() const {
    if (!HttpTransport::IsTls(m_Settings.m_strAddress.c_str())) {
        return 0;
    }
    const RequestList& requests = m_Worker.m_RequestsList;
    return static_cast<size_t>(
        std::count_if(requests.begin(), requests.end(), [](const FilterRequest& request) {
            return request.m_pTransfer != nullptr && request.m_nRunningHandles != 0 &&
                   !request.m_pTransfer->m_bSent;
        }));
}

// What one call may do: start up to the budget, refuse up to
// m_nMaxRefusalsPerCycle lines and answer up to m_nMaxCacheHitsPerCycle from
// the cache. Beyond the m_nMinStartsPerCycle lines a cycle always takes, no
// line is taken once m_nMaxSetUpMicrosPerCycle would pass before the step has
// sent the starts, and none once the cycle's share of lines past their
// deadline is used up. Lines refused or answered go back only when taking is
// over, so a host that queues one again from its handler sees it in a later
// Update. Room to hand back every line the cycle may refuse or answer, and
// the one in hand, is made first, so that ending a line never needs memory.
void WorkerPolicy::UpdateMessageRequests() {
    HandBackInTurn();
    const WorkerClock::time_point start = WorkerClock::now();
    m_Pacer.NoteStarted(0);
    const size_t nBudget = m_Pacer.Budget(start, m_Settings);
    SetUpTally tally{start};
    m_Lines.MakeRoomToHandBack(m_Settings.m_nMaxRefusalsPerCycle + m_Settings.MostCacheAnswers() +
                               1);
    // The line taken and not yet held by a request, the waiting lines or the hand-back.
    ChatFilterMessage* pInHand = nullptr;
    // Until the owner's queue is found empty, lines may be left in it.
    m_bLinesLeftQueued = true;
    std::exception_ptr pFailure;
    try {
        TakeAndStartLines(tally, nBudget, pInHand);
        m_Pacer.NoteBacklog(tally.m_nStarted >= nBudget && m_bLinesLeftQueued, !m_bLinesLeftQueued);
    } catch (...) {
        // Out of memory in the middle of a start: the line comes back as an Error.
        if (pInHand != nullptr) {
            EndForWantOfMemory(pInHand);
        }
        pFailure = std::current_exception();
    }
    if (pFailure) {
        // Hand back what can be, but report the first failure.
        try {
            HandBackInTurn();
        } catch (...) {
        }
        std::rethrow_exception(pFailure);
    }
    HandBackInTurn();
}

void WorkerPolicy::TakeAndStartLines(SetUpTally& tally, size_t nBudget,
                                     ChatFilterMessage*& pInHand) {
    // Lines wait in the owner's queue, within their deadlines, while a
    // service that multiplexes may get no new connection.
    if (!m_Transport.MayStartWithinConnectionBound(WorkerClock::now())) {
        return;
    }
    const WorkerSettings& settings = m_Settings;
    const RequestList& requests = m_Worker.m_RequestsList;
    RetryDueRequests(tally, nBudget);
    m_Pacer.NoteStarted(tally.m_nStarted);
    size_t nRefused = 0;
    size_t nAnswered = 0;
    size_t nFollowing = 0;
    while (tally.m_nStarted < nBudget && nRefused < settings.m_nMaxRefusalsPerCycle &&
           m_nExpiriesLeft > 0 && nAnswered < settings.MostCacheAnswers() &&
           requests.size() < settings.m_nMaxRequestsInFlight &&
           NextStartFits(tally, tally.m_nStarted + nRefused + nAnswered + nFollowing <
                                    settings.AlwaysTaken())) {
        WorkerClock::time_point takenAt = WorkerClock::now();
        CURLcode waitedFor = CURLE_OK;
        int32_t nRetries = 0;
        LineLedger::WaitingLines& waiting = m_Lines.Waiting();
        if (!waiting.empty()) {
            const WaitingLine& line = waiting.front();
            pInHand = line.m_pMsg;
            nRetries = line.m_nRetries;
            // A line that waited for the service gets its time limit from now.
            if (line.m_eState != LineState::HeldForService) {
                takenAt = line.m_TakenAt;
                waitedFor = line.m_LastResult;
            }
            m_Lines.Unhold(waiting.begin());
        } else {
            pInHand = TakeFromOwner();
        }
        if (pInHand == nullptr) {
            m_bLinesLeftQueued = false;
            break;
        }
        const Start result = StartRequest(pInHand, takenAt, waitedFor, nRetries);
        ChatFilterMessage* pMsg = pInHand;
        pInHand = nullptr;
        if (result == Start::Answered || result == Start::Refused) {
            m_Lines.QueueHandBack(pMsg);
            (result == Start::Answered ? nAnswered : nRefused) += 1;
            continue;
        }
        pMsg->Release();
        if (result == Start::Waiting) {
            break;
        }
        if (result == Start::Following) {
            ++nFollowing;
            continue;
        }
        ++tally.m_nStarted;
        m_Pacer.NoteStarted(tally.m_nStarted);
    }
}

// Beyond the lines a cycle always takes, a start must fit the set-up time.
bool WorkerPolicy::NextStartFits(const SetUpTally& tally, bool bAlwaysTaken) const {
    return bAlwaysTaken ||
           m_Pacer.NextStartFits(tally.m_Start, tally.m_nStarted, WorkerClock::now(), m_Settings);
}

// Lines whose back-off has passed go again, within this cycle's starts.
void WorkerPolicy::RetryDueRequests(SetUpTally& tally, size_t nBudget) {
    if (m_Lines.Count(LineState::AwaitingRetry) == 0 || m_Budget.Paused(WorkerClock::now())) {
        return;
    }
    for (FilterRequest& request : m_Worker.m_RequestsList) {
        if (tally.m_nStarted >= nBudget ||
            !NextStartFits(tally, tally.m_nStarted < m_Settings.AlwaysTaken())) {
            break;
        }
        // One past its deadline is not sent: it ends with the cycle's late lines.
        const WorkerClock::time_point now = WorkerClock::now();
        if (request.m_eState != LineState::AwaitingRetry || now < request.m_RetryAt ||
            PastTheDeadline(request.m_pMsg->m_QueuedAt, now, m_Settings)) {
            continue;
        }
        request.m_pTransfer = m_Transport.Take();
        if (request.m_pTransfer == nullptr) {
            break;
        }
        request.m_TakenAt = WorkerClock::now();
        request.m_WaitedFor = CURLE_OK;
        request.m_pMem->size = 0;
        request.m_pMem->memory[0] = '\0';
        if (!StartTransfer(request, false)) {
            // No memory for it now: it waits for a later cycle, within its deadline.
            EndTransfer(request);
            break;
        }
        m_Lines.Change(request.m_eState, LineState::InFlight);
        ++tally.m_nStarted;
    }
}

// While the service is away, queued lines whose text the cache holds come
// back with its verdict, as many as the cycle's share of hits and set-up time
// allows; the others are held for the service, in their order. A line there
// was no memory for comes back as an Error.
void WorkerPolicy::AnswerQueuedLinesFromTheCache() {
    if (!VerdictCache::IsOn(m_Settings) || m_Cache.Entries() == 0) {
        return;
    }
    const WorkerClock::time_point start = WorkerClock::now();
    size_t nTaken = 0;
    size_t nAnswered = 0;
    while (nAnswered < m_Settings.MostCacheAnswers() &&
           (nTaken < m_Settings.AlwaysTaken() ||
            m_Pacer.NextStartFits(start, 0, WorkerClock::now(), m_Settings))) {
        m_Lines.MakeRoomToHandBack(1);
        ChatFilterMessage* pMsg = TakeFromOwner();
        if (pMsg == nullptr) {
            return;
        }
        ++nTaken;
        try {
            Outcome refusal = Outcome::Pending;
            const std::string& strText = pMsg->m_strText;
            const size_t nTextStart =
                JudgedTextWithinLimit(strText, m_Settings.m_nMaxTextLength, refusal);
            if (nTextStart != std::string::npos &&
                !PastTheDeadline(pMsg->m_QueuedAt, WorkerClock::now(), m_Settings) &&
                AnswerFromTheCache(pMsg, EncodedJudgedText(strText, nTextStart))) {
                m_Lines.QueueHandBack(pMsg);
                ++nAnswered;
                continue;
            }
            m_Lines.Hold(
                WaitingLine{pMsg, WorkerClock::now(), CURLE_OK, 0, LineState::HeldForService});
        } catch (...) {
            EndForWantOfMemory(pMsg);
            throw;
        }
    }
}

}  // namespace Korvane
