#include "Descriptors.h"

#include <dirent.h>

#include <cstdlib>

namespace quillon_test {

std::vector<int> OpenDescriptors() {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        abort();
    }
    const int nOwnFd = dirfd(pDir);
    std::vector<int> descriptors;
    while (const dirent* pEntry = readdir(pDir)) {
        const int nFd = atoi(pEntry->d_name);
        if (pEntry->d_name[0] != '.' && nFd != nOwnFd) {
            descriptors.push_back(nFd);
        }
    }
    closedir(pDir);
    return descriptors;
}

size_t OpenDescriptorCount() {
    return OpenDescriptors().size();
}

}  // namespace quillon_test
