// A name server that never answers must not freeze the host: no Update waits
// for a name lookup, and a transfer whose lookup outlives the time limit ends
// at the limit like any other. The test runs in a child process with a network
// and mount namespace of its own, where /etc/hosts, /etc/resolv.conf and
// /etc/nsswitch.conf are the test's and the only name server drops every query.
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
#include <map>
#include <sstream>
#include <string>

#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "Queues.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"
#include "TemporaryDirectory.h"

using Korvane::ChatFilter;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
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

// What the child found, one "name value" a line.
std::string JudgeWithASilentNameServer(const std::string& strDirectory) {
    std::ostringstream report;
    ScriptedServer server([](const std::string& strRequestLine) {
        const bool bProbe = strRequestLine == "GET /check HTTP/1.1";
        return Reply::KeepOpen(KeepAliveHttpResponse(200, bProbe ? "{}" : VerdictBody('0')));
    });
    const std::string strPort = std::to_string(server.Port());
    ChatFilterThread::m_nTransferTimeoutMs = TIME_LIMIT_MS;
    // Nothing kept once a line is back, so the next line looks the name up again.
    ChatFilterThread::m_nMaxIdleConnections = 0;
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
        // From now on the name is known to the name server alone, which never answers.
        WriteFile(strDirectory + "/hosts", "127.0.0.1 localhost\n");
        filter.AddMessage(pSecond);
        const Pumped second =
            PumpUntil([&] { filter.Update(); }, [&] { return filter.m_nBack == 2; });
        const std::string strPrinted = capture.Stop();
        report << "first_verdict " << pFirst->m_Result << "\nline_back " << second.bDone
               << "\nline_verdict " << pSecond->m_Result << "\nline_ms " << second.dElapsedMs
               << "\nline_longest_update_ms "
               << std::max(first.dLongestUpdateMs, second.dLongestUpdateMs) << "\nline_timed_out "
               << (strPrinted.find("('Timeout was reached') - '65:65:second'") != std::string::npos)
               << "\n";
        filter.Clear();
        pFirst->Release();
        pSecond->Release();
    }
    ChatFilterThread::m_ChatFilterAddress =
        std::string("http://") + UNKNOWN_NAME + ":" + strPort + "/check";
    {
        ChatFilter owner;
        ChatFilterThread worker(&owner);
        size_t nFailedProbes = 0;
        quillon_test::StdoutCapture capture;
        const Pumped probes = PumpUntil(
            [&] {
                worker.Run();
                nFailedProbes += worker.m_pConnectionTest == nullptr ? 1 : 0;
            },
            [&] { return nFailedProbes == 2; });
        const std::string strFailure = "CURL: Cannot connect to chat filter " +
                                       ChatFilterThread::m_ChatFilterAddress +
                                       " (Timeout was reached).\n\r";
        report << "probes_failed " << (capture.Stop() == strFailure + strFailure) << "\nprobes_ms "
               << probes.dElapsedMs << "\nprobe_longest_update_ms " << probes.dLongestUpdateMs
               << "\n";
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

TEST(DeadNameServer, NoUpdateWaitsForALookupAndTransfersEndAtTheTimeLimit) {
    TemporaryDirectory directory;
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    const pid_t nChild = fork();
    ASSERT_GE(nChild, 0);
    if (nChild == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(report[0]);
        const int nNameServer = Isolate(directory.Path()) ? SilentNameServer() : -1;
        if (nNameServer < 0) {
            _exit(CANNOT_ISOLATE);
        }
        const std::string strReport = JudgeWithASilentNameServer(directory.Path());
        const bool bWritten = write(report[1], strReport.data(), strReport.size()) ==
                              static_cast<ssize_t>(strReport.size());
        // Lookups still waiting on the silent name server end with the process.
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
        GTEST_SKIP() << "no network and mount namespace of its own here (needs root or user "
                        "namespaces)";
    }
    ASSERT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strReport;
    printf("%s", strReport.c_str());

    std::map<std::string, double> values = ParseReport(strReport);
    EXPECT_EQ(values["first_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["line_back"], 1);
    EXPECT_EQ(values["line_verdict"], ChatFilterMessage::FR_Error);
    EXPECT_EQ(values["line_timed_out"], 1);
    EXPECT_EQ(values["probes_failed"], 1);
    // Ended by the time limit, not by the name server's own give-up after 10 s.
    EXPECT_GE(values["line_ms"], TIME_LIMIT_MS - 2);
    EXPECT_LT(values["line_ms"], TIME_LIMIT_MS + 1000);
    EXPECT_LT(values["probes_ms"], 2 * TIME_LIMIT_MS + 1000);
    // A pump that waited for the lookup would take seconds.
    EXPECT_LT(values["line_longest_update_ms"], TIME_LIMIT_MS / 2);
    EXPECT_LT(values["probe_longest_update_ms"], TIME_LIMIT_MS / 2);
}

}  // namespace
