/*
 * Runs the built quillon-filter-service as a child process and checks its exit status, its printed
 * text and its answers over loopback HTTP. The tests that need a live service mostly start it with
 * --port 0, wait for the start line and take the port from the check URL there, so the wait has to
 * come before the URL is read. They then send requests, stop the process with a signal and compare
 * its collected output. Word lists and raw client sockets belong to small owner objects, which
 * release them however a test ends.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <quillon/QuillonVersion.h>

#include "ServiceProcess.h"

using quillon_service_test::ServiceProcess;

namespace {

const std::string START = "quillon-filter-service: listening on http://127.0.0.1:";

// The port of a check URL such as http://127.0.0.1:40211/check.
int PortOf(const std::string& strCheckUrl) {
    // The last colon is the one before the port; the scheme's colon comes earlier. The rest, such
    // as "40211/check", goes to stoi whole, which stops at the slash and gives 40211.
    const size_t nColon = strCheckUrl.rfind(':');
    return nColon == std::string::npos ? -1 : std::stoi(strCheckUrl.substr(nColon + 1));
}

// Each call has a client of its own and so opens a new connection, which the connection counts in
// the stop line rely on. The result is false when no answer came at all; any HTTP status counts as
// an answer.
httplib::Result Check(int nPort, const std::string& strTarget,
                      const httplib::Headers& headers = {}) {
    httplib::Client client("127.0.0.1", nPort);
    // The targets are already percent-encoded and must go out as written, since the verbose log is
    // compared with the same text.
    client.set_url_encode(false);
    return client.Get(strTarget, headers);
}

// A word list in a file of its own, removed at the end of the test.
class ListFile {
public:
    explicit ListFile(const std::string& strText) {
        char szPath[] = "/tmp/quillon-words-XXXXXX";
        // mkstemp replaces the X's in place, so the template has to be a writable array and the
        // path is copied only after the call.
        const int nFd = mkstemp(szPath);
        m_strPath = szPath;
        if (nFd >= 0) {
            EXPECT_EQ(write(nFd, strText.data(), strText.size()),
                      static_cast<ssize_t>(strText.size()));
            close(nFd);
        }
    }
    ~ListFile() { unlink(m_strPath.c_str()); }
    // A copy would unlink the same path, taking the list away while the other object still names
    // it.
    ListFile(const ListFile&) = delete;
    ListFile& operator=(const ListFile&) = delete;

    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

TEST(ServiceProgram, HelpListsEveryOption) {
    ServiceProcess service({"--help"});
    EXPECT_EQ(service.WaitForExit(), 0);
    for (const char* szOption :
         {"--listen ADDRESS", "--port N", "--words FILE", "--threads N", "--certificate FILE",
          "--key FILE", "--client-ca FILE", "--no-session-resumption", "--idle-timeout SECONDS",
          "--requests-per-connection N", "--quiet", "--verbose", "--help", "--version",
          "SIGINT or SIGTERM"}) {
        EXPECT_NE(service.Output().find(szOption), std::string::npos) << szOption;
    }
}

TEST(ServiceProgram, VersionIsTheProjectsOwn) {
    ServiceProcess service({"--version"});
    EXPECT_EQ(service.WaitForExit(), 0);
    // The whole output is compared, so even one extra line would fail.
    EXPECT_EQ(service.Output(), std::string("quillon-filter-service ") + QUILLON_VERSION + "\n");
}

TEST(ServiceProgram, ABadOptionExitsWithStatusTwo) {
    ServiceProcess service({"--port", "http"});
    // Status 2 stands for a command line that cannot be read; the start failures in the tests
    // below end with 1.
    EXPECT_EQ(service.WaitForExit(), 2);
    EXPECT_EQ(service.Errors(),
              "quillon-filter-service: --port wants a number from 0 to 65535, not http\n"
              "Try 'quillon-filter-service --help'.\n");
}

TEST(ServiceProgram, AMissingWordListIsAnErrorNeverAServiceThatAcceptsAll) {
    ServiceProcess service({"--port", "0", "--words", "/nonexistent/words.txt"});
    EXPECT_EQ(service.WaitForExit(), 1);
    EXPECT_EQ(service.Errors(),
              "quillon-filter-service: cannot open word list /nonexistent/words.txt: No such file "
              "or directory\n");
    // Empty output shows that no start line was printed before the error.
    EXPECT_EQ(service.Output(), "");
}

TEST(ServiceProgram, AWordListWithoutEntriesIsAnError) {
    // The file can be opened and read, so this reaches the check for entries and not the one for a
    // missing file.
    const ListFile list("# nothing but a comment\n");
    ServiceProcess service({"--port", "0", "--words", list.Path()});
    EXPECT_EQ(service.WaitForExit(), 1);
    EXPECT_EQ(service.Errors(),
              "quillon-filter-service: word list " + list.Path() + ", the list has no entries\n");
}

TEST(ServiceProgram, ATakenPortIsAnError) {
    // It lives until the end of the test and so holds its port while the second service tries to
    // bind it.
    ServiceProcess first({"--port", "0"});
    ASSERT_TRUE(first.WaitUntilListening()) << first.Errors();
    const std::string strPort = std::to_string(PortOf(first.CheckUrl()));
    ServiceProcess second({"--port", strPort});
    EXPECT_EQ(second.WaitForExit(), 1);
    EXPECT_EQ(second.Errors(), "quillon-filter-service: cannot listen on 127.0.0.1 port " +
                                   strPort + ": Address already in use\n");
}

class StopSignal : public testing::TestWithParam<int> {};

TEST_P(StopSignal, StopsCleanlyAndCountsWhatItAnswered) {
    ServiceProcess service({"--port", "0", "--threads", "2"});
    ASSERT_TRUE(service.WaitUntilListening()) << service.Errors();
    // rfind with position 0 can match only at the very start, so nothing may be printed before the
    // start line.
    EXPECT_EQ(service.Output().rfind(START, 0), 0u) << service.Output();
    EXPECT_NE(service.Output().find("(10 words from the built-in list, 2 threads)\n"),
              std::string::npos);
    const int nPort = PortOf(service.CheckUrl());
    // A request without text is answered but brings no verdict. With the one below that makes 2
    // answers, 1 verdict and 2 connections in the stop line.
    ASSERT_TRUE(Check(nPort, "/check"));
    const auto verdict = Check(nPort, "/check?text=This%20is%20a%20test%21");
    ASSERT_TRUE(verdict);
    EXPECT_EQ(verdict->body, "{\"result-code\": 0, \"badwords\": []}");
    // Stop returns once the process has ended, so the final line is looked for only after this.
    EXPECT_EQ(service.Stop(GetParam()), 0);
    const std::string strStopLine = std::string("quillon-filter-service: stopped on ") +
                                    (GetParam() == SIGINT ? "SIGINT" : "SIGTERM") +
                                    "; requests answered: 2, verdicts: 1, connections: 2\n";
    EXPECT_NE(service.Output().find(strStopLine), std::string::npos) << service.Output();
    EXPECT_EQ(service.Errors(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, StopSignal, testing::Values(SIGINT, SIGTERM),
                         [](const testing::TestParamInfo<int>& info) {
                             // Names the two cases by signal instead of by index.
                             return std::string(info.param == SIGINT ? "Interrupt" : "Terminate");
                         });

TEST(ServiceProgram, JudgesWithAnotherListAndLogsEachRequestWhenVerbose) {
    const ListFile list("frack\n");
    ServiceProcess service({"--port", "0", "--words", list.Path(), "--verbose"});
    ASSERT_TRUE(service.WaitUntilListening()) << service.Errors();
    EXPECT_NE(service.Output().find("(1 words from " + list.Path()), std::string::npos);
    const int nPort = PortOf(service.CheckUrl());
    // The list holds "frack" in small letters, so the match has to ignore case and the encoded
    // exclamation mark, and the answer gives the word as listed.
    const auto bad = Check(nPort, "/check?text=FRACK%21");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body, "{\"result-code\": 1, \"badwords\": [\"frack\"]}");
    // The built-in list rejects "darn", as the test of kept connections shows. It passes here
    // because --words replaces that list and does not add to it.
    const auto good = Check(nPort, "/check?text=darn", {{"X-Request-Id", "b1d5c0ffee"}});
    ASSERT_TRUE(good);
    EXPECT_EQ(good->body, "{\"result-code\": 0, \"badwords\": []}");
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    // The log line carries the request's X-Request-Id, or "-" when it sent none. The search begins
    // at the space before GET, leaving open what the line starts with.
    EXPECT_NE(service.Output().find(" GET /check?text=FRACK%21 200 - "
                                    "{\"result-code\": 1, \"badwords\": [\"frack\"]}\n"),
              std::string::npos)
        << service.Output();
    EXPECT_NE(service.Output().find(
                  " GET /check?text=darn 200 b1d5c0ffee {\"result-code\": 0, \"badwords\": []}\n"),
              std::string::npos)
        << service.Output();
}

TEST(ServiceProgram, QuietPrintsNothingWhileItServes) {
    // The quiet service prints no start line to learn its port from.
    const int nPort = quillon_service_test::FreeLoopbackPort();
    ServiceProcess service({"--port", std::to_string(nPort), "--quiet"});
    httplib::Result probe = Check(nPort, "/check");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Until the service listens, connections are refused and the result is false, so it asks again
    // every 20 ms for up to 10 s.
    while (!probe && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        probe = Check(nPort, "/check");
    }
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->status, 200);
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    EXPECT_EQ(service.Output(), "");
    EXPECT_EQ(service.Errors(), "");
}

// Threads of a running process, or -1.
int ThreadsOf(pid_t nPid) {
    std::ifstream status("/proc/" + std::to_string(nPid) + "/status");
    std::string strField;
    // Reads the file word by word; the number is the word after the "Threads:" label.
    while (status >> strField) {
        if (strField == "Threads:") {
            int nThreads = -1;
            status >> nThreads;
            return nThreads;
        }
    }
    return -1;
}

// Client connections of the test's own, closed at the end.
class Connections {
public:
    ~Connections() {
        for (const int nFd : m_Fds) {
            close(nFd);
        }
    }
    bool Open(int nPort) {
        const int nFd = socket(AF_INET, SOCK_STREAM, 0);
        if (nFd < 0) {
            return false;
        }
        // Stored before connecting, so the destructor also closes a socket whose connection
        // failed.
        m_Fds.push_back(nFd);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(nFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    }
    const std::vector<int>& Fds() const { return m_Fds; }

private:
    std::vector<int> m_Fds;
};

// One whole answer read from a kept connection: its status line and body, or
// "" if the connection closed or stayed silent for 10 s.
std::string ReadAnswer(int nFd) {
    std::string strRead;
    char buffer[1024];
    pollfd entry{nFd, POLLIN, 0};
    // The 10 s start anew with each piece that arrives, as an answer may come in several reads.
    while (poll(&entry, 1, 10000) == 1) {
        const ssize_t nRead = read(nFd, buffer, sizeof(buffer));
        if (nRead <= 0) {
            return "";
        }
        strRead.append(buffer, static_cast<size_t>(nRead));
        const size_t nHeaderEnd = strRead.find("\r\n\r\n");
        const size_t nLength = strRead.find("Content-Length: ");
        // The answer is whole once the header, its 4-byte blank line and the announced body are
        // in. For the 40-byte "darn" verdict that is nHeaderEnd + 44 bytes; the 16 skipped are the
        // length of "Content-Length: ".
        if (nHeaderEnd != std::string::npos && nLength != std::string::npos &&
            strRead.size() >= nHeaderEnd + 4 + std::stoul(strRead.substr(nLength + 16))) {
            return strRead.substr(0, strRead.find("\r\n")) + " " + strRead.substr(nHeaderEnd + 4);
        }
    }
    return "";
}

// Kept connections hold no thread: a service of two threads keeps thousands
// open and answers on each of them again.
TEST(ServiceProgram, KeepsThousandsOfConnectionsOnTwoThreads) {
    constexpr size_t CONNECTIONS = 2048;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // The test itself holds 2048 sockets; the 64 more leave room for its other descriptors, such
    // as the pipes to the service.
    const rlim_t nNeeded = CONNECTIONS + 64;
    if (limit.rlim_cur < nNeeded) {
        if (limit.rlim_max < nNeeded) {
            GTEST_SKIP() << "needs " << nNeeded << " descriptors; the hard limit is "
                         << limit.rlim_max;
        }
        // Raised before the service starts, because a child process inherits the limit and needs a
        // descriptor for each connection too.
        limit.rlim_cur = nNeeded;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ServiceProcess service({"--port", "0", "--threads", "2"});
    ASSERT_TRUE(service.WaitUntilListening()) << service.Errors();
    const int nPort = PortOf(service.CheckUrl());
    Connections connections;
    for (size_t i = 0; i < CONNECTIONS; ++i) {
        ASSERT_TRUE(connections.Open(nPort)) << "connection " << i;
    }
    const std::string strRequest = "GET /check?text=darn HTTP/1.1\r\nHost: quillon\r\n\r\n";
    const std::string strAnswer = "HTTP/1.1 200 OK {\"result-code\": 1, \"badwords\": [\"darn\"]}";
    // The second round uses the same sockets, so it succeeds only if the service kept them open
    // after the first answer.
    for (int nRound = 0; nRound < 2; ++nRound) {
        // All requests are written before any answer is read, so two threads face 2048 connections
        // with work at once.
        for (const int nFd : connections.Fds()) {
            ASSERT_EQ(write(nFd, strRequest.data(), strRequest.size()),
                      static_cast<ssize_t>(strRequest.size()));
        }
        size_t nAnswered = 0;
        for (const int nFd : connections.Fds()) {
            nAnswered += ReadAnswer(nFd) == strAnswer ? 1 : 0;
        }
        EXPECT_EQ(nAnswered, CONNECTIONS) << "round " << nRound;
        // The main thread, its one helper and the signal waiter.
        EXPECT_LE(ThreadsOf(service.Pid()), 3) << "round " << nRound;
    }
    EXPECT_EQ(service.Stop(SIGTERM), 0);
    // Two rounds over 2048 connections make 4096 requests, each with a verdict, and no connection
    // was opened anew.
    EXPECT_NE(service.Output().find("requests answered: 4096, verdicts: 4096, connections: 2048\n"),
              std::string::npos)
        << service.Output();
}

}  // namespace
