// The worker looks the service's name up itself, one lookup at a time: a name
// server that never answers freezes no Update, costs no thread and a bounded
// number of descriptors, and leaves nothing behind when the worker goes; a
// lookup that finds no descriptor waits like any other shortage. Each test
// runs in a child process with a network and mount namespace of its own, where
// /etc/hosts, /etc/resolv.conf and /etc/nsswitch.conf are the test's and the
// only name server drops every query.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <sstream>
#include <string>

#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "Descriptors.h"
#include "Queues.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"
#include "ServiceProcess.h"
#include "TemporaryDirectory.h"

using Korvane::ChatFilter;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_service_test::ServiceProcess;
using quillon_test::DescriptorShortage;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::NewMessage;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::TemporaryDirectory;
using quillon_test::VerdictBody;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CANNOT_ISOLATE = 77;
constexpr long TIME_LIMIT_MS = 1000;
const char* const KNOWN_NAME = "quillon-filter.test";
const char* const UNKNOWN_NAME = "quillon-unknown.test";

void WriteFile(const std::string& strPath, const std::string& strContent) {
    std::ofstream(strPath, std::ios::trunc) << strContent;
}

bool BindOver(const std::string& strSource, const char* szTarget) {
    return mount(strSource.c_str(), szTarget, nullptr, MS_BIND, nullptr) == 0;
}

// A network namespace of this process's own with its loopback up, and a mount
// namespace in which the test's files stand for the system's name settings.
bool Isolate(const std::string& strDirectory) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    WriteFile(strDirectory + "/resolv.conf",
              "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    WriteFile(strDirectory + "/nsswitch.conf", "hosts: files dns\n");
    WriteFile(strDirectory + "/hosts",
              std::string("127.0.0.1 localhost\n127.0.0.1 ") + KNOWN_NAME + "\n");
    if (!BindOver(strDirectory + "/resolv.conf", "/etc/resolv.conf") ||
        !BindOver(strDirectory + "/nsswitch.conf", "/etc/nsswitch.conf") ||
        !BindOver(strDirectory + "/hosts", "/etc/hosts")) {
        return false;
    }
    const int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    const bool bUp = ioctl(nFd, SIOCGIFFLAGS, &loopback) == 0 &&
                     (loopback.ifr_flags |= IFF_UP, ioctl(nFd, SIOCSIFFLAGS, &loopback) == 0);
    close(nFd);
    return bUp;
}

// A name server that takes every query and never answers.
int SilentNameServer() {
    const int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    return bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? nFd : -1;
}

// Counts messages as the worker hands them back.
class CountingFilter : public ChatFilter {
public:
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        ++m_nBack;
        ChatFilter::AddFilteredMessage(pMsg);
    }
    size_t m_nBack = 0;
};

struct Pumped {
    double dLongestUpdateMs = 0;
    double dElapsedMs = 0;
    bool bDone = false;
};

// Pumps until done() holds, at most 30 s, timing every pump.
Pumped PumpUntil(const std::function<void()>& pump, const std::function<bool()>& done) {
    Pumped pumped;
    const Clock::time_point start = Clock::now();
    while (!(pumped.bDone = done()) && Clock::now() - start < std::chrono::seconds(30)) {
        const Clock::time_point before = Clock::now();
        pump();
        pumped.dLongestUpdateMs =
            std::max(pumped.dLongestUpdateMs,
                     std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    pumped.dElapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return pumped;
}

// The resources the process holds, to see what the component adds.
struct Held {
    size_t nThreads = 0;
    size_t nDescriptors = 0;
};

Held HeldNow() {
    return Held{quillon_test::ThreadCount(), quillon_test::OpenDescriptorCount()};
}

// The most threads and descriptors seen beyond a starting point.
struct MostHeld {
    explicit MostHeld(Held start) : start(start) {}
    void Look() {
        const Held now = HeldNow();
        nThreads =
            std::max(nThreads, static_cast<long>(now.nThreads) - static_cast<long>(start.nThreads));
        nDescriptors = std::max(nDescriptors, static_cast<long>(now.nDescriptors) -
                                                  static_cast<long>(start.nDescriptors));
    }
    Held start;
    long nThreads = 0;
    long nDescriptors = 0;
};

std::string Judged(ChatFilterMessage* pMsg) {
    return std::to_string(pMsg->m_Result);
}

// Console lines that tell of a failed probe or line; verdict lines are not among them.
size_t FailureLines(const std::string& strPrinted) {
    size_t nLines = 0;
    for (const char* szStart : {"CURL: Cannot connect", "Curl error"}) {
        for (size_t nAt = strPrinted.find(szStart); nAt != std::string::npos;
             nAt = strPrinted.find(szStart, nAt + 1)) {
            ++nLines;
        }
    }
    return nLines;
}

// What the child found with a silent name server, one "name value" a line.
std::string JudgeWithASilentNameServer(const std::string& strDirectory) {
    std::ostringstream report;
    ScriptedServer server([](const std::string& strRequestLine) {
        const bool bProbe = strRequestLine == "GET /check HTTP/1.1";
        return Reply::KeepOpen(KeepAliveHttpResponse(200, bProbe ? "{}" : VerdictBody('0')));
    });
    const std::string strPort = std::to_string(server.Port());
    ChatFilterThread::m_nTransferTimeoutMs = TIME_LIMIT_MS;
    ChatFilterThread::m_nNameRefreshSeconds = 1;
    // Each probe that the dead name server fails is seen, with no back-off between.
    quillon_test::EveryFailureAtOnce();
    const Held start = HeldNow();
    ChatFilterThread::m_ChatFilterAddress =
        std::string("http://") + KNOWN_NAME + ":" + strPort + "/check";
    {
        CountingFilter filter;
        ChatFilterMessage* pFirst = NewMessage("65:65:first");
        ChatFilterMessage* pSecond = NewMessage("65:65:second");
        quillon_test::StdoutCapture capture;
        filter.AddMessage(pFirst);
        const Pumped first =
            PumpUntil([&] { filter.Update(); }, [&] { return filter.m_nBack == 1; });
        // From now on the name is known to the name server alone, which never
        // answers: the refresh that falls due waits for it while lines go on.
        WriteFile(strDirectory + "/hosts", "127.0.0.1 localhost\n");
        MostHeld refreshing(HeldNow());
        const Clock::time_point refreshDue = Clock::now() + std::chrono::milliseconds(1500);
        PumpUntil(
            [&] {
                filter.Update();
                refreshing.Look();
            },
            [&] { return Clock::now() >= refreshDue; });
        filter.AddMessage(pSecond);
        const Pumped second = PumpUntil(
            [&] {
                filter.Update();
                refreshing.Look();
            },
            [&] { return filter.m_nBack == 2; });
        report << "first_verdict " << Judged(pFirst) << "\nsecond_verdict " << Judged(pSecond)
               << "\nline_longest_update_ms "
               << std::max(first.dLongestUpdateMs, second.dLongestUpdateMs) << "\nrefresh_threads "
               << refreshing.nThreads << "\nrefresh_descriptors " << refreshing.nDescriptors
               << "\nfailure_lines " << FailureLines(capture.Stop()) << "\n";
        filter.Clear();
        pFirst->Release();
        pSecond->Release();
    }
    ChatFilterThread::m_ChatFilterAddress =
        std::string("http://") + UNKNOWN_NAME + ":" + strPort + "/check";
    {
        ChatFilter owner;
        auto* pWorker = new ChatFilterThread(&owner);
        size_t nFailedProbes = 0;
        MostHeld probing(HeldNow());
        quillon_test::StdoutCapture capture;
        const Pumped probes = PumpUntil(
            [&] {
                pWorker->Run();
                probing.Look();
                nFailedProbes += pWorker->m_pConnectionTest == nullptr ? 1 : 0;
            },
            [&] { return nFailedProbes == 3; });
        const std::string strFailure = "CURL: Cannot connect to chat filter " +
                                       ChatFilterThread::m_ChatFilterAddress +
                                       " (Timeout was reached).\n\r";
        // The worker goes while its lookup still waits for the name server.
        delete pWorker;
        report << "probes_failed " << (capture.Stop() == strFailure + strFailure + strFailure)
               << "\nprobes_ms " << probes.dElapsedMs << "\nprobe_longest_update_ms "
               << probes.dLongestUpdateMs << "\nprobe_threads " << probing.nThreads
               << "\nprobe_descriptors " << probing.nDescriptors << "\n";
    }
    const Held end = HeldNow();
    report << "threads_left " << static_cast<long>(end.nThreads) - static_cast<long>(start.nThreads)
           << "\ndescriptors_left "
           << static_cast<long>(end.nDescriptors) - static_cast<long>(start.nDescriptors) << "\n";
    return report.str();
}

// What the child found when the lookup met a host without a free descriptor.
std::string JudgeWhileDescriptorsRunShort(const std::string& /*strDirectory*/) {
    constexpr size_t LINES = 20;
    std::ostringstream report;
    // A process of its own, so only the component feels the shortage.
    ServiceProcess service({"--port", "0"});
    if (!service.WaitUntilListening()) {
        return "service_up 0\n";
    }
    const std::string strUrl = service.CheckUrl();
    const size_t nPortAt = strUrl.rfind(':');
    ChatFilterThread::m_ChatFilterAddress =
        std::string("http://") + KNOWN_NAME + strUrl.substr(nPortAt);
    ChatFilterThread::m_nTransferTimeoutMs = 5000;
    CountingFilter filter;
    std::vector<ChatFilterMessage*> messages;
    for (size_t i = 0; i < LINES; ++i) {
        messages.push_back(NewMessage(i % 2 == 0 ? "65:65:fine " + std::to_string(i)
                                                 : "65:65:well darn " + std::to_string(i)));
        filter.AddMessage(messages.back());
    }
    // UndefinedBehaviorSanitizer checks the type behind a virtual call through
    // a pipe the first time it meets it; with no descriptor left that check
    // would fail, so the worker's call to its owner is met once beforehand.
    std::list<ChatFilterMessage*> none;
    static_cast<Korvane::ChatDataInterface&>(filter).GetFilteredMessages(none);
    quillon_test::StdoutCapture capture;
    {
        DescriptorShortage shortage(0);
        const Clock::time_point freed = Clock::now() + std::chrono::milliseconds(1000);
        PumpUntil([&] { filter.Update(); }, [&] { return Clock::now() >= freed; });
    }
    const size_t nBackWhileShort = filter.m_nBack;
    const Pumped all = PumpUntil([&] { filter.Update(); }, [&] { return filter.m_nBack == LINES; });
    size_t nRight = 0;
    for (size_t i = 0; i < LINES; ++i) {
        const auto expected = i % 2 == 0 ? ChatFilterMessage::FR_Good : ChatFilterMessage::FR_Bad;
        nRight += messages[i]->m_Result == expected ? 1 : 0;
    }
    report << "service_up 1\nback_while_short " << nBackWhileShort << "\nall_back " << all.bDone
           << "\nright " << nRight << "\nfailure_lines " << FailureLines(capture.Stop()) << "\n";
    filter.Clear();
    for (ChatFilterMessage* pMsg : messages) {
        pMsg->Release();
    }
    return report.str();
}

std::map<std::string, double> ParseReport(const std::string& strReport) {
    std::map<std::string, double> values;
    std::istringstream lines(strReport);
    std::string strName;
    double dValue = 0;
    while (lines >> strName >> dValue) {
        values[strName] = dValue;
    }
    return values;
}

// Runs judge in an isolated child and hands back its report; skips the test
// where this machine gives no namespaces of one's own.
std::map<std::string, double> RunIsolated(std::string (*judge)(const std::string&)) {
    TemporaryDirectory directory;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t nChild = fork();
    if (nChild == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(report[0]);
        const int nNameServer = Isolate(directory.Path()) ? SilentNameServer() : -1;
        if (nNameServer < 0) {
            _exit(CANNOT_ISOLATE);
        }
        const std::string strReport = judge(directory.Path());
        const bool bWritten = write(report[1], strReport.data(), strReport.size()) ==
                              static_cast<ssize_t>(strReport.size());
        _exit(bWritten ? 0 : 1);
    }
    close(report[1]);
    std::string strReport;
    char buffer[512];
    for (ssize_t nRead; (nRead = read(report[0], buffer, sizeof(buffer))) > 0;) {
        strReport.append(buffer, static_cast<size_t>(nRead));
    }
    close(report[0]);
    int nStatus = 0;
    waitpid(nChild, &nStatus, 0);
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == CANNOT_ISOLATE) {
        return {{"cannot_isolate", 1}};
    }
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strReport;
    printf("%s", strReport.c_str());
    return ParseReport(strReport);
}

constexpr const char* NO_NAMESPACES =
    "no network and mount namespace of its own here (needs root or user namespaces)";

TEST(DeadNameServer, CostsNoThreadFewDescriptorsAndNoWaitingUpdateAndLeavesNothingBehind) {
    std::map<std::string, double> values = RunIsolated(JudgeWithASilentNameServer);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    // The addresses found once are kept while the refresh waits.
    EXPECT_EQ(values["first_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["second_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["failure_lines"], 0);
    EXPECT_EQ(values["probes_failed"], 1);
    // Each probe ends at its time limit, while one lookup goes on waiting.
    EXPECT_GE(values["probes_ms"], 3 * TIME_LIMIT_MS - 2);
    EXPECT_LT(values["probes_ms"], 3 * TIME_LIMIT_MS + 1000);
    // A pump that waited for the lookup would take seconds.
    EXPECT_LT(values["line_longest_update_ms"], TIME_LIMIT_MS / 2);
    EXPECT_LT(values["probe_longest_update_ms"], TIME_LIMIT_MS / 2);
    EXPECT_EQ(values["refresh_threads"], 0);
    EXPECT_EQ(values["probe_threads"], 0);
    EXPECT_LE(values["refresh_descriptors"], 8);
    EXPECT_LE(values["probe_descriptors"], 8);
    EXPECT_GE(values["probe_descriptors"], 1) << "the lookup never reached the name server";
    EXPECT_EQ(values["threads_left"], 0);
    EXPECT_EQ(values["descriptors_left"], 0);
}

TEST(DescriptorShortage, ALookupWithoutADescriptorWaitsAndEveryLineIsJudged) {
    std::map<std::string, double> values = RunIsolated(JudgeWhileDescriptorsRunShort);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    ASSERT_EQ(values["service_up"], 1);
    EXPECT_EQ(values["back_while_short"], 0);
    EXPECT_EQ(values["all_back"], 1);
    EXPECT_EQ(values["right"], 20);
    EXPECT_EQ(values["failure_lines"], 0) << "no line failed, no probe failed";
}

}  // namespace
