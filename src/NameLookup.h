#ifndef QUILLON_NAME_LOOKUP_H
#define QUILLON_NAME_LOOKUP_H

#include <ares.h>
#include <curl/curl.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdint>
#include <string>

namespace Korvane {

// The service's host name, looked up with c-ares: no thread and no waiting, at
// most one lookup at a time, and nothing left behind when the lookup goes.
// Its addresses reach libcurl's cache as CURLOPT_RESOLVE entries, so libcurl
// never starts a lookup of its own.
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
    // Changes whenever the addresses do.
    uint64_t Generation() const { return m_nGeneration; }
    // The entries for libcurl's cache: the old addresses out, the new ones in;
    // null without memory.
    curl_slist* NewResolveEntries() const;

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
    static std::string AddressList(const ares_addrinfo* pResult);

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
    std::string m_strAddresses;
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
