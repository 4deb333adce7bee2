// The parts of the transport that need no connection: request ids, the
// checks of the host's headers, what an answer's header lines tell, what
// a transfer's end says about its answer, and the bound on new connections.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "ConnectionPacer.h"
#include "HttpTransport.h"

using Korvane::ConnectionPacer;
using Korvane::HttpTransfer;
using Korvane::HttpTransport;

namespace {

TEST(IsTls, IsTheHttpsSchemeInAnyCase) {
    EXPECT_TRUE(HttpTransport::IsTls("https://filter/check"));
    EXPECT_TRUE(HttpTransport::IsTls("HTTPS://filter/check"));
    EXPECT_TRUE(HttpTransport::IsTls("hTtPs:"));
    EXPECT_FALSE(HttpTransport::IsTls("http://filter/check"));
    EXPECT_FALSE(HttpTransport::IsTls("https"));
    EXPECT_FALSE(HttpTransport::IsTls("httpsx://filter/check"));
    EXPECT_FALSE(HttpTransport::IsTls(" https://filter/check"));
    EXPECT_FALSE(HttpTransport::IsTls(""));
}

struct IdCase {
    uint64_t nPrefix;
    uint64_t nCount;
    const char* szId;
};

void PrintTo(const IdCase& c, std::ostream* os) {
    *os << c.szId;
}

class RequestId : public testing::TestWithParam<IdCase> {};

// Twelve hex digits each, so only the low 48 bits of either part are written;
// reading gives back what was written.
TEST_P(RequestId, IsWrittenInFixedWidthAndReadBack) {
    const IdCase& c = GetParam();
    char szId[HttpTransfer::REQUEST_ID_LENGTH + 1];
    memset(szId, 'x', sizeof(szId));
    HttpTransfer::WriteRequestId(c.nPrefix, c.nCount, szId);
    EXPECT_STREQ(szId, c.szId);
    uint64_t nPrefix = 0;
    uint64_t nCount = 0;
    ASSERT_TRUE(HttpTransfer::ReadRequestId(szId, nPrefix, nCount));
    constexpr uint64_t LOW_48_BITS = (uint64_t{1} << 48) - 1;
    EXPECT_EQ(nPrefix, c.nPrefix & LOW_48_BITS);
    EXPECT_EQ(nCount, c.nCount & LOW_48_BITS);
}

INSTANTIATE_TEST_SUITE_P(
    Ids, RequestId,
    testing::Values(IdCase{0, 0, "000000000000000000000000"},
                    IdCase{0xabc, 1, "000000000abc000000000001"},
                    IdCase{0xffffffffffff, 0xffffffffffff, "ffffffffffffffffffffffff"},
                    IdCase{0x123456789abcdef0, 0x1000000000001, "56789abcdef0000000000001"}),
    [](const testing::TestParamInfo<IdCase>& info) { return std::string("Id") + info.param.szId; });

TEST(RequestIdReading, RefusesWhatIsNoIdOfTheTransports) {
    const char* const notIds[] = {
        "",
        "00000000000000000000000",    // a digit short
        "0000000000000000000000000",  // a digit long
        "00000000000g000000000001",   // not hex, in the prefix
        "000000000000-00000000001",   // a sign, in the count
        "0x0000000000000000000001",
        " 00000000000000000000001",
    };
    for (const char* szId : notIds) {
        uint64_t nPrefix = 0;
        uint64_t nCount = 0;
        EXPECT_FALSE(HttpTransfer::ReadRequestId(szId, nPrefix, nCount)) << szId;
    }
}

struct HeaderSettingCase {
    const char* szName;
    std::vector<std::string> headers;
    std::string strRequestIdHeader;
    // Empty when the settings are taken.
    std::string strRefusal;
};

void PrintTo(const HeaderSettingCase& c, std::ostream* os) {
    *os << c.szName;
}

class HeaderSettings : public testing::TestWithParam<HeaderSettingCase> {};

const char ID_HEADER_REFUSAL[] =
    "The request id header is not a header name of at most 64 characters that quillon does not "
    "set otherwise, and is refused";

// The transport takes the settings without a transfer or a connection.
TEST_P(HeaderSettings, AreTakenOrRefusedWithTheReason) {
    const HeaderSettingCase& c = GetParam();
    HttpTransport transport;
    HttpTransport::Settings settings;
    settings.m_pRequestHeaders = &c.headers;
    settings.m_szRequestIdHeader = c.strRequestIdHeader.c_str();
    transport.Follow(settings, "http://127.0.0.1/check", HttpTransport::Clock::now());
    EXPECT_EQ(transport.SettingsRefusal(), c.strRefusal);
}

INSTANTIATE_TEST_SUITE_P(
    Headers, HeaderSettings,
    testing::Values(
        HeaderSettingCase{"None", {}, "", ""},
        HeaderSettingCase{"IdHeaderOfEveryTokenCharacter", {}, "!#$%&'*+-.^_`|~09AZaz", ""},
        HeaderSettingCase{"IdHeaderOf64Characters", {}, std::string(64, 'X'), ""},
        HeaderSettingCase{"IdHeaderOf65Characters", {}, std::string(65, 'X'), ID_HEADER_REFUSAL},
        HeaderSettingCase{"IdHeaderWithAColon", {}, "X-Id:", ID_HEADER_REFUSAL},
        HeaderSettingCase{"IdHeaderWithASlash", {}, "X/Id", ID_HEADER_REFUSAL},
        HeaderSettingCase{"IdHeaderNotAscii", {}, "X-\xc3\xa9", ID_HEADER_REFUSAL},
        HeaderSettingCase{"IdHeaderIsAccept", {}, "accept", ID_HEADER_REFUSAL},
        HeaderSettingCase{"IdHeaderIsContentLength", {}, "CONTENT-LENGTH", ID_HEADER_REFUSAL},
        HeaderSettingCase{"IdHeaderIsTransferEncoding", {}, "Transfer-Encoding", ID_HEADER_REFUSAL},
        HeaderSettingCase{"IdHeaderLongerThanAnOwnOne", {}, "Hosts", ""},
        HeaderSettingCase{"NoSpaceAfterTheColon", {"X-Key:v"}, "X-Request-Id", ""},
        HeaderSettingCase{"TabAfterTheColon", {"X-Key:\tv"}, "X-Request-Id", ""},
        HeaderSettingCase{"ColonsInTheValue", {"X-Time: 12:00:00"}, "X-Request-Id", ""},
        HeaderSettingCase{"NoName",
                          {": v"},
                          "X-Request-Id",
                          "Request header 1 is not a 'Name: value' line and is refused"},
        HeaderSettingCase{"OnlyBlanksAfterTheColon",
                          {"X-Key: \t "},
                          "X-Request-Id",
                          "Request header 1 is not a 'Name: value' line and is refused"},
        HeaderSettingCase{"OwnAcceptInAnyCase",
                          {"X-Trace: 1", "ACCEPT: text/html"},
                          "X-Request-Id",
                          "Request header 2 (Accept) is one quillon sets itself and is refused"},
        HeaderSettingCase{
            "OwnContentLength",
            {"Content-Length: 5"},
            "X-Request-Id",
            "Request header 1 (Content-Length) is one quillon sets itself and is refused"},
        HeaderSettingCase{
            "OwnTransferEncoding",
            {"transfer-encoding: chunked"},
            "X-Request-Id",
            "Request header 1 (Transfer-Encoding) is one quillon sets itself and is refused"},
        HeaderSettingCase{
            "AnotherIdHeadersName",
            {"X-Trace-Id: mine"},
            "X-Trace-Id",
            "Request header 1 (X-Trace-Id) is one quillon sets itself and is refused"},
        HeaderSettingCase{"NameStartingLikeTheIdHeader", {"X-Request-Ids: 1"}, "X-Request-Id", ""},
        // With no request id sent, the host may send a header of that name.
        HeaderSettingCase{"IdHeaderOfTheHostsWhenNoneIsSent", {"X-Request-Id: mine"}, "", ""}),
    [](const testing::TestParamInfo<HeaderSettingCase>& info) { return info.param.szName; });

struct AnswerHeadCase {
    const char* szName;
    std::vector<std::string> lines;
    long nStatus;
    int32_t nContentLengths;
    bool bChunked;
    bool bUnusualFraming;
    bool bOwnIdEchoed;
    bool bOtherIdEchoed;
};

void PrintTo(const AnswerHeadCase& c, std::ostream* os) {
    *os << c.szName;
}

class AnswerHead : public testing::TestWithParam<AnswerHeadCase> {};

const char OWN_ID[] = "0123456789ab000000000007";

// The header lines as libcurl hands them over, each with its CRLF, to a
// transfer whose request carried OWN_ID.
TEST_P(AnswerHead, TellsTheFramingAndWhetherTheIdIsEchoed) {
    const AnswerHeadCase& c = GetParam();
    HttpTransfer transfer;
    strcpy(transfer.m_szRequestId, OWN_ID);
    for (const std::string& strLine : c.lines) {
        transfer.NoteHeaderLine("X-Request-Id", strLine.data(), strLine.size());
    }
    EXPECT_EQ(transfer.m_nStatus, c.nStatus);
    EXPECT_EQ(transfer.m_nContentLengths, c.nContentLengths);
    EXPECT_EQ(transfer.m_bChunked, c.bChunked);
    EXPECT_EQ(transfer.FramingIsUnusual(), c.bUnusualFraming);
    EXPECT_EQ(transfer.m_bOwnIdEchoed, c.bOwnIdEchoed);
    EXPECT_EQ(transfer.m_bOtherIdEchoed, c.bOtherIdEchoed);
}

const std::string OK = "HTTP/1.1 200 OK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Heads, AnswerHead,
    testing::Values(
        AnswerHeadCase{
            "Plain", {OK, "Content-Length: 5\r\n", "\r\n"}, 200, 1, false, false, false, false},
        AnswerHeadCase{"Http2StatusLine", {"HTTP/2 503\r\n"}, 503, 0, false, false, false, false},
        AnswerHeadCase{
            "StatusLineWithoutAStatus", {"HTTP/1.1\r\n"}, 0, 0, false, false, false, false},
        AnswerHeadCase{"TwoLengths",
                       {OK, "Content-Length: 5\r\n", "content-length: 5\r\n"},
                       200,
                       2,
                       false,
                       true,
                       false,
                       false},
        AnswerHeadCase{"LengthAndChunked",
                       {OK, "Transfer-Encoding: chunked\r\n", "Content-Length: 5\r\n"},
                       200,
                       1,
                       true,
                       true,
                       false,
                       false},
        AnswerHeadCase{"NoContentWithALength",
                       {"HTTP/1.1 204 No Content\r\n", "Content-Length: 0\r\n"},
                       204,
                       1,
                       false,
                       true,
                       false,
                       false},
        AnswerHeadCase{"NotModifiedChunked",
                       {"HTTP/1.1 304 Not Modified\r\n", "Transfer-Encoding: chunked\r\n"},
                       304,
                       0,
                       true,
                       true,
                       false,
                       false},
        AnswerHeadCase{"NoContentAlone",
                       {"HTTP/1.1 204 No Content\r\n", "\r\n"},
                       204,
                       0,
                       false,
                       false,
                       false,
                       false},
        AnswerHeadCase{"LengthInTheNameOfAnotherHeader",
                       {OK, "X-Content-Length: 5\r\n", "Content-Lengths: 5\r\n"},
                       200,
                       0,
                       false,
                       false,
                       false,
                       false},
        // What came before the final status line does not count.
        AnswerHeadCase{"AfterContinue",
                       {"HTTP/1.1 100 Continue\r\n", "Content-Length: 1\r\n",
                        "X-Request-Id: 0123456789ab000000000006\r\n", "\r\n", OK,
                        "Content-Length: 2\r\n", std::string("X-Request-Id: ") + OWN_ID + "\r\n"},
                       200,
                       1,
                       false,
                       false,
                       true,
                       false},
        AnswerHeadCase{"OwnId",
                       {OK, std::string("X-Request-Id: ") + OWN_ID + "\r\n"},
                       200,
                       0,
                       false,
                       false,
                       true,
                       false},
        AnswerHeadCase{"OwnIdInAnyCaseAndBlanks",
                       {OK, std::string("x-REQUEST-id:\t ") + OWN_ID + " \t\r\n"},
                       200,
                       0,
                       false,
                       false,
                       true,
                       false},
        AnswerHeadCase{"OwnIdWithoutCrlf",
                       {OK, std::string("X-Request-Id:") + OWN_ID},
                       200,
                       0,
                       false,
                       false,
                       true,
                       false},
        AnswerHeadCase{"AnotherId",
                       {OK, "X-Request-Id: 0123456789ab000000000006\r\n"},
                       200,
                       0,
                       false,
                       false,
                       false,
                       true},
        AnswerHeadCase{"OwnIdAmongOthers",
                       {OK, std::string("X-Request-Id: ") + OWN_ID + ", " + OWN_ID + "\r\n"},
                       200,
                       0,
                       false,
                       false,
                       false,
                       true},
        AnswerHeadCase{"OwnIdTwice",
                       {OK, std::string("X-Request-Id: ") + OWN_ID + "\r\n",
                        "X-Request-Id: 0123456789ab000000000006\r\n"},
                       200,
                       0,
                       false,
                       false,
                       true,
                       true},
        AnswerHeadCase{"HeaderNamedLikeTheIdHeader",
                       {OK, std::string("X-Request-Ids: ") + OWN_ID + "\r\n",
                        std::string("X-Request-Id : ") + OWN_ID + "\r\n"},
                       200,
                       0,
                       false,
                       false,
                       false,
                       false}),
    [](const testing::TestParamInfo<AnswerHeadCase>& info) { return info.param.szName; });

TEST(AnswerHeadOfARequestWithoutAnId, EchoesNothing) {
    HttpTransfer transfer;
    for (const std::string& strLine : {OK, std::string("X-Request-Id: ") + OWN_ID + "\r\n"}) {
        transfer.NoteHeaderLine("X-Request-Id", strLine.data(), strLine.size());
    }
    EXPECT_FALSE(transfer.m_bOwnIdEchoed);
    EXPECT_FALSE(transfer.m_bOtherIdEchoed);
}

struct EndCase {
    const char* szName;
    CURLcode result;
    bool bSent;
    bool bReusedConnection;
    size_t nAnswerBytes;
    long nStatus;
    bool bAnswerNotOwn;
    // What the transfer says of itself.
    bool bEndedBeforeAnAnswer;
    bool bNeverReachedService;
    bool bGotNoAnswerOfItsOwn;
};

void PrintTo(const EndCase& c, std::ostream* os) {
    *os << c.szName;
}

class TransferEnd : public testing::TestWithParam<EndCase> {};

TEST_P(TransferEnd, SaysWhetherAnAnswerCameAndWhetherTheServiceSawTheRequest) {
    const EndCase& c = GetParam();
    HttpTransfer transfer;
    transfer.m_Result = c.result;
    transfer.m_bEnded = true;
    transfer.m_bSent = c.bSent;
    transfer.m_bReusedConnection = c.bReusedConnection;
    transfer.m_nAnswerBytes = c.nAnswerBytes;
    transfer.m_nStatus = c.nStatus;
    transfer.m_bAnswerNotOwn = c.bAnswerNotOwn;
    EXPECT_EQ(transfer.EndedBeforeAnAnswer(), c.bEndedBeforeAnAnswer);
    EXPECT_EQ(transfer.NeverReachedService(), c.bNeverReachedService);
    EXPECT_EQ(transfer.GotNoAnswerOfItsOwn(), c.bGotNoAnswerOfItsOwn);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, TransferEnd,
    testing::Values(
        // result, sent, kept connection, answer bytes, status, answer not its own
        EndCase{"AnsweredOnAFreshConnection", CURLE_OK, true, false, 60, 200, false, false, false,
                false},
        EndCase{"AnsweredOnAKeptConnection", CURLE_OK, true, true, 60, 200, false, false, false,
                false},
        EndCase{"AnswerNotItsOwn", CURLE_OK, true, false, 60, 200, true, false, false, true},
        EndCase{"Refused", CURLE_COULDNT_CONNECT, false, false, 0, 0, false, true, true, false},
        EndCase{"NameNotFound", CURLE_COULDNT_RESOLVE_HOST, false, false, 0, 0, false, true, true,
                false},
        EndCase{"TimedOutBeforeSending", CURLE_OPERATION_TIMEDOUT, false, false, 0, 0, false, true,
                true, false},
        // The service may be judging it still.
        EndCase{"TimedOutAfterSending", CURLE_OPERATION_TIMEDOUT, true, false, 0, 0, false, true,
                false, false},
        EndCase{"NothingOnAKeptConnection", CURLE_GOT_NOTHING, true, true, 0, 0, false, true, true,
                true},
        EndCase{"ResetOnAFreshConnection", CURLE_RECV_ERROR, true, false, 0, 0, false, true, true,
                false},
        EndCase{"CutShortOnAKeptConnection", CURLE_RECV_ERROR, true, true, 30, 200, false, false,
                false, false},
        EndCase{"IdleTimeOutOfAKeptConnection", CURLE_OK, true, true, 90, 408, false, false, false,
                true},
        EndCase{"CertificateRefused", CURLE_PEER_FAILED_VERIFICATION, false, false, 0, 0, false,
                false, false, false}),
    [](const testing::TestParamInfo<EndCase>& info) { return info.param.szName; });

struct ProvenCase {
    const char* szName;
    bool bReusedConnection;
    bool bAnswerNotOwn;
    bool bOwnIdEchoed;
    bool bMultiplexed;
    bool bProven;
};

void PrintTo(const ProvenCase& c, std::ostream* os) {
    *os << c.szName;
}

class AnswerProof : public testing::TestWithParam<ProvenCase> {};

TEST_P(AnswerProof, NeedsAFreshConnectionAnEchoedIdOrAStream) {
    const ProvenCase& c = GetParam();
    HttpTransfer transfer;
    transfer.m_bEnded = true;
    transfer.m_bSent = true;
    transfer.m_nAnswerBytes = 60;
    transfer.m_nStatus = 200;
    transfer.m_bReusedConnection = c.bReusedConnection;
    transfer.m_bAnswerNotOwn = c.bAnswerNotOwn;
    transfer.m_bOwnIdEchoed = c.bOwnIdEchoed;
    transfer.m_bMultiplexed = c.bMultiplexed;
    EXPECT_EQ(transfer.AnswerIsProven(), c.bProven);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerProof,
    testing::Values(ProvenCase{"FirstOnAFreshConnection", false, false, false, false, true},
                    ProvenCase{"OnAKeptConnection", true, false, false, false, false},
                    ProvenCase{"EchoedOnAKeptConnection", true, false, true, false, true},
                    ProvenCase{"InAStream", true, false, false, true, true},
                    ProvenCase{"NotItsOwnThoughEchoed", false, true, true, false, false}),
    [](const testing::TestParamInfo<ProvenCase>& info) { return info.param.szName; });

TEST(FailureReason, IsLibcurlsWithItsWordsOverHttpsAndTheCapPastIt) {
    HttpTransfer transfer;
    transfer.m_Result = CURLE_PEER_FAILED_VERIFICATION;
    strcpy(transfer.m_szErrorDetail, "SSL certificate problem: certificate has expired");
    EXPECT_EQ(transfer.FailureReason(), "SSL peer certificate or SSH remote key was not OK");
    transfer.m_bTls = true;
    EXPECT_EQ(transfer.FailureReason(),
              "SSL peer certificate or SSH remote key was not OK: SSL certificate problem: "
              "certificate has expired");
    strcpy(transfer.m_szErrorDetail, curl_easy_strerror(transfer.m_Result));
    EXPECT_EQ(transfer.FailureReason(), "SSL peer certificate or SSH remote key was not OK");
    transfer.m_nMaxAnswerBytes = 65536;
    transfer.m_bAnswerTooLarge = true;
    EXPECT_EQ(transfer.FailureReason(), "Answer larger than 65536 bytes");
}

// Two a second, so eight at once: each second earns two more, up to eight,
// and each opened spends one; the bucket owes at most eight.
class NewConnectionBound : public testing::Test {
protected:
    using Clock = ConnectionPacer::Clock;
    static constexpr long PER_SECOND = 2;
    static constexpr long BURST = PER_SECOND * ConnectionPacer::BURST_SECONDS;

    NewConnectionBound() { m_Pacer.Follow(PER_SECOND); }
    void Open(long nCount, Clock::time_point at) {
        for (long i = 0; i < nCount; ++i) {
            m_Pacer.NoteOpened(at);
        }
    }
    Clock::time_point After(double dSeconds) const {
        return m_Start +
               std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(dSeconds));
    }

    ConnectionPacer m_Pacer;
    const Clock::time_point m_Start = Clock::now();
};

TEST_F(NewConnectionBound, AllowsABurstAtOnceAndTheBoundsWorthEachSecondAfter) {
    Open(BURST - 1, m_Start);
    EXPECT_TRUE(m_Pacer.MayOpen(m_Start));
    Open(1, m_Start);
    EXPECT_FALSE(m_Pacer.MayOpen(m_Start));
    EXPECT_TRUE(m_Pacer.OwesNothing(m_Start));
    EXPECT_FALSE(m_Pacer.MayOpen(After(0.49)));
    EXPECT_TRUE(m_Pacer.MayOpen(After(0.5)));
    Open(1, After(0.5));
    EXPECT_FALSE(m_Pacer.MayOpen(After(0.5)));
    EXPECT_TRUE(m_Pacer.MayOpen(After(1.0)));
}

TEST_F(NewConnectionBound, KeepsNoMoreThanABurstHowLongItWaits) {
    EXPECT_TRUE(m_Pacer.MayOpen(m_Start));
    Open(BURST, After(3600));
    EXPECT_FALSE(m_Pacer.MayOpen(After(3600)));
}

// Connections libcurl opened on its own, beyond what the bound allowed, are
// paid back by the seconds after, up to a burst's worth.
TEST_F(NewConnectionBound, OwesForConnectionsBeyondItUpToABurst) {
    Open(BURST + 1, m_Start);
    EXPECT_FALSE(m_Pacer.OwesNothing(m_Start));
    EXPECT_TRUE(m_Pacer.OwesNothing(After(0.5)));
    EXPECT_FALSE(m_Pacer.MayOpen(After(0.99)));
    EXPECT_TRUE(m_Pacer.MayOpen(After(1.0)));

    Open(10 * BURST, After(1.0));
    const double dPaidBack = 1.0 + static_cast<double>(BURST) / PER_SECOND;
    EXPECT_FALSE(m_Pacer.OwesNothing(After(dPaidBack - 0.01)));
    EXPECT_TRUE(m_Pacer.OwesNothing(After(dPaidBack)));
}

TEST_F(NewConnectionBound, StartsFullForAnotherBoundOrServiceAndZeroIsNone) {
    Open(BURST, m_Start);
    m_Pacer.Follow(PER_SECOND + 1);
    EXPECT_TRUE(m_Pacer.MayOpen(m_Start));
    Open(BURST + 4, m_Start);
    m_Pacer.Forget();
    EXPECT_TRUE(m_Pacer.MayOpen(m_Start));
    m_Pacer.Follow(0);
    Open(100, m_Start);
    EXPECT_TRUE(m_Pacer.MayOpen(m_Start));
    EXPECT_TRUE(m_Pacer.OwesNothing(m_Start));
}

}  // namespace
