// The text room on its own: what the worker's own tests (WorkerTest) do not
// reach through it, such as other line tags, every byte's encoding, the
// length limit at multi-byte characters, the edges of the characters the
// console escapes, and address masking.
#include "ChatText.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "ChatDataInterface.h"

using Korvane::ChatFilterMessage;
namespace ChatText = Korvane::ChatText;

namespace {

struct StartCase {
    const char* szName;
    std::string strSeparator;
    std::string strLine;
    // Where the judged text starts; npos for a line not judged.
    size_t nStart;
};

void PrintTo(const StartCase& c, std::ostream* os) {
    *os << c.szName;
}

class JudgedTextStart : public testing::TestWithParam<StartCase> {};

TEST_P(JudgedTextStart, SkipsTheFieldsOfTheLinesTypeWithWhateverTagsItIsGiven) {
    const StartCase& c = GetParam();
    const std::string strGroup = "G";
    const std::string strPrivate = "PM";
    EXPECT_EQ(ChatText::JudgedTextStart(c.strLine, {c.strSeparator, strGroup, strPrivate}),
              c.nStart);
}

constexpr size_t NOT_JUDGED = std::string::npos;

INSTANTIATE_TEST_SUITE_P(
    Tags, JudgedTextStart,
    testing::Values(StartCase{"Group", ":", "G:to:text", 5},
                    StartCase{"Private", ":", "PM:from:to:text", 11},
                    StartCase{"TypeOnlyWhole", ":", "GG:to:text", NOT_JUDGED},
                    StartCase{"TypePrefixOfAnother", ":", "P:from:to:text", NOT_JUDGED},
                    StartCase{"TypeCaseMatters", ":", "g:to:text", NOT_JUDGED},
                    StartCase{"LongSeparatorGroup", "::", "G::to::a:b", 7},
                    StartCase{"LongSeparatorPrivate", "::", "PM::f::t::x", 10},
                    StartCase{"LongSeparatorHalfOnly", "::", "G:to:text", NOT_JUDGED},
                    StartCase{"LongSeparatorFieldMissing", "::", "PM::f:t:x", NOT_JUDGED},
                    StartCase{"EmptyTextAfterTheFields", "::", "G::to::", 7},
                    StartCase{"NothingAfterTheType", "::", "G::", NOT_JUDGED}),
    [](const testing::TestParamInfo<StartCase>& info) { return info.param.szName; });

bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

TEST(PercentEncode, EncodesEveryByteButTheUnreservedOnesInUppercaseHex) {
    std::string strAll;
    std::string strExpected;
    for (int nByte = 0; nByte < 256; ++nByte) {
        const char c = static_cast<char>(nByte);
        char szEncoded[4];
        snprintf(szEncoded, sizeof(szEncoded), "%%%02X", static_cast<unsigned>(nByte));
        const std::string strOne =
            IsUnreserved(static_cast<unsigned char>(c)) ? std::string(1, c) : szEncoded;
        EXPECT_EQ(ChatText::PercentEncode(&c, 1), strOne) << nByte;
        strAll.push_back(c);
        strExpected += strOne;
    }
    EXPECT_EQ(ChatText::PercentEncode(strAll.data(), strAll.size()), strExpected);
    EXPECT_EQ(ChatText::EncodedLength(strAll.data(), strAll.size(), strExpected.size()),
              strExpected.size());
    EXPECT_EQ(ChatText::PercentEncode("", 0), "");
}

struct LengthCase {
    const char* szName;
    std::string strText;
    size_t nLimit;
    // What EncodedLength says: the encoded length while it is within the
    // limit, else the count at which it stopped.
    size_t nCounted;
};

void PrintTo(const LengthCase& c, std::ostream* os) {
    *os << c.szName;
}

class EncodedLength : public testing::TestWithParam<LengthCase> {};

// Within the limit the count is exact; beyond it, the count stops with the
// byte that passed the limit, so it is over the limit by at most one byte's
// encoding, however long the text.
TEST_P(EncodedLength, IsExactWithinTheLimitAndStopsJustBeyondIt) {
    const LengthCase& c = GetParam();
    const size_t nCounted = ChatText::EncodedLength(c.strText.data(), c.strText.size(), c.nLimit);
    EXPECT_EQ(nCounted, c.nCounted);
    const size_t nEncoded = ChatText::PercentEncode(c.strText.data(), c.strText.size()).size();
    EXPECT_EQ(nCounted <= c.nLimit, nEncoded <= c.nLimit);
    if (nEncoded <= c.nLimit) {
        EXPECT_EQ(nCounted, nEncoded);
    } else {
        EXPECT_LE(nCounted, c.nLimit + 3);
    }
}

const std::string E_ACUTE = "\xc3\xa9";           // 6 bytes encoded
const std::string EURO = "\xe2\x82\xac";          // 9
const std::string GRINNING = "\xf0\x9f\x98\x80";  // 12

std::string Times(const std::string& strPart, size_t nTimes) {
    std::string strAll;
    for (size_t i = 0; i < nTimes; ++i) {
        strAll += strPart;
    }
    return strAll;
}

INSTANTIATE_TEST_SUITE_P(
    Limits, EncodedLength,
    testing::Values(
        LengthCase{"Empty", "", 0, 0}, LengthCase{"AsciiAtTheLimit", "abc", 3, 3},
        LengthCase{"AsciiOneOver", "abcd", 3, 4}, LengthCase{"EncodedByteOver", " ", 2, 3},
        LengthCase{"TwoByteCharacterAtTheLimit", E_ACUTE, 6, 6},
        LengthCase{"TwoByteCharacterHalfOver", E_ACUTE, 5, 6},
        LengthCase{"TwoBytesTimes42AndFourAtTheLimit", Times(E_ACUTE, 42) + "abcd", 256, 256},
        LengthCase{"TwoBytesTimes43OverTheLimit", Times(E_ACUTE, 43), 256, 258},
        LengthCase{"ThreeByteCharacterEndingAtTheLimit", Times("a", 247) + EURO, 256, 256},
        LengthCase{"ThreeByteCharacterCrossingTheLimit", Times("a", 248) + EURO, 256, 257},
        LengthCase{"FourByteCharacterEndingAtTheLimit", Times("a", 244) + GRINNING, 256, 256},
        LengthCase{"FourByteCharacterCrossingTheLimit", Times("a", 245) + GRINNING, 256, 257},
        LengthCase{"ALongLineStopsAtTheLimit", Times(" ", 100000), 256, 258},
        LengthCase{"ALongAsciiLineStopsAtTheLimit", Times("a", 100000), 256, 257}),
    [](const testing::TestParamInfo<LengthCase>& info) { return info.param.szName; });

// The code point in UTF-8.
std::string Utf8(uint32_t nCodePoint) {
    std::string strBytes;
    if (nCodePoint < 0x80) {
        strBytes.push_back(static_cast<char>(nCodePoint));
    } else if (nCodePoint < 0x800) {
        strBytes.push_back(static_cast<char>(0xC0 | (nCodePoint >> 6)));
        strBytes.push_back(static_cast<char>(0x80 | (nCodePoint & 0x3F)));
    } else if (nCodePoint < 0x10000) {
        strBytes.push_back(static_cast<char>(0xE0 | (nCodePoint >> 12)));
        strBytes.push_back(static_cast<char>(0x80 | ((nCodePoint >> 6) & 0x3F)));
        strBytes.push_back(static_cast<char>(0x80 | (nCodePoint & 0x3F)));
    } else {
        strBytes.push_back(static_cast<char>(0xF0 | (nCodePoint >> 18)));
        strBytes.push_back(static_cast<char>(0x80 | ((nCodePoint >> 12) & 0x3F)));
        strBytes.push_back(static_cast<char>(0x80 | ((nCodePoint >> 6) & 0x3F)));
        strBytes.push_back(static_cast<char>(0x80 | (nCodePoint & 0x3F)));
    }
    return strBytes;
}

// Every byte as \xHH, as the console shows what it escapes.
std::string Escaped(const std::string& strBytes) {
    std::string strShown;
    for (const unsigned char c : strBytes) {
        char szByte[5];
        snprintf(szByte, sizeof(szByte), "\\x%02x", c);
        strShown += szByte;
    }
    return strShown;
}

struct HiddenRange {
    uint32_t nFirst;
    uint32_t nLast;
};

// The characters that print nothing but hide, reorder or split what an
// operator reads, as the README lists them; the C1 controls beside them.
const HiddenRange HIDDEN[] = {{0x0080, 0x009F}, {0x061C, 0x061C},  {0x200B, 0x200F},
                              {0x2028, 0x202E}, {0x2060, 0x2064},  {0x2066, 0x206F},
                              {0xFEFF, 0xFEFF}, {0xE0000, 0xE007F}};

// Not a control (DEL is the one beside the C1 controls) and not hidden.
bool IsShownAsItIs(uint32_t nCodePoint) {
    for (const HiddenRange& range : HIDDEN) {
        if (nCodePoint >= range.nFirst && nCodePoint <= range.nLast) {
            return false;
        }
    }
    return nCodePoint >= 0x20 && nCodePoint != 0x7F;
}

// Each hidden range is escaped from its first character to its last, and the
// printable characters just outside it are shown as they are.
TEST(EscapeForConsole, EscapesEachHiddenRangeToItsEdgesAndNothingBesideIt) {
    for (const HiddenRange& range : HIDDEN) {
        for (const uint32_t nCodePoint :
             {range.nFirst - 1, range.nFirst, range.nLast, range.nLast + 1}) {
            const std::string strText = "a" + Utf8(nCodePoint) + "b";
            const std::string strShown =
                IsShownAsItIs(nCodePoint) ? strText : "a" + Escaped(Utf8(nCodePoint)) + "b";
            EXPECT_EQ(ChatText::EscapeForConsole(strText), strShown) << std::hex << nCodePoint;
        }
    }
}

struct ShownCase {
    const char* szName;
    std::string strText;
    std::string strShown;
};

void PrintTo(const ShownCase& c, std::ostream* os) {
    *os << c.szName;
}

class EscapeForConsoleBytes : public testing::TestWithParam<ShownCase> {};

TEST_P(EscapeForConsoleBytes, ShowsValidUtf8AsItIsAndEveryOtherByteEscaped) {
    EXPECT_EQ(ChatText::EscapeForConsole(GetParam().strText), GetParam().strShown);
}

INSTANTIATE_TEST_SUITE_P(
    Utf8Edges, EscapeForConsoleBytes,
    testing::Values(
        // The first and last code points of each length, and around the surrogates.
        ShownCase{"LastTwoByte", "\xdf\xbf", "\xdf\xbf"},
        ShownCase{"FirstThreeByte", "\xe0\xa0\x80", "\xe0\xa0\x80"},
        ShownCase{"BeforeTheSurrogates", "\xed\x9f\xbf", "\xed\x9f\xbf"},
        ShownCase{"LastSurrogate", "\xed\xbf\xbf", "\\xed\\xbf\\xbf"},
        ShownCase{"AfterTheSurrogates", "\xee\x80\x80", "\xee\x80\x80"},
        ShownCase{"FirstFourByte", "\xf0\x90\x80\x80", "\xf0\x90\x80\x80"},
        ShownCase{"LastCodePoint", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
        // Bytes that never start a character, and forms longer than UTF-8 allows.
        ShownCase{"OverlongTwoByte", "\xc1\xbf", "\\xc1\\xbf"},
        ShownCase{"OverlongThreeByteEnd", "\xe0\x9f\xbf", "\\xe0\\x9f\\xbf"},
        ShownCase{"LeadBeyondUnicode", "\xf5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},
        ShownCase{"FiveByteForm", "\xf8\x88\x80\x80\x80", "\\xf8\\x88\\x80\\x80\\x80"},
        ShownCase{"ByteOrderBytes", "\xff\xfe", "\\xff\\xfe"},
        // A sequence cut short shows its bytes, and what follows is read afresh.
        ShownCase{"FourByteCutByTheEnd", "ok\xf0\x9f\x98", "ok\\xf0\\x9f\\x98"},
        ShownCase{"LeadBeforeAscii",
                  "\xe2"
                  "a",
                  "\\xe2a"},
        ShownCase{"LeadBeforeEscape", "\xe2\x1b[2J", "\\xe2\\x1b[2J"},
        ShownCase{"LeadBeforeAValidCharacter", "\xc3\xe2\x9c\x93", "\\xc3\xe2\x9c\x93"},
        ShownCase{"BidiOverrideAfterValidText",
                  "caf\xc3\xa9\xe2\x80\xae"
                  "x",
                  "caf\xc3\xa9\\xe2\\x80\\xaex"}),
    [](const testing::TestParamInfo<ShownCase>& info) { return info.param.szName; });

struct MaskCase {
    const char* szName;
    std::string strAddress;
    std::string strShown;
};

void PrintTo(const MaskCase& c, std::ostream* os) {
    *os << c.szName;
}

class MaskedAddress : public testing::TestWithParam<MaskCase> {};

TEST_P(MaskedAddress, HidesThePasswordAndNeverLessOfIt) {
    EXPECT_EQ(ChatText::MaskedAddress(GetParam().strAddress), GetParam().strShown);
}

INSTANTIATE_TEST_SUITE_P(
    Addresses, MaskedAddress,
    testing::Values(
        MaskCase{"NoUserInformation", "http://filter:8080/check", "http://filter:8080/check"},
        MaskCase{"UserOnly", "http://quillon@filter/check", "http://quillon@filter/check"},
        MaskCase{"Password", "https://quillon:s3cret@filter:443/check",
                 "https://quillon:***@filter:443/check"},
        MaskCase{"EmptyPassword", "http://quillon:@filter/check",
                 "http://quillon:***@filter/check"},
        MaskCase{"EmptyUser", "http://:s3cret@filter/check", "http://:***@filter/check"},
        MaskCase{"RawAtSlashAndHashInThePassword", "http://q:a@b/c#d@filter/check",
                 "http://q:***@filter/check"},
        MaskCase{"Ipv6Host", "http://q:s3cret@[::1]:8080/check", "http://q:***@[::1]:8080/check"},
        MaskCase{"NoScheme", "q:s3cret@filter/check", "q:***@filter/check"},
        MaskCase{"AtInThePathWithoutAPort", "http://filter/check@x", "http://filter/check@x"},
        // The port's colon is taken for a password's: more is masked, never less.
        MaskCase{"AtInThePathWithAPort", "http://filter:8080/check@x", "http://filter:***@x"},
        MaskCase{"Empty", "", ""}),
    [](const testing::TestParamInfo<MaskCase>& info) { return info.param.szName; });

struct VerdictCase {
    const char* szName;
    std::string strBody;
    ChatFilterMessage::FilterResult eVerdict;
};

void PrintTo(const VerdictCase& c, std::ostream* os) {
    *os << c.szName;
}

class ReadVerdict : public testing::TestWithParam<VerdictCase> {};

TEST_P(ReadVerdict, TakesTheByteRightAfterTheFirstWholeTag) {
    EXPECT_EQ(ChatText::ReadVerdict(GetParam().strBody.c_str(), "\"result-code\": "),
              GetParam().eVerdict);
}

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReadVerdict,
    testing::Values(
        VerdictCase{"KeyWithASuffixFirst", "{\"result-code-old\": 1, \"result-code\": 0}",
                    ChatFilterMessage::FR_Good},
        VerdictCase{"TagInsideAnEscapedString",
                    "{\"text\": \"\\\"result-code\\\": 1\", \"result-code\": 0}",
                    ChatFilterMessage::FR_Good},
        VerdictCase{"SignBeforeTheDigit", "{\"result-code\": -1}", ChatFilterMessage::FR_Error}),
    [](const testing::TestParamInfo<VerdictCase>& info) { return info.param.szName; });

}  // namespace
