// Replace-all: find and replacement strings come first, the rest of the
// input is the string worked on.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "ChatFilterThread.h"
#include "FuzzCheck.h"

namespace {

// One left-to-right pass over the non-overlapping occurrences; an empty
// find string changes nothing.
std::string ReferenceReplace(const std::string& strInput, const std::string& strFind,
                             const std::string& strReplace) {
    if (strFind.empty()) {
        return strInput;
    }
    std::string strResult;
    size_t i = 0;
    while (i < strInput.size()) {
        if (strInput.compare(i, strFind.size(), strFind) == 0) {
            strResult += strReplace;
            i += strFind.size();
        } else {
            strResult.push_back(strInput[i]);
            ++i;
        }
    }
    return strResult;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider provider(data, size);
    const std::string strFind = provider.ConsumeRandomLengthString(16);
    const std::string strReplace = provider.ConsumeRandomLengthString(16);
    const std::string strInput = provider.ConsumeRemainingBytesAsString();

    std::string strWorked = strInput;
    Korvane::ChatFilterThread::Replace(strWorked, strFind, strReplace);
    FUZZ_CHECK(strWorked == ReferenceReplace(strInput, strFind, strReplace));

    strWorked = strInput;
    Korvane::ChatFilterThread::Replace(strWorked, std::string(), strReplace);
    FUZZ_CHECK(strWorked == strInput);

    // The find string taken from the very string being changed.
    strWorked = strInput;
    Korvane::ChatFilterThread::Replace(strWorked, strWorked, strReplace);
    FUZZ_CHECK(strWorked == (strInput.empty() ? strInput : strReplace));
    return 0;
}
