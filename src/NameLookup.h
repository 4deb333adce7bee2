#ifndef QUILLON_NAME_LOOKUP_H
#define QUILLON_NAME_LOOKUP_H

#include <ares.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "ServiceAddress.h"

namespace Korvane {

// The service's host name, looked up with c-ares: no thread and no waiting, at
// most one lookup at a time, and nothing left behind when the lookup goes.
// Its addresses reach libcurl's cache as CURLOPT_RESOLVE entries, so libcurl
// never starts a lookup of its own. libcurl tries them one after the other in
// the order given, every connection from the first, so they are given with
// those that answered first, then those not tried yet, then those that
// refused, the longest ago first: an attempt cut short by its time limit is
// followed by one that goes on from there, and each dead address of a name
// that has many costs one refused connection, not one per connection.
class NameLookup {
public:
    using Clock = std::chrono::steady_clock;

    NameLookup() = default;
    ~NameLookup();
    NameLookup(const NameLookup&) = delete;
    NameLookup& operator=(const NameLookup&) = delete;

    // Follows the address setting; the new address is read when a transfer
    // first needs it. True when the address changed.
    bool Follow(const std::string& strAddress);

    bool Needed() const { return m_State != State::Unneeded; }
    // Changes whenever the addresses or their order do.
    uint64_t Generation() const { return m_nGeneration; }
    // The entries for libcurl's cache: the old addresses out, the new ones in,
    // in the order to try them; null without memory.
    curl_slist* NewResolveEntries() const;
    // A connection to the address was made.
    void NoteAnswered(const ServiceAddress& address);
    // libcurl gave up on a connection to the address and went on to the next.
    // It goes last when no other address of its family comes before it; a
    // transfer that still tries the addresses in an older order tells of
    // refusals already counted.
    void NoteRefused(const ServiceAddress& address);

    bool HasAddresses() const { return m_State == State::Known || m_State == State::Unneeded; }
    // The last lookup found no address, and ended after a transfer began to wait at since.
    bool FailedSince(Clock::time_point since) const {
        return m_State == State::Failed && m_LastEnd >= since;
    }

    // A transfer needs the addresses: a lookup starts unless one is running or
    // the last one ended a moment ago.
    void Require(Clock::time_point now);
    // Connections to the addresses fail: they may have moved.
    void RefreshSoon(Clock::time_point now);
    // One step, never waiting: reads what the name servers sent, handles
    // time-outs, and looks the name up again every nRefreshSeconds (0: never).
    void Advance(Clock::time_point now, long nRefreshSeconds);

private:
    // Unneeded: an address or localhost. Unknown: not looked up yet. Pending: no
    // addresses yet, a lookup runs or is retried. Failed: the last lookup found none.
    enum class State { Unneeded, Unknown, Pending, Known, Failed };

    static constexpr std::chrono::milliseconds RETRY_AFTER_SHORTAGE{100};
    static constexpr std::chrono::seconds RETRY_AFTER_FAILURE{1};

    void ReadAddress();
    static bool KnownWithoutLookup(const char* szHost);
    void Start(Clock::time_point now);
    bool OpenChannel();
    void ProcessSockets();
    static void LookupEnded(void* pArgument, int nStatus, int nTimeouts, ares_addrinfo* pResult);
    static std::vector<ServiceAddress> AddressesOf(const ares_addrinfo* pResult);

    // One of the addresses, with what connections found there.
    struct KnownAddress {
        ServiceAddress m_Address;
        bool m_bAnswered = false;
        // The count of refusals when it last refused; 0 when it has not since
        // it was found or answered.
        uint64_t m_nRefusedAt = 0;
    };
    // The addresses of a lookup that found others, or the same in another
    // order: what connections found at each stays with it.
    void TakeAddresses(const std::vector<ServiceAddress>& found);
    bool SameAddresses(const std::vector<ServiceAddress>& found) const;
    KnownAddress* Find(const ServiceAddress& address);
    // Whether the address at index a is tried before the one at index b.
    bool TriedBefore(size_t a, size_t b) const;

    // c-ares's sockets, made here so that a shortage of descriptors is seen.
    static ares_socket_t OpenSocket(int nFamily, int nType, int nProtocol, void* pArgument);
    static int CloseSocket(ares_socket_t nFd, void* pArgument);
    static int ConnectSocket(ares_socket_t nFd, const sockaddr* pAddress, ares_socklen_t nLength,
                             void* pArgument);
    static ares_ssize_t ReceiveFrom(ares_socket_t nFd, void* pBuffer, size_t nLength, int nFlags,
                                    sockaddr* pFrom, ares_socklen_t* pFromLength, void* pArgument);
    static ares_ssize_t SendVector(ares_socket_t nFd, const iovec* pVector, int nCount,
                                   void* pArgument);
    static const ares_socket_functions SOCKET_FUNCTIONS;

    std::string m_strAddress;
    bool m_bRead = false;
    std::string m_strHost;
    // "host:port" as libcurl's cache names it; empty when no lookup is needed.
    std::string m_strHostPort;
    // In the order the lookup found them.
    std::vector<KnownAddress> m_Addresses;
    uint64_t m_nRefusals = 0;
    State m_State = State::Unneeded;
    uint64_t m_nGeneration = 1;
    ares_channel m_Channel = nullptr;
    bool m_bPending = false;
    bool m_bShortOfResources = false;
    Clock::time_point m_LastStart;
    Clock::time_point m_LastEnd;
};

}  // namespace Korvane

#endif
