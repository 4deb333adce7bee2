// The worker looks the service's name up itself, one lookup at a time: a name
// server that never answers freezes no Update, costs no thread and a bounded
// number of descriptors, and leaves nothing behind when the worker goes; a
// lookup that finds no descriptor waits like any other shortage; a refresh
// that fails keeps the addresses known, one that finds new addresses sends
// the next connections there, a lookup of a name the address no longer names
// answers for nothing, and each dead address of a name with many costs one
// refused connection, not one per attempt. Each test runs in a child process
// with a network and mount namespace of its own, where /etc/hosts,
// /etc/resolv.conf and /etc/nsswitch.conf are the test's and the only name
// server drops every query, unless the test answers on its socket.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChatFilter.h"
#include "ChatFilterThread.h"
#include "Descriptors.h"
#include "Queues.h"
#include "ScriptedServer.h"
#include "ServiceHarness.h"
#include "ServiceProcess.h"
#include "TemporaryDirectory.h"
#include "Transcript.h"

using Korvane::ChatFilter;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_service_test::ServiceProcess;
using quillon_test::DescriptorShortage;
using quillon_test::HttpResponse;
using quillon_test::KeepAliveHttpResponse;
using quillon_test::NewMessage;
using quillon_test::Reply;
using quillon_test::ScriptedServer;
using quillon_test::TemporaryDirectory;
using quillon_test::VerdictBody;

namespace {

using Clock = std::chrono::steady_clock;

constexpr int CANNOT_ISOLATE = 77;
constexpr long TIME_LIMIT_MS = 1000;
const char* const KNOWN_NAME = "quillon-filter.test";
const char* const UNKNOWN_NAME = "quillon-unknown.test";

void WriteFile(const std::string& strPath, const std::string& strContent) {
    std::ofstream(strPath, std::ios::trunc) << strContent;
}

bool BindOver(const std::string& strSource, const char* szTarget) {
    return mount(strSource.c_str(), szTarget, nullptr, MS_BIND, nullptr) == 0;
}

// A network namespace of this process's own with its loopback up, and a mount
// namespace in which the test's files stand for the system's name settings.
bool Isolate(const std::string& strDirectory) {
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return false;
    }
    WriteFile(strDirectory + "/resolv.conf",
              "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
    WriteFile(strDirectory + "/nsswitch.conf", "hosts: files dns\n");
    WriteFile(strDirectory + "/hosts",
              std::string("127.0.0.1 localhost\n127.0.0.1 ") + KNOWN_NAME + "\n");
    if (!BindOver(strDirectory + "/resolv.conf", "/etc/resolv.conf") ||
        !BindOver(strDirectory + "/nsswitch.conf", "/etc/nsswitch.conf") ||
        !BindOver(strDirectory + "/hosts", "/etc/hosts")) {
        return false;
    }
    const int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq loopback{};
    strncpy(loopback.ifr_name, "lo", IFNAMSIZ - 1);
    const bool bUp = ioctl(nFd, SIOCGIFFLAGS, &loopback) == 0 &&
                     (loopback.ifr_flags |= IFF_UP, ioctl(nFd, SIOCSIFFLAGS, &loopback) == 0);
    close(nFd);
    return bUp;
}

// A name server that takes every query and never answers.
int SilentNameServer() {
    const int nFd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(53);
    return bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 ? nFd : -1;
}

// A name server on the socket of SilentNameServer, and over TCP at the same
// address, that answers by a script on a thread of its own: a query for a name
// is answered with the addresses set for it (an AAAA query with no record), or
// with SERVFAIL while it has none; any other name with NXDOMAIN. An answer
// longer than UDP carries goes out over UDP truncated, without records, so
// that the lookup asks again over TCP. The answers to a name held back go out
// right after the next answer to another name, as slow answers would. Every
// query and answer is logged, "? A name" for a query, "A name 127.0.0.1"
// (several addresses in their order, each after a comma), "A name truncated",
// "AAAA name no record" or "A name SERVFAIL" for an answer.
class ScriptedNameServer {
public:
    explicit ScriptedNameServer(int nFd) : m_nFd(nFd), m_nTcpFd(TcpListener()) {
        if (m_nTcpFd < 0 || pipe2(m_StopPipe, O_CLOEXEC) != 0) {
            abort();
        }
        m_Thread = std::thread(&ScriptedNameServer::Serve, this);
    }
    ~ScriptedNameServer() {
        if (write(m_StopPipe[1], "x", 1) != 1) {
            abort();
        }
        m_Thread.join();
        close(m_StopPipe[0]);
        close(m_StopPipe[1]);
        close(m_nTcpFd);
    }
    ScriptedNameServer(const ScriptedNameServer&) = delete;
    ScriptedNameServer& operator=(const ScriptedNameServer&) = delete;

    void Answer(const std::string& strName, const std::string& strAddress) {
        Answer(strName, strAddress.empty() ? std::vector<std::string>()
                                           : std::vector<std::string>{strAddress});
    }
    void Answer(const std::string& strName, const std::vector<std::string>& addresses) {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        m_Records[strName] = Record{addresses, false};
    }
    void HoldBack(const std::string& strName, const std::string& strAddress) {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        m_Records[strName] = Record{{strAddress}, true};
    }
    size_t LogSize() const {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Log.size();
    }
    // The entries appear in this order, others between them, from nFrom on.
    bool Logged(size_t nFrom, const std::vector<std::string>& entries) const {
        const std::lock_guard<std::mutex> lock(m_Mutex);
        size_t nFound = 0;
        for (size_t i = nFrom; i < m_Log.size() && nFound < entries.size(); ++i) {
            nFound += m_Log[i] == entries[nFound] ? 1 : 0;
        }
        return nFound == entries.size();
    }
    // An answer's addresses as the log shows them.
    static std::string Listed(const std::vector<std::string>& addresses) {
        std::string strListed;
        for (const std::string& strAddress : addresses) {
            strListed.append(strListed.empty() ? "" : ",").append(strAddress);
        }
        return strListed;
    }

private:
    struct Record {
        std::vector<std::string> addresses;
        bool bHeldBack;
    };
    // Where an answer goes: a UDP peer, or the TCP connection nTcpFd.
    struct Peer {
        sockaddr_in address;
        int nTcpFd;
    };
    struct Held {
        std::string strAnswer;
        Peer peer;
        std::string strLogged;
    };
    static constexpr uint16_t TYPE_A = 1;
    static constexpr uint16_t TYPE_AAAA = 28;
    static constexpr uint8_t SERVFAIL = 2;
    static constexpr uint8_t NXDOMAIN = 3;
    static constexpr size_t UDP_ANSWER_LIMIT = 512;

    static int TcpListener() {
        const int nFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(53);
        if (bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(nFd, 8) != 0) {
            close(nFd);
            return -1;
        }
        return nFd;
    }

    // Polls the UDP socket, the TCP listener, the stop pipe and every TCP
    // connection, which the lookup may use for several queries.
    void Serve() {
        std::vector<pollfd> polled = {
            {m_nFd, POLLIN, 0}, {m_nTcpFd, POLLIN, 0}, {m_StopPipe[0], POLLIN, 0}};
        const size_t nConnectionsFrom = polled.size();
        std::map<int, std::string> received;
        while (poll(polled.data(), polled.size(), -1) > 0 && polled[2].revents == 0) {
            if (polled[0].revents != 0) {
                ReceiveOverUdp();
            }
            for (size_t i = nConnectionsFrom; i < polled.size();) {
                const int nConnection = polled[i].fd;
                if (polled[i].revents != 0 && !ReceiveOverTcp(nConnection, received[nConnection])) {
                    close(nConnection);
                    received.erase(nConnection);
                    polled.erase(polled.begin() + static_cast<std::ptrdiff_t>(i));
                } else {
                    ++i;
                }
            }
            if (polled[1].revents != 0) {
                const int nConnection = accept4(m_nTcpFd, nullptr, nullptr, SOCK_CLOEXEC);
                if (nConnection >= 0) {
                    polled.push_back({nConnection, POLLIN, 0});
                }
            }
        }
        for (size_t i = nConnectionsFrom; i < polled.size(); ++i) {
            close(polled[i].fd);
        }
    }

    void ReceiveOverUdp() {
        char buffer[512];
        Peer peer{{}, -1};
        socklen_t nPeerLength = sizeof(peer.address);
        const ssize_t nRead = recvfrom(m_nFd, buffer, sizeof(buffer), 0,
                                       reinterpret_cast<sockaddr*>(&peer.address), &nPeerLength);
        if (nRead > 0) {
            AnswerQuery(std::string(buffer, static_cast<size_t>(nRead)), peer);
        }
    }

    // Each query over TCP comes after its length in two bytes; false once the
    // connection has ended.
    bool ReceiveOverTcp(int nConnection, std::string& strReceived) {
        char buffer[512];
        const ssize_t nRead = recv(nConnection, buffer, sizeof(buffer), 0);
        if (nRead <= 0) {
            return false;
        }
        strReceived.append(buffer, static_cast<size_t>(nRead));
        while (strReceived.size() >= 2) {
            const size_t nLength =
                (static_cast<size_t>(static_cast<unsigned char>(strReceived[0])) << 8) |
                static_cast<unsigned char>(strReceived[1]);
            if (strReceived.size() < 2 + nLength) {
                break;
            }
            AnswerQuery(strReceived.substr(2, nLength), Peer{{}, nConnection});
            strReceived.erase(0, 2 + nLength);
        }
        return true;
    }

    void AnswerQuery(const std::string& strQuery, const Peer& peer) {
        size_t nAt = 12;
        std::string strName;
        while (nAt < strQuery.size() && strQuery[nAt] != '\0') {
            const size_t nLabel = static_cast<unsigned char>(strQuery[nAt]);
            strName.append(strName.empty() ? "" : ".").append(strQuery, nAt + 1, nLabel);
            nAt += nLabel + 1;
        }
        const size_t nQuestionEnd = nAt + 5;
        if (nQuestionEnd > strQuery.size()) {
            return;
        }
        const uint16_t nType =
            static_cast<uint16_t>((static_cast<unsigned char>(strQuery[nAt + 1]) << 8) |
                                  static_cast<unsigned char>(strQuery[nAt + 2]));
        const std::string strType = nType == TYPE_A ? "A" : nType == TYPE_AAAA ? "AAAA" : "?";
        std::vector<Held> toSend;
        {
            const std::lock_guard<std::mutex> lock(m_Mutex);
            m_Log.push_back("? " + strType + " " + strName);
            const auto known = m_Records.find(strName);
            Held held{std::string(), peer, strType + " " + strName + " "};
            if (known == m_Records.end()) {
                held.strAnswer = Response(strQuery, nQuestionEnd, NXDOMAIN, {});
                held.strLogged += "NXDOMAIN";
            } else if (known->second.addresses.empty()) {
                held.strAnswer = Response(strQuery, nQuestionEnd, SERVFAIL, {});
                held.strLogged += "SERVFAIL";
            } else if (nType == TYPE_A) {
                held.strAnswer =
                    Response(strQuery, nQuestionEnd, 0, Addresses(known->second.addresses));
                held.strLogged += Listed(known->second.addresses);
                if (peer.nTcpFd < 0 && held.strAnswer.size() > UDP_ANSWER_LIMIT) {
                    held.strAnswer = Response(strQuery, nQuestionEnd, 0, {}, true);
                    held.strLogged = strType + " " + strName + " truncated";
                }
            } else {
                held.strAnswer = Response(strQuery, nQuestionEnd, 0, {});
                held.strLogged += "no record";
            }
            if (known != m_Records.end() && known->second.bHeldBack) {
                m_Held.push_back(held);
                return;
            }
            toSend.push_back(held);
            toSend.insert(toSend.end(), m_Held.begin(), m_Held.end());
            m_Held.clear();
        }
        for (const Held& answer : toSend) {
            Send(answer);
            const std::lock_guard<std::mutex> lock(m_Mutex);
            m_Log.push_back(answer.strLogged);
        }
    }

    void Send(const Held& answer) const {
        if (answer.peer.nTcpFd < 0) {
            sendto(m_nFd, answer.strAnswer.data(), answer.strAnswer.size(), 0,
                   reinterpret_cast<const sockaddr*>(&answer.peer.address),
                   sizeof(answer.peer.address));
            return;
        }
        const size_t nLength = answer.strAnswer.size();
        const std::string strFramed =
            std::string{static_cast<char>(nLength >> 8), static_cast<char>(nLength & 0xff)} +
            answer.strAnswer;
        for (size_t nSent = 0; nSent < strFramed.size();) {
            const ssize_t nWritten = send(answer.peer.nTcpFd, strFramed.data() + nSent,
                                          strFramed.size() - nSent, MSG_NOSIGNAL);
            if (nWritten <= 0) {
                return;
            }
            nSent += static_cast<size_t>(nWritten);
        }
    }

    static std::vector<in_addr> Addresses(const std::vector<std::string>& texts) {
        std::vector<in_addr> addresses;
        for (const std::string& strText : texts) {
            in_addr address{};
            if (inet_pton(AF_INET, strText.c_str(), &address) == 1) {
                addresses.push_back(address);
            }
        }
        return addresses;
    }

    // The query's id and question, answered with nCode and the addresses;
    // bTruncated says the answer did not fit.
    static std::string Response(const std::string& strQuery, size_t nQuestionEnd, uint8_t nCode,
                                const std::vector<in_addr>& addresses, bool bTruncated = false) {
        std::string strAnswer = strQuery.substr(0, nQuestionEnd);
        // QR and AA set, TC when truncated, RD as asked; RA set, and the code.
        strAnswer[2] = static_cast<char>(0x84 | (bTruncated ? 0x02 : 0) | (strQuery[2] & 0x01));
        strAnswer[3] = static_cast<char>(0x80 | nCode);
        const char counts[] = {0,
                               1,
                               static_cast<char>(addresses.size() >> 8),
                               static_cast<char>(addresses.size() & 0xff),
                               0,
                               0,
                               0,
                               0};
        strAnswer.replace(4, sizeof(counts), counts, sizeof(counts));
        for (const in_addr& address : addresses) {
            // The question's name by reference, IN A, a minute to live, four bytes.
            const char record[] = {'\xc0', 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
            strAnswer.append(record, sizeof(record));
            strAnswer.append(reinterpret_cast<const char*>(&address), 4);
        }
        return strAnswer;
    }

    int m_nFd;
    int m_nTcpFd;
    int m_StopPipe[2];
    mutable std::mutex m_Mutex;
    std::map<std::string, Record> m_Records;
    std::vector<Held> m_Held;
    std::vector<std::string> m_Log;
    std::thread m_Thread;
};

// Counts messages as the worker hands them back.
class CountingFilter : public ChatFilter {
public:
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        ++m_nBack;
        ChatFilter::AddFilteredMessage(pMsg);
    }
    size_t m_nBack = 0;
};

struct Pumped {
    double dLongestUpdateMs = 0;
    double dElapsedMs = 0;
    bool bDone = false;
};

// Pumps until done() holds, at most 30 s, timing every pump.
Pumped PumpUntil(const std::function<void()>& pump, const std::function<bool()>& done) {
    Pumped pumped;
    const Clock::time_point start = Clock::now();
    while (!(pumped.bDone = done()) && Clock::now() - start < std::chrono::seconds(30)) {
        const Clock::time_point before = Clock::now();
        pump();
        pumped.dLongestUpdateMs =
            std::max(pumped.dLongestUpdateMs,
                     std::chrono::duration<double, std::milli>(Clock::now() - before).count());
    }
    pumped.dElapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return pumped;
}

// The resources the process holds, to see what the component adds.
struct Held {
    size_t nThreads = 0;
    size_t nDescriptors = 0;
};

Held HeldNow() {
    return Held{quillon_test::ThreadCount(), quillon_test::OpenDescriptorCount()};
}

// The most threads and descriptors seen beyond a starting point.
struct MostHeld {
    explicit MostHeld(Held start) : start(start) {}
    void Look() {
        const Held now = HeldNow();
        nThreads =
            std::max(nThreads, static_cast<long>(now.nThreads) - static_cast<long>(start.nThreads));
        nDescriptors = std::max(nDescriptors, static_cast<long>(now.nDescriptors) -
                                                  static_cast<long>(start.nDescriptors));
    }
    Held start;
    long nThreads = 0;
    long nDescriptors = 0;
};

std::string Judged(ChatFilterMessage* pMsg) {
    return std::to_string(pMsg->m_Result);
}

// Console lines that tell of a failed probe or line; verdict lines are not among them.
size_t FailureLines(const std::string& strPrinted) {
    size_t nLines = 0;
    for (const char* szStart : {"CURL: Cannot connect", "Curl error"}) {
        for (size_t nAt = strPrinted.find(szStart); nAt != std::string::npos;
             nAt = strPrinted.find(szStart, nAt + 1)) {
            ++nLines;
        }
    }
    return nLines;
}

// What the child found with a silent name server, one "name value" a line.
std::string JudgeWithASilentNameServer(const std::string& strDirectory, int /*nNameServerFd*/) {
    std::ostringstream report;
    ScriptedServer server([](const std::string& strRequestLine) {
        const bool bProbe = strRequestLine == "GET /check HTTP/1.1";
        return Reply::KeepOpen(KeepAliveHttpResponse(200, bProbe ? "{}" : VerdictBody('0')));
    });
    const std::string strPort = std::to_string(server.Port());
    ChatFilterThread::m_nTransferTimeoutMs = TIME_LIMIT_MS;
    ChatFilterThread::m_nNameRefreshSeconds = 1;
    // Each probe that the dead name server fails is seen, with no back-off between.
    quillon_test::EveryFailureAtOnce();
    const Held start = HeldNow();
    ChatFilterThread::m_ChatFilterAddress =
        std::string("http://") + KNOWN_NAME + ":" + strPort + "/check";
    {
        CountingFilter filter;
        ChatFilterMessage* pFirst = NewMessage("65:65:first");
        ChatFilterMessage* pSecond = NewMessage("65:65:second");
        quillon_test::StdoutCapture capture;
        filter.AddMessage(pFirst);
        const Pumped first =
            PumpUntil([&] { filter.Update(); }, [&] { return filter.m_nBack == 1; });
        // From now on the name is known to the name server alone, which never
        // answers: the refresh that falls due waits for it while lines go on.
        WriteFile(strDirectory + "/hosts", "127.0.0.1 localhost\n");
        MostHeld refreshing(HeldNow());
        const Clock::time_point refreshDue = Clock::now() + std::chrono::milliseconds(1500);
        PumpUntil(
            [&] {
                filter.Update();
                refreshing.Look();
            },
            [&] { return Clock::now() >= refreshDue; });
        filter.AddMessage(pSecond);
        const Pumped second = PumpUntil(
            [&] {
                filter.Update();
                refreshing.Look();
            },
            [&] { return filter.m_nBack == 2; });
        report << "first_verdict " << Judged(pFirst) << "\nsecond_verdict " << Judged(pSecond)
               << "\nline_longest_update_ms "
               << std::max(first.dLongestUpdateMs, second.dLongestUpdateMs) << "\nrefresh_threads "
               << refreshing.nThreads << "\nrefresh_descriptors " << refreshing.nDescriptors
               << "\nfailure_lines " << FailureLines(capture.Stop()) << "\n";
        filter.Clear();
        pFirst->Release();
        pSecond->Release();
    }
    ChatFilterThread::m_ChatFilterAddress =
        std::string("http://") + UNKNOWN_NAME + ":" + strPort + "/check";
    {
        ChatFilter owner;
        auto* pWorker = new ChatFilterThread(&owner);
        size_t nFailedProbes = 0;
        MostHeld probing(HeldNow());
        quillon_test::StdoutCapture capture;
        const Pumped probes = PumpUntil(
            [&] {
                pWorker->Run();
                probing.Look();
                nFailedProbes += pWorker->m_pConnectionTest == nullptr ? 1 : 0;
            },
            [&] { return nFailedProbes == 3; });
        const std::string strFailure = "CURL: Cannot connect to chat filter " +
                                       ChatFilterThread::m_ChatFilterAddress +
                                       " (Timeout was reached).\n\r";
        // The worker goes while its lookup still waits for the name server.
        delete pWorker;
        report << "probes_failed " << (capture.Stop() == strFailure + strFailure + strFailure)
               << "\nprobes_ms " << probes.dElapsedMs << "\nprobe_longest_update_ms "
               << probes.dLongestUpdateMs << "\nprobe_threads " << probing.nThreads
               << "\nprobe_descriptors " << probing.nDescriptors << "\n";
    }
    const Held end = HeldNow();
    report << "threads_left " << static_cast<long>(end.nThreads) - static_cast<long>(start.nThreads)
           << "\ndescriptors_left "
           << static_cast<long>(end.nDescriptors) - static_cast<long>(start.nDescriptors) << "\n";
    return report.str();
}

// What the child found when the lookup met a host without a free descriptor.
std::string JudgeWhileDescriptorsRunShort(const std::string& /*strDirectory*/,
                                          int /*nNameServerFd*/) {
    constexpr size_t LINES = 20;
    std::ostringstream report;
    // A process of its own, so only the component feels the shortage.
    ServiceProcess service({"--port", "0"});
    if (!service.WaitUntilListening()) {
        return "service_up 0\n";
    }
    const std::string strUrl = service.CheckUrl();
    const size_t nPortAt = strUrl.rfind(':');
    ChatFilterThread::m_ChatFilterAddress =
        std::string("http://") + KNOWN_NAME + strUrl.substr(nPortAt);
    ChatFilterThread::m_nTransferTimeoutMs = 5000;
    CountingFilter filter;
    std::vector<ChatFilterMessage*> messages;
    for (size_t i = 0; i < LINES; ++i) {
        messages.push_back(NewMessage(i % 2 == 0 ? "65:65:fine " + std::to_string(i)
                                                 : "65:65:well darn " + std::to_string(i)));
        filter.AddMessage(messages.back());
    }
    // UndefinedBehaviorSanitizer checks the type behind a virtual call through
    // a pipe the first time it meets it; with no descriptor left that check
    // would fail, so the worker's call to its owner is met once beforehand.
    std::list<ChatFilterMessage*> none;
    static_cast<Korvane::ChatDataInterface&>(filter).GetFilteredMessages(none);
    quillon_test::StdoutCapture capture;
    {
        DescriptorShortage shortage(0);
        const Clock::time_point freed = Clock::now() + std::chrono::milliseconds(1000);
        PumpUntil([&] { filter.Update(); }, [&] { return Clock::now() >= freed; });
    }
    const size_t nBackWhileShort = filter.m_nBack;
    const Pumped all = PumpUntil([&] { filter.Update(); }, [&] { return filter.m_nBack == LINES; });
    size_t nRight = 0;
    for (size_t i = 0; i < LINES; ++i) {
        const auto expected = i % 2 == 0 ? ChatFilterMessage::FR_Good : ChatFilterMessage::FR_Bad;
        nRight += messages[i]->m_Result == expected ? 1 : 0;
    }
    report << "service_up 1\nback_while_short " << nBackWhileShort << "\nall_back " << all.bDone
           << "\nright " << nRight << "\nfailure_lines " << FailureLines(capture.Stop()) << "\n";
    filter.Clear();
    for (ChatFilterMessage* pMsg : messages) {
        pMsg->Release();
    }
    return report.str();
}

const char* const NAME_IN_DNS = "quillon-dns.test";
const char* const OLD_NAME = "quillon-old.test";
const char* const NEW_NAME = "quillon-new.test";

std::string CheckAddress(const char* szName, uint16_t nPort) {
    return std::string("http://") + szName + ":" + std::to_string(nPort) + "/check";
}

// Answers the probe and judges every line acceptable, each on a connection
// of its own, so that every line looks for the service's address anew.
Reply GoodOnAConnectionOfItsOwn(const std::string& strRequestLine) {
    const bool bProbe = strRequestLine == "GET /check HTTP/1.1";
    return Reply::Bytes(HttpResponse(200, bProbe ? "{}" : VerdictBody('0')));
}

size_t LinesReceived(const ScriptedServer& server) {
    const std::vector<std::string> lines = server.RequestLines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& s) {
        return s.find("?text=") != std::string::npos;
    }));
}

// The verdict of one line, once it is back.
int JudgeOne(CountingFilter& filter, const std::string& strLine) {
    ChatFilterMessage* pMsg = NewMessage(strLine);
    const size_t nBack = filter.m_nBack;
    filter.AddMessage(pMsg);
    PumpUntil([&] { filter.Update(); }, [&] { return filter.m_nBack > nBack; });
    const int nVerdict = pMsg->m_Result;
    pMsg->Release();
    return nVerdict;
}

void UpdateTimes(CountingFilter& filter, size_t nTimes) {
    for (size_t i = 0; i < nTimes; ++i) {
        filter.Update();
    }
}

// What the child found when refreshes of the name failed after it was found.
std::string JudgeAfterFailedRefreshes(const std::string& /*strDirectory*/, int nNameServerFd) {
    std::ostringstream report;
    ScriptedNameServer names(nNameServerFd);
    names.Answer(NAME_IN_DNS, "127.0.0.1");
    ScriptedServer service(GoodOnAConnectionOfItsOwn);
    ChatFilterThread::m_nNameRefreshSeconds = 1;
    quillon_test::EveryFailureAtOnce();
    ChatFilterThread::m_ChatFilterAddress = CheckAddress(NAME_IN_DNS, service.Port());
    CountingFilter filter;
    quillon_test::StdoutCapture capture;
    report << "first_verdict " << JudgeOne(filter, "65:65:first") << "\n";
    // From now on the name server fails every query for the name. A refresh
    // asks A and AAAA twice each, as resolv.conf says, so it has failed in
    // full once both failed twice; the worker then reads the answers.
    const size_t nFrom = names.LogSize();
    names.Answer(NAME_IN_DNS, "");
    const std::string strFailedA = std::string("A ") + NAME_IN_DNS + " SERVFAIL";
    const std::string strFailedAaaa = std::string("AAAA ") + NAME_IN_DNS + " SERVFAIL";
    const Pumped refreshes = PumpUntil(
        [&] { filter.Update(); },
        [&] {
            return names.Logged(nFrom, {strFailedA, strFailedAaaa, strFailedA, strFailedAaaa});
        });
    UpdateTimes(filter, 3);
    report << "refreshes_failed " << refreshes.bDone << "\nsecond_verdict "
           << JudgeOne(filter, "65:65:second") << "\nthird_verdict "
           << JudgeOne(filter, "65:65:third") << "\nlines_received " << LinesReceived(service)
           << "\nfailure_lines " << FailureLines(capture.Stop()) << "\n";
    filter.Clear();
    return report.str();
}

// What the child found when the name's address changed while lines flowed.
std::string JudgeAfterTheServiceMoved(const std::string& /*strDirectory*/, int nNameServerFd) {
    std::ostringstream report;
    ScriptedNameServer names(nNameServerFd);
    names.Answer(NAME_IN_DNS, "127.0.0.1");
    ScriptedServer first(GoodOnAConnectionOfItsOwn);
    ScriptedServer moved(GoodOnAConnectionOfItsOwn, first.Port(), "127.0.0.2");
    ChatFilterThread::m_nNameRefreshSeconds = 1;
    quillon_test::EveryFailureAtOnce();
    ChatFilterThread::m_ChatFilterAddress = CheckAddress(NAME_IN_DNS, first.Port());
    CountingFilter filter;
    quillon_test::StdoutCapture capture;
    report << "first_verdict " << JudgeOne(filter, "65:65:first") << "\n";
    // A refresh finds the new address, in full, and the worker reads it.
    const size_t nFrom = names.LogSize();
    names.Answer(NAME_IN_DNS, "127.0.0.2");
    const Pumped refresh = PumpUntil(
        [&] { filter.Update(); },
        [&] {
            return names.Logged(nFrom, {std::string("A ") + NAME_IN_DNS + " 127.0.0.2",
                                        std::string("AAAA ") + NAME_IN_DNS + " no record"});
        });
    UpdateTimes(filter, 3);
    report << "refreshed " << refresh.bDone << "\nsecond_verdict "
           << JudgeOne(filter, "65:65:second") << "\nthird_verdict "
           << JudgeOne(filter, "65:65:third") << "\nlines_at_first " << LinesReceived(first)
           << "\nlines_at_moved " << LinesReceived(moved) << "\nfailure_lines "
           << FailureLines(capture.Stop()) << "\n";
    filter.Clear();
    return report.str();
}

// What the child found when the address changed to another name while the
// old name's lookup waited for its answer, which comes once the new name's
// lookup has failed.
std::string JudgeAnAddressChangeDuringALookup(const std::string& /*strDirectory*/,
                                              int nNameServerFd) {
    std::ostringstream report;
    ScriptedNameServer names(nNameServerFd);
    ScriptedServer oldService(GoodOnAConnectionOfItsOwn);
    names.HoldBack(OLD_NAME, "127.0.0.1");
    names.Answer(NEW_NAME, "");
    quillon_test::EveryFailureAtOnce();
    ChatFilterThread::m_ChatFilterAddress = CheckAddress(OLD_NAME, oldService.Port());
    ChatFilter owner;
    auto* pWorker = new ChatFilterThread(&owner);
    quillon_test::StdoutCapture capture;
    const Pumped asked = PumpUntil(
        [&] { pWorker->Run(); }, [&] { return names.Logged(0, {std::string("? A ") + OLD_NAME}); });
    const std::string strNewAddress = CheckAddress(NEW_NAME, oldService.Port());
    ChatFilterThread::m_ChatFilterAddress = strNewAddress;
    size_t nFailedProbes = 0;
    PumpUntil(
        [&] {
            pWorker->Run();
            nFailedProbes += pWorker->m_pConnectionTest == nullptr ? 1 : 0;
        },
        [&] { return nFailedProbes >= 3 || pWorker->m_bServerAvailable; });
    const bool bAvailable = pWorker->m_bServerAvailable;
    delete pWorker;
    const std::string strPrinted = capture.Stop();
    report << "old_name_asked " << asked.bDone << "\nstale_answer_sent "
           << names.Logged(0, {std::string("A ") + OLD_NAME + " 127.0.0.1"}) << "\navailable "
           << bAvailable << "\nrequests_at_old_address " << oldService.RequestLines().size()
           << "\nprobes_failed " << nFailedProbes << "\nnot_found_lines "
           << quillon_test::Occurrences(strPrinted, "CURL: Cannot connect to chat filter " +
                                                        strNewAddress +
                                                        " (Couldn't resolve host name).")
           << "\n";
    return report.str();
}

const char* const NAME_OF_MANY = "quillon-many.test";

// Loopback addresses other than 127.0.0.1: nothing listens on them, so each
// refuses every connection at once.
std::vector<std::string> RefusingAddresses(size_t nCount) {
    std::vector<std::string> addresses;
    for (size_t i = 0; i < nCount; ++i) {
        addresses.push_back("127.0." + std::to_string(1 + i / 250) + "." +
                            std::to_string(1 + i % 250));
    }
    return addresses;
}

// What the child found with a name of many addresses, of which only
// 127.0.0.1 answers: the name first has a hundred addresses that all refuse;
// then all of them, in another order, the one that answers among them; then a
// third order, with the one that answers last. Each answer is over UDP
// truncated, and comes in full over TCP.
std::string JudgeANameOfManyAddresses(const std::string& /*strDirectory*/, int nNameServerFd) {
    constexpr size_t REFUSING = 299;
    constexpr size_t FIRST_ANSWER = 100;
    constexpr size_t ANSWERING_AT = 200;
    constexpr size_t LINES = 50;
    const std::string strAnswering = "127.0.0.1";
    std::mt19937 random(20240611);
    std::vector<std::string> refusing = RefusingAddresses(REFUSING);
    std::shuffle(refusing.begin(), refusing.end(), random);
    const std::vector<std::string> firstAnswer(refusing.begin(), refusing.begin() + FIRST_ANSWER);
    std::shuffle(refusing.begin(), refusing.end(), random);
    std::vector<std::string> secondAnswer = refusing;
    secondAnswer.insert(secondAnswer.begin() + ANSWERING_AT, strAnswering);
    std::shuffle(refusing.begin(), refusing.end(), random);
    std::vector<std::string> thirdAnswer = refusing;
    thirdAnswer.push_back(strAnswering);
    // Those ahead of the answering one in the second answer that the first did not have.
    const size_t nUntriedAhead = static_cast<size_t>(
        std::count_if(secondAnswer.begin(), secondAnswer.begin() + ANSWERING_AT,
                      [&](const std::string& strAddress) {
                          return std::find(firstAnswer.begin(), firstAnswer.end(), strAddress) ==
                                 firstAnswer.end();
                      }));

    std::ostringstream report;
    ScriptedNameServer names(nNameServerFd);
    ScriptedServer service([](const std::string& strRequestLine) {
        const bool bProbe = strRequestLine == "GET /check HTTP/1.1";
        return Reply::KeepOpen(KeepAliveHttpResponse(200, bProbe ? "{}" : VerdictBody('0')));
    });
    ChatFilterThread::m_nNameRefreshSeconds = 1;
    quillon_test::EveryFailureAtOnce();
    // The probes that meet only refusing addresses follow one another calmly.
    ChatFilterThread::m_nBackoffBaseMs = 100;
    ChatFilterThread::m_nBackoffCeilingMs = 100;
    ChatFilterThread::m_pConsoleOutput = nullptr;
    ChatFilterThread::m_ChatFilterAddress = CheckAddress(NAME_OF_MANY, service.Port());
    names.Answer(NAME_OF_MANY, firstAnswer);
    CountingFilter filter;
    const auto opened = [&] { return filter.TakeSnapshot().m_nConnectionsOpened; };
    const auto available = [&] { return filter.TakeSnapshot().m_bServiceAvailable; };
    // A probe has tried every address of the first answer.
    const Pumped firstTried =
        PumpUntil([&] { filter.Update(); }, [&] { return opened() >= FIRST_ANSWER; });
    names.Answer(NAME_OF_MANY, secondAnswer);
    // Only probes run until one is answered, and each counts its connections as it ends.
    uint64_t nOpenedBeforeLastUpdate = 0;
    const Pumped found = PumpUntil(
        [&] {
            nOpenedBeforeLastUpdate = opened();
            filter.Update();
        },
        available);
    report << "first_answer_tried " << firstTried.bDone << "\navailable " << found.bDone
           << "\nanswered_probe_connections " << opened() - nOpenedBeforeLastUpdate
           << "\nuntried_ahead " << nUntriedAhead << "\n";

    const size_t nFrom = names.LogSize();
    names.Answer(NAME_OF_MANY, thirdAnswer);
    const std::string strThird =
        std::string("A ") + NAME_OF_MANY + " " + ScriptedNameServer::Listed(thirdAnswer);
    const Pumped refreshed = PumpUntil(
        [&] { filter.Update(); },
        [&] {
            return names.Logged(nFrom, {strThird}) &&
                   names.Logged(nFrom, {std::string("AAAA ") + NAME_OF_MANY + " no record"});
        });
    UpdateTimes(filter, 3);
    // Every line on a connection of its own, so that each tries the addresses
    // in their order, whatever connections are kept.
    ChatFilterThread::m_bReuseConnections = false;
    const uint64_t nOpenedBeforeLines = opened();
    const size_t nAcceptedBeforeLines = service.ConnectionCount();
    std::vector<ChatFilterMessage*> messages;
    for (size_t i = 0; i < LINES; ++i) {
        messages.push_back(NewMessage("65:65:line " + std::to_string(i)));
        filter.AddMessage(messages.back());
    }
    const Pumped judged =
        PumpUntil([&] { filter.Update(); }, [&] { return filter.m_nBack == LINES; });
    const size_t nNotGood = static_cast<size_t>(
        std::count_if(messages.begin(), messages.end(), [](const ChatFilterMessage* pMsg) {
            return pMsg->m_Result != ChatFilterMessage::FR_Good;
        }));
    const uint64_t nLineConnections = opened() - nOpenedBeforeLines;
    report << "refreshed " << refreshed.bDone << "\nall_back " << judged.bDone << "\nnot_good "
           << nNotGood << "\nline_connections " << nLineConnections << "\nline_connections_refused "
           << nLineConnections - (service.ConnectionCount() - nAcceptedBeforeLines) << "\n";
    filter.Clear();
    for (ChatFilterMessage* pMsg : messages) {
        pMsg->Release();
    }
    return report.str();
}

std::map<std::string, double> ParseReport(const std::string& strReport) {
    std::map<std::string, double> values;
    std::istringstream lines(strReport);
    std::string strName;
    double dValue = 0;
    while (lines >> strName >> dValue) {
        values[strName] = dValue;
    }
    return values;
}

// Runs judge in an isolated child, with the test's directory and the name
// server's socket, and hands back its report; skips the test where this
// machine gives no namespaces of one's own.
std::map<std::string, double> RunIsolated(std::string (*judge)(const std::string&, int)) {
    TemporaryDirectory directory;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no pipe";
        return {};
    }
    const pid_t nChild = fork();
    if (nChild == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        close(report[0]);
        const int nNameServer = Isolate(directory.Path()) ? SilentNameServer() : -1;
        if (nNameServer < 0) {
            _exit(CANNOT_ISOLATE);
        }
        const std::string strReport = judge(directory.Path(), nNameServer);
        const bool bWritten = write(report[1], strReport.data(), strReport.size()) ==
                              static_cast<ssize_t>(strReport.size());
        _exit(bWritten ? 0 : 1);
    }
    close(report[1]);
    std::string strReport;
    char buffer[512];
    for (ssize_t nRead; (nRead = read(report[0], buffer, sizeof(buffer))) > 0;) {
        strReport.append(buffer, static_cast<size_t>(nRead));
    }
    close(report[0]);
    int nStatus = 0;
    waitpid(nChild, &nStatus, 0);
    if (WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == CANNOT_ISOLATE) {
        return {{"cannot_isolate", 1}};
    }
    EXPECT_TRUE(WIFEXITED(nStatus) && WEXITSTATUS(nStatus) == 0) << strReport;
    printf("%s", strReport.c_str());
    return ParseReport(strReport);
}

constexpr const char* NO_NAMESPACES =
    "no network and mount namespace of its own here (needs root or user namespaces)";

TEST(DeadNameServer, CostsNoThreadFewDescriptorsAndNoWaitingUpdateAndLeavesNothingBehind) {
    std::map<std::string, double> values = RunIsolated(JudgeWithASilentNameServer);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    // The addresses found once are kept while the refresh waits.
    EXPECT_EQ(values["first_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["second_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["failure_lines"], 0);
    EXPECT_EQ(values["probes_failed"], 1);
    // Each probe ends at its time limit, while one lookup goes on waiting.
    EXPECT_GE(values["probes_ms"], 3 * TIME_LIMIT_MS - 2);
    EXPECT_LT(values["probes_ms"], 3 * TIME_LIMIT_MS + 1000);
    // A pump that waited for the lookup would take seconds.
    EXPECT_LT(values["line_longest_update_ms"], TIME_LIMIT_MS / 2);
    EXPECT_LT(values["probe_longest_update_ms"], TIME_LIMIT_MS / 2);
    EXPECT_EQ(values["refresh_threads"], 0);
    EXPECT_EQ(values["probe_threads"], 0);
    EXPECT_LE(values["refresh_descriptors"], 8);
    EXPECT_LE(values["probe_descriptors"], 8);
    EXPECT_GE(values["probe_descriptors"], 1) << "the lookup never reached the name server";
    EXPECT_EQ(values["threads_left"], 0);
    EXPECT_EQ(values["descriptors_left"], 0);
}

TEST(DescriptorShortage, ALookupWithoutADescriptorWaitsAndEveryLineIsJudged) {
    std::map<std::string, double> values = RunIsolated(JudgeWhileDescriptorsRunShort);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    ASSERT_EQ(values["service_up"], 1);
    EXPECT_EQ(values["back_while_short"], 0);
    EXPECT_EQ(values["all_back"], 1);
    EXPECT_EQ(values["right"], 20);
    EXPECT_EQ(values["failure_lines"], 0) << "no line failed, no probe failed";
}

TEST(NameRefresh, ThatFailsKeepsTheKnownAddressesAndLinesStillGoToThem) {
    std::map<std::string, double> values = RunIsolated(JudgeAfterFailedRefreshes);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    EXPECT_EQ(values["first_verdict"], ChatFilterMessage::FR_Good);
    ASSERT_EQ(values["refreshes_failed"], 1);
    EXPECT_EQ(values["second_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["third_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["lines_received"], 3);
    EXPECT_EQ(values["failure_lines"], 0);
}

TEST(NameRefresh, ThatFindsANewAddressSendsTheNextConnectionsThere) {
    std::map<std::string, double> values = RunIsolated(JudgeAfterTheServiceMoved);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    EXPECT_EQ(values["first_verdict"], ChatFilterMessage::FR_Good);
    ASSERT_EQ(values["refreshed"], 1);
    EXPECT_EQ(values["second_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["third_verdict"], ChatFilterMessage::FR_Good);
    EXPECT_EQ(values["lines_at_first"], 1);
    EXPECT_EQ(values["lines_at_moved"], 2);
    EXPECT_EQ(values["failure_lines"], 0);
}

TEST(NameLookup, OfANameTheAddressNoLongerNamesAnswersForNothing) {
    std::map<std::string, double> values = RunIsolated(JudgeAnAddressChangeDuringALookup);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    ASSERT_EQ(values["old_name_asked"], 1);
    // The old name's answer came, after the new name's lookup had failed.
    EXPECT_EQ(values["stale_answer_sent"], 1);
    EXPECT_EQ(values["available"], 0);
    EXPECT_EQ(values["requests_at_old_address"], 0);
    EXPECT_EQ(values["probes_failed"], 3);
    EXPECT_EQ(values["not_found_lines"], 3);
}

TEST(NameOfManyAddresses, EachAttemptGoesOnPastThoseThatRefusedAndTheOneThatAnsweredStaysFirst) {
    std::map<std::string, double> values = RunIsolated(JudgeANameOfManyAddresses);
    if (values.count("cannot_isolate") != 0) {
        GTEST_SKIP() << NO_NAMESPACES;
    }
    ASSERT_EQ(values["first_answer_tried"], 1);
    ASSERT_EQ(values["available"], 1);
    // The probe that was answered tried only what no earlier probe had tried.
    EXPECT_EQ(values["answered_probe_connections"], values["untried_ahead"] + 1);
    ASSERT_EQ(values["refreshed"], 1);
    ASSERT_EQ(values["all_back"], 1);
    EXPECT_EQ(values["not_good"], 0);
    // The address that answered went first, though the name now lists it last.
    EXPECT_GE(values["line_connections"], 50);
    EXPECT_EQ(values["line_connections_refused"], 0);
}

}  // namespace
