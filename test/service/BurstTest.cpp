/*
 * Sends a burst of 10000 chat lines through the component to a freshly started service process and
 * checks that each gets the expected verdict. The service reports its totals when it stops, so the
 * test stops it first and then reads the counts from its output. Kernel listen-queue counters are
 * sampled around the run and printed beside those counts, but no expectation compares them.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "ChatDataInterface.h"
#include "ChatFilterThread.h"
#include "ComponentRun.h"
#include "ServiceProcess.h"
#include "Transcript.h"

using Korvane::ChatFilterMessage;
using quillon_service_test::ServiceProcess;
using quillon_test::Occurrences;

namespace {

constexpr size_t BURST = 10000;
// Indices 0, 7, 14 and so on up to 9996 carry the bad text, which spreads bad lines evenly among
// the good ones.
constexpr size_t BAD_EVERY = 7;
constexpr std::chrono::seconds DEADLINE{120};

// The kernel's TcpExt counters of connections that a full listen queue turned away.
std::map<std::string, long long> ListenQueueCounters() {
    std::ifstream netstat("/proc/net/netstat");
    std::string strNames;
    std::string strValues;
    std::map<std::string, long long> counters;
    // Lines come in pairs, column names and then values, both opening with the same group prefix.
    // Reading two per round keeps the pairs in step when a group is skipped. The prefix is read as
    // the first column on both sides, so names and values stay aligned.
    while (std::getline(netstat, strNames) && std::getline(netstat, strValues)) {
        if (strNames.rfind("TcpExt:", 0) != 0) {
            continue;
        }
        std::istringstream names(strNames);
        std::istringstream values(strValues);
        std::string strName;
        std::string strValue;
        while (names >> strName && values >> strValue) {
            if (strName == "ListenOverflows" || strName == "ListenDrops") {
                counters[strName] = std::stoll(strValue);
            }
        }
    }
    return counters;
}

long DescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    return static_cast<long>(limit.rlim_cur);
}

// The count that the service's stop line gives after strLabel, or -1.
long long StopLineFigure(const std::string& strOutput, const std::string& strLabel) {
    const size_t nAt = strOutput.find(strLabel);
    // stoll stops at the first character that is not a digit, so "10001, verdicts: 10000" after
    // the label gives 10001.
    return nAt == std::string::npos ? -1 : std::stoll(strOutput.substr(nAt + strLabel.size()));
}

TEST(Burst, TenThousandLinesGetTenThousandVerdictsWithoutARefusedConnection) {
    ServiceProcess service({"--port", "0"});
    ASSERT_TRUE(service.WaitUntilListening()) << service.Errors();

    std::vector<std::string> lines;
    for (size_t i = 0; i < BURST; ++i) {
        lines.push_back(i % BAD_EVERY == 0
                            ? "65:burst:well darn (#" + std::to_string(i) + ")"
                            : "65:burst:This is a test! (#" + std::to_string(i) + ")");
    }
    const auto countersBefore = ListenQueueCounters();
    const auto run = quillon_test::JudgeThroughComponent(service.CheckUrl(), lines, DEADLINE);
    const auto countersAfter = ListenQueueCounters();

    // Mismatches are counted rather than expected line by line, so a broken run fails with one
    // figure instead of thousands of messages.
    size_t nWrong = 0;
    std::map<ChatFilterMessage::FilterResult, size_t> tally;
    for (size_t i = 0; i < BURST; ++i) {
        const auto eExpected =
            i % BAD_EVERY == 0 ? ChatFilterMessage::FR_Bad : ChatFilterMessage::FR_Good;
        ++tally[run.verdicts[i]];
        nWrong += run.verdicts[i] == eExpected ? 0 : 1;
    }
    const size_t nTransferErrors = Occurrences(run.strPrinted, "Curl error");
    ASSERT_EQ(service.Stop(SIGTERM), 0);
    const long long nAnswered = StopLineFigure(service.Output(), "requests answered: ");
    const long long nVerdicts = StopLineFigure(service.Output(), "verdicts: ");
    const long long nConnections = StopLineFigure(service.Output(), "connections: ");

    // Printed ahead of the expectations below, so the figures are there to explain a failure.
    std::printf(
        "burst of %zu lines, descriptor limit %ld: %.2f s; Good %zu, Bad %zu, Error %zu, none %zu; "
        "transfer errors %zu; service answered %lld requests (%lld verdicts) on %lld connections; "
        "kernel listen "
        "overflows +%lld, drops +%lld\n",
        BURST, DescriptorLimit(), run.elapsed.count(), tally[ChatFilterMessage::FR_Good],
        tally[ChatFilterMessage::FR_Bad], tally[ChatFilterMessage::FR_Error],
        tally[ChatFilterMessage::FR_Waiting], nTransferErrors, nAnswered, nVerdicts, nConnections,
        countersAfter.at("ListenOverflows") - countersBefore.at("ListenOverflows"),
        countersAfter.at("ListenDrops") - countersBefore.at("ListenDrops"));

    EXPECT_EQ(nWrong, 0u);
    // Rounds up because index 0 is bad: (10000 + 6) / 7 is 1429, while 10000 / 7 would give 1428.
    EXPECT_EQ(tally[ChatFilterMessage::FR_Bad], (BURST + BAD_EVERY - 1) / BAD_EVERY);
    EXPECT_EQ(nTransferErrors, 0u);
    // Every line was sent once and answered once, besides the one probe.
    EXPECT_EQ(nVerdicts, static_cast<long long>(BURST));
    EXPECT_EQ(nAnswered, static_cast<long long>(BURST) + 1);
    // Lines share the service's kept connections: no more than are ever in flight at once.
    EXPECT_GE(nConnections, 1);
    // The bound leaves room for one connection beyond the cap on requests in flight.
    EXPECT_LE(nConnections,
              static_cast<long long>(Korvane::ChatFilterThread::m_nMaxRequestsInFlight) + 1);
}

}  // namespace
