/*
 * Replaces the global operator new and delete, so that each deletion made through the operators
 * here leaves its address in a ring that WasDeleted searches.
 */
#include "DeletionTracking.h"

#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

constexpr std::size_t RECENT_DELETIONS = 16;
const void* g_RecentDeletions[RECENT_DELETIONS] = {};
std::size_t g_nDeletions = 0;

void RecordDeletion(const void* p) {
    // The 17th deletion overwrites slot 0, so a query has to follow closely on the release it asks
    // about.
    g_RecentDeletions[g_nDeletions++ % RECENT_DELETIONS] = p;
}

}  // namespace

void* operator new(std::size_t nSize) {
    if (void* p = std::malloc(nSize == 0 ? 1 : nSize)) {
        return p;
    }
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept {
    RecordDeletion(p);
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept {
    RecordDeletion(p);
    std::free(p);
}

namespace quillon_test {

void ForgetDeletions() {
    for (const void*& pDeleted : g_RecentDeletions) {
        pDeleted = nullptr;
    }
}

bool WasDeleted(const void* p) {
    for (const void* pDeleted : g_RecentDeletions) {
        if (pDeleted == p) {
            return true;
        }
    }
    return false;
}

}  // namespace quillon_test
