#ifndef QUILLON_TEST_DESCRIPTORS_H
#define QUILLON_TEST_DESCRIPTORS_H

#include <cstddef>

namespace quillon_test {

// Entries of /proc/self/fd, not counting the descriptor that reads the directory.
size_t OpenDescriptorCount();

}  // namespace quillon_test

#endif
