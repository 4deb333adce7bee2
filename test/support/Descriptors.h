#ifndef QUILLON_TEST_DESCRIPTORS_H
#define QUILLON_TEST_DESCRIPTORS_H

#include <sys/resource.h>

#include <cstddef>
#include <vector>

namespace quillon_test {

// The descriptors this process holds, from /proc/self/fd, not counting the
// one that reads the directory.
std::vector<int> OpenDescriptors();
size_t OpenDescriptorCount();
// Threads of this process, from /proc/self/task.
size_t ThreadCount();

// Leaves the process exactly nFree descriptors: every gap below the highest
// open one is filled and the limit is put just above. Undone on destruction.
class DescriptorShortage {
public:
    explicit DescriptorShortage(int nFree);
    ~DescriptorShortage();
    DescriptorShortage(const DescriptorShortage&) = delete;
    DescriptorShortage& operator=(const DescriptorShortage&) = delete;

private:
    rlimit m_Saved{};
    std::vector<int> m_Fillers;
};

}  // namespace quillon_test

#endif
