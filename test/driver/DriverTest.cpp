/*
 * Runs the console driver as a child process and checks it from outside: what it prints, which
 * requests reach the service, how it exits and what terminal settings it leaves. Each test starts
 * a ScriptedServer first, because the driver gets that server's address through its environment,
 * and then the driver itself, mostly on a PtySession. Keys are typed once the transcript or the
 * server shows that the step before is done, which keeps the order of events known without
 * sleeping. The test of ended input uses a fork and a pipe instead of a terminal.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DriverLines.h"
#include "PtySession.h"
#include "ScriptedServer.h"
#include "TemporaryDirectory.h"
#include "Transcript.h"

using quillon_test::HttpResponse;
using quillon_test::Occurrences;
using quillon_test::PtySession;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::SortedLines;
using quillon_test::TemporaryDirectory;
using quillon_test::UpToNewline;

using quillon_test::AvailableLine;
using quillon_test::ServiceAt;
using quillon_test::SINGLE_VERDICT;
using quillon_test::START_LINE;
using quillon_test::STOP_LINE;

namespace {

// An upper bound for one wait, not for a whole test; a wait ends as soon as its condition holds.
constexpr std::chrono::seconds WAIT{10};
const std::string PROBE_REQUEST = "GET /check HTTP/1.1";
// Only the text is sent, percent-encoded; the 65:65: before it in the verdict line is not part of
// the request.
const std::string SINGLE_REQUEST = "GET /check?text=This%20is%20a%20test%21 HTTP/1.1";
// "(#" percent-encoded. NumberOf skips its six characters by a literal 6, so the two must change
// together.
const std::string NUMBERED_MARK = "%28%23";

// The test's name for a signal: its abbreviation, or RT and its number.
std::string SignalName(int nSignal) {
    // Real-time signals have no abbreviation and give null here, so SIGRTMIN becomes RT34 where
    // its number is 34.
    const char* szName = sigabbrev_np(nSignal);
    return szName != nullptr ? szName : "RT" + std::to_string(nSignal);
}

std::string NumberedRequest(int i) {
    return "GET /check?text=This%20is%20a%20test%21%20" + NUMBERED_MARK + std::to_string(i) +
           "%29 HTTP/1.1";
}

std::string NumberedVerdict(int i) {
    return "******* Good : 65:65:This is a test! (#" + std::to_string(i) + ").\n\r";
}

// The number of a line queued by key "2", or -1.
int NumberOf(const std::string& strRequestLine) {
    const size_t nMark = strRequestLine.find(NUMBERED_MARK);
    // atoi stops at the "%" of the closing "%29", so "%28%237%29" gives 7.
    return nMark == std::string::npos ? -1 : atoi(strRequestLine.c_str() + nMark + 6);
}

// Goes field by field, so a failure names the setting that differs and padding bytes in the struct
// cannot cause one.
void ExpectSameSettings(const termios& before, const termios& after) {
    EXPECT_EQ(before.c_iflag, after.c_iflag);
    EXPECT_EQ(before.c_oflag, after.c_oflag);
    EXPECT_EQ(before.c_cflag, after.c_cflag);
    EXPECT_EQ(before.c_lflag, after.c_lflag);
    EXPECT_EQ(0, memcmp(before.c_cc, after.c_cc, sizeof(before.c_cc)));
    EXPECT_EQ(cfgetispeed(&before), cfgetispeed(&after));
    EXPECT_EQ(cfgetospeed(&before), cfgetospeed(&after));
}

// Without ICANON a key arrives without Enter, without ECHO typed keys stay out of the transcript,
// and without ISIG byte 3 is plain input instead of an interrupt. Without OPOST the "\n\r" line
// ends reach the master unchanged.
void ExpectRaw(const termios& settings) {
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(settings.c_oflag & OPOST, 0u);
}

// Answers the probe and every filter request with Good. A numbered line is
// answered only once the program has closed the connection of the line before
// it, which it does when that transfer ends, so the verdicts come back in order.
Reply AnswerGoodInOrder(const ScriptedServer& server, const std::string& strRequestLine) {
    const int nNumber = NumberOf(strRequestLine);
    if (nNumber > 0 && !server.WaitForClosedByClient(NumberedRequest(nNumber - 1), WAIT)) {
        return Reply::CloseWithoutAnswer();
    }
    return Reply::Bytes(HttpResponse(200, "{\"result-code\": 0, \"badwords\": []}"));
}

TEST(ConsoleDriver, JudgesTestLinesOnKeysAndRestoresTheTerminalAtQuit) {
    // The handler uses the server it is handed to; the first request can come only from the
    // driver, which starts after the server is built.
    ScriptedServer server([&server](const std::string& strRequestLine) {
        return AnswerGoodInOrder(server, strRequestLine);
    });
    PtySession session(QUILLON_DRIVER_PATH, ServiceAt(server.CheckUrl()));
    const std::string AVAILABLE_LINE = AvailableLine(server.CheckUrl());

    ASSERT_TRUE(session.ReadUntilContains(UpToNewline(START_LINE), WAIT));
    // Checked right after the start line, so the driver must have switched the terminal before
    // printing it.
    ExpectRaw(session.CurrentSettings());
    ASSERT_TRUE(session.ReadUntilContains(UpToNewline(AVAILABLE_LINE), WAIT));

    session.Type("1");
    // This verdict must be back before "1" is typed again, or the second line could not be
    // answered from the cache and the request count below would change.
    ASSERT_TRUE(session.ReadUntilContains(UpToNewline(SINGLE_VERDICT), WAIT));
    // Keys without a meaning, the interrupt key among them, change nothing;
    // the "1" behind them shows they have all been read.
    session.Type(
        "xQ\x03"
        "1");
    // The keys above are split into two literals because "\x031" would be read as one hex escape.
    ASSERT_TRUE(session.ReadUntil(
        [](const std::string& strTranscript) {
            // Counts to two, since the first verdict is already in the transcript and a plain
            // search would succeed at once.
            return Occurrences(strTranscript, UpToNewline(SINGLE_VERDICT)) == 2;
        },
        WAIT));
    session.Type("2");
    // Waiting for the last number is enough, because AnswerGoodInOrder makes the verdicts come
    // back in order.
    ASSERT_TRUE(session.ReadUntilContains(UpToNewline(NumberedVerdict(99)), WAIT));
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(WAIT), 0);

    std::string strExpected = START_LINE + AVAILABLE_LINE + SINGLE_VERDICT + SINGLE_VERDICT;
    for (int i = 0; i < 100; ++i) {
        strExpected += NumberedVerdict(i);
    }
    // Comparing the whole transcript also shows that the keys without a meaning printed nothing.
    EXPECT_EQ(session.Transcript(), strExpected + STOP_LINE);
    ExpectSameSettings(session.SettingsBeforeStart(), session.SettingsAfterExit());

    // The second "1" is answered from the verdict cache, with the same
    // verdict line and no request. The hundred transfers run at once, so
    // their requests arrive in any order.
    std::vector<std::string> requests = server.RequestLines();
    // 1 probe, 1 single line and 100 numbered lines. The assertion also guards the begin() + 2
    // iterators below.
    ASSERT_EQ(requests.size(), 102u);
    EXPECT_EQ(std::vector<std::string>(requests.begin(), requests.begin() + 2),
              (std::vector<std::string>{PROBE_REQUEST, SINGLE_REQUEST}));
    std::vector<std::string> numbered(requests.begin() + 2, requests.end());
    std::vector<std::string> expectedNumbered;
    for (int i = 0; i < 100; ++i) {
        expectedNumbered.push_back(NumberedRequest(i));
    }
    // Both lists are sorted as text, so it does not matter that 10 sorts before 2.
    std::sort(numbered.begin(), numbered.end());
    std::sort(expectedNumbered.begin(), expectedNumbered.end());
    EXPECT_EQ(numbered, expectedNumbered);
}

TEST(ConsoleDriver, QuitWithAVerdictOutstandingNeverPrintsIt) {
    ScriptedServer server([](const std::string& strRequestLine) {
        // The probe is answered so that the driver reports the filter as available; the chat
        // line's request is then left hanging.
        return strRequestLine == PROBE_REQUEST ? Reply::Bytes(HttpResponse(200, "{}"))
                                               : Reply::Hold();
    });
    PtySession session(QUILLON_DRIVER_PATH, ServiceAt(server.CheckUrl()));
    const std::string AVAILABLE_LINE = AvailableLine(server.CheckUrl());
    ASSERT_TRUE(session.ReadUntilContains(UpToNewline(AVAILABLE_LINE), WAIT));

    session.Type("1");
    // The second request is the chat line's. Without this wait "q" could overtake it, and no
    // verdict would be outstanding at the quit.
    ASSERT_TRUE(server.WaitForRequests(2, WAIT));
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(WAIT), 0);

    EXPECT_EQ(session.Transcript(), START_LINE + AVAILABLE_LINE + STOP_LINE);
    ExpectSameSettings(session.SettingsBeforeStart(), session.SettingsAfterExit());
    EXPECT_EQ(server.RequestLines(), (std::vector<std::string>{PROBE_REQUEST, SINGLE_REQUEST}));
}

TEST(ConsoleDriver, WithItsConsolePointedAtAFilePrintsNothingAndTheFileHoldsEveryLine) {
    ScriptedServer server([](const std::string&) {
        return Reply::Bytes(HttpResponse(200, "{\"result-code\": 0, \"badwords\": []}"));
    });
    TemporaryDirectory directory;
    const std::string strConsole = directory.Path() + "/console";
    PtySession::Environment environment = ServiceAt(server.CheckUrl());
    environment.emplace_back("QUILLON_TEST_CONSOLE_FILE", strConsole);
    PtySession session(QUILLON_DRIVER_PATH, environment);
    // The terminal stays silent in this test, so progress is read from the server: the first reply
    // is the probe's.
    ASSERT_TRUE(server.WaitForRepliesSent(1, WAIT));
    session.Type("1");
    // The closed connections are the probe's and the chat line's, so the line's transfer has ended
    // before "q" is typed.
    ASSERT_TRUE(server.WaitForClosedByClient(2, WAIT));
    session.Type("q");
    EXPECT_EQ(session.WaitForExit(WAIT), 0);

    EXPECT_EQ(session.Transcript(), "");
    // Read only after the exit, when the buffered console lines have been written out.
    std::ifstream file(strConsole);
    const std::string strFile((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
    EXPECT_EQ(strFile, START_LINE + AvailableLine(server.CheckUrl()) + SINGLE_VERDICT + STOP_LINE);
}

// Runs the driver with standard input at its end from the start (no terminal,
// as under a closed pipe) and collects what it prints until it exits.
struct EndedInput {
    // Stays false when the pipe could not be made or the driver had to be killed; nStatus means
    // something only when this is true.
    bool bExited = false;
    // The raw value from waitpid, to be read with WIFEXITED and WEXITSTATUS.
    int nStatus = 0;
    std::string strOutput;
};

EndedInput RunWithInputAtItsEnd(const std::string& strCheckUrl) {
    EndedInput ended;
    int output[2];
    // O_CLOEXEC drops both pipe ends at the exec, but dup2 clears the flag on its copy, so
    // descriptor 1 is the write end the driver keeps.
    if (pipe2(output, O_CLOEXEC) != 0) {
        return ended;
    }
    const pid_t nPid = fork();
    if (nPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int nNull = open("/dev/null", O_RDONLY);
        dup2(nNull, 0);
        dup2(output[1], 1);
        setenv("QUILLON_TEST_FILTER_ADDRESS", strCheckUrl.c_str(), 1);
        execl(QUILLON_DRIVER_PATH, QUILLON_DRIVER_PATH, static_cast<char*>(nullptr));
        // Reached only when execl fails; _exit skips the exit handlers and stdio buffers copied
        // from the test process.
        _exit(127);
    }
    // While the parent held a write end, read would never report the end of the output.
    close(output[1]);
    const auto deadline = std::chrono::steady_clock::now() + WAIT;
    char buffer[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd readable{output[0], POLLIN, 0};
        // Polls in slices of 100 ms so that the deadline is still checked while the driver prints
        // nothing.
        if (poll(&readable, 1, 100) > 0) {
            const ssize_t nRead = read(output[0], buffer, sizeof(buffer));
            if (nRead <= 0) {
                break;
            }
            ended.strOutput.append(buffer, static_cast<size_t>(nRead));
        }
    }
    close(output[0]);
    // Shares the deadline with the reading above, so both together take at most about WAIT.
    while (std::chrono::steady_clock::now() < deadline && !ended.bExited) {
        ended.bExited = waitpid(nPid, &ended.nStatus, WNOHANG) == nPid;
    }
    if (!ended.bExited) {
        kill(nPid, SIGKILL);
        waitpid(nPid, nullptr, 0);
    }
    return ended;
}

TEST(DriverInput, AtItsEndTheDriverStopsAsOnQAndExitsZero) {
    ScriptedServer server([](const std::string&) { return Reply::Bytes(HttpResponse(200, "{}")); });
    const EndedInput ended = RunWithInputAtItsEnd(server.CheckUrl());
    ASSERT_TRUE(ended.bExited) << "the driver went on without input: " << ended.strOutput;
    EXPECT_TRUE(WIFEXITED(ended.nStatus) && WEXITSTATUS(ended.nStatus) == 0);
    // rfind with position 0 tries only the start of the string, so this is a prefix test. What
    // comes between the start and stop lines is left open.
    EXPECT_EQ(ended.strOutput.rfind(START_LINE, 0), 0u) << ended.strOutput;
    EXPECT_EQ(Occurrences(ended.strOutput, STOP_LINE), 1u) << ended.strOutput;
}

// A signal that ends the driver, and whether its default action dumps core.
struct SignalCase {
    int nSignal;
    bool bDumpsCore;
};

// GoogleTest finds this by argument lookup and uses it to show the parameter in its messages.
void PrintTo(const SignalCase& c, std::ostream* os) {
    *os << SignalName(c.nSignal);
}

class EndedBySignal : public testing::TestWithParam<SignalCase> {};

// The terminal comes back first. A core-dumping signal then ends the driver
// itself (so the dump is made where one is allowed); any other exits with
// 128 plus the signal.
TEST_P(EndedBySignal, PutsTheTerminalBackAndEndsAsTheSignalSays) {
    const SignalCase& c = GetParam();
    ScriptedServer server([](const std::string&) { return Reply::Bytes(HttpResponse(200, "{}")); });
    PtySession session(QUILLON_DRIVER_PATH, ServiceAt(server.CheckUrl()));
    ASSERT_TRUE(session.ReadUntilContains(UpToNewline(START_LINE), WAIT));
    ExpectRaw(session.CurrentSettings());

    session.Signal(c.nSignal);
    // SIGTERM, 15, must give 143 and no exit signal; SIGSEGV, 11, must give -1 and exit signal 11.
    // A timeout gives -1 too, and the next check tells it apart.
    EXPECT_EQ(session.WaitForExit(WAIT), c.bDumpsCore ? -1 : 128 + c.nSignal);
    EXPECT_EQ(session.ExitSignal(), c.bDumpsCore ? c.nSignal : 0);
    ExpectSameSettings(session.SettingsBeforeStart(), session.SettingsAfterExit());
}

std::vector<SignalCase> EndingSignals() {
    std::vector<SignalCase> cases;
    // SIGKILL and SIGSTOP cannot be caught, so a driver could not restore the terminal on them and
    // they have no case here.
    for (int nSignal : {SIGTERM, SIGHUP, SIGINT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM, SIGVTALRM,
                        SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGRTMIN, SIGRTMAX}) {
        cases.push_back(SignalCase{nSignal, false});
    }
    for (int nSignal :
         {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ}) {
        cases.push_back(SignalCase{nSignal, true});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Signals, EndedBySignal, testing::ValuesIn(EndingSignals()),
                         [](const testing::TestParamInfo<SignalCase>& info) {
                             // Test names must be unique and made of letters, digits and
                             // underscores, which "TERM" and "RT34" satisfy.
                             return SignalName(info.param.nSignal);
                         });

}  // namespace
