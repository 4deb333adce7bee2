// A filter service that fails in one scripted way, for bench/run's rows of a
// failing or flapping service, and counts what reached it:
//   reset-lines  answers the probe (GET without a query) and resets (RST) the
//                connection of every line's request once its head has come
//   busy         answers every request, the probe's too, with one status
//                (503 unless told), with or without a Retry-After header
//   flap         up for --up-ms, answering Good to every line, then down for
//                --down-ms: the listening socket closed, so connects are
//                refused, and every connection closed, as a service that stops
//                does; then listening again on the same port
// One thread, non-blocking sockets, kept connections. Tests have their own servers.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ReadyFile.h"
#include "StopSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

enum class Mode { ResetLines, Busy, Flap };

struct Options {
    Mode eMode = Mode::Busy;
    uint16_t nPort = 0;
    std::string strReadyFile;
    int nStatus = 503;
    // Empty: no Retry-After header.
    std::string strRetryAfter;
    long nUpMs = 200;
    long nDownMs = 200;
    double dLifetimeSeconds = 3600;
    // flap: every change written with the steady clock's seconds; empty: none.
    std::string strFlapLog;
};

// Connections served at once at most; further ones are closed at once.
constexpr size_t kMaxConnections = 4096;
// A request head longer than this closes its connection.
constexpr size_t kMaxHeadBytes = 16384;
constexpr char kGoodVerdict[] = "{\"result-code\": 0, \"badwords\": []}";
constexpr char kAvailable[] = "{\"status\": \"available\"}";

// What reached the service, printed when it stops.
struct Counts {
    uint64_t nRequests = 0;
    uint64_t nProbeRequests = 0;
    uint64_t nLineRequests = 0;
    // Requests after the first on their connection: sent on a kept one.
    uint64_t nKeptRequests = 0;
    uint64_t nConnections = 0;
    uint64_t nResets = 0;
    uint64_t nDowns = 0;
    uint64_t nConnectionsDropped = 0;
    // Line requests by their target, so the most any one text got is known.
    std::unordered_map<std::string, uint32_t> requestsByText;
};

void PrintUsage(FILE* out) {
    fprintf(out,
            "usage: failing_service --mode reset-lines|busy|flap [options]\n"
            "  Listens on 127.0.0.1 and fails in the way of its mode:\n"
            "  reset-lines  answers the probe (GET /check without a query) with 200 and\n"
            "               resets the connection of every request with a query\n"
            "  busy         answers every request with --status, the probe's too\n"
            "  flap         up for --up-ms answering Good to every line, then down for\n"
            "               --down-ms: no listening socket and every connection closed\n"
            "  --port N            port to listen on (default 0: the kernel's choice)\n"
            "  --ready-file PATH   written with the port once it listens\n"
            "  --status CODE       busy: the status of every answer (default 503)\n"
            "  --retry-after TEXT  busy: send Retry-After: TEXT (default: no header)\n"
            "  --up-ms MS          flap: how long it is up (default 200)\n"
            "  --down-ms MS        flap: how long it is down (default 200)\n"
            "  --flap-log PATH     flap: write \"up\" or \"down\" and the steady clock's seconds\n"
            "                      at every change\n"
            "  --lifetime SECONDS  stop after this long at the latest (default 3600)\n"
            "  Stops on SIGTERM or SIGINT and prints requests=, probe_requests=,\n"
            "  line_requests=, kept_requests= (after the first on their connection),\n"
            "  distinct_texts=, most_requests_one_text=, connections=,\n"
            "  resets=, downs= and connections_dropped= on one line to standard output.\n");
}

bool ParseLong(const char* szText, long nLow, long nHigh, long& nValue) {
    char* pEnd = nullptr;
    errno = 0;
    nValue = strtol(szText, &pEnd, 10);
    return pEnd != szText && *pEnd == '\0' && errno == 0 && nValue >= nLow && nValue <= nHigh;
}

bool ParseMode(const std::string& strMode, Mode& eMode) {
    if (strMode == "reset-lines") {
        eMode = Mode::ResetLines;
    } else if (strMode == "busy") {
        eMode = Mode::Busy;
    } else if (strMode == "flap") {
        eMode = Mode::Flap;
    } else {
        return false;
    }
    return true;
}

bool ParseValue(const std::string& strName, const char* szValue, Options& options) {
    long nValue = 0;
    if (strName == "--mode") {
        return ParseMode(szValue, options.eMode);
    }
    if (strName == "--ready-file") {
        options.strReadyFile = szValue;
        return true;
    }
    if (strName == "--flap-log") {
        options.strFlapLog = szValue;
        return true;
    }
    if (strName == "--retry-after") {
        options.strRetryAfter = szValue;
        return options.strRetryAfter.find_first_of("\r\n") == std::string::npos;
    }
    if (strName == "--lifetime") {
        char* pEnd = nullptr;
        options.dLifetimeSeconds = strtod(szValue, &pEnd);
        return pEnd != szValue && *pEnd == '\0' && options.dLifetimeSeconds > 0;
    }
    if (strName == "--port" && ParseLong(szValue, 0, 65535, nValue)) {
        options.nPort = static_cast<uint16_t>(nValue);
        return true;
    }
    if (strName == "--status" && ParseLong(szValue, 100, 599, nValue)) {
        options.nStatus = static_cast<int>(nValue);
        return true;
    }
    if (strName == "--up-ms" && ParseLong(szValue, 1, 3600000, nValue)) {
        options.nUpMs = nValue;
        return true;
    }
    if (strName == "--down-ms" && ParseLong(szValue, 1, 3600000, nValue)) {
        options.nDownMs = nValue;
        return true;
    }
    return false;
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string strName = argv[i];
        if (strName == "--help") {
            PrintUsage(stdout);
            exit(0);
        }
        if (i + 1 >= argc || !ParseValue(strName, argv[i + 1], options)) {
            fprintf(stderr, "failing_service: bad option or value: %s %s\n", strName.c_str(),
                    i + 1 < argc ? argv[i + 1] : "");
            return false;
        }
        ++i;
    }
    return true;
}

const char* ReasonPhrase(int nStatus) {
    switch (nStatus) {
        case 200:
            return "OK";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "Status";
    }
}

std::string Answer(int nStatus, std::string_view body, const std::string& strRetryAfter) {
    std::string strAnswer =
        "HTTP/1.1 " + std::to_string(nStatus) + " " + ReasonPhrase(nStatus) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n";
    if (!strRetryAfter.empty()) {
        strAnswer += "Retry-After: " + strRetryAfter + "\r\n";
    }
    strAnswer += "\r\n";
    strAnswer.append(body);
    return strAnswer;
}

// The request line's target; empty when the head is no GET request.
std::string_view TargetOf(std::string_view head) {
    const std::string_view requestLine = head.substr(0, head.find("\r\n"));
    const size_t nFirstSpace = requestLine.find(' ');
    const size_t nSecondSpace = requestLine.rfind(' ');
    if (requestLine.substr(0, nFirstSpace) != "GET" || nSecondSpace <= nFirstSpace) {
        return {};
    }
    return requestLine.substr(nFirstSpace + 1, nSecondSpace - nFirstSpace - 1);
}

class FailingService {
public:
    FailingService(const Options& options, int nEpollFd)
        : m_Options(options), m_nEpollFd(nEpollFd) {}

    // Binds 127.0.0.1 on the port asked for, or the kernel's choice the first
    // time; the flap binds the same port again, which SO_REUSEADDR allows
    // beside the connections it closed.
    bool Listen() {
        m_nListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        const int nOn = 1;
        setsockopt(m_nListenFd, SOL_SOCKET, SO_REUSEADDR, &nOn, sizeof(nOn));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_nPort != 0 ? m_nPort : m_Options.nPort);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (m_nListenFd < 0 ||
            bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(m_nListenFd, 4096) != 0 ||
            getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            fprintf(stderr, "failing_service: cannot listen on 127.0.0.1:%u: %s\n",
                    ntohs(address.sin_port), strerror(errno));
            return false;
        }
        m_nPort = ntohs(address.sin_port);
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_nListenFd;
        return epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, m_nListenFd, &event) == 0;
    }

    uint16_t Port() const { return m_nPort; }

    void Serve(const sigset_t& waitMask) {
        if (!m_Options.strFlapLog.empty()) {
            m_pFlapLog = fopen(m_Options.strFlapLog.c_str(), "w");
        }
        NoteFlap("up");
        const Clock::time_point end =
            Clock::now() + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(m_Options.dLifetimeSeconds));
        m_NextSwitch = Clock::now() + std::chrono::milliseconds(m_Options.nUpMs);
        epoll_event events[256];
        while (!g_bStopRequested && Clock::now() < end) {
            const int nReady = epoll_pwait(m_nEpollFd, events, 256, WaitMs(), &waitMask);
            for (int i = 0; i < nReady; ++i) {
                if (events[i].data.fd == m_nListenFd) {
                    AcceptAll();
                } else {
                    Step(events[i].data.fd, events[i].events);
                }
            }
            if (m_Options.eMode == Mode::Flap && Clock::now() >= m_NextSwitch) {
                SwitchUpOrDown();
            }
        }
        if (m_pFlapLog != nullptr) {
            fclose(m_pFlapLog);
        }
    }

    void PrintCounts() const {
        uint32_t nMost = 0;
        for (const auto& entry : m_Counts.requestsByText) {
            nMost = std::max(nMost, entry.second);
        }
        printf("requests=%" PRIu64 " probe_requests=%" PRIu64 " line_requests=%" PRIu64
               " kept_requests=%" PRIu64
               " distinct_texts=%zu most_requests_one_text=%u connections=%" PRIu64
               " resets=%" PRIu64 " downs=%" PRIu64 " connections_dropped=%" PRIu64 "\n",
               m_Counts.nRequests, m_Counts.nProbeRequests, m_Counts.nLineRequests,
               m_Counts.nKeptRequests, m_Counts.requestsByText.size(), nMost, m_Counts.nConnections,
               m_Counts.nResets, m_Counts.nDowns, m_Counts.nConnectionsDropped);
        fflush(stdout);
    }

private:
    struct Connection {
        std::string strInbox;
        std::string strOutbox;
        bool bWaitingToWrite = false;
        bool bHadRequest = false;
    };

    // Until the next flap, and at most 200 ms, so a stop request is seen soon.
    int WaitMs() const {
        if (m_Options.eMode != Mode::Flap) {
            return 200;
        }
        const auto nMs =
            std::chrono::duration_cast<std::chrono::milliseconds>(m_NextSwitch - Clock::now())
                .count();
        return static_cast<int>(std::clamp<int64_t>(nMs, 0, 200));
    }

    void AcceptAll() {
        for (;;) {
            const int nFd = accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (nFd < 0) {
                return;
            }
            if (m_Connections.size() >= kMaxConnections) {
                close(nFd);
                continue;
            }
            const int nOn = 1;
            setsockopt(nFd, IPPROTO_TCP, TCP_NODELAY, &nOn, sizeof(nOn));
            epoll_event event{};
            event.events = EPOLLIN;
            event.data.fd = nFd;
            epoll_ctl(m_nEpollFd, EPOLL_CTL_ADD, nFd, &event);
            m_Connections.emplace(nFd, Connection{});
            ++m_Counts.nConnections;
        }
    }

    void NoteFlap(const char* szChange) {
        if (m_pFlapLog != nullptr) {
            fprintf(m_pFlapLog, "%s %.6f\n", szChange,
                    std::chrono::duration<double>(Clock::now().time_since_epoch()).count());
        }
    }

    // The service goes down, every connection with it, or comes up again.
    void SwitchUpOrDown() {
        if (m_nListenFd >= 0) {
            close(m_nListenFd);
            m_nListenFd = -1;
            for (const auto& entry : m_Connections) {
                close(entry.first);
            }
            m_Counts.nConnectionsDropped += m_Connections.size();
            m_Connections.clear();
            ++m_Counts.nDowns;
            m_NextSwitch += std::chrono::milliseconds(m_Options.nDownMs);
            NoteFlap("down");
        } else {
            if (!Listen()) {
                g_bStopRequested = 1;
            }
            m_NextSwitch += std::chrono::milliseconds(m_Options.nUpMs);
            NoteFlap("up");
        }
    }

    void Step(int nFd, uint32_t nEvents) {
        const auto found = m_Connections.find(nFd);
        if (found == m_Connections.end()) {
            return;
        }
        Connection& connection = found->second;
        if ((nEvents & EPOLLOUT) != 0 && !Flush(nFd, connection)) {
            Close(nFd, false);
            return;
        }
        if ((nEvents & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !Read(nFd, connection)) {
            return;
        }
    }

    // Reads what came and answers every whole request head; false once the
    // connection is gone.
    bool Read(int nFd, Connection& connection) {
        char buffer[16384];
        for (;;) {
            const ssize_t nRead = recv(nFd, buffer, sizeof(buffer), 0);
            if (nRead > 0) {
                connection.strInbox.append(buffer, static_cast<size_t>(nRead));
                continue;
            }
            if (nRead < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            if (nRead < 0 && errno == EINTR) {
                continue;
            }
            Close(nFd, false);
            return false;
        }
        for (size_t nHeadEnd;
             (nHeadEnd = connection.strInbox.find("\r\n\r\n")) != std::string::npos;) {
            const std::string_view target =
                TargetOf(std::string_view(connection.strInbox).substr(0, nHeadEnd));
            if (target.empty()) {
                Close(nFd, false);
                return false;
            }
            const bool bProbe = target.find('?') == std::string_view::npos;
            ++m_Counts.nRequests;
            ++(bProbe ? m_Counts.nProbeRequests : m_Counts.nLineRequests);
            m_Counts.nKeptRequests += connection.bHadRequest ? 1 : 0;
            connection.bHadRequest = true;
            if (!bProbe) {
                ++m_Counts.requestsByText[std::string(target)];
            }
            connection.strInbox.erase(0, nHeadEnd + 4);
            if (m_Options.eMode == Mode::ResetLines && !bProbe) {
                ++m_Counts.nResets;
                Close(nFd, true);
                return false;
            }
            connection.strOutbox += AnswerTo(bProbe);
        }
        if (connection.strInbox.size() > kMaxHeadBytes || !Flush(nFd, connection)) {
            Close(nFd, false);
            return false;
        }
        return true;
    }

    std::string AnswerTo(bool bProbe) const {
        if (m_Options.eMode == Mode::Busy) {
            return Answer(m_Options.nStatus, "{\"error\": \"busy\"}", m_Options.strRetryAfter);
        }
        return Answer(200, bProbe ? kAvailable : kGoodVerdict, "");
    }

    // Writes what it can; what is left waits for the socket to take more.
    bool Flush(int nFd, Connection& connection) {
        while (!connection.strOutbox.empty()) {
            const ssize_t nSent =
                send(nFd, connection.strOutbox.data(), connection.strOutbox.size(), MSG_NOSIGNAL);
            if (nSent > 0) {
                connection.strOutbox.erase(0, static_cast<size_t>(nSent));
                continue;
            }
            if (nSent < 0 && errno == EINTR) {
                continue;
            }
            if (nSent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                break;
            }
            return false;
        }
        const bool bWaitToWrite = !connection.strOutbox.empty();
        if (bWaitToWrite != connection.bWaitingToWrite) {
            epoll_event event{};
            event.events = EPOLLIN | (bWaitToWrite ? EPOLLOUT : 0u);
            event.data.fd = nFd;
            epoll_ctl(m_nEpollFd, EPOLL_CTL_MOD, nFd, &event);
            connection.bWaitingToWrite = bWaitToWrite;
        }
        return true;
    }

    // With bReset, a zero linger makes close send RST instead of FIN.
    void Close(int nFd, bool bReset) {
        if (bReset) {
            const linger noLinger{1, 0};
            setsockopt(nFd, SOL_SOCKET, SO_LINGER, &noLinger, sizeof(noLinger));
        }
        close(nFd);
        m_Connections.erase(nFd);
    }

    const Options& m_Options;
    int m_nEpollFd;
    int m_nListenFd = -1;
    uint16_t m_nPort = 0;
    Clock::time_point m_NextSwitch;
    FILE* m_pFlapLog = nullptr;
    std::unordered_map<int, Connection> m_Connections;
    Counts m_Counts;
};

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage(stderr);
        return 64;
    }
    const sigset_t waitMask = CatchStopSignals();
    const int nEpollFd = epoll_create1(EPOLL_CLOEXEC);
    if (nEpollFd < 0) {
        fprintf(stderr, "failing_service: epoll_create1: %s\n", strerror(errno));
        return 1;
    }
    FailingService service(options, nEpollFd);
    if (!service.Listen()) {
        return 1;
    }
    printf("failing_service: listening on http://127.0.0.1:%u/check\n", service.Port());
    fflush(stdout);
    if (!options.strReadyFile.empty() && !WriteReadyFile("failing_service", options.strReadyFile,
                                                         std::to_string(service.Port()) + "\n")) {
        return 1;
    }
    service.Serve(waitMask);
    service.PrintCounts();
    return 0;
}
