/*
 * Checks ChatFilterThread step by step: cutting a chat line down to its judged text, collecting an
 * answer in a buffer, reading the verdict and handing the message back. Case tables drive the text
 * functions and the verdict reading, while single tests cover refusals, the starting state and the
 * settings. The verdict tests build a FilterRequest by hand and fill its buffer through
 * MemoryCallback, so they need no server. RecordingOwner stands in for the worker's owner and
 * takes its own reference to what it is handed. A test that gets a message back therefore releases
 * twice, once for the owner's list and once as creator.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <ostream>
#include <string>

#include "ChatFilterThread.h"
#include "Queues.h"

using Korvane::ChatDataInterface;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::StdoutCapture;

namespace {

struct CleaningCase {
    std::string strLine;
    bool bAccepted;
    // Ignored when bAccepted is false, because a refused line is compared with strLine instead.
    std::string strJudged;  // the text afterwards when accepted
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of its
// struct. PrintToString escapes unprintable bytes, which keeps the NUL and 0xFF case readable in a
// failure.
void PrintTo(const CleaningCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.strLine);
}

class CleanText : public testing::TestWithParam<CleaningCase> {};

TEST_P(CleanText, KeepsTheJudgedTextEncodedOrLeavesRefusedLinesUntouched) {
    const CleaningCase& c = GetParam();
    // CleanText edits its argument in place, so the test works on a copy and keeps the original
    // line to compare with after a refusal.
    std::string strText = c.strLine;
    std::string strLanguage = "en";
    EXPECT_EQ(ChatFilterThread::CleanText(strText, strLanguage), c.bAccepted);
    EXPECT_EQ(strText, c.bAccepted ? c.strJudged : c.strLine);
    // The language must come out as it went in, for accepted and refused lines alike.
    EXPECT_EQ(strLanguage, "en");
}

// The first field picks the layout and must match exactly, so 650, 6, 065 and a leading space are
// refused. After 65 one more field is skipped, after 30 two more. "65:a:b:c d" therefore leaves
// "b:c d", whose colon belongs to the text and becomes %3A. The separator ending the last skipped
// field is required but text after it is not: "65::" gives an empty text, while "30::" is one
// separator short. The last case passes its length, 7, since a plain literal would end at the NUL.
INSTANTIATE_TEST_SUITE_P(
    ChatLines, CleanText,
    testing::Values(CleaningCase{"65:65:This is a test!", true, "This%20is%20a%20test%21"},
                    CleaningCase{"30:a:b:hello world", true, "hello%20world"},
                    CleaningCase{"65:a:b:c d", true, "b%3Ac%20d"},
                    CleaningCase{"30:a:b:c:d", true, "c%3Ad"}, CleaningCase{"65:a:", true, ""},
                    CleaningCase{"65::", true, ""}, CleaningCase{"30:::", true, ""},
                    CleaningCase{"30::", false, ""}, CleaningCase{"30:a:b", false, ""},
                    CleaningCase{"65:abc", false, ""}, CleaningCase{"65:", false, ""},
                    CleaningCase{":65:x", false, ""}, CleaningCase{"hello world", false, ""},
                    CleaningCase{"", false, ""}, CleaningCase{"85:a:b", false, ""},
                    CleaningCase{"c:a:b", false, ""}, CleaningCase{"650:a:b", false, ""},
                    CleaningCase{"6:a:b", false, ""}, CleaningCase{"065:a:b", false, ""},
                    CleaningCase{" 65:a:b", false, ""},
                    CleaningCase{"65:a:100% sure", true, "100%25%20sure"},
                    CleaningCase{"65:a:x&y=z", true, "x%26y%3Dz"},
                    CleaningCase{"65:a:\xC3\xA9", true, "%C3%A9"},
                    CleaningCase{"65:a:line\r\n", true, "line%0D%0A"},
                    CleaningCase{"65:a:AZaz09-._~", true, "AZaz09-._~"},
                    CleaningCase{std::string("65:a:\0\xFF", 7), true, "%00%FF"}));

// The input is 86 spaces and each becomes %20, so 86 * 3 = 258 bytes come out. That is over the
// 256 of m_ChatFilterStringMaxLength, yet CleanText still accepts the line, so a caller must not
// take the encoded size to be within that limit.
TEST(CleanTextLength, EncodingCanTripleTheJudgedText) {
    std::string strText = "65:a:" + std::string(86, ' ');
    std::string strLanguage = "en";
    ASSERT_TRUE(ChatFilterThread::CleanText(strText, strLanguage));
    EXPECT_EQ(strText.size(), 258u);
}

struct ReplaceCase {
    std::string strInput;
    std::string strFind;
    std::string strReplace;
    std::string strExpected;
};

void PrintTo(const ReplaceCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.strInput) << " " << testing::PrintToString(c.strFind);
}

class Replace : public testing::TestWithParam<ReplaceCase> {};

// The search goes on behind the inserted text. "aaa" with "a" replaced by "aa" gives six letters
// instead of growing without end, and "aaaa" with "aa" replaced by "a" gives "aa", not "a". An
// empty search string leaves the input unchanged.
TEST_P(Replace, ReplacesNonOverlappingOccurrencesLeftToRight) {
    const ReplaceCase& c = GetParam();
    std::string strInput = c.strInput;
    ChatFilterThread::Replace(strInput, c.strFind, c.strReplace);
    EXPECT_EQ(strInput, c.strExpected);
}

INSTANTIATE_TEST_SUITE_P(
    Strings, Replace,
    testing::Values(ReplaceCase{"a b  c", " ", "%20", "a%20b%20%20c"},
                    ReplaceCase{"aaa", "a", "aa", "aaaaaa"}, ReplaceCase{"aaaa", "aa", "a", "aa"},
                    ReplaceCase{"abab", "ab", "", ""}, ReplaceCase{"", "a", "b", ""},
                    ReplaceCase{"xyz", "q", "r", "xyz"}, ReplaceCase{"abc", "", "x", "abc"}));

// Read through the class, with no worker built. The string length, transfer timeout and in-flight
// limit are checked again in CompiledInValues, so a changed default has to be updated in both
// tests.
TEST(WorkerSettings, StartAtTheDocumentedDefaults) {
    EXPECT_EQ(ChatFilterThread::m_ChatFilterStringMaxLength, 256u);
    EXPECT_EQ(ChatFilterThread::m_nTransferTimeoutMs, 10000);
    EXPECT_EQ(ChatFilterThread::m_nMaxRequestsInFlight, 256u);
    EXPECT_TRUE(ChatFilterThread::m_bReuseConnections);
    EXPECT_EQ(ChatFilterThread::m_nMaxIdleConnections, 16u);
    EXPECT_EQ(ChatFilterThread::m_nMinStartsPerCycle, 8u);
    EXPECT_EQ(ChatFilterThread::m_nStartsPerSecond, 4000u);
    EXPECT_EQ(ChatFilterThread::m_pConsoleOutput, stdout);
    EXPECT_EQ(ChatFilterThread::m_nMaxAnswerBytes, 65536u);
    EXPECT_EQ(ChatFilterThread::m_nMaxConnectionIdleSeconds, 30);
    EXPECT_EQ(ChatFilterThread::m_nReusedConnectionAnswerWaitMs, 2000);
    EXPECT_EQ(ChatFilterThread::m_nNameRefreshSeconds, 60);
    EXPECT_EQ(ChatFilterThread::m_nMaxStartsPerCycle, 128u);
    EXPECT_EQ(ChatFilterThread::m_nMaxRefusalsPerCycle, 64u);
    EXPECT_EQ(ChatFilterThread::m_nMaxSetUpMicrosPerCycle, 2000);
    EXPECT_EQ(ChatFilterThread::m_nUpdateSharePercent, 10);
    EXPECT_EQ(ChatFilterThread::m_nIdleTrimSeconds, 10);
}

// szName also becomes part of the test's name, so it must be unique within the table and made of
// characters GoogleTest allows there.
struct ShownCase {
    const char* szName;
    std::string strText;
    std::string strShown;
};

void PrintTo(const ShownCase& c, std::ostream* os) {
    *os << c.szName;
}

class EscapeForConsole : public testing::TestWithParam<ShownCase> {};

TEST_P(EscapeForConsole, ShowsEveryByteAndLeavesNothingATerminalActsOn) {
    const ShownCase& c = GetParam();
    const std::string strShown = ChatFilterThread::EscapeForConsole(c.strText);
    EXPECT_EQ(strShown, c.strShown);
    // The loop variable is unsigned because a signed char would turn bytes from 0x80 up negative
    // and fail the first comparison. Bytes of kept UTF-8 characters pass here, so hidden or
    // reordering characters are caught by the exact comparison above, not by this loop.
    for (unsigned char cByte : strShown) {
        EXPECT_TRUE(cByte >= 0x20 && cByte != 0x7F) << "control byte " << int(cByte);
    }
}

// Valid UTF-8 stays, and a byte that is not part of a valid character becomes \x and two hex
// digits. Some valid characters are escaped as well: C2 9B is well-formed but encodes a control
// character, while C2 A0 is kept. The neighbour case pins the edges of the hidden ranges, for
// example U+200A just below the escaped U+200B. Some literals are split in two because a hex
// escape takes in every hex digit that follows, so "\x9b2J" would not end after 9b.
INSTANTIATE_TEST_SUITE_P(
    ChatLines, EscapeForConsole,
    testing::Values(
        ShownCase{"PrintableAscii", "65:65:Hi, it's 100% \\ fine ~ {ok}",
                  "65:65:Hi, it's 100% \\ fine ~ {ok}"},
        ShownCase{"ClearScreen", "65:65:\x1b[2Jgone", "65:65:\\x1b[2Jgone"},
        ShownCase{"ClipboardWrite", "65:65:\x1b]52;c;aGk=\x07", "65:65:\\x1b]52;c;aGk=\\x07"},
        ShownCase{"HiddenText", "65:65:\x1b[8msecret", "65:65:\\x1b[8msecret"},
        ShownCase{"RewrittenVerdict", "65:65:slur\r\x1b[2K******* Good : fine",
                  "65:65:slur\\x0d\\x1b[2K******* Good : fine"},
        ShownCase{"TerminalQuery", "65:65:\x1b[c", "65:65:\\x1b[c"},
        ShownCase{"NulKeepsTheRest", std::string("65:65:harmless\0slur", 19),
                  "65:65:harmless\\x00slur"},
        ShownCase{"TabLineFeedDelete", "a\tb\nc\x7f", "a\\x09b\\x0ac\\x7f"},
        ShownCase{"Utf8", "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0",
                  "caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x98\x80 \xc2\xa0"},
        ShownCase{"C1ControlIntroducer",
                  "\xc2\x9b"
                  "2J",
                  "\\xc2\\x9b2J"},
        ShownCase{"Overlong", "\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
        ShownCase{"Surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
        ShownCase{"BeyondUnicode", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        ShownCase{"CutShort", "ok\xe2\x9c", "ok\\xe2\\x9c"},
        ShownCase{"StrayContinuation",
                  "\x80"
                  "a\xbf",
                  "\\x80a\\xbf"},
        ShownCase{"Latin1", "caf\xe9", "caf\\xe9"}, ShownCase{"Empty", "", ""},
        ShownCase{"FourByteOverlong", "\xf0\x8f\xbf\xbf", "\\xf0\\x8f\\xbf\\xbf"},
        ShownCase{"BadThirdByte", "\xe2\x82(", "\\xe2\\x82("},
        ShownCase{"BadFourthByte", "\xf0\x9f\x98(", "\\xf0\\x9f\\x98("},
        // Characters that reorder, split or hide what an operator reads.
        ShownCase{"RightToLeftOverride",
                  "65:65:\xe2\x80\xae"
                  "doog",
                  "65:65:\\xe2\\x80\\xaedoog"},
        ShownCase{"IsolatesAndMarks",
                  "\xe2\x81\xa6"
                  "a\xe2\x81\xa9\xe2\x80\x8f\xd8\x9c",
                  "\\xe2\\x81\\xa6a\\xe2\\x81\\xa9\\xe2\\x80\\x8f\\xd8\\x9c"},
        ShownCase{"LineSeparatorForgesAVerdict",
                  "65:65:slur\xe2\x80\xa8******* Good : fine\xe2\x80\xa9",
                  "65:65:slur\\xe2\\x80\\xa8******* Good : fine\\xe2\\x80\\xa9"},
        ShownCase{"ZeroWidth", "s\xe2\x80\x8bl\xe2\x80\x8du\xe2\x81\xa0r\xef\xbb\xbf",
                  "s\\xe2\\x80\\x8bl\\xe2\\x80\\x8du\\xe2\\x81\\xa0r\\xef\\xbb\\xbf"},
        ShownCase{"TagCharacters", "\xf3\xa0\x80\x81\xf3\xa0\x81\xbf",
                  "\\xf3\\xa0\\x80\\x81\\xf3\\xa0\\x81\\xbf"},
        // Their printable neighbours stay as they are.
        ShownCase{"NeighboursOfHiddenCharacters",
                  "\xe2\x80\x8a\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xf3\xa0\x82\x80",
                  "\xe2\x80\x8a\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xb0\xf3\xa0\x82\x80"}),
    [](const testing::TestParamInfo<ShownCase>& info) { return info.param.szName; });

// Allocated with malloc to match the free calls in the MemoryCallback test. The single byte is not
// initialised, so the contents mean nothing until the callback has written to the buffer.
ChatFilterThread::MemoryStruct* NewBuffer() {
    auto* pMem = static_cast<ChatFilterThread::MemoryStruct*>(
        malloc(sizeof(ChatFilterThread::MemoryStruct)));
    pMem->memory = static_cast<char*>(malloc(1));
    pMem->size = 0;
    return pMem;
}

TEST(MemoryCallback, AppendsEachChunkAndKeepsTheBufferTerminated) {
    ChatFilterThread::MemoryStruct* pMem = NewBuffer();
    char ab[] = {'a', 'b'};
    char cd[] = {'c', 'd'};
    EXPECT_EQ(MemoryCallback(ab, 1, sizeof(ab), pMem), 2u);
    EXPECT_EQ(MemoryCallback(cd, 1, sizeof(cd), pMem), 2u);
    EXPECT_EQ(pMem->size, 4u);
    // Comparing five bytes takes in the terminating NUL after "abcd", which size, at 4, does not
    // count.
    EXPECT_EQ(std::memcmp(pMem->memory, "abcd", 5), 0);
    free(pMem->memory);
    free(pMem);
}

// A return of 0 for a two-byte chunk reports that nothing was stored, where the test above gets
// the full 2 back.
TEST(MemoryCallback, RefusesWithoutABuffer) {
    char ab[] = {'a', 'b'};
    EXPECT_EQ(MemoryCallback(ab, 1, sizeof(ab), nullptr), 0u);
}

// Records what the worker hands back.
class RecordingOwner : public ChatDataInterface {
public:
    void AddMessage(ChatFilterMessage*) override {}
    ChatFilterMessage* GetMessage() override { return nullptr; }
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        // The list needs its own reference so that a message outlives the request that delivered
        // it. No destructor gives it back, so each test releases what it finds in m_HandedBack.
        pMsg->Acquire();
        m_HandedBack.push_back(pMsg);
    }
    void GetFilteredMessages(std::list<ChatFilterMessage*>& filtered) override {
        // Splicing moves the list nodes without touching reference counts, so the references pass
        // to the caller and m_HandedBack is left empty.
        filtered.splice(filtered.end(), m_HandedBack);
    }

    std::list<ChatFilterMessage*> m_HandedBack;
};

struct BodyCase {
    std::string strBody;
    ChatFilterMessage::FilterResult expected;
};

void PrintTo(const BodyCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.strBody);
}

class VerdictReading : public testing::TestWithParam<BodyCase> {};

// Feeds a body through MemoryCallback as a received answer would be, then lets the worker judge
// it.
TEST_P(VerdictReading, TheByteAfterTheFirstTagDecides) {
    const BodyCase& c = GetParam();
    RecordingOwner owner;
    ChatFilterThread worker(&owner);
    ChatFilterMessage* pMsg = quillon_test::NewMessage("65:65:This is a test!");
    {
        // The inner block destroys the request before the reference count is checked, so a
        // reference held by the request cannot blur the result. The buffer is left to the request,
        // and the test does not free it.
        ChatFilterThread::FilterRequest request(pMsg, &owner, nullptr, nullptr, NewBuffer());
        std::string strBody = c.strBody;
        // For the empty body the callback returns 0, which equals the body's size, so this check
        // holds there too.
        ASSERT_EQ(MemoryCallback(strBody.data(), 1, strBody.size(), request.m_pMem),
                  strBody.size());
        EXPECT_TRUE(worker.ProcessFilteredMessage(request));
    }
    // Has to be an ASSERT, because calling front() on an empty list is undefined.
    ASSERT_EQ(owner.m_HandedBack.size(), 1u);
    EXPECT_EQ(owner.m_HandedBack.front(), pMsg);
    EXPECT_EQ(pMsg->m_Result, c.expected);
    owner.m_HandedBack.front()->Release();
    EXPECT_EQ(pMsg->GetNumReferences(), 1u);
    pMsg->Release();
}

// The trailing space is part of the tag, making it 15 characters long, the size CompiledInValues
// expects of RESULT_CODE_TAG.
const std::string TAG = "\"result-code\": ";

// One byte is read, not a number: "10" counts as 1 and is Bad, "01" counts as 0 and is Good. With
// no space after the colon the tag is not found, and with two the deciding byte is a space, so
// both give Error. A later valid tag does not rescue a bad first one, and a tag behind a NUL is
// not seen.
INSTANTIATE_TEST_SUITE_P(
    Bodies, VerdictReading,
    testing::Values(BodyCase{"{" + TAG + "0, \"badwords\": []}", ChatFilterMessage::FR_Good},
                    BodyCase{"{" + TAG + "1, \"badwords\": [\"x\"]}", ChatFilterMessage::FR_Bad},
                    BodyCase{"{" + TAG + "2}", ChatFilterMessage::FR_Error},
                    BodyCase{"{\"result-code\":0}", ChatFilterMessage::FR_Error},
                    BodyCase{"{\"result-code\":  0}", ChatFilterMessage::FR_Error},
                    BodyCase{TAG + "10", ChatFilterMessage::FR_Bad},
                    BodyCase{TAG + "01", ChatFilterMessage::FR_Good},
                    BodyCase{"{" + TAG, ChatFilterMessage::FR_Error},
                    BodyCase{TAG + "x " + TAG + "0", ChatFilterMessage::FR_Error},
                    BodyCase{std::string("\0", 1) + TAG + "0", ChatFilterMessage::FR_Error},
                    BodyCase{"<html>Not Found</html>", ChatFilterMessage::FR_Error},
                    BodyCase{"", ChatFilterMessage::FR_Error}));

// A line RequestFiltering cannot send goes back to its owner within the call.
TEST(RequestFiltering, HandsARefusedLineBackWithinTheCall) {
    RecordingOwner owner;
    ChatFilterThread worker(&owner);
    ChatFilterMessage* pMsg = quillon_test::NewMessage("not a chat line");
    {
        StdoutCapture capture;
        EXPECT_FALSE(worker.RequestFiltering(pMsg));
        // The worker writes to m_pConsoleOutput, which is stdout by default, so the capture sees
        // the text. The line ends in \n\r, in that order.
        EXPECT_EQ(capture.Stop(), "Cannot process chat message.\n\r");
    }
    ASSERT_EQ(owner.m_HandedBack.size(), 1u);
    EXPECT_EQ(owner.m_HandedBack.front(), pMsg);
    EXPECT_EQ(pMsg->m_eOutcome, ChatFilterMessage::Outcome::NotAChatLine);
    EXPECT_EQ(pMsg->GetNumReferences(), 2u) << "its creator's and its owner's";
    owner.m_HandedBack.front()->Release();
    pMsg->Release();
}

// A request without a message has no verdict to deliver, so the call returns false and the owner's
// list stays empty. The missing buffer must be tolerated as well.
TEST(ProcessFilteredMessage, AProbeRequestHandsNothingBack) {
    RecordingOwner owner;
    ChatFilterThread worker(&owner);
    ChatFilterThread::FilterRequest probe(nullptr, &owner, nullptr, nullptr, nullptr);
    EXPECT_FALSE(worker.ProcessFilteredMessage(probe));
    EXPECT_TRUE(owner.m_HandedBack.empty());
}

// The server counts as unavailable until shown otherwise, and construction alone starts no
// connection test.
TEST(Worker, StartsWaitingWithNothingInFlight) {
    RecordingOwner owner;
    ChatFilterThread worker(&owner);
    EXPECT_EQ(worker.m_pOwner, &owner);
    EXPECT_FALSE(worker.m_bServerAvailable);
    EXPECT_FALSE(worker.m_bCannotConnectMsg);
    EXPECT_TRUE(worker.m_RequestsList.empty());
    EXPECT_EQ(worker.m_pConnectionTest, nullptr);
    EXPECT_EQ(worker.m_nIterationTimeout, 100000000);
    EXPECT_EQ(worker.m_nIterationSleep, 0);
}

TEST(Worker, WithoutAnOwnerRunDoesNothing) {
    ChatFilterThread worker(nullptr);
    StdoutCapture capture;
    // Repeated so that work begun on a later pass, rather than the first, would show up too.
    for (int i = 0; i < 100; ++i) {
        worker.Run();
    }
    EXPECT_EQ(capture.Stop(), "");
    EXPECT_EQ(worker.m_pConnectionTest, nullptr);
    EXPECT_TRUE(worker.m_RequestsList.empty());
}

// Prints the same text as a refused chat line, but there is no message to hand back, so the owner
// receives nothing.
TEST(Worker, RequestFilteringRefusesANullMessage) {
    RecordingOwner owner;
    ChatFilterThread worker(&owner);
    StdoutCapture capture;
    EXPECT_FALSE(worker.RequestFiltering(nullptr));
    EXPECT_EQ(capture.Stop(), "Cannot process chat message.\n\r");
    EXPECT_TRUE(owner.m_HandedBack.empty());
    EXPECT_TRUE(worker.m_RequestsList.empty());
}

TEST(Worker, SendEmailSendsNothing) {
    EXPECT_FALSE(ChatFilterThread::SendEmail("", ""));
    EXPECT_FALSE(ChatFilterThread::SendEmail("Filter down", "The chat filter does not answer."));
}

TEST(Settings, CompiledInValues) {
    EXPECT_EQ(ChatFilterThread::SEPARATOR_TAG, ":");
    EXPECT_EQ(ChatFilterThread::GROUP_MESSAGE_TAG, "65");
    EXPECT_EQ(ChatFilterThread::PRIVATE_MESSAGE_TAG, "30");
    EXPECT_EQ(ChatFilterThread::RESULT_CODE_TAG.size(), 15u);
    EXPECT_EQ(ChatFilterThread::BAD_WORDS_TAG, "\"badwords\": ");
    EXPECT_EQ(ChatFilterThread::m_ChatFilterStringMaxLength, 256u);
    EXPECT_EQ(ChatFilterThread::m_nTransferTimeoutMs, 10000);
    EXPECT_EQ(ChatFilterThread::m_nMaxRequestsInFlight, 256u);
    // rfind with position 0 can match at the very start and nowhere else, which makes it a prefix
    // test.
    EXPECT_EQ(ChatFilterThread::m_SMTP.rfind("smtp://", 0), 0u);
    EXPECT_EQ(ChatFilterThread::m_ChatFilterAddress.rfind("http://", 0), 0u);
    // The 6 is the length of "/check". An address shorter than that would wrap the unsigned
    // subtraction and make substr throw, but one that passes the prefix check above has at least 7
    // characters.
    EXPECT_EQ(ChatFilterThread::m_ChatFilterAddress.substr(
                  ChatFilterThread::m_ChatFilterAddress.size() - 6),
              "/check");
}

}  // namespace
