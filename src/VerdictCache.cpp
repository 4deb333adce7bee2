#include "VerdictCache.h"

#include <algorithm>

#include "HttpTransport.h"

namespace Korvane {

namespace {

// How old an entry may be to answer a line, and to be worth keeping at all.
WorkerClock::duration UsableAge(bool bServiceAvailable, const WorkerSettings& settings) {
    long nLifetimeMs = std::max(0L, settings.m_nVerdictCacheLifetimeMs);
    if (!bServiceAvailable) {
        nLifetimeMs = std::max(nLifetimeMs, settings.m_nVerdictCacheOutageLifetimeMs);
    }
    return std::chrono::milliseconds(nLifetimeMs);
}

// What the heap takes for an allocation of nBytes: a header, rounded up to
// 16 bytes, as glibc's malloc does.
constexpr size_t AllocatedFor(size_t nBytes) {
    return std::max<size_t>(32, (nBytes + 8 + 15) / 16 * 16);
}

}  // namespace

bool VerdictCache::Answer(std::string_view text, bool bServiceAvailable,
                          WorkerClock::time_point now, const WorkerSettings& settings,
                          Found& found) {
    if (!IsOn(settings)) {
        return false;
    }
    if (!Find(text, UsableAge(bServiceAvailable, settings), UsableAge(false, settings), now,
              found)) {
        ++m_nMisses;
        return false;
    }
    ++m_nHits;
    return true;
}

// The entry in its list node, the index's node and its bucket, and the text
// when it is too long to live inside its string.
size_t VerdictCache::BytesOf(std::string_view text) {
    constexpr size_t BOOKKEEPING =
        AllocatedFor(sizeof(Entry) + 2 * sizeof(void*)) +
        AllocatedFor(sizeof(std::pair<const std::string_view, EntryList::iterator>) +
                     2 * sizeof(void*)) +
        sizeof(void*);
    static const size_t IN_PLACE = std::string().capacity();
    return BOOKKEEPING + (text.size() <= IN_PLACE ? 0 : AllocatedFor(text.size() + 1));
}

bool VerdictCache::Find(std::string_view text, WorkerClock::duration usableAge,
                        WorkerClock::duration keptAge, WorkerClock::time_point now, Found& found) {
    const auto indexed = m_ByText.find(text);
    if (indexed == m_ByText.end()) {
        return false;
    }
    const EntryList::iterator entry = indexed->second;
    const WorkerClock::duration age = now - entry->m_KeptAt;
    if (age >= keptAge) {
        Drop(entry);
        return false;
    }
    if (age >= usableAge) {
        return false;
    }
    m_Entries.splice(m_Entries.begin(), m_Entries, entry);
    found.m_Verdict = entry->m_Verdict;
    found.m_Age = age;
    found.m_szRequestId[0] = '\0';
    if (entry->m_nRequestCount != 0) {
        HttpTransfer::WriteRequestId(m_nRequestIdPrefix, entry->m_nRequestCount,
                                     found.m_szRequestId);
    }
    return true;
}

void VerdictCache::Keep(std::string_view text, ChatFilterMessage::FilterResult verdict,
                        const char* szRequestId, WorkerClock::time_point now,
                        const WorkerSettings& settings) {
    const size_t nMaxEntries = settings.m_nVerdictCacheMaxEntries;
    const size_t nMaxBytes = settings.m_nVerdictCacheMaxBytes;
    const size_t nBytes = BytesOf(text);
    const auto indexed = m_ByText.find(text);
    if (indexed != m_ByText.end()) {
        Drop(indexed->second);
    }
    if (nMaxEntries == 0 || nBytes > nMaxBytes) {
        return;
    }
    while (!m_Entries.empty() &&
           (m_Entries.size() >= nMaxEntries || m_nBytes + nBytes > nMaxBytes)) {
        Drop(std::prev(m_Entries.end()));
        ++m_nEvictions;
    }
    // Buckets for as many entries as the bounds allow, made once, so that
    // the index never grows all at once inside an Update.
    const size_t nMostEntries = std::min(nMaxEntries, nMaxBytes / BytesOf(std::string_view()));
    if (m_ByText.bucket_count() < nMostEntries) {
        m_ByText.reserve(nMostEntries);
    }
    m_Entries.push_front(Entry{std::string(text), now, CountOf(szRequestId), verdict});
    try {
        m_ByText.emplace(m_Entries.front().m_strText, m_Entries.begin());
    } catch (...) {
        m_Entries.pop_front();
        throw;
    }
    m_nBytes += nBytes;
}

// The id's count, noting its prefix, the one every id kept shares; 0 for no id.
uint64_t VerdictCache::CountOf(const char* szRequestId) {
    uint64_t nPrefix = 0;
    uint64_t nCount = 0;
    if (!HttpTransfer::ReadRequestId(szRequestId, nPrefix, nCount)) {
        return 0;
    }
    m_nRequestIdPrefix = nPrefix;
    return nCount;
}

void VerdictCache::Drop(EntryList::iterator entry) {
    m_nBytes -= BytesOf(entry->m_strText);
    m_ByText.erase(entry->m_strText);
    m_Entries.erase(entry);
}

void VerdictCache::Empty() {
    m_ByText.clear();
    m_Entries.clear();
    m_nBytes = 0;
}

}  // namespace Korvane
