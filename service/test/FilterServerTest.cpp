#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "CheckAnswer.h"
#include "FilterServer.h"
#include "WordList.h"

using quillon_service::FilterServer;
using quillon_service::WordList;

namespace {

WordList ListOf(const std::string& strText) {
    WordList list;
    std::string strError;
    EXPECT_TRUE(WordList::Parse(strText, list, strError)) << strError;
    return list;
}

// The filter server on 127.0.0.1, any free port, serving on a thread of its own.
class RunningServer {
public:
    explicit RunningServer(const std::string& strWords)
        : m_Words(ListOf(strWords)), m_Server(m_Words, 4, false) {
        std::string strError;
        const bool bBound = m_Server.Bind("127.0.0.1", 0, strError);
        EXPECT_TRUE(bBound) << strError;
        if (bBound) {
            m_Thread = std::thread([this] { m_Server.Serve(); });
        }
    }
    ~RunningServer() { Stop(); }

    // Returns once every answer is written and logged.
    void Stop() {
        if (m_Thread.joinable()) {
            m_Server.Stop();
            m_Thread.join();
        }
    }
    RunningServer(const RunningServer&) = delete;
    RunningServer& operator=(const RunningServer&) = delete;

    FilterServer& Server() { return m_Server; }

    // A client that sends every target exactly as written.
    httplib::Client Client() const {
        httplib::Client client("127.0.0.1", m_Server.Port());
        client.set_url_encode(false);
        return client;
    }

private:
    WordList m_Words;
    FilterServer m_Server;
    std::thread m_Thread;
};

struct Exchange {
    const char* szMethod;
    const char* szTarget;
    int nStatus;
    bool bVerdict;
};

void PrintTo(const Exchange& e, std::ostream* os) {
    *os << e.szMethod << " " << e.szTarget;
}

class Exchanges : public testing::TestWithParam<Exchange> {};

httplib::Result Send(httplib::Client& client, const Exchange& exchange) {
    const std::string strMethod = exchange.szMethod;
    if (strMethod == "POST") {
        return client.Post(exchange.szTarget, "text=darn", "application/x-www-form-urlencoded");
    }
    if (strMethod == "DELETE") {
        return client.Delete(exchange.szTarget);
    }
    return client.Get(exchange.szTarget);
}

TEST_P(Exchanges, AnswerWithTheStatusAndAJsonBody) {
    RunningServer server("darn\n");
    httplib::Client client = server.Client();
    const auto result = Send(client, GetParam());
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, GetParam().nStatus);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(nlohmann::json::parse(result->body).is_object()) << result->body;
    EXPECT_EQ(result->body.find("\"result-code\": ") != std::string::npos, GetParam().bVerdict);
}

INSTANTIATE_TEST_SUITE_P(Requests, Exchanges,
                         testing::Values(Exchange{"GET", "/check", 200, false},
                                         Exchange{"GET", "/check?text=ok", 200, true},
                                         Exchange{"GET", "/check?text=a&text=b", 400, false},
                                         Exchange{"GET", "/check?text=%ZZ", 400, false},
                                         Exchange{"GET", "/", 404, false},
                                         Exchange{"GET", "/check/more?text=ok", 404, false},
                                         Exchange{"GET", "/checks", 404, false},
                                         Exchange{"POST", "/check", 405, false},
                                         Exchange{"DELETE", "/check", 405, false},
                                         Exchange{"POST", "/other", 404, false}));

TEST(FilterServer, AnswersVerdictsOverHttpAndCountsThem) {
    RunningServer server("darn\nheck\n");
    httplib::Client client = server.Client();
    client.set_keep_alive(true);
    const auto bad = client.Get("/check?text=Oh%20DARN%2C%20heck%21");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body, "{\"result-code\": 1, \"badwords\": [\"darn\",\"heck\"]}");
    // One answer per connection, the way quillon uses them, even for a client that would reuse it.
    EXPECT_EQ(bad->get_header_value("Connection"), "close");
    const auto good = client.Get("/check?text=This%20is%20a%20test%21");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->body, "{\"result-code\": 0, \"badwords\": []}");
    const auto probe = client.Get("/check");
    ASSERT_TRUE(probe);
    const auto head = client.Head("/check?text=darn");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // A request is counted once its answer is written, so count after the stop.
    server.Stop();
    EXPECT_EQ(server.Server().AnsweredRequests(), 4u);
    EXPECT_EQ(server.Server().Verdicts(), 3u);
}

// The backlog the kernel holds for the listening socket of this process on nPort
// (for a listening socket TCP_INFO reports it in tcpi_sacked), or -1.
int ListenBacklogOfPort(int nPort) {
    for (int nFd = 0; nFd < 1024; ++nFd) {
        sockaddr_in address{};
        socklen_t nLength = sizeof(address);
        int nListening = 0;
        socklen_t nFlagLength = sizeof(nListening);
        if (getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0 ||
            address.sin_family != AF_INET || ntohs(address.sin_port) != nPort ||
            getsockopt(nFd, SOL_SOCKET, SO_ACCEPTCONN, &nListening, &nFlagLength) != 0 ||
            nListening == 0) {
            continue;
        }
        tcp_info info{};
        socklen_t nInfoLength = sizeof(info);
        if (getsockopt(nFd, IPPROTO_TCP, TCP_INFO, &info, &nInfoLength) == 0) {
            return static_cast<int>(info.tcpi_sacked);
        }
    }
    return -1;
}

int SystemListenCap() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int nCap = 0;
    file >> nCap;
    return nCap;
}

TEST(FilterServer, ListensWithABacklogDeeperThanHttplibsOwn) {
    RunningServer server("darn\n");
    EXPECT_EQ(server.Server().CheckUrl(),
              "http://127.0.0.1:" + std::to_string(server.Server().Port()) + "/check");
    EXPECT_EQ(ListenBacklogOfPort(server.Server().Port()),
              std::min(quillon_service::LISTEN_BACKLOG, SystemListenCap()));
}

TEST(FilterServer, RefusesAPortThatIsTaken) {
    RunningServer first("darn\n");
    const WordList words = ListOf("darn\n");
    FilterServer second(words, 1, false);
    std::string strError;
    EXPECT_FALSE(second.Bind("127.0.0.1", first.Server().Port(), strError));
    EXPECT_EQ(strError, "cannot listen on 127.0.0.1 port " + std::to_string(first.Server().Port()) +
                            ": Address already in use");
}

TEST(FilterServer, StopBeforeServeMakesServeReturn) {
    const WordList words = ListOf("darn\n");
    FilterServer server(words, 1, false);
    std::string strError;
    ASSERT_TRUE(server.Bind("127.0.0.1", 0, strError)) << strError;
    std::thread stopper([&server] { server.Stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Serve();
    stopper.join();
    EXPECT_EQ(server.AnsweredRequests(), 0u);
}

}  // namespace
