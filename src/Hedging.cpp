#include <algorithm>
#include <utility>

#include "WorkerPolicy.h"

namespace Korvane {

namespace {

// An answer of its own that a line's verdict may be read from: a busy
// answer, a failure or another's answer leaves the other transfer to try.
bool JudgesTheLine(const HttpTransfer& transfer) {
    return transfer.m_bEnded && transfer.m_Result == CURLE_OK && !transfer.m_bAnswerNotOwn &&
           transfer.m_szNotOwnBecause == nullptr && !IsBusyStatus(transfer.m_nStatus);
}

}  // namespace

// A multiple of what recent answers took, within the floor and the ceiling;
// the ceiling until answers have come.
WorkerClock::duration WorkerPolicy::HedgeDelay(WorkerClock::time_point now) const {
    const std::chrono::milliseconds floor(std::max(0L, m_Settings.m_nHedgeDelayFloorMs));
    const std::chrono::milliseconds ceiling(
        std::max(m_Settings.m_nHedgeDelayFloorMs, m_Settings.m_nHedgeDelayCeilingMs));
    const LatencyWindow::Figures figures = m_Counters.m_AnswerTimes.Read(now);
    if (figures.m_nSamples == 0) {
        return ceiling;
    }
    const auto learned = figures.m_P99 * std::max(0, m_Settings.m_nHedgeDelayPercentOfP99) / 100;
    return std::clamp<WorkerClock::duration>(learned, floor, ceiling);
}

// A request with no answer byte after the hedge delay gets a second one, if
// a request sent after it has been answered already, the line has attempts
// left and the budget has room. A service that answers in turn, slow for
// every line alike, gets none: a second request would wait behind the first.
// A line's request sent on a kept connection gets it after the kept
// connection's short wait at the latest, whatever the share of hedges, as its
// one resend; and it goes on a fresh connection: the kept one may have died
// unseen. A learned hedge to a service that multiplexes is a stream of its
// own, which a balancer sends on like any other, and costs no handshake.
void WorkerPolicy::HedgeIfDue(FilterRequest& request, WorkerClock::time_point now,
                              WorkerClock::duration hedgeDelay) {
    const HttpTransfer& transfer = *request.m_pTransfer;
    if (request.m_pHedge != nullptr || transfer.m_bEnded || transfer.m_nAnswerBytes != 0 ||
        !m_Health.IsAvailable() || PastTheDeadline(request.m_pMsg->m_QueuedAt, now, m_Settings)) {
        return;
    }
    const long nKeptWaitMs = m_Settings.m_nReusedConnectionAnswerWaitMs;
    const int32_t nMade = request.m_pMsg->m_nAttempts;
    const bool bKept = transfer.m_bReusedConnection;
    if (nKeptWaitMs > 0 && request.m_nAttempts == 1 &&
        (nMade < m_Settings.m_nMaxAttempts || nMade == 1) && bKept && transfer.m_bSent &&
        now - transfer.m_SentAt >= std::chrono::milliseconds(nKeptWaitMs) &&
        m_Budget.AllowsExtra(now, m_Settings)) {
        StartHedge(request, now, true);
        return;
    }
    if (nMade < m_Settings.m_nMaxAttempts && now - transfer.m_StartedAt >= hedgeDelay &&
        transfer.m_StartedAt < m_LatestAnsweredStart && m_Budget.AllowsHedge(now, m_Settings)) {
        StartHedge(request, now, bKept && !m_Transport.ServiceMultiplexes());
    }
}

// False when no transfer or memory could be had: the first goes on alone.
bool WorkerPolicy::StartHedge(FilterRequest& request, WorkerClock::time_point now,
                              bool bFreshConnection) {
    request.m_pHedge = m_Transport.Take();
    if (request.m_pHedge == nullptr) {
        return false;
    }
    request.m_pHedgeMem = NewResponseBuffer();
    if (request.m_pHedgeMem == nullptr ||
        !StartTransferOf(request, *request.m_pHedge, request.m_pHedgeMem, bFreshConnection)) {
        EndHedge(request);
        return false;
    }
    m_Budget.NoteExtra(now, true);
    ++m_Counters.m_nHedgesSent;
    return true;
}

// Of a line's two transfers, the first answer that judges it wins and the
// other is cancelled unread; a transfer that fails while the other still
// runs is let go, and the line goes on with the other.
void WorkerPolicy::SettleTheHedge(FilterRequest& request) {
    if (request.m_pHedge == nullptr) {
        return;
    }
    const HttpTransfer& first = *request.m_pTransfer;
    const HttpTransfer& hedge = *request.m_pHedge;
    if (JudgesTheLine(first)) {
        EndHedge(request);
    } else if (first.m_bEnded) {
        m_Counters.m_nHedgesWon += JudgesTheLine(hedge) ? 1 : 0;
        PromoteTheHedge(request);
    } else if (JudgesTheLine(hedge)) {
        ++m_Counters.m_nHedgesWon;
        PromoteTheHedge(request);
    } else if (hedge.m_bEnded) {
        EndHedge(request);
    }
}

// The hedge becomes the line's transfer, its answer the line's.
void WorkerPolicy::PromoteTheHedge(FilterRequest& request) {
    HttpTransfer* pFirst = std::exchange(request.m_pTransfer, request.m_pHedge);
    request.m_pHedge = nullptr;
    std::swap(request.m_pMem, request.m_pHedgeMem);
    request.m_pCurlE = request.m_pTransfer->m_pCurlE;
    m_Transport.End(pFirst);
    FreeResponseBuffer(request.m_pHedgeMem);
}

void WorkerPolicy::EndHedge(FilterRequest& request) {
    if (request.m_pHedge != nullptr) {
        m_Transport.End(std::exchange(request.m_pHedge, nullptr));
    }
    FreeResponseBuffer(request.m_pHedgeMem);
}

}  // namespace Korvane
