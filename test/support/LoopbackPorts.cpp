#include "LoopbackPorts.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quillon_test {

namespace {

// A new TCP socket bound to an ephemeral port of 127.0.0.1; aborts on failure,
// since no test can go on without it.
int BindEphemeralLoopbackPort(uint16_t& nPort) {
    const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int nReuse = 1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    // sin_port is still 0, so bind() lets the kernel pick the port and getsockname() reads the
    // choice back. Address reuse has to be set before bind() to count for it.
    if (nFd < 0 || setsockopt(nFd, SOL_SOCKET, SO_REUSEADDR, &nReuse, sizeof(nReuse)) != 0 ||
        bind(nFd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
        getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        abort();
    }
    nPort = ntohs(address.sin_port);
    return nFd;
}

std::string CheckUrlOf(uint16_t nPort) {
    return "http://127.0.0.1:" + std::to_string(nPort) + "/check";
}

}  // namespace

ReservedPort::ReservedPort() : m_nPort(0) {
    m_nFd = BindEphemeralLoopbackPort(m_nPort);
}

ReservedPort::~ReservedPort() {
    close(m_nFd);
}

std::string ReservedPort::CheckUrl() const {
    return CheckUrlOf(m_nPort);
}

SilentListener::SilentListener() : m_nPort(0) {
    m_nFd = BindEphemeralLoopbackPort(m_nPort);
    // The backlog lets connections complete although nothing here calls accept().
    if (listen(m_nFd, 64) != 0) {
        abort();
    }
}

SilentListener::~SilentListener() {
    close(m_nFd);
}

std::string SilentListener::CheckUrl() const {
    return CheckUrlOf(m_nPort);
}

// A backlog of 0 holds one connection; the kernel drops SYNs beyond it.
FullBacklogListener::FullBacklogListener() : m_nPort(0) {
    m_nFd = BindEphemeralLoopbackPort(m_nPort);
    m_nQueuedFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(m_nPort);
    if (listen(m_nFd, 0) != 0 || m_nQueuedFd < 0 ||
        connect(m_nQueuedFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        abort();
    }
}

FullBacklogListener::~FullBacklogListener() {
    close(m_nQueuedFd);
    close(m_nFd);
}

std::string FullBacklogListener::CheckUrl() const {
    return CheckUrlOf(m_nPort);
}

}  // namespace quillon_test
