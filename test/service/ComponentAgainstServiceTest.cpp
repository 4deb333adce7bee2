/*
 * Runs small tables of chat lines with known verdicts through the component against a real service
 * process, once with the default word list and once with a list written to a temporary file. A
 * shared helper starts the service, has the lines judged, and compares the verdicts, the
 * component's printed output and the service's closing totals with the table.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "ChatDataInterface.h"
#include "ComponentRun.h"
#include "ServiceProcess.h"
#include "Transcript.h"

using Korvane::ChatFilterMessage;
using quillon_service_test::ServiceProcess;
using quillon_test::JudgeThroughComponent;
using quillon_test::Occurrences;

namespace {

constexpr std::chrono::seconds DEADLINE{30};

struct Line {
    std::string strText;
    ChatFilterMessage::FilterResult eVerdict;
};

// The closing full stop and line ending matter to the count: without them the line for "This is a
// test!" would also be found inside the one for "This is a test! (#7)".
std::string VerdictLine(const Line& line) {
    switch (line.eVerdict) {
        case ChatFilterMessage::FR_Good:
            return "******* Good : " + line.strText + ".\n\r";
        case ChatFilterMessage::FR_Bad:
            return "******* Bad  : " + line.strText + ".\n\r";
        default:
            return "******* Error: " + line.strText + ".\n\r";
    }
}

// One request more than the lines sent is expected, for the component's availability probe: 12
// lines give 13 requests and 12 verdicts. The text ends before the connection count, which is left
// unchecked.
std::string StopLine(size_t nSent) {
    return "stopped on SIGTERM; requests answered: " + std::to_string(nSent + 1) +
           ", verdicts: " + std::to_string(nSent) + ", connections: ";
}

// Runs the lines through the component against a service started with the
// given options, and checks every verdict, every printed verdict line and
// that the service judged each line it was sent exactly once.
void ExpectVerdicts(const std::vector<std::string>& serviceOptions,
                    const std::vector<Line>& lines) {
    std::vector<std::string> arguments{"--port", "0"};
    arguments.insert(arguments.end(), serviceOptions.begin(), serviceOptions.end());
    ServiceProcess service(arguments);
    ASSERT_TRUE(service.WaitUntilListening()) << service.Errors();

    std::vector<std::string> texts;
    for (const Line& line : lines) {
        texts.push_back(line.strText);
    }
    const auto run = JudgeThroughComponent(service.CheckUrl(), texts, DEADLINE);

    // Lines expected to end in Error are taken as never sent, so they are subtracted from the
    // service's expected totals.
    size_t nRefused = 0;
    for (size_t i = 0; i < lines.size(); ++i) {
        EXPECT_EQ(run.verdicts[i], lines[i].eVerdict) << lines[i].strText;
        // Exactly one match is required, so a table must not repeat a line.
        EXPECT_EQ(Occurrences(run.strPrinted, VerdictLine(lines[i])), 1u) << lines[i].strText;
        nRefused += lines[i].eVerdict == ChatFilterMessage::FR_Error ? 1 : 0;
    }
    EXPECT_EQ(
        Occurrences(run.strPrinted, "Chat filter available - '" + service.CheckUrl() + "'.\n\r"),
        1u);
    EXPECT_EQ(Occurrences(run.strPrinted, "Cannot process chat message.\n\r"), nRefused);
    EXPECT_EQ(Occurrences(run.strPrinted, "Curl error"), 0u) << run.strPrinted;
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    EXPECT_EQ(Occurrences(service.Output(), StopLine(lines.size() - nRefused)), 1u)
        << service.Output();
}

TEST(ComponentAgainstService, JudgesAMixOfTextsWithTheDefaultList) {
    // Matching ignores case and goes by whole words: "HECK" is bad but "heckle" is good, and a
    // hyphen ends a word while an accented letter continues it. Of the 14 lines the last two are
    // refused, which leaves 12 verdicts for the service to report.
    ExpectVerdicts({}, {{"65:65:This is a test!", ChatFilterMessage::FR_Good},
                        {"65:65:This is a test! (#7)", ChatFilterMessage::FR_Good},
                        {"65:65:Darn it!", ChatFilterMessage::FR_Bad},
                        {"30:alice:bob:what the HECK?", ChatFilterMessage::FR_Bad},
                        {"65:x:oh, gosh-darn it", ChatFilterMessage::FR_Bad},
                        {"65:x:heckle and jeckle", ChatFilterMessage::FR_Good},
                        {"65:x:time:12:00 drat", ChatFilterMessage::FR_Bad},
                        {"65:x:100% sure & 1+1=2?", ChatFilterMessage::FR_Good},
                        {"65:x:\u00c7a va, frick?", ChatFilterMessage::FR_Bad},
                        {"65:x:la pur\u00e9e", ChatFilterMessage::FR_Bad},
                        {"65:x:darn\u00e9", ChatFilterMessage::FR_Good},
                        {"65:x:", ChatFilterMessage::FR_Good},
                        {"85:x:darn", ChatFilterMessage::FR_Error},
                        {"65:x:" + std::string(86, '!'), ChatFilterMessage::FR_Error}});
}

TEST(ComponentAgainstService, JudgesWithAListOfPhrasesAndQuotes) {
    // mkstemp writes the final name over the X characters, so this has to be a writable array.
    char szPath[] = "/tmp/quillon-words-XXXXXX";
    const int nFd = mkstemp(szPath);
    ASSERT_GE(nFd, 0);
    // One entry per line; once the escapes are resolved, the file holds a bare double quote and a
    // single backslash.
    const std::string strList = "what the heck\nO\"Brien\nback\\slash\n";
    ASSERT_EQ(write(nFd, strList.data(), strList.size()), static_cast<ssize_t>(strList.size()));
    close(nFd);
    // The given list replaces the default one, which is why "darn" is good here.
    ExpectVerdicts({"--words", szPath}, {{"65:x:so WHAT THE HECK?", ChatFilterMessage::FR_Bad},
                                         {"65:x:what the heckle", ChatFilterMessage::FR_Good},
                                         {"65:x:Mr o\"brien!", ChatFilterMessage::FR_Bad},
                                         {"65:x:a back\\slash", ChatFilterMessage::FR_Bad},
                                         {"65:x:darn", ChatFilterMessage::FR_Good}});
    // A failed ASSERT inside the helper returns from the helper alone, so the file is still
    // removed.
    unlink(szPath);
}

}  // namespace
