/*
 * Helpers that count, split and trim printed text so tests can compare it.
 */
#include "Transcript.h"

#include <algorithm>

namespace quillon_test {

// Matches do not overlap: "aa" occurs once in "aaa". strPart must not be empty, as the search
// advances by its length.
size_t Occurrences(const std::string& strText, const std::string& strPart) {
    size_t nCount = 0;
    for (size_t nAt = strText.find(strPart); nAt != std::string::npos;
         nAt = strText.find(strPart, nAt + strPart.size())) {
        ++nCount;
    }
    return nCount;
}

std::vector<std::string> SortedLines(const std::string& strOutput) {
    std::vector<std::string> lines;
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = strOutput.find("\n\r", nStart)) != std::string::npos;
         nStart = nEnd + 2) {
        lines.push_back(strOutput.substr(nStart, nEnd + 2 - nStart));
    }
    // Keeps a last line that lacks its "\n\r".
    if (nStart < strOutput.size()) {
        lines.push_back(strOutput.substr(nStart));
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Drops just the final character, turning "x\n\r" into "x\n".
std::string UpToNewline(const std::string& strLine) {
    return strLine.substr(0, strLine.size() - 1);
}

}  // namespace quillon_test
