#ifndef QUILLON_SERVICE_ADDRESS_H
#define QUILLON_SERVICE_ADDRESS_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace Korvane {

// One IPv4 or IPv6 address of the service, as a lookup finds it and a
// connection meets it: compared by value, no port.
struct ServiceAddress {
    int m_nFamily = AF_UNSPEC;
    unsigned char m_Bytes[sizeof(in6_addr)] = {};

    // The address of a socket address; none for another family.
    static ServiceAddress Of(const sockaddr* pAddress) {
        ServiceAddress address;
        if (pAddress->sa_family == AF_INET) {
            address.m_nFamily = AF_INET;
            memcpy(address.m_Bytes, &reinterpret_cast<const sockaddr_in*>(pAddress)->sin_addr,
                   sizeof(in_addr));
        } else if (pAddress->sa_family == AF_INET6) {
            address.m_nFamily = AF_INET6;
            memcpy(address.m_Bytes, &reinterpret_cast<const sockaddr_in6*>(pAddress)->sin6_addr,
                   sizeof(in6_addr));
        }
        return address;
    }
    // The address written as libcurl reports a peer; none for other text.
    static ServiceAddress Parse(const char* szText) {
        ServiceAddress address;
        if (inet_pton(AF_INET, szText, address.m_Bytes) == 1) {
            address.m_nFamily = AF_INET;
        } else if (inet_pton(AF_INET6, szText, address.m_Bytes) == 1) {
            address.m_nFamily = AF_INET6;
        }
        return address;
    }

    bool IsSet() const { return m_nFamily != AF_UNSPEC; }
    bool operator==(const ServiceAddress& other) const {
        return m_nFamily == other.m_nFamily && memcmp(m_Bytes, other.m_Bytes, sizeof(m_Bytes)) == 0;
    }
    bool operator<(const ServiceAddress& other) const {
        return m_nFamily != other.m_nFamily ? m_nFamily < other.m_nFamily
                                            : memcmp(m_Bytes, other.m_Bytes, sizeof(m_Bytes)) < 0;
    }
};

}  // namespace Korvane

#endif
