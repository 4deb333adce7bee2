#ifndef QUILLON_TEST_LOOPBACK_PORTS_H
#define QUILLON_TEST_LOOPBACK_PORTS_H

#include <cstdint>
#include <string>

namespace quillon_test {

// A port on 127.0.0.1 that is bound but never listened on, so every connection
// to it is refused and no socket without address reuse can take it. A
// ScriptedServer may listen on it meanwhile, since both sockets allow reuse.
class ReservedPort {
public:
    ReservedPort();
    ~ReservedPort();
    ReservedPort(const ReservedPort&) = delete;
    ReservedPort& operator=(const ReservedPort&) = delete;

    uint16_t Port() const { return m_nPort; }
    // "http://127.0.0.1:PORT/check"
    std::string CheckUrl() const;

private:
    int m_nFd;
    uint16_t m_nPort;
};

// A listening socket on 127.0.0.1 that never accepts: connections complete
// in the kernel's backlog and never get an answer, so a probe aimed at it
// stays in flight without printing anything.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    // "http://127.0.0.1:PORT/check"
    std::string CheckUrl() const;

private:
    int m_nFd;
    uint16_t m_nPort;
};

// A listening socket on 127.0.0.1 whose backlog is full: the kernel drops
// every further SYN to it, so a connection never completes and its connect
// ends at the time limit, as against a host that never answers.
class FullBacklogListener {
public:
    FullBacklogListener();
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    // "http://127.0.0.1:PORT/check"
    std::string CheckUrl() const;

private:
    int m_nFd;
    // The one connection the backlog holds, never accepted.
    int m_nQueuedFd;
    uint16_t m_nPort;
};

}  // namespace quillon_test

#endif
