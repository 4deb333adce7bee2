// The whole program under valgrind's memcheck, on a pseudo-terminal of its
// own, against the reference filter service on a port of its own.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "DriverLines.h"
#include "PtySession.h"
#include "ServiceProcess.h"
#include "TemporaryDirectory.h"
#include "Transcript.h"

using quillon_service_test::ServiceProcess;
using quillon_test::Occurrences;
using quillon_test::PtySession;
using quillon_test::SortedLines;
using quillon_test::UpToNewline;

using quillon_test::AvailableLine;
using quillon_test::ServiceAt;
using quillon_test::SINGLE_VERDICT;
using quillon_test::START_LINE;
using quillon_test::STOP_LINE;
using quillon_test::TemporaryDirectory;

namespace {

// Memcheck runs the program many times slower than it runs natively.
constexpr std::chrono::seconds WAIT{90};
// The start shared by the Good verdict lines; counting it tells how many lines have been judged so
// far.
const std::string GOOD = "******* Good : ";

// Anything but a Good verdict means the run has gone wrong; no need to wait it out.
bool WentWrong(const std::string& strTranscript) {
    // The search covers the whole transcript, so a failure seen once is reported by each later
    // call as well.
    for (const char* szWrong : {"******* Bad", "******* Error", "Curl error", "Cannot"}) {
        if (strTranscript.find(szWrong) != std::string::npos) {
            return true;
        }
    }
    return false;
}

// A file that cannot be opened gives an empty string, which the check for "HEAP SUMMARY" then
// rejects.
std::string ReadFile(const std::string& strPath) {
    std::ifstream file(strPath);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

TEST(ProgramUnderMemcheck, KeysOneTwoAndQuitLeaveNoErrorAndNothingDefinitelyLost) {
    if (std::string(QUILLON_VALGRIND).empty()) {
        GTEST_SKIP() << "valgrind is not installed (scripts/install-deps installs it)";
    }
    // Port 0 lets the system pick a free port, so CheckUrl is asked for only after the service
    // listens.
    ServiceProcess service({"--port", "0"});
    ASSERT_TRUE(service.WaitUntilListening()) << service.Errors();
    TemporaryDirectory directory;
    const std::string strLog = directory.Path() + "/memcheck.log";
    PtySession::Environment environment = ServiceAt(service.CheckUrl());
    // The report goes to a file of its own, because the transcript is compared exactly below.
    environment.emplace_back("QUILLON_MEMCHECK_LOG", strLog);
    const std::string AVAILABLE_LINE = AvailableLine(service.CheckUrl());

    PtySession session(QUILLON_DRIVER_UNDER_MEMCHECK, environment);
    ASSERT_TRUE(session.ReadUntil(
        [&](const std::string& strTranscript) {
            // A "CURL:" message also ends the wait, so a failed probe is reported by the next
            // assertion at once instead of after ninety seconds.
            return strTranscript.find(UpToNewline(AVAILABLE_LINE)) != std::string::npos ||
                   strTranscript.find("CURL:") != std::string::npos;
        },
        WAIT))
        << session.Transcript();
    ASSERT_NE(session.Transcript().find(UpToNewline(AVAILABLE_LINE)), std::string::npos)
        << session.Transcript();
    session.Type("1");
    ASSERT_TRUE(session.ReadUntil(
        [](const std::string& strTranscript) {
            // Stops on failure too; the assertion after the wait then tells the two outcomes
            // apart.
            return Occurrences(strTranscript, GOOD) == 1 || WentWrong(strTranscript);
        },
        WAIT))
        << session.Transcript();
    ASSERT_FALSE(WentWrong(session.Transcript())) << session.Transcript();
    session.Type("2");
    ASSERT_TRUE(session.ReadUntil(
        [](const std::string& strTranscript) {
            // 1 verdict from key "1" plus 100 from key "2".
            return Occurrences(strTranscript, GOOD) == 101 || WentWrong(strTranscript);
        },
        WAIT))
        << session.Transcript();
    ASSERT_FALSE(WentWrong(session.Transcript())) << session.Transcript();
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(WAIT), 0) << "memcheck found errors, or the program failed";

    const std::string strHead = START_LINE + AVAILABLE_LINE + SINGLE_VERDICT;
    const std::string& strTranscript = session.Transcript();
    ASSERT_EQ(strTranscript.substr(0, strHead.size()), strHead);
    // Ensures that the head and the stop line do not overlap; otherwise the unsigned subtraction
    // that cuts out the middle could wrap around.
    ASSERT_GE(strTranscript.size(), strHead.size() + STOP_LINE.size());
    EXPECT_EQ(strTranscript.substr(strTranscript.size() - STOP_LINE.size()), STOP_LINE);
    // The hundred transfers run at once, so their verdicts come back in any order.
    std::vector<std::string> expectedNumbered;
    for (int i = 0; i < 100; ++i) {
        expectedNumbered.push_back(GOOD + "65:65:This is a test! (#" + std::to_string(i) +
                                   ").\n\r");
    }
    // Sorted as text on both sides, so "(#10)" comes before "(#2)" in each. A missing, doubled or
    // foreign line still makes the lists differ.
    std::sort(expectedNumbered.begin(), expectedNumbered.end());
    EXPECT_EQ(SortedLines(strTranscript.substr(
                  strHead.size(), strTranscript.size() - strHead.size() - STOP_LINE.size())),
              expectedNumbered);

    const std::string strReport = ReadFile(strLog);
    // Shows first that memcheck got as far as its closing report, so that the checks below have
    // something to judge.
    ASSERT_NE(strReport.find("HEAP SUMMARY"), std::string::npos) << strReport;
    EXPECT_NE(strReport.find("ERROR SUMMARY: 0 errors"), std::string::npos) << strReport;
    // Memcheck prints the "definitely lost" line only when blocks are still allocated at exit.
    // When everything was freed it prints the other sentence, so either one counts.
    const bool bNothingLost =
        strReport.find("definitely lost: 0 bytes in 0 blocks") != std::string::npos ||
        strReport.find("All heap blocks were freed") != std::string::npos;
    EXPECT_TRUE(bNothingLost) << strReport;

    // The totals are looked up after the service has stopped. 1 probe, 1 single line and 100
    // numbered ones make 102 requests; the probe gets no verdict, which leaves 101.
    ASSERT_EQ(service.Stop(SIGTERM), 0);
    // The probe and one request per line, each answered once.
    EXPECT_NE(service.Output().find("requests answered: 102, verdicts: 101"), std::string::npos)
        << service.Output();
}

}  // namespace
