// A delay line between two TUN devices: every packet read from one is written
// to the other once its delay has passed. Put each device in a network
// namespace of its own and the two namespaces see each other at a round trip
// of twice the delay, as a filter service in another data centre would be.
// bench/run uses it because this kernel has no netem.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ReadyFile.h"
#include "StopSignals.h"

namespace {

using Clock = std::chrono::steady_clock;

// Larger than the devices' MTU (1500), so no packet is ever cut.
constexpr size_t kSlotBytes = 2048;
// Reads per device and wake-up, so one busy direction cannot starve the other.
constexpr int kReadsPerWake = 256;

struct Options {
    std::string strFirstName;
    std::string strSecondName;
    double dDelayMs = 10.0;
    size_t nQueueLimit = 4096;
    double dLifetimeSeconds = 3600.0;
    std::string strReadyFile;
};

void PrintUsage(FILE* out) {
    fprintf(out,
            "usage: delay_line --first NAME --second NAME [options]\n"
            "  Makes two TUN devices and forwards every packet from one to the other after\n"
            "  a delay; move each device into its own network namespace afterwards.\n"
            "  --first NAME         name of the first TUN device (required)\n"
            "  --second NAME        name of the second TUN device (required)\n"
            "  --delay-ms MS        one-way delay (default 10, so a 20 ms round trip)\n"
            "  --queue-limit N      packets held per direction; more are dropped (default 4096)\n"
            "  --lifetime SECONDS   stop after this long at the latest (default 3600)\n"
            "  --ready-file PATH    written once both devices exist\n"
            "  Stops on SIGTERM or SIGINT and prints what it forwarded to standard error.\n");
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i < argc; ++i) {
        const std::string strName = argv[i];
        if (strName == "--help") {
            PrintUsage(stdout);
            exit(0);
        }
        if (i + 1 >= argc) {
            fprintf(stderr, "delay_line: %s needs a value\n", strName.c_str());
            return false;
        }
        const char* szValue = argv[++i];
        if (strName == "--first") {
            options.strFirstName = szValue;
        } else if (strName == "--second") {
            options.strSecondName = szValue;
        } else if (strName == "--delay-ms") {
            options.dDelayMs = atof(szValue);
        } else if (strName == "--queue-limit") {
            options.nQueueLimit = static_cast<size_t>(atol(szValue));
        } else if (strName == "--lifetime") {
            options.dLifetimeSeconds = atof(szValue);
        } else if (strName == "--ready-file") {
            options.strReadyFile = szValue;
        } else {
            fprintf(stderr, "delay_line: unknown option %s\n", strName.c_str());
            return false;
        }
    }
    const bool bNamesValid = !options.strFirstName.empty() && !options.strSecondName.empty() &&
                             options.strFirstName.size() < IFNAMSIZ &&
                             options.strSecondName.size() < IFNAMSIZ;
    if (!bNamesValid || options.dDelayMs < 0 || options.nQueueLimit == 0 ||
        options.dLifetimeSeconds <= 0) {
        fprintf(stderr,
                "delay_line: needs two device names of at most %d characters, a delay "
                "of 0 ms or more, a queue limit and a lifetime above 0\n",
                IFNAMSIZ - 1);
        return false;
    }
    return true;
}

// A TUN device without packet information headers: every read is one IP packet.
int OpenTunDevice(const std::string& strName) {
    const int nFd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (nFd < 0) {
        fprintf(stderr, "delay_line: /dev/net/tun: %s\n", strerror(errno));
        return -1;
    }
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    memcpy(request.ifr_name, strName.c_str(), strName.size() + 1);
    if (ioctl(nFd, TUNSETIFF, &request) < 0) {
        fprintf(stderr, "delay_line: cannot make TUN device %s: %s\n", strName.c_str(),
                strerror(errno));
        close(nFd);
        return -1;
    }
    return nFd;
}

// Packets of one direction in arrival order. The delay is the same for all,
// so arrival order is also the order in which they fall due.
class PacketQueue {
public:
    explicit PacketQueue(size_t nLimit) : m_Slots(nLimit), m_Due(nLimit), m_Lengths(nLimit, 0) {
        for (auto& slot : m_Slots) {
            slot.resize(kSlotBytes);
        }
    }

    bool Full() const { return m_nCount == m_Slots.size(); }
    bool Empty() const { return m_nCount == 0; }
    size_t Count() const { return m_nCount; }
    Clock::time_point NextDue() const { return m_Due[m_nHead]; }

    // Reads one packet into the next free slot; false when the device has none now.
    bool ReadFrom(int nFd, Clock::time_point due) {
        const size_t nTail = (m_nHead + m_nCount) % m_Slots.size();
        const ssize_t nRead = read(nFd, m_Slots[nTail].data(), kSlotBytes);
        if (nRead <= 0) {
            return false;
        }
        m_Lengths[nTail] = static_cast<size_t>(nRead);
        m_Due[nTail] = due;
        ++m_nCount;
        return true;
    }

    // Writes the oldest packet to the other device; false when the kernel refused it.
    bool WriteOldestTo(int nFd) {
        const size_t nLength = m_Lengths[m_nHead];
        const ssize_t nWritten = write(nFd, m_Slots[m_nHead].data(), nLength);
        m_nHead = (m_nHead + 1) % m_Slots.size();
        --m_nCount;
        return nWritten == static_cast<ssize_t>(nLength);
    }

private:
    std::vector<std::vector<uint8_t>> m_Slots;
    std::vector<Clock::time_point> m_Due;
    std::vector<size_t> m_Lengths;
    size_t m_nHead = 0;
    size_t m_nCount = 0;
};

struct Direction {
    int nFromFd;
    int nToFd;
    PacketQueue queue;
    uint64_t nForwarded = 0;
    // Packets that found the queue full.
    uint64_t nDropped = 0;
    // Packets the other device refused, for instance while it was still down.
    uint64_t nRefused = 0;
    size_t nDeepest = 0;
};

// Takes what the device has, up to kReadsPerWake packets; a packet that finds
// the queue full is read and dropped, as a congested router would.
void TakeArrivals(Direction& direction, Clock::duration delay) {
    static std::vector<uint8_t> discard(kSlotBytes);
    for (int i = 0; i < kReadsPerWake; ++i) {
        if (direction.queue.Full()) {
            if (read(direction.nFromFd, discard.data(), discard.size()) <= 0) {
                return;
            }
            ++direction.nDropped;
            continue;
        }
        if (!direction.queue.ReadFrom(direction.nFromFd, Clock::now() + delay)) {
            return;
        }
        direction.nDeepest = std::max(direction.nDeepest, direction.queue.Count());
    }
}

void DeliverDuePackets(Direction& direction, Clock::time_point now) {
    while (!direction.queue.Empty() && direction.queue.NextDue() <= now) {
        if (direction.queue.WriteOldestTo(direction.nToFd)) {
            ++direction.nForwarded;
        } else {
            ++direction.nRefused;
        }
    }
}

// Time until the next packet falls due or the lifetime ends, whichever is first.
timespec WaitTime(const Direction& first, const Direction& second, Clock::time_point now,
                  Clock::time_point end) {
    Clock::time_point wakeAt = end;
    for (const Direction* pDirection : {&first, &second}) {
        if (!pDirection->queue.Empty()) {
            wakeAt = std::min(wakeAt, pDirection->queue.NextDue());
        }
    }
    const auto nNanos = std::max<int64_t>(
        0, std::chrono::duration_cast<std::chrono::nanoseconds>(wakeAt - now).count());
    return timespec{static_cast<time_t>(nNanos / 1000000000),
                    static_cast<long>(nNanos % 1000000000)};
}

void Forward(Direction& first, Direction& second, Clock::duration delay, Clock::time_point end,
             const sigset_t& waitMask) {
    pollfd fds[2] = {{first.nFromFd, POLLIN, 0}, {second.nFromFd, POLLIN, 0}};
    for (Clock::time_point now = Clock::now(); !g_bStopRequested && now < end; now = Clock::now()) {
        const timespec waitTime = WaitTime(first, second, now, end);
        if (ppoll(fds, 2, &waitTime, &waitMask) < 0 && errno != EINTR) {
            fprintf(stderr, "delay_line: poll: %s\n", strerror(errno));
            return;
        }
        if (fds[0].revents & POLLIN) {
            TakeArrivals(first, delay);
        }
        if (fds[1].revents & POLLIN) {
            TakeArrivals(second, delay);
        }
        const Clock::time_point afterReads = Clock::now();
        DeliverDuePackets(first, afterReads);
        DeliverDuePackets(second, afterReads);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage(stderr);
        return 64;
    }
    const sigset_t waitMask = CatchStopSignals();
    const int nFirstFd = OpenTunDevice(options.strFirstName);
    const int nSecondFd = nFirstFd < 0 ? -1 : OpenTunDevice(options.strSecondName);
    if (nSecondFd < 0) {
        return 1;
    }
    if (!options.strReadyFile.empty() &&
        !WriteReadyFile("delay_line", options.strReadyFile, "ready\n")) {
        return 1;
    }
    const auto delay = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(options.dDelayMs));
    const Clock::time_point end =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(
                           std::chrono::duration<double>(options.dLifetimeSeconds));
    Direction first{nFirstFd, nSecondFd, PacketQueue(options.nQueueLimit)};
    Direction second{nSecondFd, nFirstFd, PacketQueue(options.nQueueLimit)};
    Forward(first, second, delay, end, waitMask);
    fprintf(stderr,
            "delay_line: %s to %s %" PRIu64 " packets, %s to %s %" PRIu64
            " packets, dropped %" PRIu64 ", refused %" PRIu64 ", deepest queue %zu\n",
            options.strFirstName.c_str(), options.strSecondName.c_str(), first.nForwarded,
            options.strSecondName.c_str(), options.strFirstName.c_str(), second.nForwarded,
            first.nDropped + second.nDropped, first.nRefused + second.nRefused,
            std::max(first.nDeepest, second.nDeepest));
    close(nFirstFd);
    close(nSecondFd);
    return 0;
}
