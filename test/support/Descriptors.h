#ifndef QUILLON_TEST_DESCRIPTORS_H
#define QUILLON_TEST_DESCRIPTORS_H

#include <cstddef>
#include <vector>

namespace quillon_test {

// The descriptors this process holds, from /proc/self/fd, not counting the
// one that reads the directory.
std::vector<int> OpenDescriptors();
size_t OpenDescriptorCount();

}  // namespace quillon_test

#endif
