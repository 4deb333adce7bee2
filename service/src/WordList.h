#ifndef QUILLON_SERVICE_WORD_LIST_H
#define QUILLON_SERVICE_WORD_LIST_H

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillon_service {

// A word character is an ASCII letter or digit, or any byte of 0x80 and above,
// so that a multi-byte UTF-8 character never splits a word.
bool IsWordByte(unsigned char c);

// Only A to Z are folded; letters outside ASCII keep their case.
std::string FoldAsciiCase(const std::string& strText);

// The blocked entries of the filter service. An entry matches where it occurs
// in a text, compared with FoldAsciiCase, and no word character touches the
// occurrence on either side.
class WordList {
public:
    // List text: one entry per line, blanks around it trimmed; blank lines and
    // lines starting with '#' are skipped. Every entry must be valid UTF-8 and
    // hold a word character, and the list must not be empty.
    static bool Parse(const std::string& strText, WordList& list, std::string& strError);
    static bool Load(const std::string& strPath, WordList& list, std::string& strError);

    // The entries found in strText, each once, as written in the list, in the
    // order of their first occurrence.
    std::vector<std::string> FindBlocked(const std::string& strText) const;

    size_t Size() const;

private:
    struct Phrase {
        std::string strFolded;
        std::string strListed;
    };
    struct Found {
        size_t nPosition;
        const std::string* pListed;
    };

    void FindWords(const std::string& strFolded, std::vector<Found>& found) const;
    void FindPhrases(const std::string& strFolded, std::vector<Found>& found) const;

    // Entries that are one run of word characters: looked up per word of the text.
    std::unordered_map<std::string, std::string> m_Words;
    // Entries holding other characters too (a blank, a quote...): searched for.
    std::vector<Phrase> m_Phrases;
};

}  // namespace quillon_service

#endif
