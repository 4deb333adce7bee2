/*
 * Runs the worker's poll cycle and ties together the host's static settings, the transport, the
 * waiting lines and the counters. FollowSettings goes before Run in a cycle: it refreshes the
 * settings copy and refills the share of late lines that the cycle may end. Run then goes by the
 * service's health, either probing it or starting lines, and finishes with the transfers. Finished
 * lines are queued in m_Lines and go to the owner through HandBackInTurn, so a withdrawal only
 * marks and queues its line. Snapshots and resource counts read the same ledger and transport
 * without changing them.
 */
#include "WorkerPolicy.h"

#include <algorithm>

#include "WorkerConsole.h"

namespace Korvane {

namespace {

// Reads the host's statics directly, not the copy in m_Settings. The result borrows from them, so
// it is built anew for each call and should not be kept.
HttpTransport::Settings TransportSettings() {
    HttpTransport::Settings settings;
    settings.m_bReuseConnections = ChatFilterThread::m_bReuseConnections;
    settings.m_nMaxAnswerBytes = ChatFilterThread::m_nMaxAnswerBytes;
    settings.m_nMaxConnectionIdleSeconds = ChatFilterThread::m_nMaxConnectionIdleSeconds;
    settings.m_nNameRefreshSeconds = ChatFilterThread::m_nNameRefreshSeconds;
    settings.m_nMaxIdleConnections = ChatFilterThread::m_nMaxIdleConnections;
    settings.m_nIdleTrimSeconds = ChatFilterThread::m_nIdleTrimSeconds;
    settings.m_nMaxSpareHandles = ChatFilterThread::m_nMaxRequestsInFlight;
    // Every line in flight fits one HTTP/2 connection.
    settings.m_nMaxStreamsPerConnection = ChatFilterThread::m_nMaxRequestsInFlight;
    settings.m_bHttp1Only =
        ChatFilterThread::m_eHttpVersion == ChatFilterThread::HttpVersion::Http1Only;
    settings.m_nMaxNewConnectionsPerSecond = ChatFilterThread::m_nMaxNewConnectionsPerSecond;
    settings.m_nMaxOverheadBytesPerSecond = ChatFilterThread::m_nMaxOverheadBytesPerSecond;
    // The c_str pointers last only until the host assigns to or changes the string behind them.
    settings.m_szCaFile = ChatFilterThread::m_strCaFile.c_str();
    settings.m_szCaDirectory = ChatFilterThread::m_strCaDirectory.c_str();
    settings.m_CaPem = ChatFilterThread::m_strCaPem;
    settings.m_szClientCertificateFile = ChatFilterThread::m_strClientCertificateFile.c_str();
    settings.m_szClientKeyFile = ChatFilterThread::m_strClientKeyFile.c_str();
    settings.m_pRequestHeaders = &ChatFilterThread::m_RequestHeaders;
    settings.m_szRequestIdHeader = ChatFilterThread::m_strRequestIdHeader.c_str();
    return settings;
}

}  // namespace

// The value mixed from the clock and the worker's address differs between two workers that exist
// at once, even if both are made on the same clock tick.
WorkerPolicy::WorkerPolicy(ChatFilterThread& worker)
    : m_Worker(worker),
      m_Health(worker.m_bServerAvailable, worker.m_bCannotConnectMsg, WorkerClock::now(),
               static_cast<uint64_t>(WorkerClock::now().time_since_epoch().count()) ^
                   reinterpret_cast<uintptr_t>(&worker)),
      m_Pacer(WorkerClock::now()) {
    // Must come before PrepareTrust: until this copy is made, m_Settings.m_strAddress is still
    // empty.
    CopySettings();
    // The trust store is read here, not in the Update that opens the first connection.
    m_Transport.PrepareTrust(TransportSettings(), m_Settings.m_strAddress);
}

WorkerPolicy::~WorkerPolicy() {
    for (FilterRequest& request : m_Worker.m_RequestsList) {
        EndTransfer(request);
    }
    // The list belongs to the worker, not to this class, so it would outlive m_Transport. Clearing
    // it here, while this object's members still exist, leaves no request behind that refers to an
    // ended transfer.
    m_Worker.m_RequestsList.clear();
    if (m_Worker.m_pConnectionTest != nullptr) {
        // The probe is a FilterRequest kept outside the list, so the loop above does not reach it.
        // Its transfer ends before the delete, and the pointer is nulled so that the worker is not
        // left with a dangling one.
        EndTransfer(*m_Worker.m_pConnectionTest);
        delete m_Worker.m_pConnectionTest;
        m_Worker.m_pConnectionTest = nullptr;
    }
}

// Each call from the host starts a cycle, with a cycle's share of late lines.
void WorkerPolicy::FollowSettings() {
    // First, because the expiry share and the address used below are both read from the copy.
    CopySettings();
    // MostExpiries turns a setting of 0 into 1, so a cycle can still end one late line and a
    // backlog of them keeps shrinking.
    m_nExpiriesLeft = m_Settings.MostExpiries();
    m_Transport.Follow(TransportSettings(), m_Settings.m_strAddress, WorkerClock::now());
    FollowTheServiceAddress();
}

// Assigned in place, so that a cycle whose settings did not change allocates nothing.
void WorkerPolicy::CopySettings() {
    // A field added to WorkerSettings needs its line here too, or it keeps its default of 0, false
    // or empty whatever the host sets.
    WorkerSettings& settings = m_Settings;
    settings.m_strAddress = ChatFilterThread::m_ChatFilterAddress;
    settings.m_nMaxTextLength = ChatFilterThread::m_ChatFilterStringMaxLength;
    settings.m_nTransferTimeoutMs = ChatFilterThread::m_nTransferTimeoutMs;
    settings.m_nMaxRequestsInFlight = ChatFilterThread::m_nMaxRequestsInFlight;
    settings.m_nMaxIdleConnections = ChatFilterThread::m_nMaxIdleConnections;
    settings.m_nMinStartsPerCycle = ChatFilterThread::m_nMinStartsPerCycle;
    settings.m_nStartsPerSecond = ChatFilterThread::m_nStartsPerSecond;
    settings.m_nMaxStartsPerCycle = ChatFilterThread::m_nMaxStartsPerCycle;
    settings.m_nMaxRefusalsPerCycle = ChatFilterThread::m_nMaxRefusalsPerCycle;
    settings.m_nMaxSetUpMicrosPerCycle = ChatFilterThread::m_nMaxSetUpMicrosPerCycle;
    settings.m_nUpdateSharePercent = ChatFilterThread::m_nUpdateSharePercent;
    settings.m_nVerdictDeadlineMs = ChatFilterThread::m_nVerdictDeadlineMs;
    settings.m_nMaxExpiredPerCycle = ChatFilterThread::m_nMaxExpiredPerCycle;
    settings.m_nFailuresBeforeProbing = ChatFilterThread::m_nFailuresBeforeProbing;
    settings.m_nBackoffBaseMs = ChatFilterThread::m_nBackoffBaseMs;
    settings.m_nBackoffCeilingMs = ChatFilterThread::m_nBackoffCeilingMs;
    settings.m_nMaxAttempts = ChatFilterThread::m_nMaxAttempts;
    settings.m_nRetryBudgetPercent = ChatFilterThread::m_nRetryBudgetPercent;
    settings.m_nRetryBudgetFloor = ChatFilterThread::m_nRetryBudgetFloor;
    settings.m_nHedgePercent = ChatFilterThread::m_nHedgePercent;
    settings.m_nHedgeDelayPercentOfP99 = ChatFilterThread::m_nHedgeDelayPercentOfP99;
    settings.m_nHedgeDelayFloorMs = ChatFilterThread::m_nHedgeDelayFloorMs;
    settings.m_nHedgeDelayCeilingMs = ChatFilterThread::m_nHedgeDelayCeilingMs;
    settings.m_nReusedConnectionAnswerWaitMs = ChatFilterThread::m_nReusedConnectionAnswerWaitMs;
    settings.m_nVerdictCacheLifetimeMs = ChatFilterThread::m_nVerdictCacheLifetimeMs;
    settings.m_nVerdictCacheOutageLifetimeMs = ChatFilterThread::m_nVerdictCacheOutageLifetimeMs;
    settings.m_nVerdictCacheMaxEntries = ChatFilterThread::m_nVerdictCacheMaxEntries;
    settings.m_nVerdictCacheMaxBytes = ChatFilterThread::m_nVerdictCacheMaxBytes;
    settings.m_nMaxCacheHitsPerCycle = ChatFilterThread::m_nMaxCacheHitsPerCycle;
    settings.m_bCoalesceIdenticalLines = ChatFilterThread::m_bCoalesceIdenticalLines;
}

// Lines withdrawn since the last cycle, and answers an exception held up, go
// back first; then lines past their deadline, then the cycle's starts, then
// what the transfers' step brought.
void WorkerPolicy::Run() {
    // Cleared before anything else, since a flag left over from the last cycle would claim that
    // this cycle's transfer step was already made.
    m_bPerformedThisCycle = false;
    HandBackInTurn();
    // If the waiting lines use up the share, the && skips the followers and the whole block. Late
    // lines may then remain, and they are left to a later cycle before the cache or the oldest
    // queued line is looked at.
    if (EndExpiredWaitingLines() && EndExpiredFollowers()) {
        if (!m_Health.IsAvailable()) {
            AnswerQueuedLinesFromTheCache();
        }
        WatchTheOldestQueuedLine();
    }
    // Returns what the expiry and cache steps above have just ended, without making it wait for
    // the starts and transfers below.
    HandBackInTurn();
    if (!m_Health.IsAvailable()) {
        UpdateMessageConnection();
    } else {
        UpdateMessageRequests();
    }
    // Lines in flight when the service went away end as their transfers do.
    UpdateMessageProcessing();
    // Last, so that an exception from here cannot cut short the cycle's other steps.
    m_Transport.RaiseDeferredFailure();
}

bool WorkerPolicy::HandBackFiltered(FilterRequest& request) {
    // The result is kept before the hand-back and speaks for this request's line alone, not for
    // others that go back with it.
    const bool bHandedBack = ProcessFilteredMessage(request);
    HandBackInTurn();
    return bHandedBack;
}

void WorkerPolicy::HandBackInTurn() {
    m_Lines.HandBackInTurn(m_Worker.m_pOwner, m_Counters);
}

ChatFilterThread::Snapshot WorkerPolicy::TakeSnapshot(size_t nInboundQueued) const {
    const HttpTransport::Counts transport = m_Transport.CurrentCounts();
    ChatFilterThread::Snapshot snapshot;
    // With 5 lines inbound and 3 held for the service this gives 8. Lines short of resources,
    // awaiting a retry or following the same text are reported in fields of their own.
    snapshot.m_nQueuedLines = nInboundQueued + m_Lines.Count(LineState::HeldForService);
    snapshot.m_nWaitingForResources = m_Lines.Count(LineState::ShortOfResources);
    snapshot.m_nAwaitingRetry = m_Lines.Count(LineState::AwaitingRetry);
    snapshot.m_nInFlight = m_Lines.Count(LineState::InFlight);
    snapshot.m_nOpenConnections = transport.m_nOpenSockets;
    // With 3 sockets open and 2 connections in use, 1 is idle; with 1 open and 2 in use the
    // difference of -1 is reported as 0.
    snapshot.m_nIdleConnections = std::max<int64_t>(
        0, transport.m_nOpenSockets - static_cast<int64_t>(m_Transport.ConnectionsInUse()));
    snapshot.m_bServiceAvailable = m_Health.IsAvailable();
    snapshot.m_AvailabilitySince = m_Health.AvailabilitySince();
    snapshot.m_nOutcomes = m_Counters.m_nOutcomes;
    snapshot.m_nHedgesSent = m_Counters.m_nHedgesSent;
    snapshot.m_nHedgesWon = m_Counters.m_nHedgesWon;
    snapshot.m_nOverRetryBudget = m_Counters.m_nOverRetryBudget;
    snapshot.m_nFullHandshakes = transport.m_nFullHandshakes;
    snapshot.m_nResumedHandshakes = transport.m_nResumedHandshakes;
    snapshot.m_nRetries = m_Counters.m_nRetries;
    snapshot.m_nProbes = m_Counters.m_nProbes;
    snapshot.m_nConnectionsOpened = transport.m_nConnectionsOpened;
    snapshot.m_nConnectionsReused = m_Counters.m_nConnectionsReused;
    snapshot.m_nAnswersNotTheirOwn = transport.m_nAnswersNotTheirOwn;
    // Covers only the recent window, unlike the outcome and retry counts, which run since the
    // worker was made. With no samples in the window, all the figures are 0.
    const LatencyWindow::Figures latency = m_Counters.m_Latency.Read(WorkerClock::now());
    snapshot.m_nLatencySamples = latency.m_nSamples;
    snapshot.m_LatencyP50 = latency.m_P50;
    snapshot.m_LatencyP99 = latency.m_P99;
    snapshot.m_LatencyMax = latency.m_Max;
    snapshot.m_nCacheHits = m_Cache.Hits();
    snapshot.m_nCacheMisses = m_Cache.Misses();
    snapshot.m_nCacheEvictions = m_Cache.Evictions();
    snapshot.m_nCacheEntries = m_Cache.Entries();
    snapshot.m_nCacheBytes = m_Cache.Bytes();
    snapshot.m_nLinesCoalesced = m_Counters.m_nLinesCoalesced;
    snapshot.m_nWaitingForSameText = m_Lines.Count(LineState::FollowingSameText);
    return snapshot;
}

ChatFilterThread::ResourceCounts WorkerPolicy::CountResources() const {
    const HttpTransport::Counts transport = m_Transport.CurrentCounts();
    // The values are matched by position, so their order must follow the struct's. The first adds
    // two states that the snapshot keeps apart: 3 lines held for the service and 2 short of
    // resources give 5.
    return ChatFilterThread::ResourceCounts{
        m_Lines.Count(LineState::HeldForService) + m_Lines.Count(LineState::ShortOfResources),
        transport.m_nOpenSockets, transport.m_nConnectionsOpened, transport.m_nMultiHandlesMade,
        transport.m_nSpareHandles};
}

// Lines held for the service or for resources were never sent.
size_t WorkerPolicy::Withdraw(const std::function<bool(const ChatFilterMessage&)>& bWithdraw) {
    size_t nWithdrawn = 0;
    LineLedger::WaitingLines& waiting = m_Lines.Waiting();
    for (auto line = waiting.begin(); line != waiting.end();) {
        if (!bWithdraw(*line->m_pMsg)) {
            ++line;
            continue;
        }
        // Queued before it is unheld: if this throws for want of memory, the line is still held
        // and not lost. Unhold then gives the next line to look at, so the loop does not advance
        // by itself.
        HandBackWithdrawn(line->m_pMsg);
        line = m_Lines.Unhold(line);
        ++nWithdrawn;
    }
    // Lines following the same text are kept by m_SameText, so they get a pass of their own with
    // the same test and the same way back.
    return nWithdrawn + m_SameText.Withdraw(bWithdraw, [this](ChatFilterMessage* pMsg) {
        HandBackWithdrawn(pMsg);
    });
}

// Goes back in the next hand-back, so that a host withdrawing from inside its
// handler is not called back inside the call. Should there be no memory for
// it, nothing has changed.
void WorkerPolicy::HandBackWithdrawn(ChatFilterMessage* pMsg) {
    // Room is made before the line is marked, because a failure after marking would leave a line
    // that says Withdrawn but is not queued to go back.
    m_Lines.MakeRoomToHandBack(1);
    WorkerConsole::EndWithoutVerdict(*pMsg, ChatFilterMessage::Outcome::Withdrawn, CURLE_OK);
    m_Lines.QueueHandBack(pMsg);
}

}  // namespace Korvane
