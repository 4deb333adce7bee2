/*
 * Drives the filter server over loopback sockets and checks statuses, bodies, headers, counters
 * and the life of connections. Most tests start a RunningServer, which serves on its own thread,
 * and talk to it through an httplib client. Tests that must send exact bytes or see the connection
 * close use a raw socket with ConnectTo and ReadUntilClosed. Servers bind port 0 and the tests ask
 * for the port they got, so no fixed port has to be free. Request counters are read only after
 * serving has ended.
 */
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "CheckAnswer.h"
#include "FilterServer.h"
#include "WordList.h"

using quillon_service::FilterServer;
using quillon_service::WordList;

namespace {

// Uses EXPECT, not ASSERT, because a fatal assertion can only return from a void function. A bad
// text marks the test failed and yields an empty list.
WordList ListOf(const std::string& strText) {
    WordList list;
    std::string strError;
    EXPECT_TRUE(WordList::Parse(strText, list, strError)) << strError;
    return list;
}

// The filter server on 127.0.0.1, any free port, serving on a thread of its own.
class RunningServer {
public:
    // Binds before the thread starts, so a test can ask for the port at once. After a failed bind
    // no thread exists and Stop does nothing.
    explicit RunningServer(const std::string& strWords,
                           const quillon_service::KeepAlive& keepAlive = {})
        : m_Words(ListOf(strWords)), m_Server(m_Words, 4, false, {}, keepAlive) {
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
        // A joined thread is no longer joinable, so a test may call Stop itself and the
        // destructor's call then does nothing. Without the join, destroying the running
        // std::thread would end the process.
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
    // Must stay above m_Server, which is constructed from it: members are built in this order and
    // destroyed in reverse.
    WordList m_Words;
    FilterServer m_Server;
    std::thread m_Thread;
};

// One request and the answer it should get. bVerdict says whether the body holds a result code;
// "/check" without a text is answered with 200 but without one.
struct Exchange {
    const char* szMethod;
    const char* szTarget;
    int nStatus;
    bool bVerdict;
};

// GoogleTest finds this by the argument's type, so it must stay in the namespace of Exchange.
void PrintTo(const Exchange& e, std::ostream* os) {
    *os << e.szMethod << " " << e.szTarget;
}

class Exchanges : public testing::TestWithParam<Exchange> {};

// Any method other than POST and DELETE goes out as GET, so a row with a new method needs a branch
// here.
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
    // Without an answer the result holds no response, so stop before it is dereferenced.
    ASSERT_TRUE(result) << httplib::to_string(result.error());
    EXPECT_EQ(result->status, GetParam().nStatus);
    EXPECT_EQ(result->get_header_value("Content-Type"), "application/json");
    EXPECT_TRUE(nlohmann::json::parse(result->body).is_object()) << result->body;
    EXPECT_EQ(result->body.find("\"result-code\": ") != std::string::npos, GetParam().bVerdict);
}

// The rows also fix the order of checks: an unknown path is 404 whatever the method, so POST gives
// 405 on "/check" but 404 on "/other". "/checks" and "/check/more" show that the path must match
// as a whole, not as a prefix.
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

TEST(FilterServer, AnswersVerdictsOnOneKeptConnectionAndCountsThem) {
    RunningServer server("darn\nheck\n");
    httplib::Client client = server.Client();
    client.set_keep_alive(true);
    // Decodes to "Oh DARN, heck!"; the answer names the entries as the list spells them.
    const auto bad = client.Get("/check?text=Oh%20DARN%2C%20heck%21");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->body, "{\"result-code\": 1, \"badwords\": [\"darn\",\"heck\"]}");
    // HTTP/1.1 keeps a connection open by default, so a kept one needs no Connection header.
    EXPECT_FALSE(bad->has_header("Connection"));
    const auto good = client.Get("/check?text=This%20is%20a%20test%21");
    ASSERT_TRUE(good);
    EXPECT_EQ(good->body, "{\"result-code\": 0, \"badwords\": []}");
    const auto probe = client.Get("/check");
    ASSERT_TRUE(probe);
    const auto head = client.Head("/check?text=darn");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());
    // The length of the body a GET would get, {"result-code": 1, "badwords": ["darn"]}, which is
    // 40 bytes.
    EXPECT_EQ(head->get_header_value("Content-Length"), "40");
    // A request is counted once its answer is written, so count after the stop.
    server.Stop();
    // Four requests but three verdicts: the probe without a text is answered and not counted as a
    // verdict, while HEAD counts as one. The single connection shows that the client's connection
    // was kept throughout.
    EXPECT_EQ(server.Server().AnsweredRequests(), 4u);
    EXPECT_EQ(server.Server().Verdicts(), 3u);
    EXPECT_EQ(server.Server().AcceptedConnections(), 1u);
}

TEST(FilterServer, ClosesAConnectionAtItsRequestLimit) {
    RunningServer server("darn\n", {std::chrono::seconds(75), 2});
    httplib::Client client = server.Client();
    client.set_keep_alive(true);
    std::vector<std::string> connectionHeaders;
    for (int i = 0; i < 5; ++i) {
        const auto answer = client.Get("/check?text=ok");
        ASSERT_TRUE(answer);
        connectionHeaders.push_back(answer->get_header_value("Connection"));
    }
    // With a limit of 2 the second answer on each connection announces the close. Five requests
    // thus take connections of 2, 2 and 1 requests, three in all.
    EXPECT_EQ(connectionHeaders, (std::vector<std::string>{"", "close", "", "close", ""}));
    server.Stop();
    EXPECT_EQ(server.Server().AcceptedConnections(), 3u);
    EXPECT_EQ(server.Server().AnsweredRequests(), 5u);
}

// A client socket connected to the server on 127.0.0.1.
int ConnectTo(int nPort) {
    const int nFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(nPort));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(nFd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    // The caller owns the descriptor and must close it, also when the connect failed and was only
    // recorded as a test failure.
    return nFd;
}

// What the peer sent until it closed, or until nothing came for nWaitMs.
std::string ReadUntilClosed(int nFd, int nWaitMs, bool& bClosed) {
    std::string strRead;
    bClosed = false;
    char buffer[4096];
    pollfd entry{nFd, POLLIN, 0};
    // The wait starts anew after each piece, so nWaitMs limits the silence and not the total time.
    // A timeout or a poll error ends the loop with bClosed still false.
    while (poll(&entry, 1, nWaitMs) == 1) {
        const ssize_t nRead = read(nFd, buffer, sizeof(buffer));
        // 0 is the end of the stream; an error such as a reset counts as closed too.
        if (nRead <= 0) {
            bClosed = true;
            break;
        }
        strRead.append(buffer, static_cast<size_t>(nRead));
    }
    return strRead;
}

TEST(FilterServer, ClosesAConnectionIdlePastTheTimeout) {
    // The request limit of 1000 is out of reach for one request and the request does not ask for a
    // close, so the one-second timeout is what should end the connection.
    RunningServer server("darn\n", {std::chrono::seconds(1), 1000});
    const int nFd = ConnectTo(server.Server().Port());
    const std::string strRequest = "GET /check?text=ok HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(write(nFd, strRequest.data(), strRequest.size()),
              static_cast<ssize_t>(strRequest.size()));
    bool bClosed = false;
    // Ten seconds leave ample room for the one-second timeout; if the server never closed, the
    // poll would run out and bClosed stay false.
    const std::string strAnswer = ReadUntilClosed(nFd, 10000, bClosed);
    close(nFd);
    // rfind from position 0 can only match at the start, so this is a prefix test.
    EXPECT_EQ(strAnswer.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << strAnswer;
    EXPECT_TRUE(bClosed);
}

// An id that could not make the answer's header (too long, not a token) is
// not echoed; the request is answered all the same, on a kept connection too.
TEST(FilterServer, EchoesARequestIdOfAtMost64TokenCharactersOnTheAnswer) {
    struct Id {
        std::string strSent;
        bool bEchoed;
    };
    // The runs of 64 and 65 characters sit on either side of the length limit. The other refused
    // ids each hold something outside the token set: a blank, a quote, a slash, or bytes above
    // 0x7F.
    const Id ids[] = {
        {"0123456789abcdef01234567", true},
        {std::string(64, 'x'), true},
        {"!#$%&'*+-.^_`|~Az9", true},
        {std::string(65, 'x'), false},
        {"two words", false},
        {"quote\"d", false},
        {"slash/id", false},
        {"caf\xc3\xa9", false},
    };
    RunningServer server("darn\n");
    httplib::Client client = server.Client();
    for (const Id& id : ids) {
        const httplib::Result answer =
            client.Get("/check?text=darn", {{"X-Request-Id", id.strSent}});
        ASSERT_TRUE(answer) << id.strSent;
        EXPECT_EQ(answer->status, 200) << id.strSent;
        EXPECT_EQ(answer->body, "{\"result-code\": 1, \"badwords\": [\"darn\"]}");
        // Counts the headers because get_header_value gives an empty string for a missing header,
        // just as for an empty one.
        EXPECT_EQ(answer->get_header_value_count("X-Request-Id"), id.bEchoed ? 1u : 0u)
            << id.strSent;
        if (id.bEchoed) {
            EXPECT_EQ(answer->get_header_value("X-Request-Id"), id.strSent);
        }
    }
    // An answer without a verdict carries the id as well.
    const httplib::Result probe = client.Get("/check", {{"X-Request-Id", "probe-1"}});
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->get_header_value("X-Request-Id"), "probe-1");
    const httplib::Result none = client.Get("/check?text=ok");
    ASSERT_TRUE(none);
    EXPECT_FALSE(none->has_header("X-Request-Id"));
}

// Requests the parser refuses get a JSON error and the end of the connection.
TEST(FilterServer, RefusesAnUnreadableRequestWithAJsonBody) {
    struct Refusal {
        std::string strRequest;
        const char* szStatusLine;
    };
    // The last request declares a body of 70000 bytes but never sends it, so the refusal has to
    // come from the Content-Length header alone.
    const Refusal refusals[] = {
        {"GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n"},
        {"GET /check?text=" + std::string(70000, 'a') + " HTTP/1.1\r\n\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
        {"POST /check HTTP/1.1\r\nContent-Length: 70000\r\n\r\n",
         "HTTP/1.1 413 Payload Too Large\r\n"},
    };
    RunningServer server("darn\n");
    for (const Refusal& refusal : refusals) {
        const int nFd = ConnectTo(server.Server().Port());
        // The long request may meet the refusal before it is all written.
        EXPECT_GT(write(nFd, refusal.strRequest.data(), refusal.strRequest.size()), 0);
        bool bClosed = false;
        const std::string strAnswer = ReadUntilClosed(nFd, 10000, bClosed);
        close(nFd);
        EXPECT_EQ(strAnswer.rfind(refusal.szStatusLine, 0), 0u) << strAnswer.substr(0, 200);
        EXPECT_NE(strAnswer.find("Content-Type: application/json\r\n"), std::string::npos);
        // Only the start of the message is compared, so one check serves all three refusals.
        EXPECT_NE(strAnswer.find("{\"error\":\"request refused ("), std::string::npos);
        EXPECT_TRUE(bClosed);
    }
}

// The backlog the kernel holds for the listening socket of this process on nPort
// (for a listening socket TCP_INFO reports it in tcpi_sacked), or -1.
int ListenBacklogOfPort(int nPort) {
    // Tries descriptor numbers blindly: getsockname fails on one that is closed or not a socket,
    // and the loop moves on. A listening socket numbered 1024 or higher would not be found.
    for (int nFd = 0; nFd < 1024; ++nFd) {
        sockaddr_in address{};
        socklen_t nLength = sizeof(address);
        int nListening = 0;
        socklen_t nFlagLength = sizeof(nListening);
        // The SO_ACCEPTCONN test is needed because accepted connections share the listening
        // socket's local port.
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

// Gives 0 when the file cannot be read, since a failed stream leaves nCap untouched.
int SystemListenCap() {
    std::ifstream file("/proc/sys/net/core/somaxconn");
    int nCap = 0;
    file >> nCap;
    return nCap;
}

TEST(FilterServer, ListensWithADeepBacklog) {
    RunningServer server("darn\n");
    EXPECT_EQ(server.Server().CheckUrl(),
              "http://127.0.0.1:" + std::to_string(server.Server().Port()) + "/check");
    // Linux silently cuts a larger backlog down to the system cap: asking for 1000 under a cap of
    // 128 gives 128. The smaller of the two is therefore expected.
    EXPECT_EQ(ListenBacklogOfPort(server.Server().Port()),
              std::min(quillon_service::LISTEN_BACKLOG, SystemListenCap()));
}

TEST(FilterServer, RefusesAPortThatIsTaken) {
    // Has to stay alive through the test, since it is what holds the port.
    RunningServer first("darn\n");
    const WordList words = ListOf("darn\n");
    FilterServer second(words, 1, false);
    std::string strError;
    EXPECT_FALSE(second.Bind("127.0.0.1", first.Server().Port(), strError));
    // The message carries the address, the port and the system's error text, so the test relies on
    // that text's English wording.
    EXPECT_EQ(strError, "cannot listen on 127.0.0.1 port " + std::to_string(first.Server().Port()) +
                            ": Address already in use");
}

TEST(FilterServer, StopBeforeServeMakesServeReturn) {
    const WordList words = ListOf("darn\n");
    FilterServer server(words, 1, false);
    std::string strError;
    ASSERT_TRUE(server.Bind("127.0.0.1", 0, strError)) << strError;
    std::thread stopper([&server] { server.Stop(); });
    // Makes it likely, though not certain, that Stop runs before Serve. If so early a stop were
    // lost, Serve would not return and the test would hang.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    server.Serve();
    stopper.join();
    EXPECT_EQ(server.AnsweredRequests(), 0u);
}

}  // namespace
