/*
 * Counts descriptors and threads by listing folders under /proc/self, and builds a shortage of
 * descriptors on the same listing. The shortage holds for the whole process, since it lowers the
 * soft RLIMIT_NOFILE until the object is destroyed.
 */
#include "Descriptors.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace quillon_test {

namespace {

// The numeric entries of a /proc folder, without the descriptor that reads it.
std::vector<int> NumberedEntries(const char* szFolder) {
    DIR* pDir = opendir(szFolder);
    if (pDir == nullptr) {
        abort();
    }
    const int nOwnFd = dirfd(pDir);
    const bool bDescriptors = strcmp(szFolder, "/proc/self/fd") == 0;
    std::vector<int> entries;
    while (const dirent* pEntry = readdir(pDir)) {
        const int nNumber = atoi(pEntry->d_name);
        if (pEntry->d_name[0] != '.' && !(bDescriptors && nNumber == nOwnFd)) {
            entries.push_back(nNumber);
        }
    }
    closedir(pDir);
    return entries;
}

}  // namespace

std::vector<int> OpenDescriptors() {
    return NumberedEntries("/proc/self/fd");
}

size_t OpenDescriptorCount() {
    return OpenDescriptors().size();
}

size_t ThreadCount() {
    return NumberedEntries("/proc/self/task").size();
}

DescriptorShortage::DescriptorShortage(int nFree) {
    getrlimit(RLIMIT_NOFILE, &m_Saved);
    const std::vector<int> held = OpenDescriptors();
    const int nHighest = held.empty() ? -1 : *std::max_element(held.begin(), held.end());
    // open() returns the lowest free number, so each result up to nHighest fills a gap. The first
    // one above it shows that no gap is left, and is closed again.
    for (int nFd; (nFd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
        if (nFd > nHighest) {
            close(nFd);
            break;
        }
        m_Fillers.push_back(nFd);
    }
    rlimit limited = m_Saved;
    // With 0 to 5 and 9 open and nFree 2, the loop fills 6 to 8 and the limit becomes 12, which
    // leaves 10 and 11.
    limited.rlim_cur = static_cast<rlim_t>(nHighest + 1 + nFree);
    setrlimit(RLIMIT_NOFILE, &limited);
}

DescriptorShortage::~DescriptorShortage() {
    setrlimit(RLIMIT_NOFILE, &m_Saved);
    for (int nFd : m_Fillers) {
        close(nFd);
    }
}

}  // namespace quillon_test
