// How the console shows a chat line, checked against glibc's own UTF-8
// decoder: printable characters stay as they are, every other byte becomes
// \xHH (hidden format characters too), and nothing a terminal acts on is left. glibc decodes
// sequences beyond U+10FFFF too, which UTF-8 does not allow, so the reference refuses them.
#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cwchar>
#include <string>

#include "ChatFilterThread.h"
#include "FuzzCheck.h"

namespace {

std::string Escaped(unsigned char c) {
    char szEscaped[5];
    snprintf(szEscaped, sizeof(szEscaped), "\\x%02x", c);
    return szEscaped;
}

// Bidi controls, line and paragraph separators, zero-width and tag characters.
bool IsHiddenFormat(wchar_t c) {
    return c == 0x061C || (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
           (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF ||
           (c >= 0xE0000 && c <= 0xE007F);
}

bool IsShownAsItIs(wchar_t c) {
    return c >= 0x20 && c != 0x7F && !(c >= 0x80 && c < 0xA0) && !IsHiddenFormat(c);
}

std::string ReferenceShown(const std::string& strText) {
    std::string strShown;
    std::mbstate_t state{};
    for (size_t i = 0; i < strText.size();) {
        wchar_t c = 0;
        const size_t nLength = std::mbrtowc(&c, strText.data() + i, strText.size() - i, &state);
        const bool bDecoded = nLength != 0 && nLength <= strText.size() - i && c <= 0x10FFFF;
        if (!bDecoded || !IsShownAsItIs(c)) {
            state = std::mbstate_t{};
            const size_t nBytes = bDecoded ? nLength : 1;
            for (size_t j = 0; j < nBytes; ++j) {
                strShown += Escaped(static_cast<unsigned char>(strText[i + j]));
            }
            i += nBytes;
        } else {
            strShown.append(strText, i, nLength);
            i += nLength;
        }
    }
    return strShown;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    FUZZ_CHECK(std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string strText(reinterpret_cast<const char*>(data), size);
    const std::string strShown = Korvane::ChatFilterThread::EscapeForConsole(strText);
    FUZZ_CHECK(strShown == ReferenceShown(strText));
    for (unsigned char c : strShown) {
        FUZZ_CHECK(c >= 0x20 && c != 0x7F);
    }
    return 0;
}
