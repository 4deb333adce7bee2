/*
 * Turns the target of a check request into a status and a JSON body. AnswerCheck cuts out the
 * query, DecodeCheckQuery splits it and undoes its encoding, and the text that results goes to the
 * word list, whose hits VerdictBody writes out. Results and error texts travel through return
 * values and reference parameters, so no call here leaves state behind for the next.
 */
#include "CheckAnswer.h"

#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

namespace quillon_service {

const char CHECK_PATH[] = "/check";
const char REQUEST_ID_HEADER[] = "X-Request-Id";

namespace {

const char TEXT_KEY[] = "text";

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Form decoding of one query component; false on a '%' without two hex digits.
bool PercentDecode(const std::string& strEncoded, std::string& strDecoded) {
    strDecoded.clear();
    for (size_t i = 0; i < strEncoded.size(); ++i) {
        const char c = strEncoded[i];
        if (c == '+') {
            strDecoded.push_back(' ');
        } else if (c != '%') {
            strDecoded.push_back(c);
        } else {
            // A digit that would lie past the end counts as -1, so "%4" at the end is refused
            // without reading beyond the string. "%4a" gives 4 * 16 + 10 = 74, which is 'J'.
            const int nHigh = i + 1 < strEncoded.size() ? HexValue(strEncoded[i + 1]) : -1;
            const int nLow = i + 2 < strEncoded.size() ? HexValue(strEncoded[i + 2]) : -1;
            if (nHigh < 0 || nLow < 0) {
                return false;
            }
            strDecoded.push_back(static_cast<char>(nHigh * 16 + nLow));
            i += 2;
        }
    }
    return true;
}

bool IsTokenCharacter(char c) {
    // strchr also finds the terminating zero of its list, so '\0' has to be ruled out first.
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
           (c != '\0' && strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

}  // namespace

bool IsEchoableRequestId(std::string_view id) {
    // all_of is true for an empty range, hence the separate test for an empty id.
    return !id.empty() && id.size() <= MAX_ECHOED_REQUEST_ID &&
           std::all_of(id.begin(), id.end(), IsTokenCharacter);
}

std::string VerdictBody(const std::vector<std::string>& blocked) {
    std::string strBody = "{\"result-code\": ";
    strBody += blocked.empty() ? '0' : '1';
    strBody += ", \"badwords\": ";
    strBody += nlohmann::json(blocked).dump();
    strBody += '}';
    return strBody;
}

std::string ErrorBody(const std::string& strMessage) {
    return nlohmann::json{{"error", strMessage}}.dump();
}

bool DecodeCheckQuery(const std::string& strQuery, std::string& strText, std::string& strError) {
    // Tested before decoding, so an encoded ampersand can still be part of the text: "text=a%26b"
    // yields "a&b".
    if (strQuery.find('&') != std::string::npos) {
        strError = "the query must hold the one parameter text";
        return false;
    }
    // Only the first '=' separates; "text=a=b" yields "a=b".
    const size_t nEquals = strQuery.find('=');
    if (nEquals == std::string::npos) {
        strError = "the text parameter has no value";
        return false;
    }
    std::string strKey;
    // strText may already hold a partly decoded value when this fails.
    if (!PercentDecode(strQuery.substr(0, nEquals), strKey) ||
        !PercentDecode(strQuery.substr(nEquals + 1), strText)) {
        strError = "the query has a '%' that is not followed by two hex digits";
        return false;
    }
    if (strKey != TEXT_KEY) {
        strError = "the query must hold the one parameter text";
        return false;
    }
    return true;
}

Answer AnswerCheck(const WordList& words, const std::string& strTarget) {
    const size_t nQuestionMark = strTarget.find('?');
    const std::string strQuery =
        nQuestionMark == std::string::npos ? std::string() : strTarget.substr(nQuestionMark + 1);
    if (strQuery.empty()) {
        return Answer{200, nlohmann::json{{"status", "available"}}.dump(), false};
    }
    std::string strText;
    std::string strError;
    if (!DecodeCheckQuery(strQuery, strText, strError)) {
        return Answer{400, ErrorBody(strError), false};
    }
    // "text=" also gets here, with an empty text, because only an empty query counts as a probe.
    return Answer{200, VerdictBody(words.FindBlocked(strText)), true};
}

}  // namespace quillon_service
