// A chat line that carries a terminal query (ESC [ c) must not make a real
// terminal answer on the host's standard input, where the console driver
// would read the answer as keys. tmux is the real terminal here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ScriptedServer.h"
#include "TemporaryDirectory.h"

extern char** environ;

using quillon_test::HttpResponse;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::TemporaryDirectory;

namespace {

// Runs a program found on PATH and waits for it; its exit status, or -1.
int RunProgram(std::vector<std::string> arguments, const std::string& strOutputPath = "/dev/null") {
    std::vector<char*> argv;
    for (std::string& strArgument : arguments) {
        argv.push_back(&strArgument[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, strOutputPath.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t nPid = -1;
    const int nSpawned = posix_spawnp(&nPid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    int nStatus = 0;
    if (nSpawned != 0 || waitpid(nPid, &nStatus, 0) != nPid) {
        return -1;
    }
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

std::string ReadAll(const std::string& strPath) {
    std::ifstream file(strPath);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

// A tmux server of the test's own, on a socket in its own directory.
class Tmux {
public:
    explicit Tmux(const std::string& strDirectory)
        : m_strSocket(strDirectory + "/tmux.sock"), m_strConfig(strDirectory + "/tmux.conf") {
        // The pane stays after the host exits, so the screen can still be read.
        std::ofstream(m_strConfig) << "set -g remain-on-exit on\n";
    }
    ~Tmux() { Command({"kill-server"}); }
    Tmux(const Tmux&) = delete;
    Tmux& operator=(const Tmux&) = delete;

    int Command(std::vector<std::string> arguments, const std::string& strOutput = "/dev/null") {
        arguments.insert(arguments.begin(), {"tmux", "-S", m_strSocket, "-f", m_strConfig});
        return RunProgram(arguments, strOutput);
    }

private:
    std::string m_strSocket;
    std::string m_strConfig;
};

TEST(TerminalQuery, AChatLineThatQueriesTheTerminalGetsNoAnswerOnTheHostsInput) {
    if (RunProgram({"tmux", "-V"}) != 0) {
        GTEST_SKIP() << "tmux is not installed (scripts/install-deps installs it)";
    }
    ScriptedServer server(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, "{\"result-code\": 0}")); });
    TemporaryDirectory directory;
    const std::string strReport = directory.Path() + "/report";
    Tmux tmux(directory.Path());
    ASSERT_EQ(tmux.Command({"new-session", "-d", "-x", "120", "-y", "20",
                            std::string(QUILLON_TERMINAL_QUERY_HOST) + " " + server.CheckUrl() +
                                " " + strReport}),
              0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadAll(strReport).find('\n') == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::string strScreenPath = directory.Path() + "/screen";
    ASSERT_EQ(tmux.Command({"capture-pane", "-p"}, strScreenPath), 0);

    EXPECT_EQ(ReadAll(strReport), "verdict 1\nheard 0\n");
    EXPECT_NE(ReadAll(strScreenPath).find("******* Good : 65:65:\\x1b[c hello."), std::string::npos)
        << ReadAll(strScreenPath);
}

}  // namespace
