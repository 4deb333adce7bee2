#include "NameLookup.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <numeric>

namespace Korvane {

// Filled by position, so the order must stay c-ares's own: open, close, connect, receive, send.
const ares_socket_functions NameLookup::SOCKET_FUNCTIONS = {OpenSocket, CloseSocket, ConnectSocket,
                                                            ReceiveFrom, SendVector};

NameLookup::~NameLookup() {
    if (m_Channel != nullptr) {
        // Ends a pending lookup at once and closes its sockets.
        ares_destroy(m_Channel);
        // Pairs with the ares_library_init in OpenChannel, which leaves m_Channel set only when
        // that call still needs its cleanup.
        ares_library_cleanup();
    }
}

bool NameLookup::Follow(const std::string& strAddress) {
    if (strAddress == m_strAddress) {
        return false;
    }
    m_strAddress = strAddress;
    m_bRead = false;
    if (m_bPending) {
        // A lookup of the old name must not answer for the new one.
        ares_cancel(m_Channel);
        m_bPending = false;
    }
    m_strHostPort.clear();
    m_Addresses.clear();
    m_State = State::Unknown;
    ++m_nGeneration;
    return true;
}

// "host:port:addr,addr,...", IPv6 addresses in brackets, as CURLOPT_RESOLVE takes them.
curl_slist* NameLookup::NewResolveEntries() const {
    std::vector<size_t> order(m_Addresses.size());
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [this](size_t a, size_t b) { return TriedBefore(a, b); });
    std::string strEntry = m_strHostPort + ":";
    for (const size_t nAt : order) {
        const ServiceAddress& address = m_Addresses[nAt].m_Address;
        char szAddress[INET6_ADDRSTRLEN] = {};
        inet_ntop(address.m_nFamily, address.m_Bytes, szAddress, sizeof(szAddress));
        const bool bIpv6 = address.m_nFamily == AF_INET6;
        strEntry.append(nAt == order.front() ? "" : ",")
            .append(bIpv6 ? "[" : "")
            .append(szAddress)
            .append(bIpv6 ? "]" : "");
    }
    curl_slist* pEntries = curl_slist_append(nullptr, ("-" + m_strHostPort).c_str());
    curl_slist* pAll =
        pEntries != nullptr ? curl_slist_append(pEntries, strEntry.c_str()) : nullptr;
    if (pAll == nullptr) {
        curl_slist_free_all(pEntries);
    }
    return pAll;
}

void NameLookup::NoteAnswered(const ServiceAddress& address) {
    KnownAddress* pKnown = Find(address);
    if (pKnown == nullptr || pKnown->m_bAnswered) {
        return;
    }
    pKnown->m_bAnswered = true;
    pKnown->m_nRefusedAt = 0;
    ++m_nGeneration;
}

void NameLookup::NoteRefused(const ServiceAddress& address) {
    KnownAddress* pKnown = Find(address);
    if (pKnown == nullptr) {
        return;
    }
    const size_t nAt = static_cast<size_t>(pKnown - m_Addresses.data());
    bool bAlreadyLast = true;
    for (size_t i = 0; i < m_Addresses.size(); ++i) {
        if (i == nAt) {
            continue;
        }
        const bool bBefore = TriedBefore(i, nAt);
        if (bBefore && m_Addresses[i].m_Address.m_nFamily == address.m_nFamily) {
            return;
        }
        bAlreadyLast = bAlreadyLast && bBefore;
    }
    pKnown->m_bAnswered = false;
    pKnown->m_nRefusedAt = ++m_nRefusals;
    if (!bAlreadyLast) {
        ++m_nGeneration;
    }
}

bool NameLookup::TriedBefore(size_t a, size_t b) const {
    const KnownAddress& first = m_Addresses[a];
    const KnownAddress& second = m_Addresses[b];
    if (first.m_bAnswered != second.m_bAnswered) {
        return first.m_bAnswered;
    }
    if (first.m_nRefusedAt != second.m_nRefusedAt) {
        return first.m_nRefusedAt < second.m_nRefusedAt;
    }
    return a < b;
}

NameLookup::KnownAddress* NameLookup::Find(const ServiceAddress& address) {
    const auto known =
        std::find_if(m_Addresses.begin(), m_Addresses.end(),
                     [&](const KnownAddress& candidate) { return candidate.m_Address == address; });
    return known != m_Addresses.end() ? &*known : nullptr;
}

void NameLookup::Require(Clock::time_point now) {
    if (!m_bRead) {
        ReadAddress();
    }
    if (HasAddresses() || m_bPending) {
        return;
    }
    // The pause counts from the start of the last lookup, not its end: one that failed after 0.4
    // seconds is repeated 0.6 seconds later, one that took 3 seconds at once.
    if (m_State == State::Failed && now - m_LastStart < RETRY_AFTER_FAILURE) {
        return;
    }
    if (m_bShortOfResources && now - m_LastStart < RETRY_AFTER_SHORTAGE) {
        return;
    }
    Start(now);
}

// However many connections fail, at most one lookup starts per second, and the known addresses
// stay in use meanwhile.
void NameLookup::RefreshSoon(Clock::time_point now) {
    if (m_State == State::Known && !m_bPending && now - m_LastStart >= std::chrono::seconds(1)) {
        Start(now);
    }
}

// A lookup put off by a shortage while no addresses are known is not restarted here, because its
// state is Pending with nothing running; the next Require does that.
void NameLookup::Advance(Clock::time_point now, long nRefreshSeconds) {
    if (m_bPending) {
        ProcessSockets();
    } else if (m_State == State::Known && nRefreshSeconds > 0 &&
               now - m_LastStart >= std::chrono::seconds(nRefreshSeconds)) {
        Start(now);
    }
}

// An address or localhost needs no lookup: libcurl knows those without one.
// An address libcurl cannot read is left to libcurl, which says why.
void NameLookup::ReadAddress() {
    m_bRead = true;
    m_State = State::Unneeded;
    CURLU* pUrl = curl_url();
    char* szHost = nullptr;
    char* szPort = nullptr;
    if (pUrl != nullptr &&
        curl_url_set(pUrl, CURLUPART_URL, m_strAddress.c_str(), 0) == CURLUE_OK &&
        curl_url_get(pUrl, CURLUPART_HOST, &szHost, 0) == CURLUE_OK &&
        curl_url_get(pUrl, CURLUPART_PORT, &szPort, CURLU_DEFAULT_PORT) == CURLUE_OK &&
        !KnownWithoutLookup(szHost)) {
        m_strHost = szHost;
        m_strHostPort = m_strHost + ":" + szPort;
        m_State = State::Unknown;
    }
    curl_free(szHost);
    curl_free(szPort);
    curl_url_cleanup(pUrl);
}

bool NameLookup::KnownWithoutLookup(const char* szHost) {
    in_addr address{};
    const size_t nLength = strlen(szHost);
    const char* szLocal = ".localhost";
    const size_t nLocalLength = strlen(szLocal);
    // libcurl returns an IPv6 host in its brackets, hence the first test. The length test keeps
    // the suffix pointer inside the string: "app.localhost" has 13 characters against 10, so the
    // comparison starts at offset 3.
    return szHost[0] == '[' || inet_pton(AF_INET, szHost, &address) == 1 ||
           strcasecmp(szHost, "localhost") == 0 ||
           (nLength > nLocalLength && strcasecmp(szHost + nLength - nLocalLength, szLocal) == 0);
}

void NameLookup::Start(Clock::time_point now) {
    m_LastStart = now;
    m_bShortOfResources = false;
    if (m_Channel == nullptr && !OpenChannel()) {
        // No memory, or no descriptor to read the name settings with.
        m_bShortOfResources = true;
        m_LastEnd = now;
        m_State = m_Addresses.empty() ? State::Pending : State::Known;
        return;
    }
    if (m_Addresses.empty()) {
        m_State = State::Pending;
    }
    ares_addrinfo_hints hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    m_bPending = true;
    // May answer at once, from the hosts file.
    ares_getaddrinfo(m_Channel, m_strHost.c_str(), nullptr, &hints, LookupEnded, this);
}

bool NameLookup::OpenChannel() {
    if (ares_library_init(ARES_LIB_INIT_ALL) != ARES_SUCCESS) {
        return false;
    }
    ares_options options{};
    // An option mask of 0 takes the system's name server settings. On failure the channel stays
    // null, so the next Start tries again.
    if (ares_init_options(&m_Channel, &options, 0) != ARES_SUCCESS) {
        m_Channel = nullptr;
        ares_library_cleanup();
        return false;
    }
    ares_set_socket_functions(m_Channel, &SOCKET_FUNCTIONS, this);
    return true;
}

void NameLookup::ProcessSockets() {
    ares_socket_t sockets[ARES_GETSOCK_MAXNUM];
    const int nWanted = ares_getsock(m_Channel, sockets, ARES_GETSOCK_MAXNUM);
    pollfd polled[ARES_GETSOCK_MAXNUM];
    nfds_t nPolled = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
        const bool bRead = ARES_GETSOCK_READABLE(nWanted, i);
        const bool bWrite = ARES_GETSOCK_WRITABLE(nWanted, i);
        if (!bRead && !bWrite) {
            // c-ares fills the slots from the front, so the first one wanting neither direction
            // ends the list.
            break;
        }
        polled[nPolled++] = pollfd{
            sockets[i], static_cast<short>((bRead ? POLLIN : 0) | (bWrite ? POLLOUT : 0)), 0};
    }
    if (nPolled > 0 && poll(polled, nPolled, 0) > 0) {
        // Any call below may finish the lookup through LookupEnded, so m_bPending is checked again
        // before each socket.
        for (nfds_t i = 0; i < nPolled && m_bPending; ++i) {
            // Errors and hang-ups count as readable, so that c-ares reads the socket and finds the
            // failure.
            const bool bReadable = (polled[i].revents & (POLLIN | POLLERR | POLLHUP)) != 0;
            const bool bWritable = (polled[i].revents & POLLOUT) != 0;
            if (bReadable || bWritable) {
                ares_process_fd(m_Channel, bReadable ? polled[i].fd : ARES_SOCKET_BAD,
                                bWritable ? polled[i].fd : ARES_SOCKET_BAD);
            }
        }
    }
    if (m_bPending) {
        // Time-outs and retries to the next name server.
        ares_process_fd(m_Channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    }
}

void NameLookup::LookupEnded(void* pArgument, int nStatus, int /*nTimeouts*/,
                             ares_addrinfo* pResult) {
    auto* pLookup = static_cast<NameLookup*>(pArgument);
    if (nStatus == ARES_EDESTRUCTION || nStatus == ARES_ECANCELLED) {
        return;
    }
    pLookup->m_bPending = false;
    pLookup->m_LastEnd = Clock::now();
    // The hosts file could not be read: with the descriptors all taken, as a rule.
    if (nStatus == ARES_EFILE || nStatus == ARES_ENOMEM) {
        pLookup->m_bShortOfResources = true;
    }
    const std::vector<ServiceAddress> found =
        nStatus == ARES_SUCCESS ? AddressesOf(pResult) : std::vector<ServiceAddress>();
    ares_freeaddrinfo(pResult);
    if (!found.empty()) {
        if (!pLookup->SameAddresses(found)) {
            pLookup->TakeAddresses(found);
            ++pLookup->m_nGeneration;
        }
        pLookup->m_State = State::Known;
    } else if (pLookup->m_Addresses.empty()) {
        // Short of descriptors or memory, the lookup is tried again and its lines wait.
        pLookup->m_State = pLookup->m_bShortOfResources ? State::Pending : State::Failed;
    }
}

std::vector<ServiceAddress> NameLookup::AddressesOf(const ares_addrinfo* pResult) {
    std::vector<ServiceAddress> found;
    for (const ares_addrinfo_node* pNode = pResult != nullptr ? pResult->nodes : nullptr;
         pNode != nullptr; pNode = pNode->ai_next) {
        const ServiceAddress address = ServiceAddress::Of(pNode->ai_addr);
        if (address.IsSet()) {
            found.push_back(address);
        }
    }
    return found;
}

bool NameLookup::SameAddresses(const std::vector<ServiceAddress>& found) const {
    return std::equal(found.begin(), found.end(), m_Addresses.begin(), m_Addresses.end(),
                      [](const ServiceAddress& address, const KnownAddress& known) {
                          return address == known.m_Address;
                      });
}

void NameLookup::TakeAddresses(const std::vector<ServiceAddress>& found) {
    std::vector<KnownAddress> known = std::move(m_Addresses);
    const auto byAddress = [](const KnownAddress& a, const KnownAddress& b) {
        return a.m_Address < b.m_Address;
    };
    std::sort(known.begin(), known.end(), byAddress);
    m_Addresses.clear();
    m_Addresses.reserve(found.size());
    for (const ServiceAddress& address : found) {
        const KnownAddress fresh{address};
        const auto same = std::lower_bound(known.begin(), known.end(), fresh, byAddress);
        m_Addresses.push_back(same != known.end() && same->m_Address == address ? *same : fresh);
    }
}

ares_socket_t NameLookup::OpenSocket(int nFamily, int nType, int nProtocol, void* pArgument) {
    // Non-blocking, so that no later connect, read or write on it can hold up the caller's step.
    const int nFd = socket(nFamily, nType | SOCK_NONBLOCK | SOCK_CLOEXEC, nProtocol);
    if (nFd < 0 && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
        // Makes LookupEnded choose Pending over Failed when no addresses are known; the next Start
        // clears it.
        static_cast<NameLookup*>(pArgument)->m_bShortOfResources = true;
    }
    return nFd < 0 ? ARES_SOCKET_BAD : nFd;
}

int NameLookup::CloseSocket(ares_socket_t nFd, void* /*pArgument*/) {
    return close(nFd);
}

int NameLookup::ConnectSocket(ares_socket_t nFd, const sockaddr* pAddress, ares_socklen_t nLength,
                              void* /*pArgument*/) {
    // The connect usually returns -1 with EINPROGRESS; c-ares reads errno to tell that from a
    // failure, so nothing may run in between that changes it.
    return connect(nFd, pAddress, nLength);
}

ares_ssize_t NameLookup::ReceiveFrom(ares_socket_t nFd, void* pBuffer, size_t nLength, int nFlags,
                                     sockaddr* pFrom, ares_socklen_t* pFromLength,
                                     void* /*pArgument*/) {
    return recvfrom(nFd, pBuffer, nLength, nFlags, pFrom, pFromLength);
}

ares_ssize_t NameLookup::SendVector(ares_socket_t nFd, const iovec* pVector, int nCount,
                                    void* /*pArgument*/) {
    return writev(nFd, pVector, nCount);
}

}  // namespace Korvane
