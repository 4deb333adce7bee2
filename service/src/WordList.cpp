/*
 * Turns a list text into lookup tables and finds which listed entries a text contains. Parsing
 * trims and checks each line, folds it and files it either in a hash map of single words or in a
 * vector of phrases. A search folds the text the same way, so both sides compare byte for byte. It
 * walks the text once for the words, runs a substring search per phrase, and merges the hits of
 * both by position. Hits point into the list's own strings, so they hold only while the list is
 * unchanged; FindBlocked copies the strings before it returns.
 */
#include "WordList.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

namespace quillon_service {

namespace {

// The carriage return counts as blank because std::getline leaves it at the end of a line that
// ends in CR LF.
bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

std::string Trim(const std::string& strLine) {
    size_t nBegin = 0;
    size_t nEnd = strLine.size();
    while (nBegin < nEnd && IsBlank(strLine[nBegin])) {
        ++nBegin;
    }
    while (nEnd > nBegin && IsBlank(strLine[nEnd - 1])) {
        --nEnd;
    }
    return strLine.substr(nBegin, nEnd - nBegin);
}

// nlohmann refuses to write a string that is not valid UTF-8; an entry that it
// cannot write could never be reported in an answer.
bool IsValidUtf8(const std::string& strText) {
    try {
        nlohmann::json(strText).dump();
        return true;
    } catch (const nlohmann::json::type_error&) {
        return false;
    }
}

// True for an empty string as well; Parse has already dropped empty entries when it asks.
bool IsSingleWord(const std::string& strEntry) {
    return std::all_of(strEntry.begin(), strEntry.end(),
                       [](char c) { return IsWordByte(static_cast<unsigned char>(c)); });
}

bool HasWordByte(const std::string& strEntry) {
    return std::any_of(strEntry.begin(), strEntry.end(),
                       [](char c) { return IsWordByte(static_cast<unsigned char>(c)); });
}

// A position past the end counts as no word byte, so callers may probe right behind the last byte.
bool IsWordByteAt(const std::string& strText, size_t nPosition) {
    return nPosition < strText.size() && IsWordByte(static_cast<unsigned char>(strText[nPosition]));
}

}  // namespace

bool IsWordByte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Works byte for byte and keeps the length, so a position in the folded text is the same position
// in the original.
std::string FoldAsciiCase(const std::string& strText) {
    std::string strFolded = strText;
    for (char& c : strFolded) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return strFolded;
}

// Fills a local list and moves it out only at the end, so a failed parse leaves the caller's list
// as it was.
bool WordList::Parse(const std::string& strText, WordList& list, std::string& strError) {
    WordList parsed;
    std::unordered_set<std::string> seenPhrases;
    // A byte order mark from an editor would otherwise glue itself to the first entry.
    static const std::string UTF8_BOM = "\xEF\xBB\xBF";
    const size_t nStart = strText.compare(0, UTF8_BOM.size(), UTF8_BOM) == 0 ? UTF8_BOM.size() : 0;
    std::istringstream lines(strText.substr(nStart));
    std::string strLine;
    for (size_t nLine = 1; std::getline(lines, strLine); ++nLine) {
        const std::string strEntry = Trim(strLine);
        // Tested after trimming, so an indented '#' starts a comment line too.
        if (strEntry.empty() || strEntry[0] == '#') {
            continue;
        }
        const std::string strWhere = "line " + std::to_string(nLine) + ": ";
        // Checked before the next test, whose message quotes the entry.
        if (!IsValidUtf8(strEntry)) {
            strError = strWhere + "not valid UTF-8";
            return false;
        }
        if (!HasWordByte(strEntry)) {
            strError = strWhere + "\"" + strEntry + "\" has no letter or digit";
            return false;
        }
        std::string strFolded = FoldAsciiCase(strEntry);
        if (IsSingleWord(strEntry)) {
            // emplace keeps the first spelling of a duplicate: "Darn" followed by "DARN" leaves
            // one entry, listed as "Darn".
            parsed.m_Words.emplace(std::move(strFolded), strEntry);
        } else if (seenPhrases.insert(strFolded).second) {
            // The set holds its own copy of the folded text, so moving it here is fine.
            parsed.m_Phrases.push_back(Phrase{std::move(strFolded), strEntry});
        }
    }
    if (parsed.Size() == 0) {
        strError = "the list has no entries";
        return false;
    }
    list = std::move(parsed);
    return true;
}

bool WordList::Load(const std::string& strPath, WordList& list, std::string& strError) {
    // C stdio reports a failed read (a directory, an I/O error) through errno,
    // where a C++ stream would throw from inside its buffer.
    std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(strPath.c_str(), "rb"), fclose);
    if (!file) {
        strError = "cannot open word list " + strPath + ": " + std::strerror(errno);
        return false;
    }
    std::string strText;
    char buffer[4096];
    size_t nRead;
    // fread returns 0 both at the end of the file and on an error; ferror below tells them apart.
    while ((nRead = fread(buffer, 1, sizeof(buffer), file.get())) > 0) {
        strText.append(buffer, nRead);
    }
    if (ferror(file.get())) {
        strError = "cannot read word list " + strPath + ": " + std::strerror(errno);
        return false;
    }
    if (!Parse(strText, list, strError)) {
        strError = "word list " + strPath + ", " + strError;
        return false;
    }
    return true;
}

// With "darn" and "heck" listed, "Heck, DARN" has hits at 0 and 6 and gives "heck", "darn".
std::vector<std::string> WordList::FindBlocked(const std::string& strText) const {
    const std::string strFolded = FoldAsciiCase(strText);
    std::vector<Found> found;
    FindWords(strFolded, found);
    FindPhrases(strFolded, found);
    // Stable, so of hits at one position the word stays before the phrases: "new" comes before
    // "new york".
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.nPosition < b.nPosition; });
    std::vector<std::string> blocked;
    // The address of the listed string identifies an entry, so a word that occurs twice is
    // reported once.
    std::unordered_set<const std::string*> reported;
    for (const Found& f : found) {
        if (reported.insert(f.pListed).second) {
            blocked.push_back(*f.pListed);
        }
    }
    return blocked;
}

size_t WordList::Size() const {
    return m_Words.size() + m_Phrases.size();
}

void WordList::FindWords(const std::string& strFolded, std::vector<Found>& found) const {
    size_t nPosition = 0;
    while (nPosition < strFolded.size()) {
        if (!IsWordByteAt(strFolded, nPosition)) {
            ++nPosition;
            continue;
        }
        size_t nEnd = nPosition;
        while (IsWordByteAt(strFolded, nEnd)) {
            ++nEnd;
        }
        // The whole run is looked up, so "darn" is not found in "darned".
        const auto entry = m_Words.find(strFolded.substr(nPosition, nEnd - nPosition));
        if (entry != m_Words.end()) {
            found.push_back(Found{nPosition, &entry->second});
        }
        nPosition = nEnd;
    }
}

void WordList::FindPhrases(const std::string& strFolded, std::vector<Found>& found) const {
    for (const Phrase& phrase : m_Phrases) {
        // Moves on by one byte, not by the phrase's length, so an overlapping occurrence is not
        // missed: "a a" in "xa a a" is glued to the x at 1 but stands free at 3.
        for (size_t nPosition = strFolded.find(phrase.strFolded); nPosition != std::string::npos;
             nPosition = strFolded.find(phrase.strFolded, nPosition + 1)) {
            const bool bGluedBefore = nPosition > 0 && IsWordByteAt(strFolded, nPosition - 1);
            // Applies to phrases ending in punctuation too: "c++" does not match in "c++11".
            const bool bGluedAfter = IsWordByteAt(strFolded, nPosition + phrase.strFolded.size());
            if (!bGluedBefore && !bGluedAfter) {
                found.push_back(Found{nPosition, &phrase.strListed});
                // The first free occurrence is enough, since FindBlocked reports an entry once, at
                // its earliest position.
                break;
            }
        }
    }
}

}  // namespace quillon_service
