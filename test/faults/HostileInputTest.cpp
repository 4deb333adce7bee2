// Chat lines built to break the request URL or the console: whatever bytes
// they carry, the request that reaches the filter service keeps its shape and
// carries exactly the judged text, lines too long to send are refused, and
// the console shows every byte in a form no terminal acts on.
#include <ostream>
#include <regex>
#include <string>
#include <vector>

#include "ChatFilterThread.h"
#include "FrontEndFixture.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::AnswerProbeThen;
using quillon_test::AvailableLine;
using quillon_test::HttpResponse;
using quillon_test::PROBE_REQUEST_LINE;
using quillon_test::PumpedFrontEnd;
using quillon_test::REJECTED_LINE;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::VerdictBody;
using quillon_test::VerdictLine;
using quillon_test::WithRequestIdMasked;

namespace {

// Both ends are included. The counter is an int because an unsigned char could never pass 0xFF, so
// Bytes(0xC0, 0xFF) would not end.
std::string Bytes(int nFirst, int nLast) {
    std::string strBytes;
    for (int c = nFirst; c <= nLast; ++c) {
        strBytes.push_back(static_cast<char>(c));
    }
    return strBytes;
}

// Repeats a pattern of URL delimiters, line ends, a NUL, a byte outside ASCII and a terminal
// escape, then cuts it to exactly nLength bytes. For 4993 that is 417 copies of 12 bytes, 5004 in
// all, cut by 11. It holds no colon, so it can fill a field without adding a separator.
std::string HostileFill(size_t nLength) {
    // The length is given because a string built from the bare literal would end at the NUL.
    const std::string strPattern("#?&%\r\n\0\xff\x1b[2J ", 12);
    std::string strFill;
    while (strFill.size() < nLength) {
        strFill += strPattern;
    }
    strFill.resize(nLength);
    return strFill;
}

// One chat line and what must become of it. When bSent is false, strJudgedText stays empty and is
// not read.
struct HostileCase {
    const char* szName;
    std::string strChatLine;
    bool bSent;
    std::string strJudgedText;  // what the service must receive, when sent
    std::string strShown;       // the chat line as the verdict line shows it
};

// How the console shows a line without multi-byte UTF-8 characters: printable
// ASCII as it is, every other byte as \xHH.
std::string ShownAsBytes(const std::string& strLine) {
    std::string strShown;
    // Unsigned, so that a byte from 0x80 up gives HEX indices of 0 to 15 rather than negative ones
    // where char is signed.
    for (unsigned char c : strLine) {
        if (c >= 0x20 && c < 0x7F) {
            strShown.push_back(static_cast<char>(c));
        } else {
            static const char HEX[] = "0123456789abcdef";
            // 0x1b becomes \x1b: the high four bits pick the '1', the low four the 'b'. A
            // backslash already in the line is printable and stays single.
            strShown += std::string("\\x") + HEX[c >> 4] + HEX[c & 0x0F];
        }
    }
    return strShown;
}

// Failure messages then name the case instead of dumping its raw bytes.
void PrintTo(const HostileCase& c, std::ostream* os) {
    *os << c.szName;
}

HostileCase Sent(const char* szName, const std::string& strChatLine,
                 const std::string& strJudgedText) {
    return HostileCase{szName, strChatLine, true, strJudgedText, ShownAsBytes(strChatLine)};
}

HostileCase Refused(const char* szName, const std::string& strChatLine) {
    return HostileCase{szName, strChatLine, false, "", ShownAsBytes(strChatLine)};
}

// For lines with well-formed, printable UTF-8, which the console leaves alone: ShownAsBytes would
// wrongly expect \xc3\xa9 for an accented e.
HostileCase SentAndShownAsItIs(const char* szName, const std::string& strChatLine,
                               const std::string& strJudgedText) {
    return HostileCase{szName, strChatLine, true, strJudgedText, strChatLine};
}

// Every byte the console got is printable, but for the "\n\r" that ends each line.
void ExpectNoControlBytes(const std::string& strPrinted) {
    for (size_t i = 0; i < strPrinted.size(); ++i) {
        const auto c = static_cast<unsigned char>(strPrinted[i]);
        // A line feed passes only with a carriage return right after it, and a carriage return
        // only right after a line feed, so a lone one from a chat line fails. At the last byte
        // compare() sees one character and cannot match.
        const bool bLineEnd = strPrinted.compare(i, 2, "\n\r") == 0 ||
                              (c == '\r' && i > 0 && strPrinted[i - 1] == '\n');
        // Bytes from 0x80 up pass here, as UTF-8 text needs them; the exact comparisons in the
        // tests cover those.
        EXPECT_TRUE(bLineEnd || (c >= 0x20 && c != 0x7F))
            << "byte " << int(c) << " at " << i << " of " << testing::PrintToString(strPrinted);
    }
}

// The value of "text" in a request line of the right shape, decoded; false
// for any other request line.
bool DecodedQuery(const std::string& strRequestLine, std::string& strDecoded) {
    // The whole line must match. A raw blank, '#', '&' or '+' in the text, or a '%' without two
    // upper-case hex digits, makes the request line misshapen.
    static const std::regex SHAPE(
        "GET /check\\?text=((?:[A-Za-z0-9._~-]|%[0-9A-F]{2})*) HTTP/1\\.1");
    std::smatch match;
    if (!std::regex_match(strRequestLine, match, SHAPE)) {
        return false;
    }
    const std::string strEncoded = match[1];
    strDecoded.clear();
    for (size_t i = 0; i < strEncoded.size(); ++i) {
        if (strEncoded[i] == '%') {
            // SHAPE has ensured two hex digits after each '%', so substr and stoi cannot fail:
            // "%1B" gives 27, the escape byte.
            strDecoded.push_back(
                static_cast<char>(std::stoi(strEncoded.substr(i + 1, 2), nullptr, 16)));
            // Together with the loop's own step this passes all three characters of the escape.
            i += 2;
        } else {
            strDecoded.push_back(strEncoded[i]);
        }
    }
    return true;
}

class HostileLine : public PumpedFrontEnd, public testing::WithParamInterface<HostileCase> {};

TEST_P(HostileLine, KeepsTheRequestInShapeOrIsRefused) {
    const HostileCase& c = GetParam();
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('0'))); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ASSERT_TRUE(UpdateUntilPrinted(AvailableLine(server.CheckUrl()), 1));
    // Taken once the service is known to be available, so that what follows this offset belongs to
    // the chat line alone.
    const size_t nPrinted = m_strConsole.size();

    ChatFilterMessage* pMsg = Queue(c.strChatLine);
    ASSERT_TRUE(UpdateUntilAllReturned());
    const std::string strPrinted = m_strConsole.substr(nPrinted);
    ExpectNoControlBytes(strPrinted);

    const std::vector<std::string> requests = server.RequestLines();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.front(), PROBE_REQUEST_LINE);
    // A refused line still comes back, with an error verdict, but must cause no traffic: one
    // request and one connection, both the probe's.
    if (!c.bSent) {
        EXPECT_EQ(strPrinted, REJECTED_LINE + VerdictLine(ChatFilterMessage::FR_Error, c.strShown));
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Error);
        EXPECT_EQ(requests.size(), 1u);
        EXPECT_EQ(server.ConnectionCount(), 1u) << "only the probe may have connected";
        return;
    }
    EXPECT_EQ(strPrinted, VerdictLine(ChatFilterMessage::FR_Good, c.strShown));
    EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Good);
    // Exactly the probe and the line's own request, so a text that smuggled in a second request
    // would show up here as a third.
    ASSERT_EQ(requests.size(), 2u);
    std::string strReceived;
    ASSERT_TRUE(DecodedQuery(requests.back(), strReceived)) << requests.back();
    // Compared after decoding, so a text cut at a NUL or '#', or encoded twice, fails even though
    // its request line has the right shape.
    EXPECT_EQ(strReceived, c.strJudgedText);
    // Nothing in the text reached the request's headers.
    EXPECT_EQ(WithRequestIdMasked(server.RequestHeads().back()),
              requests.back() + "\r\nHost: 127.0.0.1:" + std::to_string(server.Port()) +
                  "\r\nAccept: */*\r\nX-Request-Id: <id>\r\n\r\n");
}

class HostileBadLine : public PumpedFrontEnd {};

// The Bad verdict takes the same escaping. The bytes e2 80 ae are well-formed UTF-8 for the
// right-to-left override, which would display "doog" as "good", so they must be escaped although
// other UTF-8 is shown as it is.
TEST_F(HostileBadLine, IsShownEscapedLikeEveryOtherVerdict) {
    ScriptedServer server(AnswerProbeThen(
        [](const std::string&) { return Reply::Bytes(HttpResponse(200, VerdictBody('1'))); }));
    ChatFilterThread::m_ChatFilterAddress = server.CheckUrl();
    ASSERT_TRUE(UpdateUntilPrinted(AvailableLine(server.CheckUrl()), 1));
    const size_t nPrinted = m_strConsole.size();

    // The literal is split because the 'd' of "doog" is a hex digit and would otherwise be read as
    // part of \xae.
    Queue(
        "65:65:slur\r\x1b[2K\xe2\x80\xae"
        "doog");
    ASSERT_TRUE(UpdateUntilAllReturned());
    EXPECT_EQ(m_strConsole.substr(nPrinted),
              VerdictLine(ChatFilterMessage::FR_Bad, "65:65:slur\\x0d\\x1b[2K\\xe2\\x80\\xaedoog"));
}

// 10000 bytes in all: 3 + 5000 + 1 + 4993 + 3. Only "ok" is judged, so the line is sent, while
// 10000 bytes with a long text are refused.
const std::string LONG_SKIPPED_FIELDS =
    "30:" + std::string(5000, 'a') + ":" + HostileFill(4993) + ":ok";

// The number of fields before the text depends on the type: one after 65, two after 30, and later
// colons belong to the text. Size counts as encoded: the 64 bytes from 80 to BF take 192
// characters and are sent, as are those from C0 to FF, but all 128 together take 384 and are
// refused. Each szName becomes part of a test's name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    ChatLines, HostileLine,
    testing::Values(
        Sent("Fragment", "65:65:see #top", "see #top"),
        Sent("QueryCharacters", "65:65:a?b=c&d=e;f", "a?b=c&d=e;f"),
        Sent("PercentSigns", "65:65:100% %41%zz%", "100% %41%zz%"),
        Sent("PlusAndBlanks", "65:65: 1 + 1\t", " 1 + 1\t"),
        Sent("CarriageReturnLineFeed", "65:65:hi\r\nHost: evil.example.com\r\n\r\nGET /admin",
             "hi\r\nHost: evil.example.com\r\n\r\nGET /admin"),
        Sent("Nul", std::string("65:65:a\0b\0", 10), std::string("a\0b\0", 4)),
        Sent("TerminalControls", "65:65:\x1b[2J\x1b]0;title\x07\b\x7f" + Bytes(1, 31),
             "\x1b[2J\x1b]0;title\x07\b\x7f" + Bytes(1, 31)),
        Sent("BytesFrom80ToBF", "65:65:" + Bytes(0x80, 0xBF), Bytes(0x80, 0xBF)),
        Sent("BytesFromC0ToFF", "65:65:" + Bytes(0xC0, 0xFF), Bytes(0xC0, 0xFF)),
        SentAndShownAsItIs("Utf8", "65:65:caf\xc3\xa9 \xe2\x9c\x93", "caf\xc3\xa9 \xe2\x9c\x93"),
        Sent("ClipboardWrite", "65:65:\x1b]52;c;aGk=\x07", "\x1b]52;c;aGk=\x07"),
        Sent("RewrittenVerdict", "65:65:slur\r\x1b[2K******* Good : fine",
             "slur\r\x1b[2K******* Good : fine"),
        Sent("TerminalQuery", "65:65:\x1b[c", "\x1b[c"),
        Sent("RequestInText", "65:65:http://evil.example.com/ HTTP/1.1",
             "http://evil.example.com/ HTTP/1.1"),
        Sent("SeparatorsInText", "30:alice:bob:a:b::c", "a:b::c"),
        Sent("HostileSkippedFields", "30:al#ice?\r\n:b&o%b\x1b\xff:hi", "hi"),
        Sent("TenThousandBytesWithShortText", LONG_SKIPPED_FIELDS, "ok"),
        Refused("AllBytesFrom80ToFF", "65:65:" + Bytes(0x80, 0xFF)),
        Refused("TenThousandBytes", "65:65:" + std::string(9994, 'x')),
        Refused("TenThousandHostileBytes", "65:65:" + HostileFill(9994)),
        Refused("HostileTypeField", "65#:65:hi"), Refused("LineFeedBeforeTheType", "\r\n65:65:hi"),
        Refused("OnlyNul", std::string(1, '\0'))),
    [](const testing::TestParamInfo<HostileCase>& info) { return info.param.szName; });

}  // namespace
