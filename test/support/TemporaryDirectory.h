#ifndef QUILLON_TEST_TEMPORARY_DIRECTORY_H
#define QUILLON_TEST_TEMPORARY_DIRECTORY_H

#include <string>

namespace quillon_test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TemporaryDirectory {
public:
    TemporaryDirectory();
    ~TemporaryDirectory();
    TemporaryDirectory(const TemporaryDirectory&) = delete;
    TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;

    const std::string& Path() const { return m_strPath; }

private:
    std::string m_strPath;
};

}  // namespace quillon_test

#endif
