// A game server's chat, judged by quillon. The server runs a fixed 60 Hz
// tick; in every tick its players say a few lines, and it pumps the filter
// once. Verdicts arrive as the component hands each message back, so the
// server never reads the component's console lines; it keeps them out of its
// terminal and prints its own summary at the end.
//
//   game_server [--ca-file FILE] [--metrics HOST:PORT] CHECK_URL [SECONDS]
//
// An https address is verified against the system's CA store, or against the
// CA file given, for a service with a private CA. Built with
// GAME_SERVER_PROMETHEUS, --metrics serves the filter's snapshot on
// http://HOST:PORT/metrics for Prometheus while the server runs.
#include <quillon/ChatFilter.h>
#include <quillon/ChatFilterThread.h>
#include <quillon/QuillonVersion.h>

#ifdef GAME_SERVER_PROMETHEUS
#include <prometheus/counter.h>
#include <prometheus/exposer.h>
#include <prometheus/family.h>
#include <prometheus/gauge.h>
#include <prometheus/registry.h>
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

using Korvane::ChatFilterMessage;
using Outcome = ChatFilterMessage::Outcome;
using Snapshot = Korvane::ChatFilterThread::Snapshot;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TICK = std::chrono::microseconds(1000000 / 60);

struct Line {
    const char* szPlayer;
    const char* szText;
    bool bBlocked;  // holds a word of the reference service's default list
};

const Line SCRIPT[] = {
    {"ada", "gg everyone, ready for the next round?", false},
    {"brook", "meet at the north gate", false},
    {"cyd", "well darn, missed that jump", true},
    {"dev", "thanks for the heal!", false},
    {"eli", "what the heck was that", true},
};

// How the summary and the metrics' outcome label name each outcome.
const char* OutcomeName(Outcome eOutcome) {
    switch (eOutcome) {
        case Outcome::Pending:
            return "pending";
        case Outcome::Verdict:
            return "verdict";
        case Outcome::NotAChatLine:
            return "not_a_chat_line";
        case Outcome::TooLong:
            return "too_long";
        case Outcome::BadSettings:
            return "bad_settings";
        case Outcome::DeadlinePassed:
            return "deadline_passed";
        case Outcome::TransferFailed:
            return "transfer_failed";
        case Outcome::AnswerTooLarge:
            return "answer_too_large";
        case Outcome::NoResultCode:
            return "no_result_code";
        case Outcome::ServiceBusy:
            return "service_busy";
        case Outcome::Withdrawn:
            return "withdrawn";
        case Outcome::CachedVerdict:
            return "cached_verdict";
    }
    return "unknown";
}

double Milliseconds(std::chrono::microseconds duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

// The server's side of the chat filter: what the players said and how long
// each verdict took. Deriving from ChatFilter keeps its queues and its
// pumping; AddFilteredMessage is where every verdict arrives.
class ModeratedChat : public Korvane::ChatFilter {
public:
    void Say(const Line& line, size_t nNumber) {
        auto* pMsg = new ChatFilterMessage();  // the server's own reference
        pMsg->m_strFromName = line.szPlayer;
        pMsg->m_strText =
            std::string("65:") + line.szPlayer + ":" + line.szText + " #" + std::to_string(nNumber);
        m_Pending[pMsg] = line.bBlocked;
        AddMessage(pMsg);  // the queue takes a reference of its own
        pMsg->Release();   // so the server can let go of its own at once
        ++m_nSaid;
    }

    // Called inside Update, once per line, with its outcome set.
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        ++m_nHandBacks;
        const auto pending = m_Pending.find(pMsg);
        if (pending != m_Pending.end()) {
            m_LatenciesMs.push_back(Milliseconds(pMsg->m_TimeTaken));
            Count(*pMsg, pending->second);
            m_Pending.erase(pending);
        }
        // The result queue's reference: Update reports the message and releases it.
        ChatFilter::AddFilteredMessage(pMsg);
    }

    bool AllBack() const { return m_Pending.empty(); }
    size_t NeverBack() const { return m_Pending.size(); }
    // A line handed back twice is counted once above; this shows the rest.
    size_t HandBacksBeyondOneALine() const { return m_nHandBacks - (m_nSaid - NeverBack()); }

    double LatencyPercentileMs(double dFraction) {
        if (m_LatenciesMs.empty()) {
            return 0;
        }
        std::sort(m_LatenciesMs.begin(), m_LatenciesMs.end());
        return m_LatenciesMs[static_cast<size_t>(dFraction * (m_LatenciesMs.size() - 1))];
    }

    size_t Errors() const { return m_nRefused + m_nUnjudged + m_nWithdrawn; }

    size_t m_nSaid = 0;
    size_t m_nHandBacks = 0;
    size_t m_nGood = 0;
    size_t m_nBad = 0;
    size_t m_nWrong = 0;
    // Lines without a verdict, by what a server would do about them.
    size_t m_nRefused = 0;
    size_t m_nUnjudged = 0;
    size_t m_nWithdrawn = 0;

private:
    void Count(const ChatFilterMessage& msg, bool bBlocked) {
        switch (msg.m_eOutcome) {
            case Outcome::Verdict:
            case Outcome::CachedVerdict:
                // Judged: a server shows the line or holds it back.
                if (msg.m_Result == ChatFilterMessage::FR_Good ||
                    msg.m_Result == ChatFilterMessage::FR_Bad) {
                    const bool bBad = msg.m_Result == ChatFilterMessage::FR_Bad;
                    ++(bBad ? m_nBad : m_nGood);
                    m_nWrong += bBad != bBlocked ? 1 : 0;
                } else {
                    ++m_nUnjudged;
                }
                break;
            case Outcome::NotAChatLine:
            case Outcome::TooLong:
            case Outcome::BadSettings:
                // Refused unsent: the server's own lines or settings need fixing;
                // sending the line again gets the same answer.
                ++m_nRefused;
                break;
            case Outcome::DeadlinePassed:
            case Outcome::TransferFailed:
            case Outcome::AnswerTooLarge:
            case Outcome::NoResultCode:
            case Outcome::ServiceBusy:
            case Outcome::Pending:
                // The service gave no verdict: the server's own policy decides
                // whether such a line is shown.
                ++m_nUnjudged;
                break;
            case Outcome::Withdrawn:
                // The server took the line back itself.
                ++m_nWithdrawn;
                break;
        }
    }

    std::map<const ChatFilterMessage*, bool> m_Pending;  // with whether it should be blocked
    std::vector<double> m_LatenciesMs;
};

// One line of what the filter itself counted, from its snapshot.
void PrintSnapshot(const Snapshot& snapshot) {
    std::string strOutcomes;
    for (int32_t i = 0; i < ChatFilterMessage::OUTCOME_COUNT; ++i) {
        if (snapshot.m_nOutcomes[i] != 0) {
            strOutcomes += strOutcomes.empty() ? "" : ", ";
            strOutcomes += OutcomeName(static_cast<Outcome>(i));
            strOutcomes += " " + std::to_string(snapshot.m_nOutcomes[i]);
        }
    }
    printf("snapshot: %s; retries %" PRIu64 ", probes %" PRIu64 ", connections opened %" PRIu64
           ", reused %" PRIu64 ", answers not their own %" PRIu64 "; cache hits %" PRIu64
           ", misses %" PRIu64
           ", entries %zu"
           ", coalesced %" PRIu64 "; latency p50 %.1f ms, p99 %.1f ms, max %.1f ms\n",
           strOutcomes.empty() ? "no lines back" : strOutcomes.c_str(), snapshot.m_nRetries,
           snapshot.m_nProbes, snapshot.m_nConnectionsOpened, snapshot.m_nConnectionsReused,
           snapshot.m_nAnswersNotTheirOwn, snapshot.m_nCacheHits, snapshot.m_nCacheMisses,
           snapshot.m_nCacheEntries, snapshot.m_nLinesCoalesced,
           Milliseconds(snapshot.m_LatencyP50), Milliseconds(snapshot.m_LatencyP99),
           Milliseconds(snapshot.m_LatencyMax));
}

#ifdef GAME_SERVER_PROMETHEUS
// The filter's snapshot on /metrics. The exposer's threads only read the
// registry's values, which are atomic; the filter stays on the server's thread.
class SnapshotMetrics {
public:
    explicit SnapshotMetrics(const std::string& strAddress) : m_Exposer(strAddress) {
        auto& lines = prometheus::BuildCounter()
                          .Name("quillon_lines_total")
                          .Help("Lines handed back, by outcome")
                          .Register(*m_pRegistry);
        // Every outcome from the start, so that a rate over one that first
        // happens later is right; none is handed back as pending.
        for (int32_t i = 1; i < ChatFilterMessage::OUTCOME_COUNT; ++i) {
            m_Lines[i] = &lines.Add({{"outcome", OutcomeName(static_cast<Outcome>(i))}});
        }
        m_Exposer.RegisterCollectable(m_pRegistry);
    }

    void Update(const Snapshot& snapshot) {
        m_Queued.Set(static_cast<double>(snapshot.m_nQueuedLines));
        m_WaitingForResources.Set(static_cast<double>(snapshot.m_nWaitingForResources));
        m_InFlight.Set(static_cast<double>(snapshot.m_nInFlight));
        m_AwaitingRetry.Set(static_cast<double>(snapshot.m_nAwaitingRetry));
        m_OpenConnections.Set(static_cast<double>(snapshot.m_nOpenConnections));
        m_IdleConnections.Set(static_cast<double>(snapshot.m_nIdleConnections));
        m_ServiceAvailable.Set(snapshot.m_bServiceAvailable ? 1 : 0);
        for (int32_t i = 1; i < ChatFilterMessage::OUTCOME_COUNT; ++i) {
            Advance(*m_Lines[i], snapshot.m_nOutcomes[i]);
        }
        Advance(m_Retries, snapshot.m_nRetries);
        Advance(m_Probes, snapshot.m_nProbes);
        Advance(m_ConnectionsOpened, snapshot.m_nConnectionsOpened);
        Advance(m_ConnectionsReused, snapshot.m_nConnectionsReused);
        Advance(m_AnswersNotTheirOwn, snapshot.m_nAnswersNotTheirOwn);
        Advance(m_CacheHits, snapshot.m_nCacheHits);
        Advance(m_CacheMisses, snapshot.m_nCacheMisses);
        Advance(m_CacheEvictions, snapshot.m_nCacheEvictions);
        m_CacheEntries.Set(static_cast<double>(snapshot.m_nCacheEntries));
        m_CacheBytes.Set(static_cast<double>(snapshot.m_nCacheBytes));
        Advance(m_LinesCoalesced, snapshot.m_nLinesCoalesced);
        m_WaitingForSameText.Set(static_cast<double>(snapshot.m_nWaitingForSameText));
        m_LatencyP50.Set(Seconds(snapshot.m_LatencyP50));
        m_LatencyP99.Set(Seconds(snapshot.m_LatencyP99));
        m_LatencyMax.Set(Seconds(snapshot.m_LatencyMax));
    }

private:
    // The snapshot counts since the filter was made; a counter only moves forward.
    static void Advance(prometheus::Counter& counter, uint64_t nTotal) {
        counter.Increment(static_cast<double>(nTotal) - counter.Value());
    }
    static double Seconds(std::chrono::microseconds duration) {
        return std::chrono::duration<double>(duration).count();
    }
    prometheus::Gauge& MakeGauge(const char* szName, const char* szHelp) {
        return prometheus::BuildGauge().Name(szName).Help(szHelp).Register(*m_pRegistry).Add({});
    }
    prometheus::Counter& MakeCounter(const char* szName, const char* szHelp) {
        return prometheus::BuildCounter().Name(szName).Help(szHelp).Register(*m_pRegistry).Add({});
    }

    std::shared_ptr<prometheus::Registry> m_pRegistry = std::make_shared<prometheus::Registry>();
    prometheus::Gauge& m_Queued =
        MakeGauge("quillon_lines_queued", "Lines queued or held until the service answers");
    prometheus::Gauge& m_WaitingForResources =
        MakeGauge("quillon_lines_waiting_for_resources",
                  "Lines waiting for descriptors, memory or addresses");
    prometheus::Gauge& m_InFlight = MakeGauge("quillon_transfers_in_flight", "Transfers running");
    prometheus::Gauge& m_AwaitingRetry =
        MakeGauge("quillon_lines_awaiting_retry", "Lines between two attempts");
    prometheus::Gauge& m_OpenConnections =
        MakeGauge("quillon_connections_open", "Connections to the service open");
    prometheus::Gauge& m_IdleConnections =
        MakeGauge("quillon_connections_idle", "Open connections that carry no transfer");
    prometheus::Gauge& m_ServiceAvailable =
        MakeGauge("quillon_service_available", "1 while lines go to the service");
    std::array<prometheus::Counter*, ChatFilterMessage::OUTCOME_COUNT> m_Lines{};
    prometheus::Counter& m_Retries =
        MakeCounter("quillon_retries_total", "Attempts made after a back-off");
    prometheus::Counter& m_Probes = MakeCounter("quillon_probes_total", "Probes of the service");
    prometheus::Counter& m_ConnectionsOpened =
        MakeCounter("quillon_connections_opened_total", "Connections opened");
    prometheus::Counter& m_ConnectionsReused =
        MakeCounter("quillon_connections_reused_total", "Requests sent on a kept connection");
    prometheus::Counter& m_AnswersNotTheirOwn =
        MakeCounter("quillon_answers_not_their_own_total",
                    "Answers that were not their requests' own, which judged no line");
    prometheus::Counter& m_CacheHits =
        MakeCounter("quillon_cache_hits_total", "Lines answered from the verdict cache");
    prometheus::Counter& m_CacheMisses =
        MakeCounter("quillon_cache_misses_total", "Cache lookups that found no usable entry");
    prometheus::Counter& m_CacheEvictions = MakeCounter(
        "quillon_cache_evictions_total", "Entries pushed out to keep the cache's bounds");
    prometheus::Gauge& m_CacheEntries = MakeGauge("quillon_cache_entries", "Verdicts kept");
    prometheus::Gauge& m_CacheBytes =
        MakeGauge("quillon_cache_bytes", "Bytes the kept verdicts count, texts and bookkeeping");
    prometheus::Counter& m_LinesCoalesced = MakeCounter(
        "quillon_lines_coalesced_total", "Lines that waited for the answer to the same text");
    prometheus::Gauge& m_WaitingForSameText = MakeGauge("quillon_lines_waiting_for_same_text",
                                                        "Lines waiting for the same text's answer");
    prometheus::Gauge& m_LatencyP50 =
        MakeGauge("quillon_latency_p50_seconds", "Median time from queueing to hand-back");
    prometheus::Gauge& m_LatencyP99 =
        MakeGauge("quillon_latency_p99_seconds", "99th percentile time from queueing to hand-back");
    prometheus::Gauge& m_LatencyMax =
        MakeGauge("quillon_latency_max_seconds", "Longest time from queueing to hand-back");
    // Made last, so it stops serving before the metrics it reads are gone.
    prometheus::Exposer m_Exposer;
};
#endif

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> arguments(argv + 1, argv + argc);
    const char* szCaFile = nullptr;
    const char* szMetricsAddress = nullptr;
    while (arguments.size() >= 2 &&
           (std::string(arguments[0]) == "--ca-file" || std::string(arguments[0]) == "--metrics")) {
        (std::string(arguments[0]) == "--ca-file" ? szCaFile : szMetricsAddress) = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty() || arguments.size() > 2) {
        fprintf(stderr,
                "usage: game_server [--ca-file FILE] [--metrics HOST:PORT] CHECK_URL [SECONDS]\n");
        return 64;
    }
    const char* szCheckUrl = arguments[0];
    const double dSeconds = arguments.size() == 2 ? atof(arguments[1]) : 3.0;
    // Settings are class-wide and read when the filter starts its work.
    Korvane::ChatFilterThread::m_ChatFilterAddress = szCheckUrl;
    Korvane::ChatFilterThread::m_pConsoleOutput = nullptr;
    if (szCaFile != nullptr) {
        Korvane::ChatFilterThread::m_strCaFile = szCaFile;
    }

#ifdef GAME_SERVER_PROMETHEUS
    std::unique_ptr<SnapshotMetrics> pMetrics;
    if (szMetricsAddress != nullptr) {
        try {
            pMetrics = std::make_unique<SnapshotMetrics>(szMetricsAddress);
        } catch (const std::exception& failure) {
            fprintf(stderr, "game_server: cannot serve metrics on %s: %s\n", szMetricsAddress,
                    failure.what());
            return 1;
        }
        printf("metrics on http://%s/metrics\n", szMetricsAddress);
    }
#else
    if (szMetricsAddress != nullptr) {
        fprintf(stderr, "game_server: --metrics needs a build with -DGAME_SERVER_PROMETHEUS=ON\n");
        return 64;
    }
#endif

    ModeratedChat chat;
    const size_t nChattyTicks = static_cast<size_t>(dSeconds * 60);
    const size_t nLastTick = nChattyTicks + 10 * 60;  // ten seconds more for the last verdicts
    Clock::duration longestTick{};
    bool bReported = false;
    Clock::time_point nextTick = Clock::now();
    for (size_t nTick = 0; nTick < nLastTick && !(nTick >= nChattyTicks && chat.AllBack());
         ++nTick) {
        const Clock::time_point tickStart = Clock::now();
        if (nTick < nChattyTicks) {
            for (size_t i = 0; i < 3; ++i) {
                chat.Say(SCRIPT[(nTick * 3 + i) % (sizeof(SCRIPT) / sizeof(SCRIPT[0]))],
                         chat.m_nSaid);
            }
        }
        chat.Update();
        if (!bReported && chat.IsServiceAvailable()) {
            printf("filter service at %s answered in tick %zu\n", szCheckUrl, nTick);
            bReported = true;
        }
#ifdef GAME_SERVER_PROMETHEUS
        if (pMetrics) {
            pMetrics->Update(chat.TakeSnapshot());
        }
#endif
        longestTick = std::max(longestTick, Clock::now() - tickStart);
        nextTick += TICK;
        std::this_thread::sleep_until(nextTick);
    }

    PrintSnapshot(chat.TakeSnapshot());
    const size_t nMissing = chat.m_nSaid - chat.m_nGood - chat.m_nBad - chat.Errors();
    printf(
        "quillon %s: %zu lines, %zu good, %zu bad, %zu error, %zu missing, %zu wrong; "
        "verdict p50 %.1f ms, p99 %.1f ms; longest tick %.2f ms of %.2f\n",
        QUILLON_VERSION, chat.m_nSaid, chat.m_nGood, chat.m_nBad, chat.Errors(), nMissing,
        chat.m_nWrong, chat.LatencyPercentileMs(0.5), chat.LatencyPercentileMs(0.99),
        std::chrono::duration<double, std::milli>(longestTick).count(),
        std::chrono::duration<double, std::milli>(TICK).count());
    printf("hand-backs: %zu for %zu lines said; %zu lines never back, %zu beyond one a line\n",
           chat.m_nHandBacks, chat.m_nSaid, chat.NeverBack(), chat.HandBacksBeyondOneALine());
    const bool bEachBackOnce = chat.NeverBack() == 0 && chat.HandBacksBeyondOneALine() == 0;
    return chat.Errors() == 0 && nMissing == 0 && chat.m_nWrong == 0 && bEachBackOnce ? 0 : 1;
}
