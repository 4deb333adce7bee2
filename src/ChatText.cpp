#include "ChatText.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace Korvane::ChatText {

namespace {

// Characters that print nothing themselves but change what an operator sees:
// bidi marks, embeddings, overrides and isolates, which reorder the rest of a
// line; the line and paragraph separators that log viewers break lines at;
// zero-width and deprecated format characters; and tag characters.
bool IsHiddenFormatCharacter(uint32_t nCodePoint) {
    return nCodePoint == 0x061C || (nCodePoint >= 0x200B && nCodePoint <= 0x200F) ||
           (nCodePoint >= 0x2028 && nCodePoint <= 0x202E) ||
           (nCodePoint >= 0x2060 && nCodePoint <= 0x2064) ||
           (nCodePoint >= 0x2066 && nCodePoint <= 0x206F) || nCodePoint == 0xFEFF ||
           (nCodePoint >= 0xE0000 && nCodePoint <= 0xE007F);
}

// The code point of a valid UTF-8 sequence of nLength bytes.
uint32_t CodePoint(const unsigned char* p, size_t nLength) {
    static const unsigned char LEAD_BITS[] = {0, 0, 0x1F, 0x0F, 0x07};
    uint32_t nCodePoint = p[0] & LEAD_BITS[nLength];
    for (size_t i = 1; i < nLength; ++i) {
        nCodePoint = (nCodePoint << 6) | (p[i] & 0x3F);
    }
    return nCodePoint;
}

// Bytes of the printable character at p: 1 for printable ASCII, 2 to 4 for a
// valid UTF-8 sequence that is neither a C1 control nor a hidden format
// character; 0 when p shows nothing safely.
size_t PrintableSequenceLength(const unsigned char* p, size_t nAvailable) {
    if (p[0] >= 0x20 && p[0] < 0x7F) {
        return 1;
    }
    size_t nLength = 0;
    unsigned char nLowest = 0x80;
    unsigned char nHighest = 0xBF;
    if (p[0] == 0xC2) {
        nLength = 2;
        nLowest = 0xA0;
    } else if (p[0] > 0xC2 && p[0] <= 0xDF) {
        nLength = 2;
    } else if (p[0] >= 0xE0 && p[0] <= 0xEF) {
        nLength = 3;
        nLowest = p[0] == 0xE0 ? 0xA0 : 0x80;
        nHighest = p[0] == 0xED ? 0x9F : 0xBF;
    } else if (p[0] >= 0xF0 && p[0] <= 0xF4) {
        nLength = 4;
        nLowest = p[0] == 0xF0 ? 0x90 : 0x80;
        nHighest = p[0] == 0xF4 ? 0x8F : 0xBF;
    }
    if (nLength == 0 || nAvailable < nLength || p[1] < nLowest || p[1] > nHighest) {
        return 0;
    }
    for (size_t i = 2; i < nLength; ++i) {
        if (p[i] < 0x80 || p[i] > 0xBF) {
            return 0;
        }
    }
    return IsHiddenFormatCharacter(CodePoint(p, nLength)) ? 0 : nLength;
}

constexpr bool IsUnreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_' || c == '~';
}

// Bytes each byte takes once percent-encoded: 1 when unreserved, else 3.
constexpr std::array<unsigned char, 256> EncodedWidths() {
    std::array<unsigned char, 256> widths{};
    for (size_t c = 0; c < widths.size(); ++c) {
        widths[c] = IsUnreserved(static_cast<unsigned char>(c)) ? 1 : 3;
    }
    return widths;
}

constexpr std::array<unsigned char, 256> ENCODED_WIDTHS = EncodedWidths();

size_t EncodedWidth(char c) {
    return ENCODED_WIDTHS[static_cast<unsigned char>(c)];
}

}  // namespace

size_t JudgedTextStart(const std::string& strText, const LineTags& tags) {
    const std::string& strSeparator = tags.m_strSeparator;
    const size_t nTypeEnd = strText.find(strSeparator);
    if (nTypeEnd == std::string::npos) {
        return std::string::npos;
    }
    const size_t nDataStart = nTypeEnd + strSeparator.size();
    if (nTypeEnd == 0 || nDataStart >= strText.size()) {
        return std::string::npos;
    }
    size_t nSkippedFields = 0;
    if (strText.compare(0, nTypeEnd, tags.m_strGroupType) == 0) {
        nSkippedFields = 1;
    } else if (strText.compare(0, nTypeEnd, tags.m_strPrivateType) == 0) {
        nSkippedFields = 2;
    } else {
        return std::string::npos;
    }
    size_t nTextStart = nDataStart;
    for (size_t i = 0; i < nSkippedFields; ++i) {
        const size_t nSeparator = strText.find(strSeparator, nTextStart);
        if (nSeparator == std::string::npos) {
            return std::string::npos;
        }
        nTextStart = nSeparator + strSeparator.size();
    }
    return nTextStart;
}

std::string PercentEncode(const char* pText, size_t nLength) {
    static const char HEX_DIGITS[] = "0123456789ABCDEF";
    size_t nEncodedLength = 0;
    for (size_t i = 0; i < nLength; ++i) {
        nEncodedLength += EncodedWidth(pText[i]);
    }
    std::string strEncoded(nEncodedLength, '\0');
    char* pOut = &strEncoded[0];
    for (size_t i = 0; i < nLength; ++i) {
        const auto c = static_cast<unsigned char>(pText[i]);
        if (EncodedWidth(pText[i]) == 1) {
            *pOut++ = static_cast<char>(c);
        } else {
            *pOut++ = '%';
            *pOut++ = HEX_DIGITS[c >> 4];
            *pOut++ = HEX_DIGITS[c & 0x0F];
        }
    }
    return strEncoded;
}

size_t EncodedLength(const char* pText, size_t nLength, size_t nLimit) {
    size_t nEncoded = 0;
    for (size_t i = 0; i < nLength && nEncoded <= nLimit; ++i) {
        nEncoded += EncodedWidth(pText[i]);
    }
    return nEncoded;
}

void ReplaceAll(std::string& strInput, const std::string& strFind, const std::string& strReplace) {
    if (strFind.empty()) {
        return;
    }
    size_t nFound = strInput.find(strFind);
    if (nFound == std::string::npos) {
        return;
    }
    std::string strResult;
    size_t nCopied = 0;
    do {
        strResult.append(strInput, nCopied, nFound - nCopied);
        strResult.append(strReplace);
        nCopied = nFound + strFind.size();
        nFound = strInput.find(strFind, nCopied);
    } while (nFound != std::string::npos);
    strResult.append(strInput, nCopied, std::string::npos);
    strInput.swap(strResult);
}

std::string EscapeForConsole(const std::string& strText) {
    static const char HEX_DIGITS[] = "0123456789abcdef";
    std::string strShown;
    strShown.reserve(strText.size());
    const auto* pBytes = reinterpret_cast<const unsigned char*>(strText.data());
    for (size_t i = 0; i < strText.size();) {
        // A run of printable characters goes in at once.
        size_t nRun = 0;
        while (i + nRun < strText.size()) {
            const size_t nPrintable =
                PrintableSequenceLength(pBytes + i + nRun, strText.size() - i - nRun);
            if (nPrintable == 0) {
                break;
            }
            nRun += nPrintable;
        }
        if (nRun > 0) {
            strShown.append(strText, i, nRun);
            i += nRun;
        } else {
            strShown.append("\\x").push_back(HEX_DIGITS[pBytes[i] >> 4]);
            strShown.push_back(HEX_DIGITS[pBytes[i] & 0x0F]);
            ++i;
        }
    }
    return strShown;
}

// The address as the console shows it: a password in its user information is
// masked, the transfers still use it. The password runs from the first colon
// after the scheme to the last @, whatever it holds: a raw /, ? or # in it
// makes the address one libcurl refuses, and its console line must still not
// show it. An @ in the path or query of an address with a port masks too much,
// never too little.
std::string MaskedAddress(const std::string& strAddress) {
    const size_t nSchemeEnd = strAddress.find("://");
    const size_t nAuthority = nSchemeEnd == std::string::npos ? 0 : nSchemeEnd + 3;
    const size_t nAt = strAddress.rfind('@');
    if (nAt == std::string::npos || nAt < nAuthority) {
        return strAddress;
    }
    const size_t nColon = strAddress.find(':', nAuthority);
    if (nColon >= nAt) {
        return strAddress;
    }
    return strAddress.substr(0, nColon + 1) + "***" + strAddress.substr(nAt);
}

ChatFilterMessage::FilterResult ReadVerdict(const char* szBody, const std::string& strTag) {
    const char* szTag = strstr(szBody, strTag.c_str());
    if (szTag == nullptr) {
        return ChatFilterMessage::FR_Error;
    }
    switch (szTag[strTag.size()]) {
        case '0':
            return ChatFilterMessage::FR_Good;
        case '1':
            return ChatFilterMessage::FR_Bad;
        default:
            return ChatFilterMessage::FR_Error;
    }
}

}  // namespace Korvane::ChatText
