// A service that answers in HTTP/2 streams needs a connection or two for
// every line in flight, so the worker opens few new ones a second to it
// (m_nMaxNewConnectionsPerSecond), whatever the service does to its
// connections; a service that needs a connection for every request, over
// HTTP/1.1, gets them all. The HTTP/2 services here are Http2TestService,
// over https with the suite's throwaway certificates.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <thread>

#include "ChatFilterThread.h"
#include "ConnectionPacer.h"
#include "FrontEndFixture.h"
#include "Http2TestService.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"
#include "TemporaryDirectory.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::Http2TestService;

namespace {

using Clock = std::chrono::steady_clock;

// The worker trusting the CA of certificates made for this test; the
// service is the test's own, so that its descriptors are gone by the
// fixture's tear-down.
class Http2Services : public quillon_test::PumpedFrontEnd {
protected:
    Http2Services() {
        const std::string strMake =
            std::string(QUILLON_MAKE_TEST_CERTIFICATES) + " '" + m_Certificates.Path() + "'";
        EXPECT_EQ(system(strMake.c_str()), 0) << strMake;
        ChatFilterThread::m_strCaFile = m_Certificates.Path() + "/ca.crt";
    }

    std::unique_ptr<Http2TestService> NewService(
        Http2TestService::Behaviour eBehaviour,
        uint32_t nMaxStreams = Http2TestService::DEFAULT_MAX_STREAMS) const {
        auto pService =
            std::make_unique<Http2TestService>(eBehaviour, m_Certificates.Path() + "/service.crt",
                                               m_Certificates.Path() + "/service.key", nMaxStreams);
        ChatFilterThread::m_ChatFilterAddress = pService->CheckUrl();
        return pService;
    }

    // Line i of a test: every third one holds the word the services block.
    ChatFilterMessage* QueueLine(size_t i) {
        return Queue("65:65:line " + std::to_string(i) + (i % 3 == 0 ? " darn" : " fine"));
    }
    static ChatFilterMessage::FilterResult VerdictOfLine(size_t i) {
        return i % 3 == 0 ? ChatFilterMessage::FR_Bad : ChatFilterMessage::FR_Good;
    }
    void ExpectEveryLineJudged() const {
        for (size_t i = 0; i < m_Created.size(); ++i) {
            EXPECT_EQ(m_Created[i]->m_eOutcome, ChatFilterMessage::Outcome::Verdict)
                << m_Created[i]->m_strText;
            EXPECT_EQ(m_Created[i]->m_Result, VerdictOfLine(i)) << m_Created[i]->m_strText;
        }
    }

    quillon_test::TemporaryDirectory m_Certificates;
};

struct GoawayCase {
    const char* szName;
    Http2TestService::Behaviour eBehaviour;
};

void PrintTo(const GoawayCase& c, std::ostream* os) {
    *os << c.szName;
}

class GoawayAfterEveryAnswer : public Http2Services,
                               public testing::WithParamInterface<GoawayCase> {};

// Lines come a few at every Update, as from a busy chat, and every
// connection goes away after its first answers: each batch of lines would
// take a connection of its own. Within the bound, the connections opened,
// the probe's included, are at most a burst, the bound's worth for every
// second the test took, and the burst the bound may owe for connections
// libcurl opened on its own in place of closed ones; and every line has
// its verdict.
TEST_P(GoawayAfterEveryAnswer, OpensNoMoreConnectionsThanTheBoundAllowsAndJudgesEveryLine) {
    constexpr long PER_SECOND = 2;
    constexpr size_t UPDATES = 120;
    constexpr size_t LINES_PER_UPDATE = 5;
    ChatFilterThread::m_nMaxNewConnectionsPerSecond = PER_SECOND;
    const auto pService = NewService(GetParam().eBehaviour);
    const Clock::time_point start = Clock::now();
    for (size_t nUpdate = 0; nUpdate < UPDATES; ++nUpdate) {
        for (size_t i = 0; i < LINES_PER_UPDATE; ++i) {
            QueueLine(m_Created.size());
        }
        UpdateOnce();
        // Long enough for the service to answer a batch and send its GOAWAY.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    const double dSeconds = std::chrono::duration<double>(Clock::now() - start).count();
    ExpectEveryLineJudged();
    const size_t nConnections = pService->ConnectionsAccepted();
    const double dBurst = static_cast<double>(PER_SECOND * Korvane::ConnectionPacer::BURST_SECONDS);
    const double dAllowed = 2 * dBurst + static_cast<double>(PER_SECOND) * std::ceil(dSeconds);
    EXPECT_LE(static_cast<double>(nConnections), dAllowed)
        << nConnections << " connections in " << dSeconds << " s";
    EXPECT_EQ(m_pFilter->TakeSnapshot().m_nConnectionsOpened, nConnections);
}

INSTANTIATE_TEST_SUITE_P(
    Http2TestService, GoawayAfterEveryAnswer,
    testing::Values(GoawayCase{"LettingStreamsInFlightFinish",
                               Http2TestService::Behaviour::GoawayAfterEveryAnswer},
                    GoawayCase{"RefusingStreamsSentAfterIt",
                               Http2TestService::Behaviour::AbruptGoawayAfterEveryAnswer}),
    [](const testing::TestParamInfo<GoawayCase>& info) { return info.param.szName; });

// The service keeps its connection: it was opened once, by the probe, and
// spends no more of the bound, so every line of each burst starts in the one
// Update that takes it, the second burst's as the first's, and all of them
// go on that connection.
TEST_F(Http2Services, AWellBehavedServiceTakesEveryLineOfABurstInOneUpdateOnOneConnection) {
    constexpr size_t BURST = 64;
    constexpr size_t BURSTS = 2;
    ChatFilterThread::m_nMaxNewConnectionsPerSecond = 1;
    ChatFilterThread::m_nMinStartsPerCycle = BURST;
    ChatFilterThread::m_nMaxStartsPerCycle = BURST;
    const auto pService = NewService(Http2TestService::Behaviour::WellBehaved);
    ASSERT_TRUE(UpdateUntil([&] { return m_pFilter->TakeSnapshot().m_bServiceAvailable; }));
    for (size_t nBurst = 0; nBurst < BURSTS; ++nBurst) {
        for (size_t i = 0; i < BURST; ++i) {
            QueueLine(m_Created.size());
        }
        UpdateOnce();
        EXPECT_EQ(m_pFilter->TakeSnapshot().m_nQueuedLines, 0u) << "burst " << nBurst;
        ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    }
    ExpectEveryLineJudged();
    EXPECT_EQ(pService->ConnectionsAccepted(), 1u);
    EXPECT_EQ(pService->Requests(), BURSTS * BURST + 1);
}

// A service that allows 8 streams a connection, far fewer than the 100 HTTP/2
// asks for, gets the connections a burst needs once the worker has seen how
// many streams one carries: every line has its verdict, on more connections
// than the 100 would have given, and on none beyond what the streams seen on
// one connection call for, and the one a line sent again may open.
TEST_F(Http2Services, AServiceThatAllowsFewStreamsGetsTheConnectionsABurstNeeds) {
    constexpr uint32_t STREAMS = 8;
    constexpr size_t BURST = 48;
    constexpr size_t BURSTS = 3;
    ChatFilterThread::m_nMaxRequestsInFlight = 128;
    ChatFilterThread::m_nMinStartsPerCycle = BURST;
    ChatFilterThread::m_nMaxStartsPerCycle = BURST;
    const auto pService = NewService(Http2TestService::Behaviour::WellBehaved, STREAMS);
    ASSERT_TRUE(UpdateUntil([&] { return m_pFilter->TakeSnapshot().m_bServiceAvailable; }));
    for (size_t nBurst = 0; nBurst < BURSTS; ++nBurst) {
        for (size_t i = 0; i < BURST; ++i) {
            QueueLine(m_Created.size());
        }
        ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    }
    ExpectEveryLineJudged();
    const size_t nConnections = pService->MostConnectionsAtOnce();
    EXPECT_GT(nConnections, 3u) << m_strConsole;
    // The streams allowed are learnt from use: a reading taken as a stream
    // ended may see 7 of the 8, and the cap then holds ceil(48 / 7) + 1.
    EXPECT_LE(nConnections, BURST / (STREAMS - 1) + 2);
}

// A service that answers every text with PING frames without end, each of
// which libcurl reads and acknowledges in the Update that reads it, has each
// such connection closed once it has brought m_nMaxOverheadBytesPerSecond
// beyond its answers, and the half kilobyte each line in flight may have on
// the way: no connection acknowledges more PINGs than those bytes and the TLS
// records read around the cut hold, and every line comes back, none with a
// verdict.
TEST_F(Http2Services, AConnectionThatBringsPingsWithoutEndIsClosed) {
    constexpr size_t MOST_OVERHEAD = 64 * 1024;
    constexpr size_t LINES = 4;
    constexpr size_t PING_FRAME_BYTES = 9 + 8;
    constexpr size_t TLS_RECORD_BYTES = 16 * 1024;
    constexpr size_t ON_THE_WAY_BYTES = LINES * 512;
    ChatFilterThread::m_nMaxOverheadBytesPerSecond = MOST_OVERHEAD;
    const auto pService = NewService(Http2TestService::Behaviour::PingFlood);
    for (size_t i = 0; i < LINES; ++i) {
        QueueLine(i);
    }
    ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    for (const ChatFilterMessage* pMsg : m_Created) {
        EXPECT_NE(pMsg->m_eOutcome, ChatFilterMessage::Outcome::Verdict) << pMsg->m_strText;
    }
    EXPECT_GT(pService->MostPingsAcknowledged(), 0u);
    EXPECT_LE(pService->MostPingsAcknowledged(),
              (MOST_OVERHEAD + ON_THE_WAY_BYTES + 2 * TLS_RECORD_BYTES) / PING_FRAME_BYTES);
}

// An HTTP/1.1 service that closes every connection after its answer needs a
// connection for every line: the bound is not for it, and every line of a
// burst far beyond it has its verdict, each on a connection of its own.
TEST_F(Http2Services, AnHttp1ServiceThatClosesAfterEveryAnswerGetsAConnectionForEveryLine) {
    constexpr size_t BURST = 200;
    ChatFilterThread::m_nMaxNewConnectionsPerSecond = 1;
    ChatFilterThread::m_nVerdictDeadlineMs = 20000;
    quillon_test::ScriptedServer server([](const std::string& strRequestLine) {
        const bool bBad = strRequestLine.find("darn") != std::string::npos;
        return quillon_test::Reply::Bytes(
            quillon_test::HttpResponse(200, quillon_test::VerdictBody(bBad ? '1' : '0')));
    });
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    for (size_t i = 0; i < BURST; ++i) {
        QueueLine(i);
    }
    ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    ExpectEveryLineJudged();
    EXPECT_EQ(m_pFilter->TakeSnapshot().m_nConnectionsOpened, BURST + 1);
}

// A connection a GOAWAY ended closes without a TLS goodbye, which spent the
// one session libcurl keeps: every connection after it made a full
// handshake. Each resumes now, lines one after another on connections of
// their own.
TEST_F(Http2Services, ConnectionsAfterAGoawayResumeTheSessionOfTheFirst) {
    constexpr size_t LINES = 6;
    ChatFilterThread::m_nMaxNewConnectionsPerSecond = 0;
    const auto pService = NewService(Http2TestService::Behaviour::GoawayAfterEveryAnswer);
    for (size_t i = 0; i < LINES; ++i) {
        QueueLine(i);
        ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    }
    ExpectEveryLineJudged();
    const ChatFilterThread::Snapshot snapshot = m_pFilter->TakeSnapshot();
    EXPECT_EQ(snapshot.m_nFullHandshakes, 1u) << "the probe's";
    EXPECT_EQ(snapshot.m_nResumedHandshakes, pService->ConnectionsAccepted() - 1);
    EXPECT_GE(pService->ConnectionsAccepted(), LINES);
}

// A service that retires every connection after so many answers, as nginx
// after its keepalive_requests: once one retirement has told how many, each
// later connection has its successor open before the service retires it,
// and no line waits for a handshake.
TEST_F(Http2Services, AConnectionTheServiceWillRetireHasItsSuccessorOpenFirst) {
    constexpr size_t UPDATES = 150;
    constexpr size_t LINES_PER_UPDATE = 4;
    ChatFilterThread::m_nMaxNewConnectionsPerSecond = 0;
    const auto pService = NewService(Http2TestService::Behaviour::GoawayAfterManyAnswers);
    for (size_t nUpdate = 0; nUpdate < UPDATES; ++nUpdate) {
        for (size_t i = 0; i < LINES_PER_UPDATE; ++i) {
            QueueLine(m_Created.size());
        }
        UpdateOnce();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    ExpectEveryLineJudged();
    const size_t nRetirements = pService->Retirements();
    EXPECT_GE(nRetirements,
              UPDATES * LINES_PER_UPDATE / Http2TestService::ANSWERS_PER_CONNECTION - 2);
    EXPECT_GE(pService->RetirementsWithASuccessor() + 1, nRetirements)
        << "all but the first, which told how many";
}

}  // namespace
