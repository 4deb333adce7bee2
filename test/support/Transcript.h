#ifndef QUILLON_TEST_TRANSCRIPT_H
#define QUILLON_TEST_TRANSCRIPT_H

#include <cstddef>
#include <string>
#include <vector>

namespace quillon_test {

// How often strPart occurs in strText.
size_t Occurrences(const std::string& strText, const std::string& strPart);

// The printed lines, each with its "\n\r", in sorted order: for output whose
// lines come in the order in which concurrent transfers happen to end.
std::vector<std::string> SortedLines(const std::string& strOutput);

// Everything up to the "\n" of a line; its "\r" may still sit in a program's
// line buffer until the next line or the exit.
std::string UpToNewline(const std::string& strLine);

}  // namespace quillon_test

#endif
