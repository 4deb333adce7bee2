// Chat line cleaning: the input bytes are one chat line.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ChatFilterThread.h"
#include "FuzzCheck.h"

namespace {

// The judged text as a plain reading of the line gives it, or nothing when
// the line is refused.
std::optional<std::string_view> ReferenceJudgedText(std::string_view line) {
    const size_t nTypeEnd = line.find(':');
    if (nTypeEnd == std::string_view::npos) {
        return std::nullopt;
    }
    const std::string_view type = line.substr(0, nTypeEnd);
    std::string_view rest = line.substr(nTypeEnd + 1);
    if (type.empty() || rest.empty()) {
        return std::nullopt;
    }
    int nSkippedFields = 0;
    if (type == "65") {
        nSkippedFields = 1;
    } else if (type == "30") {
        nSkippedFields = 2;
    } else {
        return std::nullopt;
    }
    for (int i = 0; i < nSkippedFields; ++i) {
        const size_t nSeparator = rest.find(':');
        if (nSeparator == std::string_view::npos) {
            return std::nullopt;
        }
        rest = rest.substr(nSeparator + 1);
    }
    return rest;
}

bool IsUnreserved(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

int UppercaseHexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// Decodes an encoded judged text, checking on the way that it holds only
// unreserved characters and %XX with uppercase hex, and that no unreserved
// byte was encoded.
std::string DecodeStrict(const std::string& strEncoded) {
    std::string strDecoded;
    for (size_t i = 0; i < strEncoded.size(); ++i) {
        const char c = strEncoded[i];
        if (IsUnreserved(c)) {
            strDecoded.push_back(c);
            continue;
        }
        FUZZ_CHECK(c == '%');
        FUZZ_CHECK(i + 2 < strEncoded.size());
        const int nHigh = UppercaseHexValue(strEncoded[i + 1]);
        const int nLow = UppercaseHexValue(strEncoded[i + 2]);
        FUZZ_CHECK(nHigh >= 0 && nLow >= 0);
        const char decoded = static_cast<char>(nHigh * 16 + nLow);
        FUZZ_CHECK(!IsUnreserved(decoded));
        strDecoded.push_back(decoded);
        i += 2;
    }
    return strDecoded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string strLine(reinterpret_cast<const char*>(data), size);
    std::string strText = strLine;
    std::string strLanguage = "en";

    const bool bCleaned = Korvane::ChatFilterThread::CleanText(strText, strLanguage);
    const std::optional<std::string_view> judged = ReferenceJudgedText(strLine);

    FUZZ_CHECK(strLanguage == "en");
    FUZZ_CHECK(bCleaned == judged.has_value());
    if (!bCleaned) {
        FUZZ_CHECK(strText == strLine);
        return 0;
    }
    FUZZ_CHECK(DecodeStrict(strText) == *judged);
    return 0;
}
