#ifndef QUILLON_TEST_SILENT_LISTENER_H
#define QUILLON_TEST_SILENT_LISTENER_H

#include <string>

namespace quillon_test {

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the kernel's backlog and never get an answer, so a probe aimed at it
// stays in flight without printing anything.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    std::string CheckUrl() const;

private:
    int m_nFd;
    int m_nPort;
};

}  // namespace quillon_test

#endif
