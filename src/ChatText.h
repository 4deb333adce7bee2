#ifndef QUILLON_CHAT_TEXT_H
#define QUILLON_CHAT_TEXT_H

#include <cstddef>
#include <string>

#include "ChatDataInterface.h"

// The worker's text functions: what a chat line is judged on, how it goes into
// a request, how it and the service's address show on the console, and what
// an answer says. They know nothing of transfers or of the worker.
namespace Korvane::ChatText {

// The tags a chat line is read with.
struct LineTags {
    const std::string& m_strSeparator;
    const std::string& m_strGroupType;
    const std::string& m_strPrivateType;
};

// Where the judged text of a chat line starts, after its type field and the
// fields the type skips; npos for a line the system does not judge.
size_t JudgedTextStart(const std::string& strText, const LineTags& tags);

// RFC 3986 percent-encoding of every byte that is not unreserved, uppercase hex.
std::string PercentEncode(const char* pText, size_t nLength);

// The length of the percent-encoded text, counted up to just beyond nLimit, so
// that an over-long line costs no more than the limit's worth of work.
size_t EncodedLength(const char* pText, size_t nLength, size_t nLimit);

// Every occurrence of strFind replaced, left to right; an empty strFind changes nothing.
void ReplaceAll(std::string& strInput, const std::string& strFind, const std::string& strReplace);

// A chat line as the console shows it: control bytes, DEL, bytes that are not
// valid UTF-8 and characters that hide or reorder text appear as \xHH.
std::string EscapeForConsole(const std::string& strText);

// The address as the console shows it, with any password masked.
std::string MaskedAddress(const std::string& strAddress);

// The verdict of an answer body: the byte right after the first strTag.
ChatFilterMessage::FilterResult ReadVerdict(const char* szBody, const std::string& strTag);

}  // namespace Korvane::ChatText

#endif
