/*
 * Checks how word lists are parsed and loaded and which words they find in a text. The judging
 * cases go the whole way through AnswerCheck: a percent-encoded query goes into a target and the
 * blocked words are read back from the JSON body, so decoding, matching and escaping are tested
 * together. The parsing and loading cases call WordList directly and compare exact error texts.
 * The two lists used for judging are parsed once and shared by the cases.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "BuiltinWordList.h"
#include "CheckAnswer.h"
#include "WordList.h"

using quillon_service::AnswerCheck;
using quillon_service::WordList;

namespace {

using Words = std::vector<std::string>;

WordList ParsedList(const std::string& strText) {
    WordList list;
    std::string strError;
    EXPECT_TRUE(WordList::Parse(strText, list, strError)) << strError;
    return list;
}

// Parsed at the first call and kept for the rest of the run. The cases share it by const
// reference, so none can change it for another.
const WordList& BuiltinList() {
    static const WordList list = ParsedList(quillon_service::BUILTIN_WORD_LIST);
    return list;
}

// Entries chosen for what plain words do not cover: a quote, a backslash, blanks inside an entry
// and letters outside ASCII.
const WordList& CustomList() {
    static const WordList list =
        ParsedList("O\"Brien\nback\\slash\nwhat the heck\n\u00dcn\u00efc\u00f6d\u00e9\n");
    return list;
}

// The blocked words of a verdict, read back through a JSON parser.
Words JudgedBlocked(const WordList& list, const std::string& strQuery) {
    const auto answer = AnswerCheck(list, "/check?text=" + strQuery);
    EXPECT_EQ(answer.nStatus, 200);
    const auto body = nlohmann::json::parse(answer.strBody);
    // The code must be 1 exactly when at least one word is blocked, which is checked here for
    // every judging case.
    EXPECT_EQ(body.at("result-code").get<int>(), body.at("badwords").empty() ? 0 : 1);
    return body.at("badwords").get<Words>();
}

struct JudgingCase {
    std::string strQuery;  // percent-encoded, as quillon sends it
    Words blocked;
};

// Found by GoogleTest through the namespace of JudgingCase; a failing case is shown by its query.
void PrintTo(const JudgingCase& c, std::ostream* os) {
    *os << c.strQuery;
}

class BuiltinJudging : public testing::TestWithParam<JudgingCase> {};

TEST_P(BuiltinJudging, BlocksListedWordsWholeAndIgnoringAsciiCase) {
    EXPECT_EQ(JudgedBlocked(BuiltinList(), GetParam().strQuery), GetParam().blocked);
}

// A zero byte separates words and does not end the text, so %00darn is blocked. Only A to Z are
// folded: %C3%89 is the capital of %C3%A9, and PUR%C3%89E therefore does not match. The dash
// %E2%80%94 consists of bytes above ASCII, which count as word characters, so the two words around
// it are glued together. The same holds for the stray byte %FF, which is no valid UTF-8 but is
// still judged.
INSTANTIATE_TEST_SUITE_P(
    Texts, BuiltinJudging,
    testing::Values(
        // The console driver's test lines.
        JudgingCase{"This%20is%20a%20test%21", {}},
        JudgingCase{"This%20is%20a%20test%21%20%28%2399%29", {}}, JudgingCase{"", {}},
        // Start, middle, end, alone.
        JudgingCase{"darn%20it", {"darn"}}, JudgingCase{"oh%20darn%20it", {"darn"}},
        JudgingCase{"oh%20darn", {"darn"}}, JudgingCase{"darn", {"darn"}},
        // Case of A to Z.
        JudgingCase{"DARN", {"darn"}}, JudgingCase{"dArN%20HeCk", {"darn", "heck"}},
        // Punctuation and other separators around a word.
        JudgingCase{"%28darn%29%21", {"darn"}}, JudgingCase{"gosh-darn", {"gosh", "darn"}},
        JudgingCase{"darn_it", {"darn"}}, JudgingCase{"darn%0Aheck", {"darn", "heck"}},
        JudgingCase{"%00darn", {"darn"}}, JudgingCase{"a%3Ab%3Aheck", {"heck"}},
        JudgingCase{"oh+darn", {"darn"}},
        // Each word once, in the order of its first occurrence.
        JudgingCase{"heck%2C%20darn%2C%20HECK%21", {"heck", "darn"}},
        // Substrings and glued words never match.
        JudgingCase{"darned", {}}, JudgingCase{"undarn", {}}, JudgingCase{"heckle", {}},
        JudgingCase{"darnheck", {}}, JudgingCase{"darn2", {}}, JudgingCase{"2%20darn", {"darn"}},
        // UTF-8: multi-byte characters are word characters and are not case-folded.
        JudgingCase{"pur%C3%A9e", {"pur\u00e9e"}}, JudgingCase{"PUR%C3%A9E", {"pur\u00e9e"}},
        JudgingCase{"PUR%C3%89E", {}}, JudgingCase{"%C3%A7a%20va%2C%20frick%3F", {"frick"}},
        JudgingCase{"%C3%A9darn", {}}, JudgingCase{"darn%C3%A9", {}},
        JudgingCase{"darn%E2%80%94heck", {}}, JudgingCase{"%FFdarn", {}}));

class CustomJudging : public testing::TestWithParam<JudgingCase> {};

TEST_P(CustomJudging, MatchesEntriesWithBlanksQuotesAndUtf8) {
    EXPECT_EQ(JudgedBlocked(CustomList(), GetParam().strQuery), GetParam().blocked);
}

// The result has the spelling of the list, not of the text: o"brien comes back as O"Brien. A near
// miss must not end the search: in the text with heckle and then heck, the phrase is found at its
// second place. The last case starts with a small u umlaut where the entry has the capital, and
// does not match.
INSTANTIATE_TEST_SUITE_P(
    Texts, CustomJudging,
    testing::Values(JudgingCase{"Mr%20o%22brien%21", {"O\"Brien"}}, JudgingCase{"xo%22brien", {}},
                    JudgingCase{"back%5Cslash", {"back\\slash"}},
                    JudgingCase{"so%20WHAT%20THE%20HECK%3F", {"what the heck"}},
                    JudgingCase{"what%20the%20heckle", {}},
                    JudgingCase{"what%20the%20heckle%2C%20what%20the%20heck", {"what the heck"}},
                    JudgingCase{"%C3%9Cn%C3%AFc%C3%B6d%C3%A9%21", {"\u00dcn\u00efc\u00f6d\u00e9"}},
                    JudgingCase{"%C3%BCn%C3%AFc%C3%B6d%C3%A9", {}}));

// nSize is compared only if the list parses, so the cases with an error leave it at 0.
struct ListCase {
    std::string strText;
    std::string strError;  // empty: the list parses
    size_t nSize;
};

void PrintTo(const ListCase& c, std::ostream* os) {
    *os << testing::PrintToString(c.strText);
}

class ListParsing : public testing::TestWithParam<ListCase> {};

TEST_P(ListParsing, TakesOneEntryPerLineOrNamesTheFault) {
    WordList list;
    std::string strError;
    const bool bParsed = WordList::Parse(GetParam().strText, list, strError);
    EXPECT_EQ(bParsed, GetParam().strError.empty());
    // Also checked on success, where the error text has to stay empty.
    EXPECT_EQ(strError, GetParam().strError);
    if (bParsed) {
        EXPECT_EQ(list.Size(), GetParam().nSize);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, ListParsing,
    testing::Values(ListCase{"darn", "", 1}, ListCase{"  darn \t\r\n\n# heck\nheck\n", "", 2},
                    ListCase{"darn\nDARN\nwhat the heck\nWhat The Heck\n", "", 2},
                    ListCase{"", "the list has no entries", 0},
                    ListCase{"# only a comment\n\n  \n", "the list has no entries", 0},
                    ListCase{"darn\n\xC3\x28\n", "line 2: not valid UTF-8", 0},
                    ListCase{"darn\n\n?!\n", "line 3: \"?!\" has no letter or digit", 0}));

TEST(ListParsing, SkipsAByteOrderMarkAndKeepsTheFirstSpelling) {
    // Kept as a string of its own: in one literal the hex escape would run on into the D and a of
    // Darn, which are hex digits too.
    const std::string strByteOrderMark = "\xEF\xBB\xBF";
    const WordList list = ParsedList(strByteOrderMark + "Darn\ndarn\n");
    // If the mark stayed in front of the first entry, its bytes would count as word characters and
    // the entry would not match. The second line is a duplicate, so the spelling Darn is the one
    // returned.
    EXPECT_EQ(list.FindBlocked("DARN"), Words{"Darn"});
}

TEST(ListLoading, ReadsAFile) {
    char szPath[] = "/tmp/quillon-words-XXXXXX";
    const int nFd = mkstemp(szPath);
    ASSERT_GE(nFd, 0);
    const std::string strText = "# test list\nfrack\n";
    ASSERT_EQ(write(nFd, strText.data(), strText.size()), static_cast<ssize_t>(strText.size()));
    close(nFd);
    WordList list;
    std::string strError;
    EXPECT_TRUE(WordList::Load(szPath, list, strError)) << strError;
    // The file is gone before the list is used, so the list has to hold its words itself.
    unlink(szPath);
    EXPECT_EQ(list.FindBlocked("Frack!"), Words{"frack"});
}

TEST(ListLoading, NamesAMissingOrUnreadableFile) {
    // A missing file fails when it is opened. A directory can be opened for reading but fails at
    // the first read, hence the different wording.
    const std::pair<std::string, std::string> cases[] = {
        {"/nonexistent/words.txt",
         "cannot open word list /nonexistent/words.txt: No such file or directory"},
        {"/tmp", "cannot read word list /tmp: Is a directory"}};
    for (const auto& c : cases) {
        WordList list;
        std::string strError;
        EXPECT_FALSE(WordList::Load(c.first, list, strError));
        EXPECT_EQ(strError, c.second);
    }
}

}  // namespace
