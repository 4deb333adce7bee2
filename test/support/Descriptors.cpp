#include "Descriptors.h"

#include <dirent.h>

#include <cstdlib>

namespace quillon_test {

size_t OpenDescriptorCount() {
    DIR* pDir = opendir("/proc/self/fd");
    if (pDir == nullptr) {
        abort();
    }
    size_t nEntries = 0;
    while (const dirent* pEntry = readdir(pDir)) {
        nEntries += pEntry->d_name[0] == '.' ? 0 : 1;
    }
    closedir(pDir);
    return nEntries - 1;
}

}  // namespace quillon_test
