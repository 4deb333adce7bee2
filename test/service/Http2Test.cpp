// The component over https against nginx, which speaks HTTP/2 and logs each
// request's connection. nginx runs as one process of the test's own, on a
// port the kernel gave the test a moment before; should another program take
// it meanwhile, nginx fails to start and tries another.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "ComponentRun.h"
#include "Queues.h"
#include "SavedWorkerSettings.h"
#include "ServiceProcess.h"
#include "TemporaryDirectory.h"
#include "Transcript.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::Occurrences;

namespace {

constexpr std::chrono::seconds DEADLINE{30};

// nginx with a throwaway certificate, answering the check path: Bad for a
// text holding "darn", Good for any other.
class Nginx {
public:
    // nMaxStreams: the HTTP/2 streams nginx allows at once on a connection.
    explicit Nginx(size_t nMaxStreams = 512) : m_nMaxStreams(nMaxStreams) {
        const std::string strMake =
            std::string(QUILLON_MAKE_TEST_CERTIFICATES) + " '" + m_Directory.Path() + "'";
        EXPECT_EQ(system(strMake.c_str()), 0) << strMake;
        for (int nAttempt = 0; nAttempt < 5 && m_nPid < 0; ++nAttempt) {
            m_nPort = quillon_service_test::FreeLoopbackPort();
            WriteConfiguration();
            Start();
        }
        EXPECT_GT(m_nPid, 0) << "nginx did not start";
    }
    ~Nginx() {
        if (m_nPid > 0) {
            kill(m_nPid, SIGTERM);
            waitpid(m_nPid, nullptr, 0);
        }
    }
    Nginx(const Nginx&) = delete;
    Nginx& operator=(const Nginx&) = delete;

    std::string CheckUrl() const {
        return "https://127.0.0.1:" + std::to_string(m_nPort) + "/check";
    }
    std::string Path(const std::string& strName) const {
        return m_Directory.Path() + "/" + strName;
    }

    // One entry per request answered so far: its connection and its protocol.
    std::vector<std::pair<std::string, std::string>> Requests() const {
        std::vector<std::pair<std::string, std::string>> requests;
        std::ifstream log(Path("access.log"));
        std::string strConnection;
        std::string strProtocol;
        while (log >> strConnection >> strProtocol) {
            requests.emplace_back(strConnection, strProtocol);
        }
        return requests;
    }
    // Waits until nginx has logged nCount requests.
    bool WaitForRequests(size_t nCount) const {
        const auto start = std::chrono::steady_clock::now();
        while (Requests().size() < nCount) {
            if (std::chrono::steady_clock::now() - start > DEADLINE) {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

private:
    void WriteConfiguration() const {
        const std::string strDir = m_Directory.Path();
        std::ofstream conf(Path("nginx.conf"));
        conf << "daemon off;\nmaster_process off;\npid " << strDir << "/nginx.pid;\n"
             << "error_log " << strDir << "/error.log warn;\n"
             << "events { worker_connections 1024; }\n"
             << "http {\n"
             << "  log_format connections '$connection $server_protocol';\n"
             << "  access_log " << strDir << "/access.log connections;\n"
             << "  client_body_temp_path " << strDir << "/body;\n"
             << "  proxy_temp_path " << strDir << "/proxy;\n"
             << "  fastcgi_temp_path " << strDir << "/fastcgi;\n"
             << "  uwsgi_temp_path " << strDir << "/uwsgi;\n"
             << "  scgi_temp_path " << strDir << "/scgi;\n"
             << "  http2_max_concurrent_streams " << m_nMaxStreams << ";\n"
             << "  keepalive_requests 100000;\n"
             << "  server {\n"
             << "    listen 127.0.0.1:" << m_nPort << " ssl http2 backlog=1024;\n"
             << "    ssl_certificate " << strDir << "/service.crt;\n"
             << "    ssl_certificate_key " << strDir << "/service.key;\n"
             << "    location = /check {\n"
             << "      default_type application/json;\n"
             << "      if ($arg_text ~ darn) { return 200 '{\"result-code\": 1, \"badwords\": "
                "[\"darn\"]}'; }\n"
             << "      return 200 '{\"result-code\": 0, \"badwords\": []}';\n"
             << "    }\n"
             << "  }\n"
             << "}\n";
    }
    // Starts nginx and waits until it listens; m_nPid stays -1 when it ended instead.
    void Start() {
        const std::string strConf = Path("nginx.conf");
        const std::string strPrefix = m_Directory.Path();
        const pid_t nPid = fork();
        if (nPid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            const char* argv[] = {"nginx", "-c", strConf.c_str(), "-p", strPrefix.c_str(), nullptr};
            char* environment[] = {nullptr};
            execve(NGINX_PROGRAM, const_cast<char**>(argv), environment);
            _exit(127);
        }
        const auto start = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - start < DEADLINE) {
            if (waitpid(nPid, nullptr, WNOHANG) == nPid) {
                return;
            }
            std::ifstream pid(Path("nginx.pid"));
            if (pid.good() && pid.peek() != std::ifstream::traits_type::eof()) {
                m_nPid = nPid;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        kill(nPid, SIGKILL);
        waitpid(nPid, nullptr, 0);
    }

    size_t m_nMaxStreams;
    quillon_test::TemporaryDirectory m_Directory;
    int m_nPort = 0;
    pid_t m_nPid = -1;
};

constexpr size_t BURST = 200;

// BURST lines, every third one Bad, and the verdicts they should get.
std::vector<std::string> BurstLines(std::vector<ChatFilterMessage::FilterResult>& expected) {
    std::vector<std::string> lines;
    for (size_t i = 0; i < BURST; ++i) {
        const bool bBad = i % 3 == 0;
        lines.push_back("65:65:line " + std::to_string(i) + (bBad ? " darn" : " fine"));
        expected.push_back(bBad ? ChatFilterMessage::FR_Bad : ChatFilterMessage::FR_Good);
    }
    return lines;
}

size_t DistinctConnections(const Nginx& nginx) {
    std::set<std::string> connections;
    for (const auto& request : nginx.Requests()) {
        connections.insert(request.first);
    }
    return connections.size();
}

struct VersionCase {
    const char* szName;
    ChatFilterThread::HttpVersion eVersion;
    const char* szProtocol;
};

// nginx, and the worker trusting it in the version asked for.
class OverHttps : public testing::TestWithParam<VersionCase> {
protected:
    OverHttps() {
        ChatFilterThread::m_strCaFile = m_Nginx.Path("ca.crt");
        ChatFilterThread::m_eHttpVersion = GetParam().eVersion;
    }

    Nginx m_Nginx;
    const quillon_test::SavedWorkerSettings m_Saved;
};

// Two bursts of lines, each line with its verdict, every request in the
// version asked for. Over HTTP/2 each burst's lines share one connection.
TEST_P(OverHttps, BurstsGetEveryVerdictOnTheConnectionsTheVersionAllows) {
    const VersionCase& c = GetParam();
    const Nginx& nginx = m_Nginx;
    std::vector<ChatFilterMessage::FilterResult> expected;
    const std::vector<std::string> lines = BurstLines(expected);
    for (int nBurst = 0; nBurst < 2; ++nBurst) {
        const auto run = quillon_test::JudgeThroughComponent(nginx.CheckUrl(), lines, DEADLINE);
        EXPECT_EQ(run.verdicts, expected);
        EXPECT_EQ(Occurrences(run.strPrinted, "Curl error"), 0u) << run.strPrinted;
    }

    ASSERT_TRUE(nginx.WaitForRequests(2 * (BURST + 1)));
    for (const auto& request : nginx.Requests()) {
        EXPECT_EQ(request.second, c.szProtocol);
    }
    const size_t nConnections = DistinctConnections(nginx);
    // Each burst had a component of its own. Over HTTP/2 its probe's
    // connection carried all of its lines. Over HTTP/1.1 how many it took
    // depends on how soon answers came back: on a loaded machine a kept
    // connection may be free again before a new one is up.
    if (c.eVersion == ChatFilterThread::HttpVersion::Http2OverTls) {
        EXPECT_EQ(nConnections, 2u);
    } else {
        EXPECT_GE(nConnections, 2u);
    }
}

// This nginx echoes no request id. An HTTP/2 stream carries its own answer
// and nothing else, so its verdict is kept; over HTTP/1.1 the second line's
// answer on a kept connection proves nothing, and its text goes again.
TEST_P(OverHttps, AVerdictWithoutAnEchoedIdIsKeptOnlyFromAStream) {
    const VersionCase& c = GetParam();
    ChatFilterThread::m_ChatFilterAddress = m_Nginx.CheckUrl();
    Korvane::ChatFilter filter;
    std::vector<ChatFilterMessage*> lines;
    quillon_test::StdoutCapture capture;
    for (int i = 0; i < 2; ++i) {
        lines.push_back(quillon_test::NewMessage("65:65:gg darn"));
        filter.AddMessage(lines.back());
        const auto start = std::chrono::steady_clock::now();
        while (lines.back()->m_Result == ChatFilterMessage::FR_Waiting &&
               std::chrono::steady_clock::now() - start < DEADLINE) {
            filter.Update();
        }
    }
    const std::string strPrinted = capture.Stop();
    const bool bHttp2 = c.eVersion == ChatFilterThread::HttpVersion::Http2OverTls;
    EXPECT_EQ(lines[0]->m_eOutcome, ChatFilterMessage::Outcome::Verdict) << strPrinted;
    EXPECT_EQ(lines[1]->m_eOutcome, bHttp2 ? ChatFilterMessage::Outcome::CachedVerdict
                                           : ChatFilterMessage::Outcome::Verdict);
    for (ChatFilterMessage* pMsg : lines) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Bad);
        pMsg->Release();
    }
    EXPECT_EQ(filter.TakeSnapshot().m_nAnswersNotTheirOwn, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Nginx, OverHttps,
    testing::Values(VersionCase{"Http2", ChatFilterThread::HttpVersion::Http2OverTls, "HTTP/2.0"},
                    VersionCase{"Http1Only", ChatFilterThread::HttpVersion::Http1Only, "HTTP/1.1"}),
    [](const testing::TestParamInfo<VersionCase>& info) { return info.param.szName; });

// A service that allows few streams at once: the lines beyond them wait for a
// stream to end, on the connections the lines in flight need at the streams
// seen on one connection, instead of each opening a connection of its own.
TEST(Http2, LinesBeyondTheStreamsAServiceAllowsWaitInsteadOfOpeningConnections) {
    Nginx nginx(8);
    const quillon_test::SavedWorkerSettings saved;
    ChatFilterThread::m_strCaFile = nginx.Path("ca.crt");
    std::vector<ChatFilterMessage::FilterResult> expected;
    const std::vector<std::string> lines = BurstLines(expected);
    const auto run = quillon_test::JudgeThroughComponent(nginx.CheckUrl(), lines, DEADLINE);
    EXPECT_EQ(run.verdicts, expected);
    ASSERT_TRUE(nginx.WaitForRequests(BURST + 1));
    // The burst's lines at 8 streams a connection, and one for a line sent again.
    EXPECT_LE(DistinctConnections(nginx), BURST / 8 + 1);
}

}  // namespace
