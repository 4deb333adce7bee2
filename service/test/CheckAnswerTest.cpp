/*
 * Checks the text of a verdict body and the answer to a request target without opening a socket.
 * VerdictBody is compared with exact strings first, and its result then serves as the expected
 * body for AnswerCheck, which takes a word list and a raw target and gives a status, a body and a
 * flag for verdicts. Bare and malformed targets are checked for the opposite: a JSON body in which
 * the text result-code does not occur.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CheckAnswer.h"
#include "WordList.h"

using quillon_service::AnswerCheck;
using quillon_service::VerdictBody;
using quillon_service::WordList;

namespace {

// The text quillon looks for, followed by the verdict digit.
const std::string RESULT_CODE_TAG = "\"result-code\": ";

// A list that fails to parse marks the test as failed but does not end it, so the caller goes on
// with what list then holds.
WordList ListOf(const std::string& strText) {
    WordList list;
    std::string strError;
    EXPECT_TRUE(WordList::Parse(strText, list, strError)) << strError;
    return list;
}

TEST(VerdictBody, WritesTheResultCodeTheWayQuillonReadsIt) {
    EXPECT_EQ(VerdictBody({}), "{\"result-code\": 0, \"badwords\": []}");
    EXPECT_EQ(VerdictBody({"darn"}), "{\"result-code\": 1, \"badwords\": [\"darn\"]}");
    EXPECT_EQ(VerdictBody({"darn", "heck"}),
              "{\"result-code\": 1, \"badwords\": [\"darn\",\"heck\"]}");
}

TEST(VerdictBody, EscapesQuotesBackslashesAndControlsAndKeepsUtf8) {
    const std::vector<std::string> words = {"O\"Brien", "back\\slash", "tab\there",
                                            "\u00dcn\u00efc\u00f6d\u00e9"};
    const std::string strBody = VerdictBody(words);
    EXPECT_EQ(strBody,
              "{\"result-code\": 1, \"badwords\": "
              "[\"O\\\"Brien\",\"back\\\\slash\",\"tab\\there\",\"\u00dcn\u00efc\u00f6d\u00e9\"]}");
    // The comparison above fixes the exact bytes; parsing them back shows that the escapes give
    // the original words again.
    const auto body = nlohmann::json::parse(strBody);
    EXPECT_EQ(body.at("result-code"), 1);
    EXPECT_EQ(body.at("badwords").get<std::vector<std::string>>(), words);
}

TEST(AnswerCheck, WritesListEntriesWithQuotesAsValidJson) {
    const WordList list = ListOf("O\"Brien\nback\\slash\n");
    const auto answer = AnswerCheck(list, "/check?text=O%22Brien%20and%20back%5Cslash");
    EXPECT_EQ(answer.nStatus, 200);
    EXPECT_TRUE(answer.bVerdict);
    // Position 1 is right behind the opening brace, so the verdict has to be the first member of
    // the object.
    EXPECT_EQ(answer.strBody.find(RESULT_CODE_TAG + "1"), 1u);
    EXPECT_EQ(nlohmann::json::parse(answer.strBody).at("badwords"),
              nlohmann::json({"O\"Brien", "back\\slash"}));
}

TEST(AnswerCheck, AnswersTheBareCheckPathWithoutAResultCode) {
    const WordList list = ListOf("darn");
    // A question mark with nothing behind it still counts as the bare path, while "/check?=ok" is
    // refused further down.
    for (const char* szTarget : {"/check", "/check?"}) {
        const auto answer = AnswerCheck(list, szTarget);
        EXPECT_EQ(answer.nStatus, 200) << szTarget;
        EXPECT_FALSE(answer.bVerdict);
        EXPECT_EQ(answer.strBody.find("result-code"), std::string::npos);
        EXPECT_TRUE(nlohmann::json::parse(answer.strBody).is_object());
    }
}

TEST(AnswerCheck, DecodesTheKeyAndThePlusSign) {
    const WordList list = ListOf("darn");
    // %65 is the letter e, so the key reads text once it is decoded.
    EXPECT_EQ(AnswerCheck(list, "/check?t%65xt=darn").strBody, VerdictBody({"darn"}));
    EXPECT_EQ(AnswerCheck(list, "/check?text=oh+darn+it").strBody, VerdictBody({"darn"}));
}

class MalformedQuery : public testing::TestWithParam<const char*> {};

TEST_P(MalformedQuery, IsRefusedWithABodyThatCarriesNoResultCode) {
    const auto answer = AnswerCheck(ListOf("darn"), GetParam());
    EXPECT_EQ(answer.nStatus, 400);
    EXPECT_FALSE(answer.bVerdict);
    EXPECT_EQ(answer.strBody.find("result-code"), std::string::npos);
    const auto body = nlohmann::json::parse(answer.strBody);
    EXPECT_FALSE(body.at("error").get<std::string>().empty());
}

// A second text parameter is refused even if it equals the first, and so is the empty parameter
// behind a trailing ampersand. The last four targets break the percent-encoding: no digit, one
// digit, a G that is no hex digit, and the same kind of fault inside the key.
INSTANTIATE_TEST_SUITE_P(Targets, MalformedQuery,
                         testing::Values("/check?text=darn&text=ok", "/check?text=ok&text=ok",
                                         "/check?text=ok&lang=en", "/check?text=ok&",
                                         "/check?lang=en", "/check?=ok", "/check?text",
                                         "/check?text=%", "/check?text=%4", "/check?text=ok%G1",
                                         "/check?te%ZZxt=ok"));

}  // namespace
