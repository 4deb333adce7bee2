#ifndef QUILLON_SERVICE_CHECK_ANSWER_H
#define QUILLON_SERVICE_CHECK_ANSWER_H

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "WordList.h"

namespace quillon_service {

// The path that the filter service answers.
extern const char CHECK_PATH[];

struct Answer {
    int nStatus;
    std::string strBody;
    bool bVerdict;  // the body carries a result code
};

// {"result-code": 0, "badwords": []} or {"result-code": 1, "badwords": [...]}.
// The result-code member is written by hand, with one blank after its colon,
// because quillon looks for exactly that text; the words are written by nlohmann.
std::string VerdictBody(const std::vector<std::string>& blocked);

// {"error": "..."}: a body that carries no result code.
std::string ErrorBody(const std::string& strMessage);

// The judged text of a check query, which must be exactly one parameter "text"
// whose key and value are percent-encoded correctly ('+' stands for a blank).
bool DecodeCheckQuery(const std::string& strQuery, std::string& strText, std::string& strError);

// The answer to a GET of the check path with the given request target: a target
// without a query (or with an empty one) is an availability probe; one with a
// query is judged, or refused with 400 when the query is malformed.
Answer AnswerCheck(const WordList& words, const std::string& strTarget);

// The header that carries a request's id, echoed on its answer so that the
// client can tell the answer is its own.
extern const char REQUEST_ID_HEADER[];
constexpr size_t MAX_ECHOED_REQUEST_ID = 64;

// Whether a request's id is echoed: at most MAX_ECHOED_REQUEST_ID token
// characters. Any other value is not, and its request is still answered.
bool IsEchoableRequestId(std::string_view id);

}  // namespace quillon_service

#endif
