/*
 * Opens a loopback socket that listens but has no accept call, and builds the URL that leads a
 * client to it.
 */
#include "SilentListener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

namespace quillon_test {

SilentListener::SilentListener() : m_nFd(socket(AF_INET, SOCK_STREAM, 0)), m_nPort(0) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    // The port in address is zero, so the kernel picks a free one and getsockname reads it back.
    // Any failure aborts the test program.
    if (m_nFd < 0 || bind(m_nFd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
        listen(m_nFd, 64) != 0 ||
        getsockname(m_nFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        abort();
    }
    m_nPort = ntohs(address.sin_port);
}

SilentListener::~SilentListener() {
    close(m_nFd);
}

std::string SilentListener::CheckUrl() const {
    return "http://127.0.0.1:" + std::to_string(m_nPort) + "/check";
}

}  // namespace quillon_test
