/*
 * Creates a uniquely named directory for a test and deletes it with the object.
 */
#include "TemporaryDirectory.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quillon_test {

TemporaryDirectory::TemporaryDirectory() {
    const char* szBase = std::getenv("TMPDIR");
    std::string strTemplate = std::string(szBase != nullptr ? szBase : "/tmp") + "/quillon-XXXXXX";
    // mkdtemp replaces the six X characters in place, so strTemplate holds the real path
    // afterwards.
    if (mkdtemp(&strTemplate[0]) == nullptr) {
        perror("TemporaryDirectory: mkdtemp");
        abort();
    }
    m_strPath = strTemplate;
}

TemporaryDirectory::~TemporaryDirectory() {
    // Receives any error, so a failed removal does not throw.
    std::error_code ignored;
    std::filesystem::remove_all(m_strPath, ignored);
}

}  // namespace quillon_test
