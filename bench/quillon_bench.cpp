// Burst benchmark of the filter component against a running filter service:
// queues N group chat lines at once, pumps ChatFilter::Update until every
// verdict is back and reports throughput, host-loop stalls, CPU and memory.

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "ChatFilterThread.h"

namespace {

using Clock = std::chrono::steady_clock;
using Korvane::ChatFilterMessage;

struct Options {
    std::string strAddress;
    size_t nCount = 1000;
    std::string strBadWord = "darn";
    size_t nMaxInFlight = Korvane::ChatFilterThread::m_nMaxRequestsInFlight;
    double dTimeoutSeconds = 60.0;
    std::string strComponentOutput = "/dev/null";
    bool bPrintUrls = false;
};

void PrintUsage(FILE* out) {
    fprintf(out,
            "usage: quillon_bench --address URL [options]\n"
            "  --address URL            check address of the filter service (required)\n"
            "  --count N                chat lines in the burst (default 1000; 0: start-up only)\n"
            "  --bad-word WORD          a word the service blocks; every fourth line carries it "
            "(default darn)\n"
            "  --in-flight K            most transfers in flight (default: the component's %zu)\n"
            "  --timeout SECONDS        give up after this long (default 60)\n"
            "  --component-output FILE  where the component's console lines go "
            "(default /dev/null)\n"
            "  --print-urls             print the URLs the burst requests, one a line, and exit\n",
            Korvane::ChatFilterThread::m_nMaxRequestsInFlight);
}

bool ParseSize(const char* szText, size_t& nValue) {
    char* pEnd = nullptr;
    const unsigned long long nParsed = strtoull(szText, &pEnd, 10);
    if (pEnd == szText || *pEnd != '\0' || szText[0] == '-') {
        return false;
    }
    nValue = static_cast<size_t>(nParsed);
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string strName = argv[i];
        if (strName == "--help") {
            PrintUsage(stdout);
            exit(0);
        }
        if (strName == "--print-urls") {
            options.bPrintUrls = true;
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "quillon_bench: %s needs a value\n", strName.c_str());
            return false;
        }
        const char* szValue = argv[++i];
        bool bValid = true;
        if (strName == "--address") {
            options.strAddress = szValue;
        } else if (strName == "--count") {
            bValid = ParseSize(szValue, options.nCount);
        } else if (strName == "--bad-word") {
            options.strBadWord = szValue;
        } else if (strName == "--in-flight") {
            bValid = ParseSize(szValue, options.nMaxInFlight) && options.nMaxInFlight > 0;
        } else if (strName == "--timeout") {
            options.dTimeoutSeconds = atof(szValue);
            bValid = options.dTimeoutSeconds > 0;
        } else if (strName == "--component-output") {
            options.strComponentOutput = szValue;
        } else {
            fprintf(stderr, "quillon_bench: unknown option %s\n", strName.c_str());
            return false;
        }
        if (!bValid) {
            fprintf(stderr, "quillon_bench: bad value for %s: %s\n", strName.c_str(), szValue);
            return false;
        }
    }
    if (options.strAddress.empty()) {
        fprintf(stderr, "quillon_bench: --address is required\n");
        return false;
    }
    return true;
}

// Counts verdicts where the worker hands messages back, so counting costs one
// increment and never walks a list.
class CountingChatFilter : public Korvane::ChatFilter {
public:
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        switch (pMsg->m_Result) {
            case ChatFilterMessage::FR_Good:
                ++m_nGood;
                break;
            case ChatFilterMessage::FR_Bad:
                ++m_nBad;
                break;
            default:
                ++m_nError;
                break;
        }
        ChatFilter::AddFilteredMessage(pMsg);
    }

    size_t Verdicts() const { return m_nGood + m_nBad + m_nError; }
    void ResetCounts() { m_nGood = m_nBad = m_nError = 0; }

    size_t m_nGood = 0;
    size_t m_nBad = 0;
    size_t m_nError = 0;
};

// Durations of Update calls: 1-microsecond bins up to 65 ms, exact values
// beyond. Allocated and touched before the burst, so it adds nothing to the
// memory measured during it.
class UpdateTimes {
public:
    UpdateTimes() : m_Bins(kBinCount, 0) {}

    void Add(Clock::duration elapsed) {
        const auto nNanos = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        m_nMaxNanos = std::max(m_nMaxNanos, nNanos);
        ++m_nCalls;
        const uint64_t nBin = nNanos / 1000;
        if (nBin < kBinCount) {
            ++m_Bins[nBin];
        } else {
            m_LongNanos.push_back(nNanos);
        }
    }

    uint64_t Calls() const { return m_nCalls; }
    double MaxMicros() const { return static_cast<double>(m_nMaxNanos) / 1000.0; }

    // Upper edge of the bin holding the given fraction of calls, in microseconds.
    double PercentileMicros(double dFraction) {
        if (m_nCalls == 0) {
            return 0.0;
        }
        const auto nRank = static_cast<uint64_t>(dFraction * static_cast<double>(m_nCalls - 1));
        uint64_t nSeen = 0;
        for (size_t i = 0; i < kBinCount; ++i) {
            nSeen += m_Bins[i];
            if (nSeen > nRank) {
                return static_cast<double>(i + 1);
            }
        }
        std::sort(m_LongNanos.begin(), m_LongNanos.end());
        return static_cast<double>(m_LongNanos[nRank - nSeen]) / 1000.0;
    }

private:
    static constexpr size_t kBinCount = 65536;
    std::vector<uint32_t> m_Bins;
    std::vector<uint64_t> m_LongNanos;
    uint64_t m_nCalls = 0;
    uint64_t m_nMaxNanos = 0;
};

double SecondsBetween(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

double CpuSeconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// A field of /proc/self/status in kB ("VmRSS", "VmHWM"), or -1.
long ReadStatusKb(const char* szField) {
    std::ifstream status("/proc/self/status");
    std::string strLine;
    const size_t nFieldLength = strlen(szField);
    while (std::getline(status, strLine)) {
        if (strLine.compare(0, nFieldLength, szField) == 0 && strLine.size() > nFieldLength &&
            strLine[nFieldLength] == ':') {
            return atol(strLine.c_str() + nFieldLength + 1);
        }
    }
    return -1;
}

// Makes VmHWM start again from the present resident size, so the peak seen
// afterwards belongs to the burst alone.
bool ResetPeakResident() {
    std::ofstream clearRefs("/proc/self/clear_refs");
    clearRefs << "5";
    clearRefs.flush();
    return clearRefs.good();
}

// Group chat lines ("65:<sender>:<text>"); every fourth one carries the blocked word.
bool IsBlockedLine(size_t nIndex) {
    return nIndex % 4 == 3;
}

std::string ChatLine(size_t nIndex, const std::string& strBadWord) {
    static const char* const kAcceptable[] = {
        "good game everyone, ready for round %zu?",
        "meet at the north gate after match %zu",
        "thanks for the help with quest %zu!",
    };
    char szText[160];
    if (IsBlockedLine(nIndex)) {
        snprintf(szText, sizeof(szText), "what a %s move in round %zu", strBadWord.c_str(), nIndex);
    } else {
        snprintf(szText, sizeof(szText), kAcceptable[nIndex % 4], nIndex);
    }
    return std::string("65:bench:") + szText;
}

ChatFilterMessage* NewMessage(const std::string& strText) {
    auto* pMsg = new ChatFilterMessage();
    pMsg->m_strText = strText;
    return pMsg;
}

// The component's own cleaning, so the URLs are byte for byte the ones it requests.
void PrintUrls(const Options& options) {
    std::string strLanguage = Korvane::ChatFilterThread::DEFAULT_LANGUAGE_TAG;
    for (size_t i = 0; i < options.nCount; ++i) {
        std::string strText = ChatLine(i, options.strBadWord);
        if (Korvane::ChatFilterThread::CleanText(strText, strLanguage)) {
            printf("%s?text=%s\n", options.strAddress.c_str(), strText.c_str());
        }
    }
}

// Pumps Update until the filter has handed back `nVerdicts` messages or the
// deadline passes; true when they are all back.
bool PumpUntil(CountingChatFilter& filter, size_t nVerdicts, Clock::time_point deadline,
               UpdateTimes* pTimes, Clock::time_point& lastVerdict) {
    while (filter.Verdicts() < nVerdicts) {
        const Clock::time_point before = Clock::now();
        if (before > deadline) {
            return false;
        }
        filter.Update();
        lastVerdict = Clock::now();
        if (pTimes != nullptr) {
            pTimes->Add(lastVerdict - before);
        }
    }
    return true;
}

struct BurstReport {
    size_t nCount = 0;
    size_t nInFlight = 0;
    bool bComplete = false;
    double dWallSeconds = 0;
    double dUserSeconds = 0;
    double dSystemSeconds = 0;
    long nPeakKb = 0;
    long nGrowthKb = 0;
    double dP50Micros = 0;
    double dP99Micros = 0;
    double dMaxMicros = 0;
    uint64_t nUpdateCalls = 0;
    size_t nGood = 0;
    size_t nBad = 0;
    size_t nError = 0;
    size_t nWrong = 0;
    double dWarmupSeconds = 0;
};

void PrintReport(FILE* out, const BurstReport& r) {
    const double dRate = r.dWallSeconds > 0 ? static_cast<double>(r.nCount) / r.dWallSeconds : 0;
    const double dPerTransferKb =
        r.nInFlight > 0 ? static_cast<double>(r.nGrowthKb) / static_cast<double>(r.nInFlight) : 0;
    fprintf(out,
            "n=%zu in_flight=%zu complete=%d wall_s=%.6f verdicts_per_s=%.1f cpu_user_s=%.6f "
            "cpu_sys_s=%.6f cpu_s=%.6f peak_rss_kb=%ld rss_growth_kb=%ld "
            "rss_per_transfer_kb=%.2f update_calls=%" PRIu64
            " update_p50_us=%.1f update_p99_us=%.1f update_max_us=%.1f good=%zu bad=%zu "
            "error=%zu wrong=%zu warmup_s=%.6f\n",
            r.nCount, r.nInFlight, r.bComplete ? 1 : 0, r.dWallSeconds, dRate, r.dUserSeconds,
            r.dSystemSeconds, r.dUserSeconds + r.dSystemSeconds, r.nPeakKb, r.nGrowthKb,
            dPerTransferKb, r.nUpdateCalls, r.dP50Micros, r.dP99Micros, r.dMaxMicros, r.nGood,
            r.nBad, r.nError, r.nWrong, r.dWarmupSeconds);
    fprintf(out,
            "quillon: %zu verdicts%s in %.3f s = %.0f/s; CPU %.3f s user + %.3f s sys; peak RSS "
            "%ld kB (+%ld kB, %.1f kB per transfer in flight, %zu in flight); Update p99 %.3f "
            "ms, longest %.3f ms over %" PRIu64 " calls; Good %zu, Bad %zu, Error %zu, wrong %zu\n",
            r.nGood + r.nBad + r.nError, r.bComplete ? "" : " (INCOMPLETE)", r.dWallSeconds, dRate,
            r.dUserSeconds, r.dSystemSeconds, r.nPeakKb, r.nGrowthKb, dPerTransferKb, r.nInFlight,
            r.dP99Micros / 1000.0, r.dMaxMicros / 1000.0, r.nUpdateCalls, r.nGood, r.nBad, r.nError,
            r.nWrong);
}

// Verdicts that differ from what the line should get; releases the creator's
// references and reports a message still held elsewhere as wrong too.
size_t CheckAndRelease(std::vector<ChatFilterMessage*>& messages) {
    size_t nWrong = 0;
    for (size_t i = 0; i < messages.size(); ++i) {
        const auto expected =
            IsBlockedLine(i) ? ChatFilterMessage::FR_Bad : ChatFilterMessage::FR_Good;
        if (messages[i]->m_Result != expected || messages[i]->GetNumReferences() != 1) {
            ++nWrong;
        }
        messages[i]->Release();
    }
    messages.clear();
    return nWrong;
}

// After a time-out, lines still queued are dropped and those in flight end with the worker.
void EndFilter(CountingChatFilter* pFilter) {
    while (ChatFilterMessage* pMsg = pFilter->GetMessage()) {
        pMsg->Release();
    }
    delete pFilter;
}

// Sends the component's console lines to `strPath` and returns a stream on
// the original standard output for the report.
FILE* DivertComponentOutput(const std::string& strPath) {
    fflush(stdout);
    const int nReportFd = dup(STDOUT_FILENO);
    if (nReportFd < 0 || freopen(strPath.c_str(), "w", stdout) == nullptr) {
        return nullptr;
    }
    return fdopen(nReportFd, "w");
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage(stderr);
        return 64;
    }
    if (options.bPrintUrls) {
        PrintUrls(options);
        return 0;
    }
    FILE* report = DivertComponentOutput(options.strComponentOutput);
    if (report == nullptr) {
        fprintf(stderr, "quillon_bench: cannot open %s\n", options.strComponentOutput.c_str());
        return 1;
    }
    Korvane::ChatFilterThread::m_ChatFilterAddress = options.strAddress;
    Korvane::ChatFilterThread::m_nMaxRequestsInFlight = options.nMaxInFlight;

    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options.dTimeoutSeconds));
    auto* pFilter = new CountingChatFilter();

    // The first verdict proves the probe succeeded; nothing before it is timed.
    ChatFilterMessage* pWarmup = NewMessage(ChatLine(0, options.strBadWord));
    const Clock::time_point warmupStart = Clock::now();
    pFilter->AddMessage(pWarmup);
    Clock::time_point lastVerdict = warmupStart;
    if (!PumpUntil(*pFilter, 1, deadline, nullptr, lastVerdict)) {
        fprintf(stderr, "quillon_bench: no verdict from %s before the time limit\n",
                options.strAddress.c_str());
        EndFilter(pFilter);
        pWarmup->Release();
        return 2;
    }
    BurstReport r;
    r.dWarmupSeconds = SecondsBetween(warmupStart, lastVerdict);
    pWarmup->Release();
    pFilter->ResetCounts();

    std::vector<ChatFilterMessage*> messages;
    messages.reserve(options.nCount);
    for (size_t i = 0; i < options.nCount; ++i) {
        messages.push_back(NewMessage(ChatLine(i, options.strBadWord)));
    }
    UpdateTimes updateTimes;
    ResetPeakResident();
    const long nBaselineKb = ReadStatusKb("VmRSS");
    rusage usageBefore{};
    getrusage(RUSAGE_SELF, &usageBefore);

    const Clock::time_point burstStart = Clock::now();
    for (ChatFilterMessage* pMsg : messages) {
        pFilter->AddMessage(pMsg);
    }
    lastVerdict = burstStart;
    r.bComplete = PumpUntil(*pFilter, options.nCount, deadline, &updateTimes, lastVerdict);

    rusage usageAfter{};
    getrusage(RUSAGE_SELF, &usageAfter);
    r.nCount = options.nCount;
    r.nInFlight = std::min(options.nCount, options.nMaxInFlight);
    r.dWallSeconds = SecondsBetween(burstStart, lastVerdict);
    r.dUserSeconds = CpuSeconds(usageAfter.ru_utime) - CpuSeconds(usageBefore.ru_utime);
    r.dSystemSeconds = CpuSeconds(usageAfter.ru_stime) - CpuSeconds(usageBefore.ru_stime);
    r.nPeakKb = ReadStatusKb("VmHWM");
    r.nGrowthKb = std::max(0L, r.nPeakKb - nBaselineKb);
    r.dP50Micros = updateTimes.PercentileMicros(0.50);
    r.dP99Micros = updateTimes.PercentileMicros(0.99);
    r.dMaxMicros = updateTimes.MaxMicros();
    r.nUpdateCalls = updateTimes.Calls();
    r.nGood = pFilter->m_nGood;
    r.nBad = pFilter->m_nBad;
    r.nError = pFilter->m_nError;

    EndFilter(pFilter);
    r.nWrong = CheckAndRelease(messages);
    PrintReport(report, r);
    fclose(report);
    return r.bComplete && r.nWrong == 0 ? 0 : 1;
}
