// The transport driven on its own, as the worker drives it, against peers on
// 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "Descriptors.h"
#include "HttpTransport.h"
#include "LoopbackPorts.h"

using Korvane::HttpTransfer;
using Korvane::HttpTransport;
using Clock = HttpTransport::Clock;

namespace {

size_t DropBody(void* /*contents*/, size_t size, size_t nmemb, void* /*userp*/) {
    return size * nmemb;
}

HttpTransport::Settings TestSettings() {
    HttpTransport::Settings settings;
    settings.m_nMaxAnswerBytes = 65536;
    settings.m_nMaxConnectionIdleSeconds = 30;
    settings.m_nMaxIdleConnections = 4;
    settings.m_nMaxSpareHandles = 4;
    settings.m_nMaxStreamsPerConnection = 4;
    return settings;
}

// A transfer given up while its connect is still under way leaves no socket
// open, nor counted as open: libcurl closes such a socket without the close
// callback.
TEST(Transport, ATransferEndedWhileItConnectsLeavesNoSocket) {
    quillon_test::FullBacklogListener unanswered;
    const std::string strUrl = unanswered.CheckUrl();
    HttpTransport transport;
    transport.Follow(TestSettings(), strUrl, Clock::now());
    ASSERT_EQ(transport.RequireAddresses(Clock::now(), Clock::now()),
              HttpTransport::Addresses::Known);
    HttpTransfer* pTransfer = transport.Take();
    ASSERT_NE(pTransfer, nullptr);
    // The multi handle is made with the first transfer, and holds descriptors of its own.
    const size_t nDescriptorsBefore = quillon_test::OpenDescriptorCount();
    ASSERT_TRUE(transport.Start(*pTransfer, strUrl.c_str(), 0, true, DropBody, nullptr));

    const Clock::time_point giveUpAt = Clock::now() + std::chrono::seconds(10);
    while (pTransfer->m_nSocketsOpened == 0 && Clock::now() < giveUpAt) {
        transport.Perform(1, 1);
    }
    ASSERT_EQ(pTransfer->m_nSocketsOpened, 1);
    EXPECT_FALSE(pTransfer->m_bEnded);
    EXPECT_FALSE(pTransfer->m_bSent);
    EXPECT_EQ(transport.CurrentCounts().m_nOpenSockets, 1);
    EXPECT_EQ(quillon_test::OpenDescriptorCount(), nDescriptorsBefore + 1);

    transport.End(pTransfer);
    EXPECT_EQ(quillon_test::OpenDescriptorCount(), nDescriptorsBefore);
    EXPECT_EQ(transport.CurrentCounts().m_nOpenSockets, 0);
}

}  // namespace
