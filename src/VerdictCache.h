#ifndef QUILLON_VERDICT_CACHE_H
#define QUILLON_VERDICT_CACHE_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ChatDataInterface.h"
#include "WorkerSettings.h"

namespace Korvane {

// Verdicts by judged text, the most recently used first; finding and
// keeping one cost the same whatever it holds. An entry answers for the
// cache's lifetime, and while the service is unavailable for its outage
// lifetime; the least recently used go first to keep both bounds.
class VerdictCache {
public:
    struct Found {
        ChatFilterMessage::FilterResult m_Verdict;
        WorkerClock::duration m_Age;
        char m_szRequestId[ChatFilterMessage::REQUEST_ID_LENGTH + 1];
    };

    static bool IsOn(const WorkerSettings& settings) {
        return settings.m_nVerdictCacheMaxEntries > 0 && settings.m_nVerdictCacheMaxBytes > 0;
    }
    // The entry that may answer for the text now, counted as a hit or a miss.
    bool Answer(std::string_view text, bool bServiceAvailable, WorkerClock::time_point now,
                const WorkerSettings& settings, Found& found);
    void Keep(std::string_view text, ChatFilterMessage::FilterResult verdict,
              const char* szRequestId, WorkerClock::time_point now, const WorkerSettings& settings);
    void Empty();
    size_t Entries() const { return m_Entries.size(); }
    size_t Bytes() const { return m_nBytes; }
    uint64_t Evictions() const { return m_nEvictions; }
    uint64_t Hits() const { return m_nHits; }
    uint64_t Misses() const { return m_nMisses; }
    // What an entry for the text counts against the byte bound.
    static size_t BytesOf(std::string_view text);

private:
    // Every request id kept is the worker's own, so all share its
    // prefix: an entry holds the count after it (0: no id), and costs
    // no more than one without.
    struct Entry {
        std::string m_strText;
        WorkerClock::time_point m_KeptAt;
        uint64_t m_nRequestCount;
        ChatFilterMessage::FilterResult m_Verdict;
    };
    using EntryList = std::list<Entry>;
    // The entry for the text, when it is younger than usableAge; one
    // older than keptAge is of no more use, and goes.
    bool Find(std::string_view text, WorkerClock::duration usableAge, WorkerClock::duration keptAge,
              WorkerClock::time_point now, Found& found);
    void Drop(EntryList::iterator entry);
    uint64_t CountOf(const char* szRequestId);

    uint64_t m_nRequestIdPrefix = 0;
    EntryList m_Entries;
    std::unordered_map<std::string_view, EntryList::iterator> m_ByText;
    size_t m_nBytes = 0;
    uint64_t m_nEvictions = 0;
    uint64_t m_nHits = 0;
    uint64_t m_nMisses = 0;
};

}  // namespace Korvane

#endif
