// A hostile keep-alive filter service for bench/run: it judges texts as the
// reference service does, and after a share of its answers writes a stray
// answer on the same connection a little later, whatever the connection is
// doing then, as a framework that answers a request twice would. It measures
// what quillon makes of answers that are not their own; tests have their own
// servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ReadyFile.h"
#include "StopSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Serves each accepted connection on a thread of its own, while the main thread accepts until a
// stop is asked for or the lifetime ends. Received bytes gather in a per-connection inbox. Each
// complete head becomes an answer in an outbox sorted by due time, and writing an answer may put a
// stray into the same outbox. The options are filled in before the first thread starts and only
// read afterwards, so they need no lock. The atomic counters are the state that threads change
// together, and the answer counter also numbers the answers for the choice of strays.
enum class StrayKind { Error, ForgedGood };
// Which id a stray answer carries: that of the answer it follows, none, or a made-up one.
enum class StrayId { Previous, None, Forged };

// ParseOptions fills this once. Connection threads then hold a reference to it, so it must outlive
// them and stay unchanged while they run.
struct Options {
    uint16_t nPort = 0;
    std::string strReadyFile;
    std::vector<std::string> badWords;
    bool bEcho = false;
    double dStrayShare = 0;
    double dStrayDelayMs = 5;
    StrayKind eStrayKind = StrayKind::Error;
    StrayId eStrayId = StrayId::Previous;
    bool bAllGood = false;
    double dAnswerDelayMs = 0;
    double dLifetimeSeconds = 3600;
    uint64_t nSeed = 1;
};

// Connections served at once at most; further ones are closed at once.
constexpr int kMaxConnections = 4096;
// A request head longer than this closes its connection.
constexpr size_t kMaxHeadBytes = 16384;
// Matched without regard to case in requests, and the spelling used for an id when the request
// brought no such header.
constexpr char kIdHeader[] = "X-Request-Id";

// Also the source of answer numbers: the value before each increment is that answer's number,
// counted from 0 across all connections.
std::atomic<uint64_t> g_nAnswers{0};
std::atomic<uint64_t> g_nStrays{0};
std::atomic<uint64_t> g_nConnections{0};
// Goes up in the accepting thread and down when a connection's thread ends, unlike g_nConnections,
// which only grows.
std::atomic<int> g_nOpenConnections{0};

void PrintUsage(FILE* out) {
    fprintf(out,
            "usage: stray_service [options]\n"
            "  Answers GET /check?text=... on 127.0.0.1 with {\"result-code\": 1, ...} when the\n"
            "  text holds a bad word (whole word, A to Z in either case), else 0, on kept\n"
            "  HTTP/1.1 connections, and follows a share of its answers with a stray one.\n"
            "  --port N               port to listen on (default 0: the kernel's choice)\n"
            "  --ready-file PATH      written with the port once it listens\n"
            "  --bad-word WORD        a blocked word (letters and digits; repeatable)\n"
            "  --echo                 answer with the request's X-Request-Id\n"
            "  --stray-share P        share of answers a stray answer follows (default 0)\n"
            "  --stray-delay-ms D     how long after its answer the stray comes (default 5)\n"
            "  --stray-kind KIND      error: a 500 with an empty body; forged-good: a 200\n"
            "                         whose body says result-code 0 (default error)\n"
            "  --stray-id WHICH       previous: the id of the answer it follows; none; forged:\n"
            "                         a made-up one (default previous)\n"
            "  --all-good             answer Good to every text, as an old service would\n"
            "  --answer-delay-ms D    hold every answer this long (default 0)\n"
            "  --seed N               picks which answers strays follow (default 1)\n"
            "  --lifetime SECONDS     stop after this long at the latest (default 3600)\n"
            "  Stops on SIGTERM or SIGINT and prints answers=, strays= and connections= on\n"
            "  one line to standard output.\n");
}

// The whole text must be a number: "5ms" fails because strtod stops at the 'm', and an empty text
// because nothing was consumed. The last comparison refuses negative values and also NaN, which
// compares false with everything.
bool ParseNumber(const char* szText, double& dValue) {
    char* pEnd = nullptr;
    dValue = strtod(szText, &pEnd);
    return pEnd != szText && *pEnd == '\0' && dValue >= 0;
}

// Bytes from 0x80 up count as part of a word, so a UTF-8 letter next to a bad word glues to it and
// prevents a match. Callers cast to unsigned char first, since a plain char may be negative.
bool IsWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Narrower than IsWordByte: ASCII letters and digits only, and not empty. VerdictBody relies on
// this when it puts words into JSON without escaping them.
bool IsPlainWord(const std::string& strWord) {
    return !strWord.empty() && std::all_of(strWord.begin(), strWord.end(), [](char c) {
        return IsWordByte(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
    });
}

// Stores the value before judging it, so after a false return the options may hold a refused value
// and must not be used. Options with text values have to be tested before the ParseNumber branch,
// which rejects whatever isn't a number.
bool ParseValue(const std::string& strName, const char* szValue, Options& options) {
    double dValue = 0;
    if (strName == "--ready-file") {
        options.strReadyFile = szValue;
    } else if (strName == "--bad-word") {
        options.badWords.emplace_back(szValue);
        return IsPlainWord(options.badWords.back());
    } else if (strName == "--stray-kind") {
        const std::string strKind = szValue;
        options.eStrayKind = strKind == "forged-good" ? StrayKind::ForgedGood : StrayKind::Error;
        return strKind == "error" || strKind == "forged-good";
    } else if (strName == "--stray-id") {
        const std::string strId = szValue;
        options.eStrayId = strId == "none"     ? StrayId::None
                           : strId == "forged" ? StrayId::Forged
                                               : StrayId::Previous;
        return strId == "previous" || strId == "none" || strId == "forged";
    } else if (!ParseNumber(szValue, dValue)) {
        return false;
    } else if (strName == "--port") {
        options.nPort = static_cast<uint16_t>(dValue);
        // Comparing with the truncated port refuses fractions: 80.5 is stored as 80, and 80
        // differs from 80.5.
        return dValue <= 65535 && dValue == static_cast<double>(options.nPort);
    } else if (strName == "--stray-share") {
        options.dStrayShare = dValue;
        return dValue <= 1;
    } else if (strName == "--stray-delay-ms") {
        options.dStrayDelayMs = dValue;
    } else if (strName == "--answer-delay-ms") {
        options.dAnswerDelayMs = dValue;
    } else if (strName == "--seed") {
        options.nSeed = static_cast<uint64_t>(dValue);
    } else if (strName == "--lifetime") {
        options.dLifetimeSeconds = dValue;
        return dValue > 0;
    } else {
        return false;
    }
    return true;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string strName = argv[i];
        if (strName == "--help") {
            PrintUsage(stdout);
            exit(0);
        }
        if (strName == "--echo") {
            options.bEcho = true;
            continue;
        }
        if (strName == "--all-good") {
            options.bAllGood = true;
            continue;
        }
        // The bounds test comes first, so argv[i + 1] is read only when there is one. Flags
        // without a value have to be handled above, or they would swallow the next argument.
        if (i + 1 >= argc || !ParseValue(strName, argv[i + 1], options)) {
            fprintf(stderr, "stray_service: bad option or value: %s %s\n", strName.c_str(),
                    i + 1 < argc ? argv[i + 1] : "");
            return false;
        }
        // Steps over the value just used, which would otherwise be read as an option name.
        ++i;
    }
    return true;
}

// splitmix64: a stateless mix, so any thread can tell from an answer's number
// alone whether a stray follows it.
uint64_t Mix(uint64_t nValue) {
    nValue += 0x9e3779b97f4a7c15u;
    nValue = (nValue ^ (nValue >> 30)) * 0xbf58476d1ce4e5b9u;
    nValue = (nValue ^ (nValue >> 27)) * 0x94d049bb133111ebu;
    return nValue ^ (nValue >> 31);
}

// Keeps the top 53 bits, as many as a double holds exactly, and divides by 2 to the 53rd. The
// result is at least 0 and below 1, so a share of 0 picks no answer and a share of 1 picks each
// one.
double UnitFraction(uint64_t nValue) {
    return static_cast<double>(Mix(nValue) >> 11) / 9007199254740992.0;
}

char FoldAsciiCase(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameFolded(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return FoldAsciiCase(x) == FoldAsciiCase(y);
           });
}

// Whether the text holds the word as a whole word, A to Z in either case.
bool HoldsWord(std::string_view text, std::string_view word) {
    // Tries each start where the word still fits. For the word "darn", "Darn, missed" matches at 0
    // because a comma follows, while "darned" does not because the 'e' is glued on. The sum on the
    // left avoids the wrap that subtracting from a shorter text's size would cause.
    for (size_t nAt = 0; nAt + word.size() <= text.size(); ++nAt) {
        const bool bGluedBefore = nAt > 0 && IsWordByte(static_cast<unsigned char>(text[nAt - 1]));
        const size_t nEnd = nAt + word.size();
        const bool bGluedAfter =
            nEnd < text.size() && IsWordByte(static_cast<unsigned char>(text[nEnd]));
        if (!bGluedBefore && !bGluedAfter && SameFolded(text.substr(nAt, word.size()), word)) {
            return true;
        }
    }
    return false;
}

// Returns -1 for anything but a hex digit, which PercentDecode uses to tell an escape from a plain
// '%'.
int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    c = FoldAsciiCase(c);
    return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Form decoding; a '%' without two hex digits stays as it is.
std::string PercentDecode(std::string_view encoded) {
    std::string strDecoded;
    for (size_t i = 0; i < encoded.size(); ++i) {
        // Both digits must lie inside the text: "%41" gives 4 * 16 + 1 = 65, an 'A', while a
        // trailing "%4" is copied as it stands.
        const bool bEscape = encoded[i] == '%' && i + 2 < encoded.size() &&
                             HexValue(encoded[i + 1]) >= 0 && HexValue(encoded[i + 2]) >= 0;
        if (bEscape) {
            strDecoded.push_back(
                static_cast<char>(HexValue(encoded[i + 1]) * 16 + HexValue(encoded[i + 2])));
            i += 2;
        } else {
            strDecoded.push_back(encoded[i] == '+' ? ' ' : encoded[i]);
        }
    }
    return strDecoded;
}

// What an answer needs of its request.
struct Request {
    std::string strTarget;
    // The id header as the request spelled its name, and its value; empty when it had none.
    std::string strIdName;
    std::string strId;
    // Set by "Connection: close"; the connection then ends right after this request's answer.
    bool bClose = false;
};

// Parses one request head (without its blank line); false when it is no GET request.
bool ParseHead(std::string_view head, Request& request) {
    const size_t nLineEnd = std::min(head.find("\r\n"), head.size());
    const std::string_view requestLine = head.substr(0, nLineEnd);
    const size_t nFirstSpace = requestLine.find(' ');
    const size_t nSecondSpace = requestLine.rfind(' ');
    // The target lies between the first and the last space. With one space both positions are
    // equal, and with none both are npos, so the second test refuses either line.
    if (requestLine.substr(0, nFirstSpace) != "GET" || nSecondSpace <= nFirstSpace) {
        return false;
    }
    request.strTarget = requestLine.substr(nFirstSpace + 1, nSecondSpace - nFirstSpace - 1);
    // nAt stands on the line break before the next header, so adding 2 reaches that header's first
    // byte. A head without headers starts at its own end and skips the loop.
    for (size_t nAt = nLineEnd; nAt < head.size();) {
        const size_t nStart = nAt + 2;
        const size_t nEnd = std::min(head.find("\r\n", nStart), head.size());
        const std::string_view line = head.substr(nStart, nEnd - nStart);
        nAt = nEnd;
        const size_t nColon = line.find(':');
        if (nColon == std::string_view::npos) {
            continue;
        }
        const std::string_view name = line.substr(0, nColon);
        std::string_view value = line.substr(nColon + 1);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
            value.remove_prefix(1);
        }
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        // If the header is repeated, the last one wins. The name is kept as spelled so the answer
        // can return it the same way.
        if (SameFolded(name, kIdHeader)) {
            request.strIdName = name;
            request.strId = value;
        } else if (SameFolded(name, "Connection") && SameFolded(value, "close")) {
            request.bClose = true;
        }
    }
    return true;
}

// Builds the JSON verdict. A target without a query gets a status body instead, with no
// result-code in it.
std::string VerdictBody(const Options& options, const std::string& strTarget) {
    const size_t nQuery = strTarget.find('?');
    if (nQuery == std::string::npos) {
        return "{\"status\": \"available\"}";
    }
    const std::string_view query = std::string_view(strTarget).substr(nQuery + 1);
    // Everything after a leading "text=" is the text, including any '&'. A query that starts
    // otherwise is judged whole.
    const std::string_view raw = query.substr(0, 5) == "text=" ? query.substr(5) : query;
    const std::string strDecoded = PercentDecode(raw);
    std::string strBlocked;
    for (const std::string& strWord : options.badWords) {
        // Both forms are searched. In "well%20darn" the raw '0' is glued to the word, so only the
        // decoded form matches.
        if (!options.bAllGood && (HoldsWord(strDecoded, strWord) || HoldsWord(raw, strWord))) {
            strBlocked += (strBlocked.empty() ? "\"" : ", \"") + strWord + "\"";
        }
    }
    return std::string("{\"result-code\": ") + (strBlocked.empty() ? "0" : "1") +
           ", \"badwords\": [" + strBlocked + "]}";
}

std::string Answer(const char* szStatus, const std::string& strBody, const std::string& strIdName,
                   const std::string& strId, bool bClose) {
    std::string strAnswer = std::string("HTTP/1.1 ") + szStatus + "\r\n";
    if (!strBody.empty()) {
        strAnswer += "Content-Type: application/json\r\n";
    }
    // Sent for an empty body too: on a kept connection the client needs the length to know where
    // this answer ends.
    strAnswer += "Content-Length: " + std::to_string(strBody.size()) + "\r\n";
    if (!strId.empty()) {
        // A forged id can follow a request that had no id header, so there may be no spelling to
        // copy.
        strAnswer += (strIdName.empty() ? kIdHeader : strIdName) + ": " + strId + "\r\n";
    }
    if (bClose) {
        strAnswer += "Connection: close\r\n";
    }
    return strAnswer + "\r\n" + strBody;
}

// Two mixes cut to 48 bits give 12 hex digits each, 24 characters in all. They depend on the
// answer's number alone, so the same number gives the same id in each run.
std::string ForgedId(uint64_t nAnswer) {
    char szId[32];
    snprintf(szId, sizeof(szId), "%012" PRIx64 "%012" PRIx64, Mix(nAnswer) >> 16,
             Mix(~nAnswer) >> 16);
    return szId;
}

// The previous id is used even when --echo is off and the answer itself carried none. If the
// request had no id, the stray has no id header either.
std::string StrayAnswer(const Options& options, const Request& followed, uint64_t nAnswer) {
    const std::string strId = options.eStrayId == StrayId::Previous ? followed.strId
                              : options.eStrayId == StrayId::Forged ? ForgedId(nAnswer)
                                                                    : std::string();
    if (options.eStrayKind == StrayKind::Error) {
        return Answer("500 Internal Server Error", "", followed.strIdName, strId, false);
    }
    return Answer("200 OK", "{\"result-code\": 0, \"badwords\": []}", followed.strIdName, strId,
                  false);
}

Clock::duration Millis(double dMs) {
    return std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(dMs));
}

bool SendAll(int nFd, const std::string& strBytes) {
    size_t nSent = 0;
    while (nSent < strBytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; otherwise SIGPIPE
        // could end the whole process. send may take only part of the bytes, hence the loop.
        const ssize_t n = send(nFd, strBytes.data() + nSent, strBytes.size() - nSent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        nSent += static_cast<size_t>(n);
    }
    return true;
}

// One kept connection: answers and strays wait in one queue by the time they
// are due and are written whole, one after another, so a stray never lands
// inside an answer's bytes but may land while the next request waits.
class Connection {
public:
    Connection(int nFd, const Options& options) : m_nFd(nFd), m_Options(options) {}

    // Reading comes first because it is also the wait: it returns when bytes arrive or the next
    // write is due. Once either step returns false, whatever is still queued is dropped.
    void Serve() {
        while (ReadRequests() && WriteDue()) {
        }
        close(m_nFd);
        --g_nOpenConnections;
    }

private:
    struct Pending {
        std::string strBytes;
        // The request it answers; none for a stray.
        bool bAnswer = false;
        Request request;
    };

    // Waits for a request or the next due write; false once the peer is gone.
    bool ReadRequests() {
        pollfd readable{m_nFd, POLLIN, 0};
        timespec wait{};
        // With nothing queued the pointer stays null, and ppoll waits for the peer without a time
        // limit.
        timespec* pWait = nullptr;
        if (!m_Outbox.empty()) {
            // A write already overdue gives a negative span, which ppoll would refuse, so it is
            // raised to 0. A span of 1.5 seconds splits into 1 second and 500000000 nanoseconds.
            const auto nNanos =
                std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         m_Outbox.begin()->first - Clock::now())
                                         .count());
            wait = timespec{static_cast<time_t>(nNanos / 1000000000),
                            static_cast<long>(nNanos % 1000000000)};
            pWait = &wait;
        }
        if (ppoll(&readable, 1, pWait, nullptr) <= 0 || (readable.revents & POLLIN) == 0) {
            // After a timeout or an interrupting signal revents is still 0, and the connection
            // goes on to WriteDue. A hang-up or error without readable data sets it and ends the
            // connection.
            return readable.revents == 0;
        }
        char buffer[16384];
        const ssize_t nRead = recv(m_nFd, buffer, sizeof(buffer), 0);
        if (nRead <= 0) {
            return false;
        }
        m_strInbox.append(buffer, static_cast<size_t>(nRead));
        // One read may bring several requests or only part of one. Each complete head is taken out
        // here, and an unfinished one stays for the next read.
        for (size_t nHeadEnd; (nHeadEnd = m_strInbox.find("\r\n\r\n")) != std::string::npos;) {
            Pending answer;
            answer.bAnswer = true;
            if (!ParseHead(std::string_view(m_strInbox).substr(0, nHeadEnd), answer.request)) {
                return false;
            }
            // Must follow ParseHead, whose view points into the inbox. The request holds its own
            // copies, so it survives the erase.
            m_strInbox.erase(0, nHeadEnd + 4);
            const Request& request = answer.request;
            answer.strBytes =
                Answer("200 OK", VerdictBody(m_Options, request.strTarget), request.strIdName,
                       m_Options.bEcho ? request.strId : "", request.bClose);
            // The delay is the same for each answer and the clock never runs backwards, so answers
            // leave in the order of their requests, as HTTP/1.1 demands.
            m_Outbox.emplace(Clock::now() + Millis(m_Options.dAnswerDelayMs), std::move(answer));
        }
        // Complete heads are gone by now, so only the unfinished rest counts against the limit.
        return m_strInbox.size() <= kMaxHeadBytes;
    }

    // Writes everything due, in order; false once the connection is to end.
    bool WriteDue() {
        while (!m_Outbox.empty() && m_Outbox.begin()->first <= Clock::now()) {
            // Moved out before the erase, which destroys the queue's entry; the request is still
            // needed below to build a stray.
            const Pending pending = std::move(m_Outbox.begin()->second);
            m_Outbox.erase(m_Outbox.begin());
            if (!SendAll(m_nFd, pending.strBytes)) {
                return false;
            }
            if (!pending.bAnswer) {
                ++g_nStrays;
                // Leaves before the choice below, so a stray is never followed by another stray.
                continue;
            }
            const uint64_t nAnswer = g_nAnswers++;
            // Ends the connection before a stray can be chosen, and drops strays still waiting
            // from earlier answers.
            if (pending.request.bClose) {
                return false;
            }
            // The seed is mixed before the XOR. A raw seed of 1 would merely swap the fates of
            // answers 0 and 1, 2 and 3, and so on, compared with seed 0.
            if (UnitFraction(nAnswer ^ Mix(m_Options.nSeed)) < m_Options.dStrayShare) {
                Pending stray;
                stray.strBytes = StrayAnswer(m_Options, pending.request, nAnswer);
                m_Outbox.emplace(Clock::now() + Millis(m_Options.dStrayDelayMs), std::move(stray));
            }
        }
        return true;
    }

    int m_nFd;
    // Refers to main's options rather than a copy.
    const Options& m_Options;
    std::string m_strInbox;
    // By the time each is due; those due at the same time in the order they came.
    std::multimap<Clock::time_point, Pending> m_Outbox;
};

int Listen(uint16_t nPort, uint16_t& nBoundPort) {
    // Non-blocking, so that accept4 returns at once if a connection vanishes between the poll and
    // the accept.
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int nOn = 1;
    setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(nPort);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    if (nFd < 0 || bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        listen(nFd, 4096) != 0 ||
        getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        fprintf(stderr, "stray_service: cannot listen on 127.0.0.1:%u: %s\n", nPort,
                strerror(errno));
        return -1;
    }
    // Read back from the socket, because with port 0 the number is known only after the bind.
    nBoundPort = ntohs(address.sin_port);
    return nFd;
}

void AcceptUntilStopped(int nListenFd, const Options& options, const sigset_t& waitMask) {
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options.dLifetimeSeconds));
    pollfd listening{nListenFd, POLLIN, 0};
    // Wakes at least every 200 ms to look at the stop flag and the lifetime, so the end may come
    // up to that much late.
    const timespec wait{0, 200000000};
    while (!g_bStopRequested && Clock::now() < end) {
        // waitMask is the thread's signal mask only while ppoll waits. A signal that interrupts it
        // gives -1, and the loop condition is tested again.
        if (ppoll(&listening, 1, &wait, &waitMask) <= 0) {
            continue;
        }
        // On Linux the new socket does not inherit the listener's non-blocking mode. SendAll
        // depends on that: it would take EAGAIN from a full send buffer for a failure and end the
        // connection.
        const int nFd = accept4(nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (nFd < 0) {
            continue;
        }
        // Only this thread raises the count, so nothing can push it past the limit between this
        // test and the increment.
        if (g_nOpenConnections >= kMaxConnections) {
            close(nFd);
            continue;
        }
        const int nOn = 1;
        // Without this, the kernel could hold back a small write until earlier bytes are
        // acknowledged, and strays would arrive later than their delay says.
        setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
        // Counted here rather than in the new thread, so the next accept already sees this
        // connection.
        ++g_nOpenConnections;
        ++g_nConnections;
        // The descriptor is captured by value, as the variable ends with this pass; Serve closes
        // it. The options are captured by reference and belong to main.
        std::thread([nFd, &options] { Connection(nFd, options).Serve(); }).detach();
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage(stderr);
        return 64;
    }
    // Runs before any connection thread exists, since a new thread inherits its creator's signal
    // mask.
    const sigset_t waitMask = CatchStopSignals();
    uint16_t nPort = 0;
    const int nListenFd = Listen(options.nPort, nPort);
    if (nListenFd < 0) {
        return 1;
    }
    printf("stray_service: listening on http://127.0.0.1:%u/check\n", nPort);
    fflush(stdout);
    // Written only after Listen has succeeded, so a reader of the file finds a port that already
    // takes connections.
    if (!options.strReadyFile.empty() &&
        !WriteReadyFile("stray_service", options.strReadyFile, std::to_string(nPort) + "\n")) {
        return 1;
    }
    AcceptUntilStopped(nListenFd, options, waitMask);
    printf("answers=%" PRIu64 " strays=%" PRIu64 " connections=%" PRIu64 "\n", g_nAnswers.load(),
           g_nStrays.load(), g_nConnections.load());
    // Needed because _exit does not flush stdio buffers; without it the totals could be lost when
    // output goes to a pipe or a file.
    fflush(stdout);
    // The connections' threads are still running: end without destructors they might race.
    _exit(0);
}
