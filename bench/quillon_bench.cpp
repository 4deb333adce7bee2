// Benchmark host of the filter component against a running filter service.
// Burst mode queues N group chat lines at once, pumps ChatFilter::Update until
// every verdict is back and reports throughput, host-loop stalls, CPU, memory
// and the descriptors left open. Sustained mode queues lines at a steady rate
// from a ticked or a busy-loop host and reports verdict latency, Update
// durations and ticks that overran their period, and with the options for
// outages what became of every line (its outcome, its time against the
// deadline), the component's console lines by kind and what a snapshot costs.
// Sustained mode can also watch time windows (a stopped service instance, say):
// the lines queued inside them are timed apart, and it reports the most lines
// queued and in flight at any pass and the connections opened inside them.
// Either mode can take its chat texts from a workload file, and reports what
// the verdict cache and the coalescing of identical lines did, and how many
// answers were not their requests' own. Burst mode can also change the
// service's address while lines are in flight to the old one.

#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "ReadyFile.h"

namespace {

using Clock = std::chrono::steady_clock;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;

// Seconds into the timed run of a sustained run: from, until.
struct WindowSpan {
    double dFromSeconds = 0;
    double dUntilSeconds = 0;
};

struct Options {
    std::string strAddress;
    size_t nCount = 1000;
    std::string strBadWord = "darn";
    bool bExpectGood = false;
    size_t nMaxInFlight = ChatFilterThread::m_nMaxRequestsInFlight;
    bool bReuseConnections = ChatFilterThread::m_bReuseConnections;
    size_t nMinStartsPerCycle = ChatFilterThread::m_nMinStartsPerCycle;
    size_t nStartsPerSecond = ChatFilterThread::m_nStartsPerSecond;
    size_t nMaxIdleConnections = ChatFilterThread::m_nMaxIdleConnections;
    size_t nHeldDescriptors = 0;
    double dRate = 0;
    double dDurationSeconds = 120.0;
    size_t nTickHz = 60;
    double dTimeoutSeconds = 60.0;
    std::string strComponentOutput = "/dev/null";
    bool bPrintUrls = false;
    bool bMalformed = false;
    bool bHttp1Only = false;
    std::string strCaFile;
    double dHitchEverySeconds = 0;
    double dHitchMs = 0;
    // Sustained mode: chosen by --rate (which may be 0: no chat lines) or --queued.
    bool bSustained = false;
    bool bFailAtOnce = false;
    // -1: the component's own deadline.
    long nDeadlineMs = -1;
    bool bSnapshotEveryTick = false;
    size_t nQueuedUpFront = 0;
    bool bNoWarmUp = false;
    std::string strReadyFile;
    bool bCountConsole = false;
    bool bConsoleTimes = false;
    std::string strTimelineFile;
    size_t nTimelineEveryMs = 100;
    std::string strLinesFile;
    std::string strWorkload;
    bool bCacheOff = false;
    bool bCoalescingOff = false;
    bool bHedgingOff = false;
    bool bRetryBudgetOff = false;
    long nNewConnectionsPerSecond = ChatFilterThread::m_nMaxNewConnectionsPerSecond;
    size_t nMaxOverheadBytes = ChatFilterThread::m_nMaxOverheadBytesPerSecond;
    size_t nCacheEntries = ChatFilterThread::m_nVerdictCacheMaxEntries;
    long nBackoffBaseMs = ChatFilterThread::m_nBackoffBaseMs;
    long nBackoffCeilingMs = ChatFilterThread::m_nBackoffCeilingMs;
    long nMaxSetUpMicros = ChatFilterThread::m_nMaxSetUpMicrosPerCycle;
    size_t nCacheBytes = ChatFilterThread::m_nVerdictCacheMaxBytes;
    // Seconds into the timed run; negative: no outage watched.
    double dOutageFromSeconds = -1;
    double dOutageUntilSeconds = -1;
    std::vector<WindowSpan> Windows;
    std::string strRequestIdHeader = ChatFilterThread::m_strRequestIdHeader;
    // Burst mode: the address the lines after the first nChangeAfterLines go to; empty: none.
    std::string strChangeAddressTo;
    size_t nChangeAfterLines = 0;
};

void PrintUsage(FILE* out) {
    fprintf(out,
            "usage: quillon_bench --address URL [options]\n"
            "  --address URL            check address of the filter service (required)\n"
            "  --count N                burst mode: chat lines queued at once (default 1000; 0: "
            "start-up only)\n"
            "  --bad-word WORD          a word the service blocks: every fourth of the bench's "
            "own lines\n"
            "                           carries it, and a line that holds it should be Bad "
            "(default darn)\n"
            "  --expect-good            the service answers Good to every line (a fixed "
            "verdict); check against that\n"
            "  --timeout SECONDS        burst mode: give up after this long (default 60)\n"
            "  --component-output FILE  where the component's console lines go "
            "(default /dev/null)\n"
            "  --print-urls             print the URLs the burst requests, one a line, and exit\n"
            "  --malformed              burst mode: lines that are no chat lines, every one "
            "refused (a flood)\n"
            "component settings (default: the component's own):\n"
            "  --in-flight K            most transfers in flight (%zu)\n"
            "  --no-reuse               a connection of its own for every line, closed after "
            "its answer\n"
            "  --min-starts N           transfers every Update may start (%zu)\n"
            "  --starts-per-second N    further starts earned per second since the previous "
            "Update (%zu)\n"
            "  --idle-connections N     idle connections kept (%zu)\n"
            "  --ca-file FILE           over https, trust this CA file instead of the system's "
            "store\n"
            "  --http1-only             over https, HTTP/1.1 even where the service offers "
            "HTTP/2\n"
            "  --cache-off              no verdict cache (m_nVerdictCacheMaxEntries = 0)\n"
            "  --coalescing-off         every line sends its own request, even while the same "
            "text is in flight\n"
            "  --hedging-off            no learned hedges (m_nHedgePercent = 0); a kept "
            "connection's short\n"
            "                           wait still sends its line again\n"
            "  --retry-budget-off       no retry budget (m_nRetryBudgetPercent = 0)\n"
            "  --new-connections-per-second N  new connections a second to a service that\n"
            "                           answers over HTTP/2 (%ld; 0: no bound)\n"
            "  --max-overhead-bytes N   bytes an https connection may bring in a second beyond\n"
            "                           its answers (%zu; 0: no bound)\n"
            "  --cache-entries N        most verdicts the cache keeps (%zu)\n"
            "  --cache-bytes N          most bytes the kept verdicts count (%zu)\n"
            "  --backoff-base-ms MS     first back-off of probes and retries (%ld)\n"
            "  --backoff-ceiling-ms MS  longest back-off (%ld)\n"
            "  --set-up-us US           set-up time one Update may spend on starts (%ld)\n"
            "  --request-id-header NAME the header that carries every request's id (%s; "
            "empty: none)\n"
            "  --no-request-id          no id sent, as --request-id-header ''\n"
            "chat lines:\n"
            "  --workload FILE          chat texts, one a line, each queued as a group chat line "
            "with that\n"
            "                           judged text: burst mode queues every line once (instead "
            "of --count),\n"
            "                           sustained mode queues them in file order, cycling; with "
            "--print-urls,\n"
            "                           their URLs\n"
            "host:\n"
            "  --hold-descriptors N     open N descriptors (/dev/null) before the run, as a host "
            "holding them\n"
            "sustained mode (chosen by --rate):\n"
            "  --rate R                 chat lines queued per second, by the clock\n"
            "  --duration SECONDS       how long lines are queued (default 120); then the "
            "transfer time limit\n"
            "                           passes as grace for the last answers\n"
            "  --tick-hz H              host ticks per second, sleeping until the next tick "
            "(default 60);\n"
            "                           0: a busy loop that pumps without pause\n"
            "  --hitch-every SECONDS    the host stalls this often (a level load, a collector "
            "pause) ...\n"
            "  --hitch-ms MS            ... for this long before its next Update\n"
            "outages (sustained mode; --rate 0 is a host with no chat lines):\n"
            "  --fail-at-once           quillon 1.1's settings: no deadline, no back-off, one "
            "attempt,\n"
            "                           no probing again once the service has answered\n"
            "  --deadline-ms MS         verdict deadline from AddMessage (%ld; 0: none)\n"
            "  --queued N               queue N lines before the first timed Update\n"
            "  --no-warm-up             start at once, for a service that is down when the host "
            "starts\n"
            "  --ready-file PATH        written when the timed run starts\n"
            "  --count-console          count the component's console lines by kind\n"
            "  --console-times          with --count-console, every console line goes on with "
            "the seconds\n"
            "                           since the timed run started\n"
            "  --timeline FILE          every 100 ms of the timed run, one line of the "
            "filter's snapshot\n"
            "  --timeline-every-ms MS   ... every MS instead (0: after every Update)\n"
            "                           (availability, lines by where they are, outcomes so "
            "far)\n"
            "  --lines-file FILE        one line for every timed line handed back: when "
            "queued and back,\n"
            "                           its outcome, its transfers and its text\n"
            "  --snapshot-every-tick    take ChatFilter::TakeSnapshot() after every Update, timed "
            "on its own\n"
            "  --outage-from SECONDS    the service is away from this time of the timed run ...\n"
            "  --outage-until SECONDS   ... until this one: lines queued in between are counted "
            "by outcome,\n"
            "                           apart for texts that came back with a verdict before\n"
            "  --window FROM:UNTIL      seconds into the timed run, repeatable: lines queued "
            "inside a window\n"
            "                           are timed apart; each pass of the host's loop takes a "
            "snapshot for\n"
            "                           the most lines queued and in flight and the "
            "connections opened inside\n"
            "                           a window\n"
            "address change (burst mode):\n"
            "  --change-address-to URL  once the first --change-after-lines lines are all in "
            "flight, set\n"
            "                           the service's address to URL and queue the rest, which "
            "repeat\n"
            "                           those lines' texts in their order: as many again at "
            "once, any\n"
            "                           beyond them once every line before them is back (the "
            "cache's)\n"
            "  --change-after-lines N   lines queued to --address before the change (at most "
            "--in-flight)\n"
            "Prints one line of key=value fields, then one line for people.\n",
            ChatFilterThread::m_nMaxRequestsInFlight, ChatFilterThread::m_nMinStartsPerCycle,
            ChatFilterThread::m_nStartsPerSecond, ChatFilterThread::m_nMaxIdleConnections,
            ChatFilterThread::m_nMaxNewConnectionsPerSecond,
            ChatFilterThread::m_nMaxOverheadBytesPerSecond,
            ChatFilterThread::m_nVerdictCacheMaxEntries, ChatFilterThread::m_nVerdictCacheMaxBytes,
            ChatFilterThread::m_nBackoffBaseMs, ChatFilterThread::m_nBackoffCeilingMs,
            ChatFilterThread::m_nMaxSetUpMicrosPerCycle,
            ChatFilterThread::m_strRequestIdHeader.c_str(), ChatFilterThread::m_nVerdictDeadlineMs);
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

bool ParseLong(const char* szText, long& nValue) {
    size_t nParsed = 0;
    if (!ParseSize(szText, nParsed)) {
        return false;
    }
    nValue = static_cast<long>(nParsed);
    return true;
}

bool ParsePositive(const char* szText, double& dValue) {
    char* pEnd = nullptr;
    dValue = strtod(szText, &pEnd);
    return pEnd != szText && *pEnd == '\0' && dValue > 0;
}

bool ParseNonNegative(const char* szText, double& dValue) {
    char* pEnd = nullptr;
    dValue = strtod(szText, &pEnd);
    return pEnd != szText && *pEnd == '\0' && dValue >= 0;
}

// "FROM:UNTIL", seconds, FROM before UNTIL.
bool ParseWindow(const char* szText, WindowSpan& span) {
    const std::string strText = szText;
    const size_t nColon = strText.find(':');
    return nColon != std::string::npos &&
           ParseNonNegative(strText.substr(0, nColon).c_str(), span.dFromSeconds) &&
           ParsePositive(strText.substr(nColon + 1).c_str(), span.dUntilSeconds) &&
           span.dFromSeconds < span.dUntilSeconds;
}

// Options without a value; false when strName is none of them.
bool ParseFlag(const std::string& strName, Options& options) {
    if (strName == "--print-urls") {
        options.bPrintUrls = true;
    } else if (strName == "--no-reuse") {
        options.bReuseConnections = false;
    } else if (strName == "--expect-good") {
        options.bExpectGood = true;
    } else if (strName == "--malformed") {
        options.bMalformed = true;
    } else if (strName == "--http1-only") {
        options.bHttp1Only = true;
    } else if (strName == "--fail-at-once") {
        options.bFailAtOnce = true;
    } else if (strName == "--snapshot-every-tick") {
        options.bSnapshotEveryTick = true;
    } else if (strName == "--no-warm-up") {
        options.bNoWarmUp = true;
    } else if (strName == "--count-console") {
        options.bCountConsole = true;
    } else if (strName == "--console-times") {
        options.bConsoleTimes = true;
    } else if (strName == "--cache-off") {
        options.bCacheOff = true;
    } else if (strName == "--coalescing-off") {
        options.bCoalescingOff = true;
    } else if (strName == "--hedging-off") {
        options.bHedgingOff = true;
    } else if (strName == "--retry-budget-off") {
        options.bRetryBudgetOff = true;
    } else if (strName == "--no-request-id") {
        options.strRequestIdHeader.clear();
    } else {
        return false;
    }
    return true;
}

// Options with a value; false when the name is unknown or the value bad.
bool ParseValue(const std::string& strName, const char* szValue, Options& options) {
    if (strName == "--address") {
        options.strAddress = szValue;
        return true;
    }
    if (strName == "--bad-word") {
        options.strBadWord = szValue;
        return true;
    }
    if (strName == "--ca-file") {
        options.strCaFile = szValue;
        return true;
    }
    if (strName == "--component-output") {
        options.strComponentOutput = szValue;
        return true;
    }
    if (strName == "--ready-file") {
        options.strReadyFile = szValue;
        return true;
    }
    if (strName == "--timeline") {
        options.strTimelineFile = szValue;
        return true;
    }
    if (strName == "--timeline-every-ms") {
        return ParseSize(szValue, options.nTimelineEveryMs);
    }
    if (strName == "--lines-file") {
        options.strLinesFile = szValue;
        return true;
    }
    if (strName == "--workload") {
        options.strWorkload = szValue;
        return true;
    }
    if (strName == "--request-id-header") {
        options.strRequestIdHeader = szValue;
        return true;
    }
    if (strName == "--change-address-to") {
        options.strChangeAddressTo = szValue;
        return true;
    }
    if (strName == "--change-after-lines") {
        return ParseSize(szValue, options.nChangeAfterLines) && options.nChangeAfterLines > 0;
    }
    if (strName == "--backoff-base-ms") {
        return ParseLong(szValue, options.nBackoffBaseMs);
    }
    if (strName == "--backoff-ceiling-ms") {
        return ParseLong(szValue, options.nBackoffCeilingMs);
    }
    if (strName == "--set-up-us") {
        return ParseLong(szValue, options.nMaxSetUpMicros);
    }
    if (strName == "--cache-entries") {
        return ParseSize(szValue, options.nCacheEntries);
    }
    if (strName == "--new-connections-per-second") {
        size_t nPerSecond = 0;
        if (!ParseSize(szValue, nPerSecond)) {
            return false;
        }
        options.nNewConnectionsPerSecond = static_cast<long>(nPerSecond);
        return true;
    }
    if (strName == "--max-overhead-bytes") {
        return ParseSize(szValue, options.nMaxOverheadBytes);
    }
    if (strName == "--cache-bytes") {
        return ParseSize(szValue, options.nCacheBytes);
    }
    if (strName == "--outage-from") {
        return ParseNonNegative(szValue, options.dOutageFromSeconds);
    }
    if (strName == "--outage-until") {
        return ParsePositive(szValue, options.dOutageUntilSeconds);
    }
    if (strName == "--window") {
        WindowSpan span;
        if (!ParseWindow(szValue, span)) {
            return false;
        }
        options.Windows.push_back(span);
        return true;
    }
    if (strName == "--deadline-ms") {
        size_t nDeadlineMs = 0;
        if (!ParseSize(szValue, nDeadlineMs)) {
            return false;
        }
        options.nDeadlineMs = static_cast<long>(nDeadlineMs);
        return true;
    }
    if (strName == "--queued") {
        options.bSustained = true;
        return ParseSize(szValue, options.nQueuedUpFront);
    }
    if (strName == "--count") {
        return ParseSize(szValue, options.nCount);
    }
    if (strName == "--in-flight") {
        return ParseSize(szValue, options.nMaxInFlight) && options.nMaxInFlight > 0;
    }
    if (strName == "--min-starts") {
        return ParseSize(szValue, options.nMinStartsPerCycle);
    }
    if (strName == "--starts-per-second") {
        return ParseSize(szValue, options.nStartsPerSecond);
    }
    if (strName == "--idle-connections") {
        return ParseSize(szValue, options.nMaxIdleConnections);
    }
    if (strName == "--hold-descriptors") {
        return ParseSize(szValue, options.nHeldDescriptors);
    }
    if (strName == "--tick-hz") {
        return ParseSize(szValue, options.nTickHz);
    }
    if (strName == "--rate") {
        options.bSustained = true;
        return ParseNonNegative(szValue, options.dRate);
    }
    if (strName == "--duration") {
        return ParsePositive(szValue, options.dDurationSeconds);
    }
    if (strName == "--timeout") {
        return ParsePositive(szValue, options.dTimeoutSeconds);
    }
    if (strName == "--hitch-every") {
        return ParsePositive(szValue, options.dHitchEverySeconds);
    }
    if (strName == "--hitch-ms") {
        return ParsePositive(szValue, options.dHitchMs);
    }
    fprintf(stderr, "quillon_bench: unknown option %s\n", strName.c_str());
    return false;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string strName = argv[i];
        if (strName == "--help") {
            PrintUsage(stdout);
            exit(0);
        }
        if (ParseFlag(strName, options)) {
            continue;
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "quillon_bench: %s needs a value\n", strName.c_str());
            return false;
        }
        const char* szValue = argv[++i];
        if (!ParseValue(strName, szValue, options)) {
            fprintf(stderr, "quillon_bench: bad option or value: %s %s\n", strName.c_str(),
                    szValue);
            return false;
        }
    }
    if (options.strAddress.empty()) {
        fprintf(stderr, "quillon_bench: --address is required\n");
        return false;
    }
    if ((options.dOutageFromSeconds >= 0) != (options.dOutageUntilSeconds >= 0) ||
        options.dOutageUntilSeconds < options.dOutageFromSeconds) {
        fprintf(stderr, "quillon_bench: --outage-from and --outage-until go together, in order\n");
        return false;
    }
    if (!options.Windows.empty() && !options.bSustained) {
        fprintf(stderr, "quillon_bench: --window is for sustained mode (--rate or --queued)\n");
        return false;
    }
    if (options.strChangeAddressTo.empty() != (options.nChangeAfterLines == 0) ||
        options.nChangeAfterLines > std::min(options.nCount, options.nMaxInFlight)) {
        fprintf(stderr,
                "quillon_bench: --change-address-to and --change-after-lines go together, the "
                "lines at most --count and --in-flight\n");
        return false;
    }
    return true;
}

void ApplySettings(const Options& options) {
    ChatFilterThread::m_ChatFilterAddress = options.strAddress;
    ChatFilterThread::m_nMaxRequestsInFlight = options.nMaxInFlight;
    ChatFilterThread::m_bReuseConnections = options.bReuseConnections;
    ChatFilterThread::m_nMinStartsPerCycle = options.nMinStartsPerCycle;
    ChatFilterThread::m_nStartsPerSecond = options.nStartsPerSecond;
    ChatFilterThread::m_nMaxIdleConnections = options.nMaxIdleConnections;
    ChatFilterThread::m_strCaFile = options.strCaFile;
    if (options.bHttp1Only) {
        ChatFilterThread::m_eHttpVersion = ChatFilterThread::HttpVersion::Http1Only;
    }
    if (options.bFailAtOnce) {
        ChatFilterThread::m_nVerdictDeadlineMs = 0;
        ChatFilterThread::m_nBackoffCeilingMs = 0;
        ChatFilterThread::m_nMaxAttempts = 1;
        ChatFilterThread::m_nFailuresBeforeProbing = 0;
    }
    if (options.nDeadlineMs >= 0) {
        ChatFilterThread::m_nVerdictDeadlineMs = options.nDeadlineMs;
    }
    ChatFilterThread::m_nVerdictCacheMaxEntries = options.bCacheOff ? 0 : options.nCacheEntries;
    ChatFilterThread::m_nMaxSetUpMicrosPerCycle = options.nMaxSetUpMicros;
    if (!options.bFailAtOnce) {
        ChatFilterThread::m_nBackoffBaseMs = options.nBackoffBaseMs;
        ChatFilterThread::m_nBackoffCeilingMs = options.nBackoffCeilingMs;
    }
    ChatFilterThread::m_nVerdictCacheMaxBytes = options.nCacheBytes;
    ChatFilterThread::m_bCoalesceIdenticalLines = !options.bCoalescingOff;
    if (options.bHedgingOff) {
        ChatFilterThread::m_nHedgePercent = 0;
    }
    if (options.bRetryBudgetOff) {
        ChatFilterThread::m_nRetryBudgetPercent = 0;
    }
    ChatFilterThread::m_nMaxNewConnectionsPerSecond = options.nNewConnectionsPerSecond;
    ChatFilterThread::m_nMaxOverheadBytesPerSecond = options.nMaxOverheadBytes;
    ChatFilterThread::m_strRequestIdHeader = options.strRequestIdHeader;
}

// Group chat lines ("65:<sender>:<text>"): everything after the sender is the judged text.
const std::string kGroupLinePrefix = "65:bench:";

// The bench's own numbered lines; every fourth one carries the blocked word.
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
    return kGroupLinePrefix + szText;
}

// Bytes that make up words for the reference service: letters, digits and
// every byte from 0x80, so a word glued to one of them is no match.
bool IsWordByte(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u >= 0x80;
}

char FoldAsciiCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// Whether the text holds the word as a whole word, A to Z in either case.
bool HoldsWord(std::string_view text, std::string_view word) {
    if (word.empty()) {
        return false;
    }
    const auto same = [](char a, char b) { return FoldAsciiCase(a) == FoldAsciiCase(b); };
    for (auto at = text.begin();
         (at = std::search(at, text.end(), word.begin(), word.end(), same)) != text.end(); ++at) {
        const auto end = at + static_cast<long>(word.size());
        const bool bGluedBefore = at != text.begin() && IsWordByte(*(at - 1));
        const bool bGluedAfter = end != text.end() && IsWordByte(*end);
        if (!bGluedBefore && !bGluedAfter) {
            return true;
        }
    }
    return false;
}

// The verdict a chat line should get: Good from a service that answers Good
// to every line (--expect-good), else Bad when its text holds the blocked word.
class VerdictExpectation {
public:
    explicit VerdictExpectation(const Options& options)
        : m_bAllGood(options.bExpectGood), m_strBadWord(options.strBadWord) {}

    ChatFilterMessage::FilterResult Of(const std::string& strLine) const {
        std::string_view text = strLine;
        if (text.compare(0, kGroupLinePrefix.size(), kGroupLinePrefix) == 0) {
            text.remove_prefix(kGroupLinePrefix.size());
        }
        return m_bAllGood || !HoldsWord(text, m_strBadWord) ? ChatFilterMessage::FR_Good
                                                            : ChatFilterMessage::FR_Bad;
    }

private:
    bool m_bAllGood;
    std::string m_strBadWord;
};

// The chat lines a run queues: the bench's own numbered lines, or the texts
// of a workload file in its order, cycling, each the judged text of its line.
class ChatLines {
public:
    explicit ChatLines(const Options& options) : m_strBadWord(options.strBadWord) {}

    // One text a line; false when the file cannot be read or holds none.
    bool LoadWorkload(const std::string& strPath) {
        std::ifstream file(strPath, std::ios::binary);
        std::string strText;
        while (std::getline(file, strText)) {
            m_Texts.push_back(strText);
        }
        if (file.bad() || m_Texts.empty()) {
            return false;
        }
        m_nDistinct = std::unordered_set<std::string_view>(m_Texts.begin(), m_Texts.end()).size();
        return true;
    }

    bool FromWorkload() const { return !m_Texts.empty(); }
    size_t WorkloadLines() const { return m_Texts.size(); }
    size_t WorkloadDistinct() const { return m_nDistinct; }
    // Lines of a burst: the workload's, each once, or as many as asked of the bench's own.
    size_t BurstLines(size_t nAsked) const { return FromWorkload() ? m_Texts.size() : nAsked; }

    std::string Line(size_t nIndex) const {
        if (m_Texts.empty()) {
            return ChatLine(nIndex, m_strBadWord);
        }
        return kGroupLinePrefix + m_Texts[nIndex % m_Texts.size()];
    }

private:
    std::string m_strBadWord;
    std::vector<std::string> m_Texts;
    size_t m_nDistinct = 0;
};

// Lines by ChatFilterMessage::Outcome.
using OutcomeCounts = std::array<uint64_t, ChatFilterMessage::OUTCOME_COUNT>;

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
        ++m_nOutcomes[static_cast<size_t>(pMsg->m_eOutcome)];
        if (m_bTrackingHandBacks) {
            m_HandedBack.push_back(pMsg);
        }
        ChatFilter::AddFilteredMessage(pMsg);
    }

    size_t Verdicts() const { return m_nGood + m_nBad + m_nError; }
    void ResetCounts() {
        m_nGood = m_nBad = m_nError = 0;
        m_nOutcomes.fill(0);
        m_HandedBack.clear();
    }

    // Keeps every message handed back from now on, room made for `nExpected`,
    // so a line that comes back twice can be told from one that came once.
    void TrackHandBacks(size_t nExpected) {
        m_bTrackingHandBacks = true;
        m_HandedBack.reserve(nExpected);
    }
    const std::vector<const ChatFilterMessage*>& HandedBack() const { return m_HandedBack; }

    size_t m_nGood = 0;
    size_t m_nBad = 0;
    size_t m_nError = 0;
    // By ChatFilterMessage::Outcome, as the component set it.
    OutcomeCounts m_nOutcomes{};

private:
    bool m_bTrackingHandBacks = false;
    std::vector<const ChatFilterMessage*> m_HandedBack;
};

// The field name of an outcome, as the report gives it.
const char* OutcomeName(ChatFilterMessage::Outcome eOutcome);

bool HasVerdict(ChatFilterMessage::Outcome eOutcome) {
    return eOutcome == ChatFilterMessage::Outcome::Verdict ||
           eOutcome == ChatFilterMessage::Outcome::CachedVerdict;
}

// A window of a sustained run (--window) on the clock: from, until.
using TimeWindow = std::pair<Clock::time_point, Clock::time_point>;

// Also times every line from AddMessage to the moment it is handed back,
// checks its verdict, and gives up the creator's reference then, so a long
// run holds only the lines still out.
class TimingChatFilter : public CountingChatFilter {
public:
    TimingChatFilter(size_t nExpectedLines, const VerdictExpectation& expectation)
        : m_Expectation(expectation) {
        m_LatenciesMicros.reserve(nExpectedLines);
        m_QueuedAt.reserve(std::min<size_t>(nExpectedLines, 65536));
    }

    // Lines queued between `from` and `until`, while the service is away, are
    // counted by outcome apart: those whose text came back with a verdict
    // before `from`, and new ones.
    void WatchOutage(Clock::time_point from, Clock::time_point until) {
        m_bWatchingOutage = true;
        m_OutageFrom = from;
        m_OutageUntil = until;
    }

    // Every timed line handed back from now on gets a line in `pFile`: when
    // it was queued and handed back (seconds since `start`), its outcome,
    // the transfers it made and its text.
    void RecordLines(FILE* pFile, Clock::time_point start) {
        m_pLinesFile = pFile;
        m_RecordStart = start;
        fputs("queued_s back_s outcome attempts text\n", pFile);
    }

    // Lines queued inside any of the windows are timed apart.
    void WatchWindows(std::vector<TimeWindow> windows) {
        m_Windows = std::move(windows);
        if (!m_Windows.empty()) {
            m_WindowLatenciesMicros.reserve(m_LatenciesMicros.capacity());
        }
    }

    bool WatchingWindows() const { return !m_Windows.empty(); }

    bool InWindow(Clock::time_point at) const {
        return std::any_of(m_Windows.begin(), m_Windows.end(), [at](const TimeWindow& window) {
            return at >= window.first && at < window.second;
        });
    }

    void QueueTimed(ChatFilterMessage* pMsg) {
        const Clock::time_point now = Clock::now();
        m_QueuedAt.emplace(pMsg, now);
        if (m_bWatchingOutage && now >= m_OutageFrom && now < m_OutageUntil) {
            ++m_nOutageLines;
        }
        m_nWindowLines += InWindow(now) ? 1 : 0;
        AddMessage(pMsg);
    }

    // A line the component alone holds: no map entry, so a long queue of
    // them costs the hand-back no more than the outcome count.
    void QueueUntimed(ChatFilterMessage* pMsg) {
        AddMessage(pMsg);
        pMsg->Release();
    }

    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        const Clock::time_point handedBack = Clock::now();
        CountingChatFilter::AddFilteredMessage(pMsg);
        if (HasVerdict(pMsg->m_eOutcome) && pMsg->m_Result != m_Expectation.Of(pMsg->m_strText)) {
            ++m_nWrong;
        }
        m_nAttemptsTotal += static_cast<uint64_t>(std::max(0, pMsg->m_nAttempts));
        m_nAttemptsMost = std::max(m_nAttemptsMost, pMsg->m_nAttempts);
        const long nDeadlineMs = ChatFilterThread::m_nVerdictDeadlineMs;
        if (nDeadlineMs > 0 && pMsg->m_TimeTaken > std::chrono::milliseconds(nDeadlineMs)) {
            ++m_nPastDeadline;
        }
        if (pMsg->m_TimeTaken > m_MaxTimeTaken) {
            m_MaxTimeTaken = pMsg->m_TimeTaken;
            m_eSlowestOutcome = pMsg->m_eOutcome;
            m_nSlowestAttempts = pMsg->m_nAttempts;
        }
        m_LastHandBack = handedBack;
        const auto queued = m_QueuedAt.find(pMsg);
        if (queued == m_QueuedAt.end()) {
            return;
        }
        if (m_bWatchingOutage) {
            NoteForOutage(*pMsg, queued->second, handedBack);
        }
        if (m_pLinesFile != nullptr) {
            fprintf(m_pLinesFile, "%.3f %.3f %s %d %s\n",
                    std::chrono::duration<double>(queued->second - m_RecordStart).count(),
                    std::chrono::duration<double>(handedBack - m_RecordStart).count(),
                    OutcomeName(pMsg->m_eOutcome), pMsg->m_nAttempts, pMsg->m_strText.c_str());
        }
        const auto fLatencyMicros = static_cast<float>(
            std::chrono::duration<double, std::micro>(handedBack - queued->second).count());
        m_LatenciesMicros.push_back(fLatencyMicros);
        if (InWindow(queued->second)) {
            m_WindowLatenciesMicros.push_back(fLatencyMicros);
            m_nWindowErrors += HasVerdict(pMsg->m_eOutcome) ? 0 : 1;
        }
        m_QueuedAt.erase(queued);
        pMsg->Release();
    }

    // Gives up the creator's references of the lines that never came back.
    void ReleaseLinesStillOut() {
        for (auto& entry : m_QueuedAt) {
            entry.first->Release();
        }
        m_QueuedAt.clear();
    }

    void ResetOutcomes() {
        m_nOutcomes.fill(0);
        m_nWrong = 0;
        m_MaxTimeTaken = std::chrono::microseconds(0);
        m_eSlowestOutcome = ChatFilterMessage::Outcome::Pending;
        m_nSlowestAttempts = 0;
        m_nAttemptsTotal = 0;
        m_nAttemptsMost = 0;
        m_nPastDeadline = 0;
    }

    std::vector<float> m_LatenciesMicros;
    // Lines queued inside a watched window: how many, the latencies of those
    // back, and those of them back without a verdict.
    uint64_t m_nWindowLines = 0;
    std::vector<float> m_WindowLatenciesMicros;
    uint64_t m_nWindowErrors = 0;
    // Lines whose verdict differs from the expected one.
    size_t m_nWrong = 0;
    // The longest m_TimeTaken of a line handed back, as the component measured it.
    std::chrono::microseconds m_MaxTimeTaken{0};
    // What became of that line, and the transfers it made.
    ChatFilterMessage::Outcome m_eSlowestOutcome = ChatFilterMessage::Outcome::Pending;
    int32_t m_nSlowestAttempts = 0;
    // Transfers the lines handed back made (m_nAttempts), in all and the most
    // of one line, and lines handed back after their deadline.
    uint64_t m_nAttemptsTotal = 0;
    int32_t m_nAttemptsMost = 0;
    uint64_t m_nPastDeadline = 0;
    Clock::time_point m_LastHandBack;
    // Lines queued during the outage watched, and those back, by outcome.
    uint64_t m_nOutageLines = 0;
    OutcomeCounts m_nOutageKnownOutcomes{};
    OutcomeCounts m_nOutageNewOutcomes{};
    // New lines of the outage that got the service's verdict before it ended.
    uint64_t m_nOutageNewVerdictsInside = 0;

private:
    void NoteForOutage(const ChatFilterMessage& msg, Clock::time_point queuedAt,
                       Clock::time_point handedBack) {
        if (handedBack < m_OutageFrom) {
            if (HasVerdict(msg.m_eOutcome)) {
                m_TextsJudgedBefore.insert(msg.m_strText);
            }
            return;
        }
        if (queuedAt < m_OutageFrom || queuedAt >= m_OutageUntil) {
            return;
        }
        const auto nOutcome = static_cast<size_t>(msg.m_eOutcome);
        if (m_TextsJudgedBefore.count(msg.m_strText) != 0) {
            ++m_nOutageKnownOutcomes[nOutcome];
            return;
        }
        ++m_nOutageNewOutcomes[nOutcome];
        if (msg.m_eOutcome == ChatFilterMessage::Outcome::Verdict && handedBack < m_OutageUntil) {
            ++m_nOutageNewVerdictsInside;
        }
    }

    VerdictExpectation m_Expectation;
    std::unordered_map<ChatFilterMessage*, Clock::time_point> m_QueuedAt;
    FILE* m_pLinesFile = nullptr;
    Clock::time_point m_RecordStart;
    bool m_bWatchingOutage = false;
    Clock::time_point m_OutageFrom;
    Clock::time_point m_OutageUntil;
    std::unordered_set<std::string> m_TextsJudgedBefore;
    std::vector<TimeWindow> m_Windows;
};

// Counts the component's console lines by kind as they are written, and
// passes the bytes on. A console that prints every failed probe can print
// millions of lines in a minute; they are counted without reaching a disk.
class ConsoleCounter {
public:
    enum Kind : size_t {
        kUnavailable,
        kCannotConnect,
        kStillCannotConnect,
        kAvailable,
        kOtherWorker,
        kPerLine,
        kKindCount
    };

    // A stream for the component's console, forwarding to `pForward`. With
    // bStampLines every line goes on with the seconds since the last Reset
    // before it, written as it comes, which costs a write a line.
    FILE* Open(FILE* pForward, bool bStampLines) {
        m_pForward = pForward;
        m_bStampLines = bStampLines;
        m_Origin = Clock::now();
        cookie_io_functions_t functions{};
        functions.write = &ConsoleCounter::Write;
        m_pStream = fopencookie(this, "w", functions);
        if (m_pStream != nullptr) {
            setvbuf(m_pStream, nullptr, bStampLines ? _IOLBF : _IOFBF, 1 << 16);
        }
        return m_pStream;
    }

    // Counts what is written until now, then starts again from nothing.
    void Reset() {
        Flush();
        m_nCounts.fill(0);
        m_nVerdictLines = 0;
        m_Origin = Clock::now();
    }

    void Flush() {
        if (m_pStream != nullptr) {
            fflush(m_pStream);
        }
    }

    void Close() {
        if (m_pStream != nullptr) {
            fclose(m_pStream);
            m_pStream = nullptr;
        }
    }

    uint64_t Count(Kind kind) const { return m_nCounts[kind]; }
    // Per-line lines that give a line's verdict (Good, Bad or Error); the
    // others say why a line got none.
    uint64_t VerdictLines() const { return m_nVerdictLines; }
    // Lines of the worker's own, about the service rather than one chat line.
    uint64_t WorkerLines() const {
        uint64_t nLines = 0;
        for (size_t i = 0; i < kPerLine; ++i) {
            nLines += m_nCounts[i];
        }
        return nLines;
    }

private:
    static ssize_t Write(void* pCookie, const char* pData, size_t nSize) {
        auto* pCounter = static_cast<ConsoleCounter*>(pCookie);
        if (pCounter->m_pForward != nullptr && !pCounter->m_bStampLines) {
            fwrite(pData, 1, nSize, pCounter->m_pForward);
        }
        const char* pEnd = pData + nSize;
        while (pData < pEnd) {
            const auto* pNewline =
                static_cast<const char*>(memchr(pData, '\n', static_cast<size_t>(pEnd - pData)));
            if (pNewline == nullptr) {
                pCounter->m_strPartial.append(pData, pEnd);
                break;
            }
            pCounter->m_strPartial.append(pData, pNewline);
            pCounter->ForwardStamped();
            pCounter->Classify();
            pCounter->m_strPartial.clear();
            pData = pNewline + 1;
        }
        return static_cast<ssize_t>(nSize);
    }

    void ForwardStamped() const {
        if (m_pForward == nullptr || !m_bStampLines) {
            return;
        }
        const size_t nFrom = std::min(m_strPartial.find_first_not_of('\r'), m_strPartial.size());
        fprintf(m_pForward, "%9.3f %s\n",
                std::chrono::duration<double>(Clock::now() - m_Origin).count(),
                m_strPartial.c_str() + nFrom);
    }

    static bool StartsWith(const std::string& strLine, size_t nFrom, const char* szPrefix) {
        return strLine.compare(nFrom, strlen(szPrefix), szPrefix) == 0;
    }

    // Every line ends with "\n\r", so the carriage return opens the next one.
    void Classify() {
        const size_t nFrom = m_strPartial.find_first_not_of('\r');
        if (nFrom == std::string::npos) {
            return;
        }
        static const struct {
            const char* szPrefix;
            Kind kind;
            bool bVerdict;
        } kPrefixes[] = {
            {"******* ", kPerLine, true},
            {"No verdict within the deadline", kPerLine, false},
            {"Curl error processing the filter request!", kPerLine, false},
            {"Cannot process chat message.", kPerLine, false},
            {"Chat filter unavailable - ", kUnavailable, false},
            {"CURL: Cannot connect to chat filter ", kCannotConnect, false},
            {"CURL: Still cannot connect to chat filter ", kStillCannotConnect, false},
            {"Chat filter available - ", kAvailable, false},
        };
        for (const auto& prefix : kPrefixes) {
            if (StartsWith(m_strPartial, nFrom, prefix.szPrefix)) {
                ++m_nCounts[prefix.kind];
                m_nVerdictLines += prefix.bVerdict ? 1 : 0;
                return;
            }
        }
        ++m_nCounts[kOtherWorker];
    }

    FILE* m_pForward = nullptr;
    FILE* m_pStream = nullptr;
    std::string m_strPartial;
    std::array<uint64_t, kKindCount> m_nCounts{};
    uint64_t m_nVerdictLines = 0;
    bool m_bStampLines = false;
    Clock::time_point m_Origin;
};

// Durations in 1-microsecond bins up to 65 ms, exact values beyond.
// Allocated and touched before the run, so it adds nothing to the memory
// measured during it.
class DurationHistogram {
public:
    DurationHistogram() : m_Bins(kBinCount, 0) {}

    void Add(uint64_t nNanos) {
        ++m_nCount;
        m_nMaxNanos = std::max(m_nMaxNanos, nNanos);
        const uint64_t nBin = nNanos / 1000;
        if (nBin < kBinCount) {
            ++m_Bins[nBin];
        } else {
            m_LongNanos.push_back(nNanos);
        }
    }

    double MaxMicros() const { return static_cast<double>(m_nMaxNanos) / 1000.0; }

    // Upper edge of the bin holding the given fraction of durations, in microseconds.
    double PercentileMicros(double dFraction) {
        if (m_nCount == 0) {
            return 0.0;
        }
        const auto nRank = static_cast<uint64_t>(dFraction * static_cast<double>(m_nCount - 1));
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
    uint64_t m_nCount = 0;
    uint64_t m_nMaxNanos = 0;
};

// Durations of Update calls, in wall time and in this thread's CPU time.
class UpdateTimes {
public:
    // `nCpuNanos`: CPU time of this thread in the call, which tells work from
    // time the machine gave to others.
    void Add(Clock::duration elapsed, uint64_t nCpuNanos) {
        const auto nNanos = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
        ++m_nCalls;
        if (m_nCalls == 1) {
            m_nFirstNanos = nNanos;
            m_nFirstCpuNanos = nCpuNanos;
        }
        m_nTotalNanos += nNanos;
        m_nTotalCpuNanos += nCpuNanos;
        if (nNanos > m_nMaxNanos) {
            m_nMaxNanos = nNanos;
            m_nLongestCpuNanos = nCpuNanos;
            m_nLongestCall = m_nCalls;
        }
        m_Wall.Add(nNanos);
        m_Cpu.Add(nCpuNanos);
    }

    uint64_t Calls() const { return m_nCalls; }
    // Which call was the longest, counted from 1: the last one of a burst, say.
    uint64_t LongestCall() const { return m_nLongestCall; }
    double MaxMicros() const { return static_cast<double>(m_nMaxNanos) / 1000.0; }
    double LongestCpuMicros() const { return static_cast<double>(m_nLongestCpuNanos) / 1000.0; }
    double TotalMicros() const { return static_cast<double>(m_nTotalNanos) / 1000.0; }
    double TotalCpuMicros() const { return static_cast<double>(m_nTotalCpuNanos) / 1000.0; }
    double FirstMicros() const { return static_cast<double>(m_nFirstNanos) / 1000.0; }
    double FirstCpuMicros() const { return static_cast<double>(m_nFirstCpuNanos) / 1000.0; }
    double PercentileMicros(double dFraction) { return m_Wall.PercentileMicros(dFraction); }
    // The most CPU time of any one call, whichever call took longest in wall time.
    double CpuMaxMicros() const { return m_Cpu.MaxMicros(); }
    double CpuPercentileMicros(double dFraction) { return m_Cpu.PercentileMicros(dFraction); }

private:
    DurationHistogram m_Wall;
    DurationHistogram m_Cpu;
    uint64_t m_nCalls = 0;
    uint64_t m_nTotalNanos = 0;
    uint64_t m_nTotalCpuNanos = 0;
    uint64_t m_nFirstNanos = 0;
    uint64_t m_nFirstCpuNanos = 0;
    uint64_t m_nMaxNanos = 0;
    uint64_t m_nLongestCall = 0;
    uint64_t m_nLongestCpuNanos = 0;
};

uint64_t ThreadCpuNanos() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<uint64_t>(now.tv_sec) * 1000000000u + static_cast<uint64_t>(now.tv_nsec);
}

// One timed Update: wall time inside the CPU-time window, so the CPU time
// covers at least the call.
void TimedUpdate(Korvane::ChatFilter& filter, UpdateTimes& times, Clock::time_point& end) {
    const uint64_t nCpuBefore = ThreadCpuNanos();
    const Clock::time_point start = Clock::now();
    filter.Update();
    end = Clock::now();
    times.Add(end - start, ThreadCpuNanos() - nCpuBefore);
}

double SecondsBetween(Clock::time_point start, Clock::time_point end) {
    return std::chrono::duration<double>(end - start).count();
}

Clock::duration Seconds(double dSeconds) {
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
}

double CpuSeconds(const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
}

// User and system CPU seconds of this process since `before`.
struct CpuUse {
    double dUserSeconds = 0;
    double dSystemSeconds = 0;
};

rusage UsageNow() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage;
}

CpuUse CpuSince(const rusage& before) {
    const rusage after = UsageNow();
    return CpuUse{CpuSeconds(after.ru_utime) - CpuSeconds(before.ru_utime),
                  CpuSeconds(after.ru_stime) - CpuSeconds(before.ru_stime)};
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

// Descriptors this process holds now, from /proc/self/fd; -1 when unreadable.
long CountOpenDescriptors() {
    DIR* pDirectory = opendir("/proc/self/fd");
    if (pDirectory == nullptr) {
        // No descriptor left to list them with: ask each possible one instead.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        long nOpen = 0;
        for (rlim_t nFd = 0; nFd < limit.rlim_cur; ++nFd) {
            nOpen += fcntl(static_cast<int>(nFd), F_GETFD) != -1 ? 1 : 0;
        }
        return nOpen;
    }
    long nEntries = 0;
    while (const dirent* pEntry = readdir(pDirectory)) {
        nEntries += pEntry->d_name[0] == '.' ? 0 : 1;
    }
    closedir(pDirectory);
    // The listing's own descriptor is not the process's.
    return nEntries - 1;
}

// Plays a host that holds descriptors of its own: `nCount` duplicates of
// /dev/null, all open until the end. False when they could not all be opened.
bool HoldDescriptors(size_t nCount, std::vector<int>& held) {
    if (nCount == 0) {
        return true;
    }
    const int nFirst = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (nFirst < 0) {
        return false;
    }
    held.push_back(nFirst);
    while (held.size() < nCount) {
        const int nCopy = fcntl(nFirst, F_DUPFD_CLOEXEC, 0);
        if (nCopy < 0) {
            return false;
        }
        held.push_back(nCopy);
    }
    return true;
}

void CloseDescriptors(std::vector<int>& held) {
    for (const int nFd : held) {
        close(nFd);
    }
    held.clear();
}

ChatFilterMessage* NewMessage(const std::string& strText) {
    auto* pMsg = new ChatFilterMessage();
    pMsg->m_strText = strText;
    return pMsg;
}

// The component's own cleaning, so the URLs are byte for byte the ones it requests.
void PrintUrls(const Options& options, const ChatLines& lines) {
    std::string strLanguage = ChatFilterThread::DEFAULT_LANGUAGE_TAG;
    const size_t nCount = lines.BurstLines(options.nCount);
    for (size_t i = 0; i < nCount; ++i) {
        std::string strText = lines.Line(i);
        if (ChatFilterThread::CleanText(strText, strLanguage)) {
            printf("%s?text=%s\n", options.strAddress.c_str(), strText.c_str());
        }
    }
}

// Pumps Update until the filter has handed back `nVerdicts` messages or the
// deadline passes; true when they are all back.
bool PumpUntil(CountingChatFilter& filter, size_t nVerdicts, Clock::time_point deadline,
               UpdateTimes* pTimes, Clock::time_point& lastVerdict) {
    while (filter.Verdicts() < nVerdicts) {
        if (Clock::now() > deadline) {
            return false;
        }
        if (pTimes != nullptr) {
            TimedUpdate(filter, *pTimes, lastVerdict);
        } else {
            filter.Update();
            lastVerdict = Clock::now();
        }
    }
    return true;
}

// After a time-out, lines still queued are dropped and those in flight end with the worker.
void EndFilter(CountingChatFilter* pFilter) {
    while (ChatFilterMessage* pMsg = pFilter->GetMessage()) {
        pMsg->Release();
    }
    delete pFilter;
}

// Waits until the probe has succeeded and one line has come back; nothing
// before that is measured, and its verdict is not kept, so the run starts
// with an empty cache. False (and the filter ended) when no verdict came.
// Its Updates are timed into `times`: the first ones of a filter, where
// setting up the first connection, TLS and its CA store included, lands.
bool WarmUp(CountingChatFilter& filter, const Options& options, Clock::time_point deadline,
            double& dWarmupSeconds, UpdateTimes& times) {
    ChatFilterMessage* pWarmup = NewMessage(ChatLine(0, options.strBadWord));
    const Clock::time_point warmupStart = Clock::now();
    filter.AddMessage(pWarmup);
    Clock::time_point lastVerdict = warmupStart;
    // A line past its deadline comes back too, without a verdict.
    const bool bAnswered = PumpUntil(filter, 1, deadline, &times, lastVerdict) &&
                           pWarmup->m_Result != ChatFilterMessage::FR_Error;
    pWarmup->Release();
    if (!bAnswered) {
        fprintf(stderr, "quillon_bench: no verdict from %s before the time limit\n",
                options.strAddress.c_str());
        return false;
    }
    dWarmupSeconds = SecondsBetween(warmupStart, lastVerdict);
    filter.ResetCounts();
    filter.EmptyVerdictCache();
    return true;
}

// Settings and host conditions of a run, printed at the head of its report.
void PrintSettingsFields(FILE* out, const Options& options) {
    fprintf(out, "reuse=%d min_starts=%zu starts_per_s=%zu idle_connections=%zu held_fds=%zu ",
            options.bReuseConnections ? 1 : 0, options.nMinStartsPerCycle, options.nStartsPerSecond,
            options.nMaxIdleConnections, options.nHeldDescriptors);
    fprintf(out, "cache_max_entries=%zu cache_max_bytes=%zu coalescing=%d request_id=%d ",
            ChatFilterThread::m_nVerdictCacheMaxEntries, ChatFilterThread::m_nVerdictCacheMaxBytes,
            ChatFilterThread::m_bCoalesceIdenticalLines ? 1 : 0,
            ChatFilterThread::m_strRequestIdHeader.empty() ? 0 : 1);
}

// The warm-up's Updates: the very first of the filter, the longest, and the
// CPU time of them all.
void PrintWarmUpFields(FILE* out, const UpdateTimes& warmupTimes) {
    fprintf(
        out,
        "first_update_us=%.1f first_update_cpu_us=%.1f warmup_update_calls=%" PRIu64
        " warmup_update_max_us=%.1f warmup_longest_update_cpu_us=%.1f warmup_update_cpu_us=%.1f ",
        warmupTimes.FirstMicros(), warmupTimes.FirstCpuMicros(), warmupTimes.Calls(),
        warmupTimes.MaxMicros(), warmupTimes.LongestCpuMicros(), warmupTimes.TotalCpuMicros());
}

// Field names of ChatFilterMessage::Outcome, in its order.
const char* const kOutcomeNames[] = {
    "pending",        "verdict",         "not_a_chat_line", "too_long",
    "bad_settings",   "deadline_passed", "transfer_failed", "answer_too_large",
    "no_result_code", "service_busy",    "withdrawn",       "cached_verdict",
};
static_assert(sizeof(kOutcomeNames) / sizeof(kOutcomeNames[0]) ==
                  static_cast<size_t>(ChatFilterMessage::OUTCOME_COUNT),
              "one name for every outcome");

const char* OutcomeName(ChatFilterMessage::Outcome eOutcome) {
    return kOutcomeNames[static_cast<size_t>(eOutcome)];
}

// One field for every outcome, each name after the prefix.
void PrintOutcomeFields(FILE* out, const char* szPrefix, const OutcomeCounts& counts) {
    for (size_t i = 0; i < counts.size(); ++i) {
        fprintf(out, "%s%s=%" PRIu64 " ", szPrefix, kOutcomeNames[i], counts[i]);
    }
}

// What the verdict cache and the coalescing of identical lines did over a
// run: its counts since the snapshot at the start, and what it holds at the end.
struct CacheFigures {
    uint64_t nHits = 0;
    uint64_t nMisses = 0;
    uint64_t nEvictions = 0;
    uint64_t nLinesCoalesced = 0;
    size_t nEntries = 0;
    size_t nBytes = 0;
};

CacheFigures CacheFiguresSince(const ChatFilterThread::Snapshot& before,
                               const ChatFilterThread::Snapshot& after) {
    CacheFigures figures;
    figures.nHits = after.m_nCacheHits - before.m_nCacheHits;
    figures.nMisses = after.m_nCacheMisses - before.m_nCacheMisses;
    figures.nEvictions = after.m_nCacheEvictions - before.m_nCacheEvictions;
    figures.nLinesCoalesced = after.m_nLinesCoalesced - before.m_nLinesCoalesced;
    figures.nEntries = after.m_nCacheEntries;
    figures.nBytes = after.m_nCacheBytes;
    return figures;
}

void PrintCacheFields(FILE* out, const CacheFigures& cache, const ChatLines& lines) {
    fprintf(out,
            "cache_hits=%" PRIu64 " cache_misses=%" PRIu64 " cache_evictions=%" PRIu64
            " cache_entries=%zu cache_bytes=%zu lines_coalesced=%" PRIu64
            " workload_lines=%zu workload_distinct=%zu ",
            cache.nHits, cache.nMisses, cache.nEvictions, cache.nEntries, cache.nBytes,
            cache.nLinesCoalesced, lines.WorkloadLines(), lines.WorkloadDistinct());
}

// What the lines of a burst came back with, against what they should get.
struct LineChecks {
    // Lines whose verdict is not the expected one, Error and lines not back
    // included, and those of them that came back Good or Bad.
    size_t nWrong = 0;
    size_t nWrongVerdicts = 0;
    // Queued lines handed back at least once, and hand-backs beyond the first.
    size_t nLinesBack = 0;
    size_t nBackTwice = 0;
    // Good or Bad lines without the id of the request that judged them, while ids are sent.
    size_t nVerdictsWithoutRequestId = 0;
    // Lines queued after an address change, and of them: Good where they
    // should be Bad, as the old service (all Good) said; any wrong verdict; Error.
    size_t nAfterChangeLines = 0;
    size_t nAfterChangeJudgedByOld = 0;
    size_t nAfterChangeWrongVerdicts = 0;
    size_t nAfterChangeErrors = 0;
};

struct BurstReport {
    size_t nCount = 0;
    size_t nInFlight = 0;
    bool bComplete = false;
    double dWallSeconds = 0;
    CpuUse cpu;
    long nPeakKb = 0;
    long nGrowthKb = 0;
    double dP50Micros = 0;
    double dP99Micros = 0;
    double dMaxMicros = 0;
    uint64_t nUpdateCalls = 0;
    uint64_t nLongestCall = 0;
    double dLongestCpuMicros = 0;
    size_t nGood = 0;
    size_t nBad = 0;
    size_t nError = 0;
    LineChecks checks;
    double dWarmupSeconds = 0;
    UpdateTimes warmupTimes;
    long nIdleDescriptors = 0;
    // The component's own counts over the burst.
    uint64_t nConnectionsOpened = 0;
    uint64_t nHedgesSent = 0;
    uint64_t nHedgesWon = 0;
    uint64_t nMultiHandlesMade = 0;
    uint64_t nAnswersNotOwn = 0;
    OutcomeCounts nOutcomes{};
    CacheFigures cache;
};

void PrintBurstReport(FILE* out, const Options& options, const ChatLines& lines,
                      const BurstReport& r) {
    const double dRate = r.dWallSeconds > 0 ? static_cast<double>(r.nCount) / r.dWallSeconds : 0;
    const double dPerTransferKb =
        r.nInFlight > 0 ? static_cast<double>(r.nGrowthKb) / static_cast<double>(r.nInFlight) : 0;
    const double dCpuSeconds = r.cpu.dUserSeconds + r.cpu.dSystemSeconds;
    fprintf(out,
            "n=%zu in_flight=%zu complete=%d wall_s=%.6f verdicts_per_s=%.1f cpu_user_s=%.6f "
            "cpu_sys_s=%.6f cpu_s=%.6f peak_rss_kb=%ld rss_growth_kb=%ld "
            "rss_per_transfer_kb=%.2f update_calls=%" PRIu64
            " update_p50_us=%.1f update_p99_us=%.1f update_max_us=%.1f good=%zu bad=%zu "
            "error=%zu wrong=%zu warmup_s=%.6f idle_fds=%ld longest_update_call=%" PRIu64
            " longest_update_cpu_us=%.1f connections_opened=%" PRIu64 " multi_handles_made=%" PRIu64
            " ",
            r.nCount, r.nInFlight, r.bComplete ? 1 : 0, r.dWallSeconds, dRate, r.cpu.dUserSeconds,
            r.cpu.dSystemSeconds, dCpuSeconds, r.nPeakKb, r.nGrowthKb, dPerTransferKb,
            r.nUpdateCalls, r.dP50Micros, r.dP99Micros, r.dMaxMicros, r.nGood, r.nBad, r.nError,
            r.checks.nWrong, r.dWarmupSeconds, r.nIdleDescriptors, r.nLongestCall,
            r.dLongestCpuMicros, r.nConnectionsOpened, r.nMultiHandlesMade);
    fprintf(out,
            "wrong_verdicts=%zu answers_not_own=%" PRIu64
            " lines_back=%zu back_twice=%zu verdicts_without_request_id=%zu hedges_sent=%" PRIu64
            " hedges_won=%" PRIu64 " ",
            r.checks.nWrongVerdicts, r.nAnswersNotOwn, r.checks.nLinesBack, r.checks.nBackTwice,
            r.checks.nVerdictsWithoutRequestId, r.nHedgesSent, r.nHedgesWon);
    if (options.nChangeAfterLines > 0) {
        fprintf(out,
                "change_after_lines=%zu after_change_lines=%zu after_change_judged_by_old=%zu "
                "after_change_wrong_verdicts=%zu after_change_errors=%zu ",
                options.nChangeAfterLines, r.checks.nAfterChangeLines,
                r.checks.nAfterChangeJudgedByOld, r.checks.nAfterChangeWrongVerdicts,
                r.checks.nAfterChangeErrors);
    }
    PrintOutcomeFields(out, "outcome_", r.nOutcomes);
    PrintCacheFields(out, r.cache, lines);
    PrintWarmUpFields(out, r.warmupTimes);
    PrintSettingsFields(out, options);
    fprintf(out, "\n");
    fprintf(out,
            "quillon: %zu verdicts%s in %.3f s = %.0f/s; CPU %.3f s user + %.3f s sys; peak RSS "
            "%ld kB (+%ld kB, %.1f kB per transfer in flight, %zu in flight); Update p99 %.3f "
            "ms, longest %.3f ms over %" PRIu64
            " calls; Good %zu, Bad %zu, Error %zu, wrong %zu (%zu verdicts); %" PRIu64
            " answers not their own; %ld descriptors left open\n",
            r.nGood + r.nBad + r.nError, r.bComplete ? "" : " (INCOMPLETE)", r.dWallSeconds, dRate,
            r.cpu.dUserSeconds, r.cpu.dSystemSeconds, r.nPeakKb, r.nGrowthKb, dPerTransferKb,
            r.nInFlight, r.dP99Micros / 1000.0, r.dMaxMicros / 1000.0, r.nUpdateCalls, r.nGood,
            r.nBad, r.nError, r.checks.nWrong, r.checks.nWrongVerdicts, r.nAnswersNotOwn,
            r.nIdleDescriptors);
}

bool IsGoodOrBad(ChatFilterMessage::FilterResult result) {
    return result == ChatFilterMessage::FR_Good || result == ChatFilterMessage::FR_Bad;
}

// Lines handed back at least once among `messages`, and hand-backs beyond the first.
void CountHandBacks(const std::vector<ChatFilterMessage*>& messages,
                    std::vector<const ChatFilterMessage*> handedBack, LineChecks& checks) {
    std::sort(handedBack.begin(), handedBack.end());
    const size_t nHandBacks = handedBack.size();
    handedBack.erase(std::unique(handedBack.begin(), handedBack.end()), handedBack.end());
    checks.nBackTwice = nHandBacks - handedBack.size();
    for (const ChatFilterMessage* pMsg : messages) {
        checks.nLinesBack += std::binary_search(handedBack.begin(), handedBack.end(), pMsg) ? 1 : 0;
    }
}

// Checks every line against what it should get (refused lines: an Error; a
// message still held elsewhere is wrong too) and releases the creator's
// references. Lines from `nFirstAfterChange` on were queued after an address
// change, whose old service answered Good to everything.
LineChecks CheckAndRelease(const Options& options, std::vector<ChatFilterMessage*>& messages,
                           const std::vector<const ChatFilterMessage*>& handedBack,
                           size_t nFirstAfterChange) {
    const VerdictExpectation expectation(options);
    const bool bIdsSent = !ChatFilterThread::m_strRequestIdHeader.empty();
    LineChecks checks;
    CountHandBacks(messages, handedBack, checks);
    for (size_t i = 0; i < messages.size(); ++i) {
        ChatFilterMessage* pMsg = messages[i];
        const ChatFilterMessage::FilterResult expected =
            options.bMalformed ? ChatFilterMessage::FR_Error : expectation.Of(pMsg->m_strText);
        const bool bWrongVerdict = IsGoodOrBad(pMsg->m_Result) && pMsg->m_Result != expected;
        if (pMsg->m_Result != expected || pMsg->GetNumReferences() != 1) {
            ++checks.nWrong;
        }
        checks.nWrongVerdicts += bWrongVerdict ? 1 : 0;
        if (bIdsSent && IsGoodOrBad(pMsg->m_Result) && pMsg->m_szRequestId[0] == '\0') {
            ++checks.nVerdictsWithoutRequestId;
        }
        if (i >= nFirstAfterChange) {
            ++checks.nAfterChangeLines;
            if (expected == ChatFilterMessage::FR_Bad &&
                pMsg->m_Result == ChatFilterMessage::FR_Good) {
                ++checks.nAfterChangeJudgedByOld;
            }
            checks.nAfterChangeWrongVerdicts += bWrongVerdict ? 1 : 0;
            checks.nAfterChangeErrors += pMsg->m_Result == ChatFilterMessage::FR_Error ? 1 : 0;
        }
        pMsg->Release();
    }
    messages.clear();
    return checks;
}

// Pumps Update until `nLines` lines are in flight or back, or the deadline passes.
bool PumpUntilInFlight(CountingChatFilter& filter, size_t nLines, Clock::time_point deadline,
                       UpdateTimes& times, Clock::time_point& lastUpdate) {
    while (filter.TakeSnapshot().m_nInFlight + filter.Verdicts() < nLines) {
        if (Clock::now() > deadline) {
            return false;
        }
        TimedUpdate(filter, times, lastUpdate);
    }
    return true;
}

int RunBurst(const Options& options, const ChatLines& lines, FILE* report,
             long nDescriptorsBefore) {
    const Clock::time_point deadline = Clock::now() + Seconds(options.dTimeoutSeconds);
    auto* pFilter = new CountingChatFilter();
    BurstReport r;
    if (!WarmUp(*pFilter, options, deadline, r.dWarmupSeconds, r.warmupTimes)) {
        EndFilter(pFilter);
        return 2;
    }
    const bool bChangesAddress = options.nChangeAfterLines > 0;
    const size_t nCount = bChangesAddress ? options.nCount : lines.BurstLines(options.nCount);
    // Lines queued before an address change; the rest repeat their texts, as
    // many again at once and any beyond them once those are back, when the
    // cache has kept what it was going to keep, an old service's late answers included.
    const size_t nBeforeChange = bChangesAddress ? options.nChangeAfterLines : nCount;
    const size_t nQueuedAtChange = std::min(nCount, 2 * nBeforeChange);
    std::vector<ChatFilterMessage*> messages;
    messages.reserve(nCount);
    for (size_t i = 0; i < nCount; ++i) {
        const std::string strLine = lines.Line(i % nBeforeChange);
        // Without its type field a line is refused before any transfer.
        messages.push_back(NewMessage(options.bMalformed ? strLine.substr(3) : strLine));
    }
    pFilter->TrackHandBacks(nCount);
    UpdateTimes updateTimes;
    ResetPeakResident();
    const long nBaselineKb = ReadStatusKb("VmRSS");
    const rusage usageBefore = UsageNow();
    // A host that pumps without pause has just called Update when the lines
    // come; without this call the time spent making them would count as a
    // pause and earn the first timed Update the start budget of that pause.
    pFilter->Update();

    const Korvane::ChatFilterThread::ResourceCounts countsBefore =
        pFilter->Worker()->CountResources();
    const ChatFilterThread::Snapshot snapshotBefore = pFilter->TakeSnapshot();
    const Clock::time_point burstStart = Clock::now();
    for (size_t i = 0; i < nBeforeChange; ++i) {
        pFilter->AddMessage(messages[i]);
    }
    Clock::time_point lastVerdict = burstStart;
    r.bComplete = true;
    if (bChangesAddress) {
        r.bComplete =
            PumpUntilInFlight(*pFilter, nBeforeChange, deadline, updateTimes, lastVerdict);
        ChatFilterThread::m_ChatFilterAddress = options.strChangeAddressTo;
        for (size_t i = nBeforeChange; i < nQueuedAtChange; ++i) {
            pFilter->AddMessage(messages[i]);
        }
        r.bComplete = r.bComplete &&
                      PumpUntil(*pFilter, nQueuedAtChange, deadline, &updateTimes, lastVerdict);
        for (size_t i = nQueuedAtChange; i < nCount; ++i) {
            pFilter->AddMessage(messages[i]);
        }
    }
    r.bComplete = r.bComplete && PumpUntil(*pFilter, nCount, deadline, &updateTimes, lastVerdict);

    r.cpu = CpuSince(usageBefore);
    r.nIdleDescriptors = CountOpenDescriptors() - nDescriptorsBefore;
    const Korvane::ChatFilterThread::ResourceCounts countsAfter =
        pFilter->Worker()->CountResources();
    r.nConnectionsOpened = countsAfter.m_nConnectionsOpened - countsBefore.m_nConnectionsOpened;
    r.nMultiHandlesMade = countsAfter.m_nMultiHandlesMade - countsBefore.m_nMultiHandlesMade;
    const ChatFilterThread::Snapshot snapshotAfter = pFilter->TakeSnapshot();
    r.cache = CacheFiguresSince(snapshotBefore, snapshotAfter);
    r.nAnswersNotOwn = snapshotAfter.m_nAnswersNotTheirOwn - snapshotBefore.m_nAnswersNotTheirOwn;
    r.nHedgesSent = snapshotAfter.m_nHedgesSent - snapshotBefore.m_nHedgesSent;
    r.nHedgesWon = snapshotAfter.m_nHedgesWon - snapshotBefore.m_nHedgesWon;
    r.nCount = nCount;
    r.nInFlight = std::min(nCount, options.nMaxInFlight);
    r.dWallSeconds = SecondsBetween(burstStart, lastVerdict);
    r.nPeakKb = ReadStatusKb("VmHWM");
    r.nGrowthKb = std::max(0L, r.nPeakKb - nBaselineKb);
    r.dP50Micros = updateTimes.PercentileMicros(0.50);
    r.dP99Micros = updateTimes.PercentileMicros(0.99);
    r.dMaxMicros = updateTimes.MaxMicros();
    r.nUpdateCalls = updateTimes.Calls();
    r.nLongestCall = updateTimes.LongestCall();
    r.dLongestCpuMicros = updateTimes.LongestCpuMicros();
    r.nGood = pFilter->m_nGood;
    r.nBad = pFilter->m_nBad;
    r.nError = pFilter->m_nError;
    r.nOutcomes = pFilter->m_nOutcomes;

    const std::vector<const ChatFilterMessage*> handedBack = pFilter->HandedBack();
    EndFilter(pFilter);
    r.checks = CheckAndRelease(options, messages, handedBack, nBeforeChange);
    PrintBurstReport(report, options, lines, r);
    return r.bComplete && r.checks.nWrong == 0 ? 0 : 1;
}

// The pace of a sustained run: which line is due when, and the host's ticks.
class HostClock {
public:
    HostClock(const Options& options, Clock::time_point start)
        : m_Start(start),
          m_dRate(options.dRate),
          m_nLines(static_cast<size_t>(options.dRate * options.dDurationSeconds)),
          m_TickPeriod(options.nTickHz > 0 ? Seconds(1.0 / static_cast<double>(options.nTickHz))
                                           : Clock::duration::zero()),
          m_NextTick(start) {}

    size_t Lines() const { return m_nLines; }
    bool Ticked() const { return m_TickPeriod != Clock::duration::zero(); }
    Clock::duration TickPeriod() const { return m_TickPeriod; }

    // Lines due by `now`, counted from the first, never more than the run's total.
    size_t LinesDueBy(Clock::time_point now) const {
        const double dDue = SecondsBetween(m_Start, now) * m_dRate + 1.0;
        return dDue >= static_cast<double>(m_nLines) ? m_nLines : static_cast<size_t>(dDue);
    }

    // A game loop's fixed step: sleeps until the next tick; a tick missed
    // while the previous one overran is skipped, not caught up.
    void SleepUntilNextTick() {
        m_NextTick += m_TickPeriod;
        const Clock::time_point now = Clock::now();
        if (m_NextTick < now) {
            m_NextTick = now;
            return;
        }
        std::this_thread::sleep_until(m_NextTick);
        m_LongestLateWake = std::max(m_LongestLateWake, Clock::now() - m_NextTick);
    }

    // How late the host woke for a tick at worst: the machine's share of any timing.
    Clock::duration LongestLateWake() const { return m_LongestLateWake; }

private:
    Clock::duration m_LongestLateWake = Clock::duration::zero();
    Clock::time_point m_Start;
    double m_dRate;
    size_t m_nLines;
    Clock::duration m_TickPeriod;
    Clock::time_point m_NextTick;
};

// What a snapshot after every pass of the host's loop saw: the most lines
// queued and in flight and connections open, and the connections opened in
// passes that started inside a watched window.
struct LoadPeaks {
    void Note(const ChatFilterThread::Snapshot& snapshot, bool bInWindow) {
        nQueuedMax = std::max(nQueuedMax, snapshot.m_nQueuedLines);
        nInFlightMax = std::max(nInFlightMax, snapshot.m_nInFlight);
        nOpenConnectionsMax = std::max(nOpenConnectionsMax, snapshot.m_nOpenConnections);
        if (bInWindow) {
            nConnectionsOpenedInWindows += snapshot.m_nConnectionsOpened - nConnectionsOpenedSoFar;
        }
        nConnectionsOpenedSoFar = snapshot.m_nConnectionsOpened;
    }

    size_t nQueuedMax = 0;
    size_t nInFlightMax = 0;
    int64_t nOpenConnectionsMax = 0;
    uint64_t nConnectionsOpenedInWindows = 0;
    // The snapshot's count at the last pass, since the worker was made.
    uint64_t nConnectionsOpenedSoFar = 0;
};

struct SustainedReport {
    size_t nLines = 0;
    size_t nQueued = 0;
    double dWallSeconds = 0;
    CpuUse cpu;
    double dLatencyP50Ms = 0;
    double dLatencyP99Ms = 0;
    double dLatencyMaxMs = 0;
    double dUpdateP50Micros = 0;
    double dUpdateP99Micros = 0;
    double dUpdateMaxMicros = 0;
    double dLongestCpuMicros = 0;
    double dUpdateCpuP99Micros = 0;
    double dUpdateCpuMaxMicros = 0;
    uint64_t nUpdateCalls = 0;
    uint64_t nTicks = 0;
    uint64_t nOverrunTicks = 0;
    size_t nGood = 0;
    size_t nBad = 0;
    size_t nError = 0;
    size_t nMissing = 0;
    double dWarmupSeconds = 0;
    UpdateTimes warmupTimes;
    long nIdleDescriptors = 0;
    size_t nQueuedUpFront = 0;
    // What the component said became of the lines, from their outcomes and times taken.
    OutcomeCounts nOutcomes{};
    size_t nWrong = 0;
    double dTimeTakenMaxMs = 0;
    size_t nSlowestOutcome = 0;
    int32_t nSlowestAttempts = 0;
    uint64_t nAttemptsTotal = 0;
    int32_t nAttemptsMost = 0;
    uint64_t nPastDeadline = 0;
    // From the start of the timed run to the last line handed back; 0 when none came.
    double dLastBackSeconds = 0;
    double dVerdictsPerSecond = 0;
    double dLateWakeMaxMicros = 0;
    double dUpdateTotalMicros = 0;
    // TakeSnapshot after every Update, timed apart from it.
    uint64_t nSnapshots = 0;
    double dSnapshotTotalMicros = 0;
    double dSnapshotMaxMicros = 0;
    // The component's console lines by kind; all zero unless counted.
    std::array<uint64_t, ConsoleCounter::kKindCount> nConsole{};
    uint64_t nConsoleWorker = 0;
    uint64_t nConsoleVerdictLines = 0;
    // From a snapshot at the end, counted since the worker was made.
    uint64_t nRetries = 0;
    uint64_t nHedgesSent = 0;
    uint64_t nHedgesWon = 0;
    uint64_t nOverRetryBudget = 0;
    uint64_t nProbes = 0;
    // Over the timed run.
    uint64_t nAnswersNotOwn = 0;
    // Connections opened over the timed run, and by the end of its queueing
    // (counted since the worker was made until the report takes the difference).
    uint64_t nConnectionsOpened = 0;
    uint64_t nConnectionsOpenedWhileQueueing = 0;
    bool bQueueingCounted = false;
    CacheFigures cache;
    // Lines queued during the outage watched (--outage-from), and those back by outcome.
    bool bOutageWatched = false;
    uint64_t nOutageLines = 0;
    OutcomeCounts nOutageKnownOutcomes{};
    OutcomeCounts nOutageNewOutcomes{};
    uint64_t nOutageNewVerdictsInside = 0;
    // Watched windows (--window): their lines, and the peaks of every pass.
    size_t nWindows = 0;
    uint64_t nWindowLines = 0;
    size_t nWindowLinesBack = 0;
    double dWindowLatencyP50Ms = 0;
    double dWindowLatencyP99Ms = 0;
    double dWindowLatencyMaxMs = 0;
    uint64_t nWindowErrors = 0;
    LoadPeaks peaks;
};

uint64_t Total(const OutcomeCounts& counts) {
    uint64_t nTotal = 0;
    for (const uint64_t nCount : counts) {
        nTotal += nCount;
    }
    return nTotal;
}

const char* const kConsoleNames[] = {
    "console_unavailable", "console_cannot_connect", "console_still_cannot_connect",
    "console_available",   "console_other_worker",   "console_per_line",
};
static_assert(sizeof(kConsoleNames) / sizeof(kConsoleNames[0]) == ConsoleCounter::kKindCount,
              "one name for every kind of console line");

// Latency at the given fraction of lines, in milliseconds; sorts in place.
double LatencyPercentileMs(std::vector<float>& latenciesMicros, double dFraction) {
    if (latenciesMicros.empty()) {
        return 0.0;
    }
    const auto nRank =
        static_cast<size_t>(dFraction * static_cast<double>(latenciesMicros.size() - 1));
    std::nth_element(latenciesMicros.begin(), latenciesMicros.begin() + static_cast<long>(nRank),
                     latenciesMicros.end());
    return static_cast<double>(latenciesMicros[nRank]) / 1000.0;
}

void PrintSustainedReport(FILE* out, const Options& options, const ChatLines& lines,
                          const SustainedReport& r) {
    fprintf(out,
            "mode=sustained rate=%.1f duration_s=%.3f tick_hz=%zu in_flight=%zu lines=%zu "
            "queued=%zu wall_s=%.3f cpu_s=%.3f latency_p50_ms=%.3f latency_p99_ms=%.3f "
            "latency_max_ms=%.3f update_calls=%" PRIu64
            " update_p50_us=%.1f update_p99_us=%.1f update_max_us=%.1f longest_update_cpu_us=%.1f "
            "ticks=%" PRIu64 " overrun_ticks=%" PRIu64
            " good=%zu bad=%zu error=%zu missing=%zu warmup_s=%.6f idle_fds=%ld ",
            options.dRate, options.dDurationSeconds, options.nTickHz, options.nMaxInFlight,
            r.nLines, r.nQueued, r.dWallSeconds, r.cpu.dUserSeconds + r.cpu.dSystemSeconds,
            r.dLatencyP50Ms, r.dLatencyP99Ms, r.dLatencyMaxMs, r.nUpdateCalls, r.dUpdateP50Micros,
            r.dUpdateP99Micros, r.dUpdateMaxMicros, r.dLongestCpuMicros, r.nTicks, r.nOverrunTicks,
            r.nGood, r.nBad, r.nError, r.nMissing, r.dWarmupSeconds, r.nIdleDescriptors);
    const long nDeadlineMs = ChatFilterThread::m_nVerdictDeadlineMs;
    fprintf(out, "update_cpu_p99_us=%.1f update_cpu_max_us=%.1f ", r.dUpdateCpuP99Micros,
            r.dUpdateCpuMaxMicros);
    fprintf(out, "said=%zu back=%zu queued_up_front=%zu deadline_ms=%ld time_taken_max_ms=%.3f ",
            r.nLines, r.nGood + r.nBad + r.nError, r.nQueuedUpFront, nDeadlineMs,
            r.dTimeTakenMaxMs);
    if (nDeadlineMs > 0 && r.nGood + r.nBad + r.nError > 0) {
        fprintf(out, "over_deadline_ms=%.3f latency_over_deadline_ms=%.3f ",
                r.dTimeTakenMaxMs - static_cast<double>(nDeadlineMs),
                r.dLatencyMaxMs - static_cast<double>(nDeadlineMs));
    } else {
        fprintf(out, "over_deadline_ms=nan latency_over_deadline_ms=nan ");
    }
    fprintf(out,
            "past_deadline_lines=%" PRIu64 " attempts_total=%" PRIu64
            " attempts_most=%d last_back_s=%.3f ",
            r.nPastDeadline, r.nAttemptsTotal, r.nAttemptsMost, r.dLastBackSeconds);
    // Sustained mode counts only Good and Bad lines as wrong, so both names say the same.
    fprintf(out,
            "slowest_outcome=%s slowest_attempts=%d wrong=%zu wrong_verdicts=%zu "
            "answers_not_own=%" PRIu64 " ",
            kOutcomeNames[r.nSlowestOutcome], r.nSlowestAttempts, r.nWrong, r.nWrong,
            r.nAnswersNotOwn);
    PrintOutcomeFields(out, "outcome_", r.nOutcomes);
    PrintCacheFields(out, r.cache, lines);
    if (r.bOutageWatched) {
        fprintf(out, "outage_lines=%" PRIu64 " outage_known_lines=%" PRIu64 " ", r.nOutageLines,
                Total(r.nOutageKnownOutcomes));
        PrintOutcomeFields(out, "outage_known_", r.nOutageKnownOutcomes);
        fprintf(out, "outage_new_lines=%" PRIu64 " outage_new_verdicts_inside=%" PRIu64 " ",
                Total(r.nOutageNewOutcomes), r.nOutageNewVerdictsInside);
        PrintOutcomeFields(out, "outage_new_", r.nOutageNewOutcomes);
    }
    if (r.nWindows > 0) {
        fprintf(out,
                "windows=%zu window_lines=%" PRIu64
                " window_back=%zu window_latency_p50_ms=%.3f window_latency_p99_ms=%.3f "
                "window_latency_max_ms=%.3f window_errors=%" PRIu64
                " window_connections_opened=%" PRIu64
                " queued_max=%zu in_flight_max=%zu open_connections_max=%" PRId64 " ",
                r.nWindows, r.nWindowLines, r.nWindowLinesBack, r.dWindowLatencyP50Ms,
                r.dWindowLatencyP99Ms, r.dWindowLatencyMaxMs, r.nWindowErrors,
                r.peaks.nConnectionsOpenedInWindows, r.peaks.nQueuedMax, r.peaks.nInFlightMax,
                r.peaks.nOpenConnectionsMax);
    }
    fprintf(out, "console_worker=%" PRIu64 " ", r.nConsoleWorker);
    for (size_t i = 0; i < r.nConsole.size(); ++i) {
        fprintf(out, "%s=%" PRIu64 " ", kConsoleNames[i], r.nConsole[i]);
    }
    fprintf(out, "console_verdict_lines=%" PRIu64 " console_line_errors=%" PRIu64 " ",
            r.nConsoleVerdictLines, r.nConsole[ConsoleCounter::kPerLine] - r.nConsoleVerdictLines);
    fprintf(out,
            "verdicts_per_s=%.3f late_wake_max_us=%.1f update_total_us=%.1f snapshots=%" PRIu64
            " snapshot_total_us=%.1f snapshot_max_us=%.3f retries=%" PRIu64 " probes=%" PRIu64
            " hedges_sent=%" PRIu64 " hedges_won=%" PRIu64 " over_retry_budget=%" PRIu64
            " fail_at_once=%d hedging_off=%d retry_budget_off=%d connections_opened=%" PRIu64
            " connections_opened_while_queueing=%" PRIu64
            " new_connections_per_second=%ld"
            " max_overhead_bytes=%zu ",
            r.dVerdictsPerSecond, r.dLateWakeMaxMicros, r.dUpdateTotalMicros, r.nSnapshots,
            r.dSnapshotTotalMicros, r.dSnapshotMaxMicros, r.nRetries, r.nProbes, r.nHedgesSent,
            r.nHedgesWon, r.nOverRetryBudget, options.bFailAtOnce ? 1 : 0,
            options.bHedgingOff ? 1 : 0, options.bRetryBudgetOff ? 1 : 0, r.nConnectionsOpened,
            r.nConnectionsOpenedWhileQueueing, options.nNewConnectionsPerSecond,
            options.nMaxOverheadBytes);
    PrintWarmUpFields(out, r.warmupTimes);
    PrintSettingsFields(out, options);
    fprintf(out, "\n");
    fprintf(out,
            "quillon: %zu lines at %.0f/s over %.0f s, %s; verdict latency p50 %.1f ms, p99 %.1f "
            "ms, longest %.1f ms; Update p99 %.3f ms, longest %.3f ms; %" PRIu64 " of %" PRIu64
            " ticks overran; Good %zu, Bad %zu, Error %zu, not back %zu\n",
            r.nLines, options.dRate, options.dDurationSeconds,
            options.nTickHz > 0 ? "ticked host" : "busy-loop host", r.dLatencyP50Ms,
            r.dLatencyP99Ms, r.dLatencyMaxMs, r.dUpdateP99Micros / 1000.0,
            r.dUpdateMaxMicros / 1000.0, r.nOverrunTicks, r.nTicks, r.nGood, r.nBad, r.nError,
            r.nMissing);
}

// Queues every line that has fallen due; returns how many are queued in all.
size_t QueueDueLines(TimingChatFilter& filter, const ChatLines& lines, const HostClock& clock,
                     size_t nQueued) {
    const size_t nDue = clock.LinesDueBy(Clock::now());
    for (; nQueued < nDue; ++nQueued) {
        filter.QueueTimed(NewMessage(lines.Line(nQueued)));
    }
    return nQueued;
}

// TakeSnapshot calls, timed on their own.
struct SnapshotTimes {
    uint64_t nCalls = 0;
    uint64_t nTotalNanos = 0;
    uint64_t nMaxNanos = 0;
};

// Keeps every snapshot's figures alive, so no call is optimised away.
volatile uint64_t g_nSnapshotSink = 0;

void TimedSnapshot(const Korvane::ChatFilter& filter, SnapshotTimes& times) {
    const Clock::time_point start = Clock::now();
    const ChatFilterThread::Snapshot snapshot = filter.TakeSnapshot();
    const Clock::time_point end = Clock::now();
    g_nSnapshotSink = g_nSnapshotSink + snapshot.m_nQueuedLines + snapshot.m_nInFlight +
                      static_cast<uint64_t>(snapshot.m_LatencyP99.count());
    const auto nNanos = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(end - start).count());
    ++times.nCalls;
    times.nTotalNanos += nNanos;
    times.nMaxNanos = std::max(times.nMaxNanos, nNanos);
}

// Every so often in the timed run (or after every Update), one line of the
// filter's snapshot, so what the worker did when can be read beside the
// console's times.
class Timeline {
public:
    bool Open(const std::string& strPath, Clock::time_point start, long nEveryMs) {
        m_pFile = fopen(strPath.c_str(), "w");
        m_Every = std::chrono::milliseconds(nEveryMs);
        m_Start = start;
        m_Next = start;
        if (m_pFile != nullptr) {
            fprintf(m_pFile, "# the timed run started at %.6f s of the steady clock\n",
                    std::chrono::duration<double>(start.time_since_epoch()).count());
            fputs(
                "seconds available queued in_flight awaiting_retry short_of_resources "
                "same_text handed_back verdict deadline_passed transfer_failed service_busy "
                "probes retries hedges_sent over_retry_budget\n",
                m_pFile);
        }
        return m_pFile != nullptr;
    }

    void NoteIfDue(const TimingChatFilter& filter, Clock::time_point now) {
        if (m_pFile == nullptr || now < m_Next) {
            return;
        }
        m_Next += m_Every;
        const ChatFilterThread::Snapshot snapshot = filter.TakeSnapshot();
        const auto outcome = [&snapshot](ChatFilterMessage::Outcome eOutcome) {
            return snapshot.m_nOutcomes[static_cast<size_t>(eOutcome)];
        };
        fprintf(m_pFile,
                "%.3f %d %zu %zu %zu %zu %zu %zu %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64
                " %" PRIu64 " %" PRIu64 " %" PRIu64 " %" PRIu64 "\n",
                SecondsBetween(m_Start, now), snapshot.m_bServiceAvailable ? 1 : 0,
                snapshot.m_nQueuedLines, snapshot.m_nInFlight, snapshot.m_nAwaitingRetry,
                snapshot.m_nWaitingForResources, snapshot.m_nWaitingForSameText, filter.Verdicts(),
                outcome(ChatFilterMessage::Outcome::Verdict),
                outcome(ChatFilterMessage::Outcome::DeadlinePassed),
                outcome(ChatFilterMessage::Outcome::TransferFailed),
                outcome(ChatFilterMessage::Outcome::ServiceBusy), snapshot.m_nProbes,
                snapshot.m_nRetries, snapshot.m_nHedgesSent, snapshot.m_nOverRetryBudget);
    }

    void Close() {
        if (m_pFile != nullptr) {
            fclose(m_pFile);
            m_pFile = nullptr;
        }
    }

private:
    Clock::duration m_Every{};
    FILE* m_pFile = nullptr;
    Clock::time_point m_Start;
    Clock::time_point m_Next;
};

// The host's loop: each pass queues the lines due and pumps once; a ticked
// host then sleeps until its next tick. Lines are queued for the duration,
// then the transfer time limit passes as grace for the last answers. A host
// with no lines due by the clock pumps for the whole duration.
void RunHostLoop(TimingChatFilter& filter, const Options& options, const ChatLines& lines,
                 HostClock& clock, Clock::time_point start, SustainedReport& r,
                 UpdateTimes& updateTimes, SnapshotTimes& snapshotTimes, Timeline& timeline) {
    const Clock::time_point queueEnd = start + Seconds(options.dDurationSeconds);
    const Clock::time_point deadline =
        queueEnd + std::chrono::milliseconds(ChatFilterThread::m_nTransferTimeoutMs);
    Clock::time_point nextHitch = start + Seconds(options.dHitchEverySeconds);
    for (Clock::time_point passStart = Clock::now(); passStart < deadline;
         passStart = Clock::now()) {
        if (!r.bQueueingCounted && passStart >= queueEnd) {
            r.nConnectionsOpenedWhileQueueing = filter.TakeSnapshot().m_nConnectionsOpened;
            r.bQueueingCounted = true;
        }
        if (r.nQueued == clock.Lines() && filter.Verdicts() >= r.nLines &&
            (clock.Lines() > 0 || passStart >= queueEnd)) {
            return;
        }
        if (options.dHitchEverySeconds > 0 && passStart >= nextHitch) {
            std::this_thread::sleep_for(Seconds(options.dHitchMs / 1000.0));
            nextHitch += Seconds(options.dHitchEverySeconds);
            passStart = Clock::now();
        }
        r.nQueued = QueueDueLines(filter, lines, clock, r.nQueued);
        Clock::time_point updateEnd;
        TimedUpdate(filter, updateTimes, updateEnd);
        if (options.bSnapshotEveryTick) {
            TimedSnapshot(filter, snapshotTimes);
            updateEnd = Clock::now();
        }
        timeline.NoteIfDue(filter, updateEnd);
        ++r.nTicks;
        if (filter.WatchingWindows()) {
            r.peaks.Note(filter.TakeSnapshot(), filter.InWindow(passStart));
        }
        if (clock.Ticked()) {
            r.nOverrunTicks += updateEnd - passStart > clock.TickPeriod() ? 1 : 0;
            clock.SleepUntilNextTick();
        }
    }
}

// What became of the lines, the console, the snapshots and the cache since
// `snapshotBefore`, into the report.
void CollectOutageFigures(const TimingChatFilter& filter, const ConsoleCounter* pConsole,
                          const SnapshotTimes& snapshotTimes, const UpdateTimes& updateTimes,
                          Clock::time_point start, const ChatFilterThread::Snapshot& snapshotBefore,
                          SustainedReport& r) {
    r.nOutcomes = filter.m_nOutcomes;
    r.nWrong = filter.m_nWrong;
    r.nOutageKnownOutcomes = filter.m_nOutageKnownOutcomes;
    r.nOutageNewOutcomes = filter.m_nOutageNewOutcomes;
    r.nOutageNewVerdictsInside = filter.m_nOutageNewVerdictsInside;
    r.nOutageLines = filter.m_nOutageLines;
    r.dTimeTakenMaxMs = static_cast<double>(filter.m_MaxTimeTaken.count()) / 1000.0;
    r.nSlowestOutcome = static_cast<size_t>(filter.m_eSlowestOutcome);
    r.nSlowestAttempts = filter.m_nSlowestAttempts;
    r.nAttemptsTotal = filter.m_nAttemptsTotal;
    r.nAttemptsMost = filter.m_nAttemptsMost;
    r.nPastDeadline = filter.m_nPastDeadline;
    const double dToLastBack = SecondsBetween(start, filter.m_LastHandBack);
    r.dLastBackSeconds = filter.Verdicts() > 0 ? dToLastBack : 0.0;
    r.dVerdictsPerSecond = filter.Verdicts() > 0 && dToLastBack > 0
                               ? static_cast<double>(filter.Verdicts()) / dToLastBack
                               : 0.0;
    r.dUpdateTotalMicros = updateTimes.TotalMicros();
    r.nSnapshots = snapshotTimes.nCalls;
    r.dSnapshotTotalMicros = static_cast<double>(snapshotTimes.nTotalNanos) / 1000.0;
    r.dSnapshotMaxMicros = static_cast<double>(snapshotTimes.nMaxNanos) / 1000.0;
    if (pConsole != nullptr) {
        for (size_t i = 0; i < r.nConsole.size(); ++i) {
            r.nConsole[i] = pConsole->Count(static_cast<ConsoleCounter::Kind>(i));
        }
        r.nConsoleWorker = pConsole->WorkerLines();
        r.nConsoleVerdictLines = pConsole->VerdictLines();
    }
    const ChatFilterThread::Snapshot snapshot = filter.TakeSnapshot();
    r.nRetries = snapshot.m_nRetries;
    r.nHedgesSent = snapshot.m_nHedgesSent;
    r.nHedgesWon = snapshot.m_nHedgesWon;
    r.nOverRetryBudget = snapshot.m_nOverRetryBudget;
    r.nProbes = snapshot.m_nProbes;
    r.nAnswersNotOwn = snapshot.m_nAnswersNotTheirOwn - snapshotBefore.m_nAnswersNotTheirOwn;
    if (!r.bQueueingCounted) {
        r.nConnectionsOpenedWhileQueueing = snapshot.m_nConnectionsOpened;
    }
    r.nConnectionsOpened = snapshot.m_nConnectionsOpened - snapshotBefore.m_nConnectionsOpened;
    r.nConnectionsOpenedWhileQueueing -= snapshotBefore.m_nConnectionsOpened;
    r.cache = CacheFiguresSince(snapshotBefore, snapshot);
}

int RunSustained(const Options& options, const ChatLines& lines, FILE* report,
                 long nDescriptorsBefore, ConsoleCounter* pConsole) {
    // Room for every line's latency, so that no vector grows inside an Update.
    auto* pFilter = new TimingChatFilter(
        static_cast<size_t>(options.dRate * options.dDurationSeconds) + options.nQueuedUpFront + 1,
        VerdictExpectation(options));
    SustainedReport r;
    const Clock::time_point warmupDeadline = Clock::now() + Seconds(options.dTimeoutSeconds);
    if (!options.bNoWarmUp &&
        !WarmUp(*pFilter, options, warmupDeadline, r.dWarmupSeconds, r.warmupTimes)) {
        EndFilter(pFilter);
        return 2;
    }
    // What the warm-up printed and handed back is not the run's.
    if (pConsole != nullptr) {
        pConsole->Reset();
    }
    pFilter->ResetOutcomes();
    r.nQueuedUpFront = options.nQueuedUpFront;
    for (size_t i = 0; i < options.nQueuedUpFront; ++i) {
        pFilter->QueueUntimed(NewMessage(lines.Line(i)));
    }
    if (!options.strReadyFile.empty() &&
        !WriteReadyFile("quillon_bench", options.strReadyFile, "ready\n")) {
        EndFilter(pFilter);
        return 2;
    }
    UpdateTimes updateTimes;
    SnapshotTimes snapshotTimes;
    const ChatFilterThread::Snapshot snapshotBefore = pFilter->TakeSnapshot();
    const rusage usageBefore = UsageNow();
    const Clock::time_point start = Clock::now();
    if (options.dOutageFromSeconds >= 0) {
        r.bOutageWatched = true;
        pFilter->WatchOutage(start + Seconds(options.dOutageFromSeconds),
                             start + Seconds(options.dOutageUntilSeconds));
    }
    std::vector<TimeWindow> windows;
    for (const WindowSpan& span : options.Windows) {
        windows.emplace_back(start + Seconds(span.dFromSeconds),
                             start + Seconds(span.dUntilSeconds));
    }
    pFilter->WatchWindows(std::move(windows));
    r.nWindows = options.Windows.size();
    r.peaks.nConnectionsOpenedSoFar = snapshotBefore.m_nConnectionsOpened;
    HostClock clock(options, start);
    r.nLines = clock.Lines() + options.nQueuedUpFront;
    Timeline timeline;
    FILE* pLinesFile =
        options.strLinesFile.empty() ? nullptr : fopen(options.strLinesFile.c_str(), "w");
    if ((!options.strTimelineFile.empty() &&
         !timeline.Open(options.strTimelineFile, start,
                        static_cast<long>(options.nTimelineEveryMs))) ||
        (!options.strLinesFile.empty() && pLinesFile == nullptr)) {
        fprintf(stderr, "quillon_bench: cannot write the timeline or the lines file: %s\n",
                strerror(errno));
        EndFilter(pFilter);
        return 2;
    }
    if (pLinesFile != nullptr) {
        pFilter->RecordLines(pLinesFile, start);
    }
    RunHostLoop(*pFilter, options, lines, clock, start, r, updateTimes, snapshotTimes, timeline);
    timeline.Close();
    r.dLateWakeMaxMicros =
        std::chrono::duration<double, std::micro>(clock.LongestLateWake()).count();

    r.dWallSeconds = SecondsBetween(start, Clock::now());
    r.cpu = CpuSince(usageBefore);
    r.nIdleDescriptors = CountOpenDescriptors() - nDescriptorsBefore;
    r.dLatencyP50Ms = LatencyPercentileMs(pFilter->m_LatenciesMicros, 0.50);
    r.dLatencyP99Ms = LatencyPercentileMs(pFilter->m_LatenciesMicros, 0.99);
    r.dLatencyMaxMs = LatencyPercentileMs(pFilter->m_LatenciesMicros, 1.0);
    r.nWindowLines = pFilter->m_nWindowLines;
    r.nWindowLinesBack = pFilter->m_WindowLatenciesMicros.size();
    r.dWindowLatencyP50Ms = LatencyPercentileMs(pFilter->m_WindowLatenciesMicros, 0.50);
    r.dWindowLatencyP99Ms = LatencyPercentileMs(pFilter->m_WindowLatenciesMicros, 0.99);
    r.dWindowLatencyMaxMs = LatencyPercentileMs(pFilter->m_WindowLatenciesMicros, 1.0);
    r.nWindowErrors = pFilter->m_nWindowErrors;
    r.dUpdateP50Micros = updateTimes.PercentileMicros(0.50);
    r.dUpdateP99Micros = updateTimes.PercentileMicros(0.99);
    r.dUpdateMaxMicros = updateTimes.MaxMicros();
    r.dLongestCpuMicros = updateTimes.LongestCpuMicros();
    r.dUpdateCpuP99Micros = updateTimes.CpuPercentileMicros(0.99);
    r.dUpdateCpuMaxMicros = updateTimes.CpuMaxMicros();
    r.nUpdateCalls = updateTimes.Calls();
    r.nGood = pFilter->m_nGood;
    r.nBad = pFilter->m_nBad;
    r.nError = pFilter->m_nError;
    r.nMissing = r.nLines - std::min(r.nLines, pFilter->Verdicts());
    if (pConsole != nullptr) {
        pConsole->Flush();
    }
    CollectOutageFigures(*pFilter, pConsole, snapshotTimes, updateTimes, start, snapshotBefore, r);

    pFilter->ReleaseLinesStillOut();
    EndFilter(pFilter);
    if (pLinesFile != nullptr) {
        fclose(pLinesFile);
    }
    PrintSustainedReport(report, options, lines, r);
    return r.nMissing == 0 ? 0 : 1;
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
    ChatLines lines(options);
    if (!options.strWorkload.empty() && !lines.LoadWorkload(options.strWorkload)) {
        fprintf(stderr, "quillon_bench: cannot read a chat text from %s\n",
                options.strWorkload.c_str());
        return 1;
    }
    if (options.bPrintUrls) {
        PrintUrls(options, lines);
        return 0;
    }
    FILE* report = DivertComponentOutput(options.strComponentOutput);
    if (report == nullptr) {
        fprintf(stderr, "quillon_bench: cannot open %s\n", options.strComponentOutput.c_str());
        return 1;
    }
    std::vector<int> held;
    if (!HoldDescriptors(options.nHeldDescriptors, held)) {
        fprintf(stderr, "quillon_bench: could open only %zu of %zu descriptors: %s\n", held.size(),
                options.nHeldDescriptors, strerror(errno));
        return 1;
    }
    ApplySettings(options);
    ConsoleCounter console;
    if (options.bCountConsole) {
        ChatFilterThread::m_pConsoleOutput = console.Open(stdout, options.bConsoleTimes);
        if (ChatFilterThread::m_pConsoleOutput == nullptr) {
            fprintf(stderr, "quillon_bench: cannot count console lines: %s\n", strerror(errno));
            return 1;
        }
    }
    const long nDescriptorsBefore = CountOpenDescriptors();
    const int nStatus = options.bSustained
                            ? RunSustained(options, lines, report, nDescriptorsBefore,
                                           options.bCountConsole ? &console : nullptr)
                            : RunBurst(options, lines, report, nDescriptorsBefore);
    if (options.bCountConsole) {
        ChatFilterThread::m_pConsoleOutput = stdout;
        console.Close();
    }
    CloseDescriptors(held);
    fclose(report);
    return nStatus;
}
