// A kept-alive connection must never hand one line the answer meant for
// another. Each case is a service that misbehaves on its kept connections in
// one way; its honest verdict is Bad exactly when the text holds the marker
// word. Lines go one at a time at chat pace, and as a burst, with connection
// reuse on and off: no line may get a wrong verdict, and no line that a fresh
// connection would have judged may come back as an Error. Stray bytes come
// with the answer they follow, or later on an idle connection: a stray that
// reaches a connection while its next request is out cannot be told from that
// request's answer in HTTP/1.1, unless the service echoes the request's id:
// then a stray that reaches a connection while its next request is out, with
// another id or none, is found out too, and so is one that came while it idled.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ChatFilterThread.h"
#include "FrontEndFixture.h"
#include "ServiceHarness.h"

using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;
using quillon_test::PumpedFrontEnd;
using quillon_test::VerdictBody;

namespace {

enum class Misbehaviour {
    LateExtraAnswer,           // a marked line's answer, then a Good answer 50 ms later, if idle
    SecondAnswerInOneWrite,    // a marked line's answer and a Good answer in one write
    ChunkedWithTrailingBytes,  // a marked line's chunked answer followed by a Good answer
    BodyOn304,                 // a marked line gets a 304 whose body is a Good answer
    BodyOn204,                 // the same with a 204
    ContentLengthShort,        // a marked line's answer claims 3 bytes less than it sends
    ContentLengthLong,         // a marked line's answer claims 3 bytes more, then the close
    CrlfAfterBody,             // a marked line's answer followed by a stray CRLF
    StrayErrorAfterAnswer,     // a marked line's answer followed by a stray 500
    RequestTimeoutOnIdle,      // a connection idle for 30 ms gets a 408 and is closed
    ResetOnReuse,              // the second request on a connection is answered with a reset
    SilentDropOnIdle,          // a connection idle for 30 ms is forgotten: no answer ever
    // The rest echo the request's id on every answer of their own.
    StrayWithPreviousId,      // after a marked line's answer, the next request first gets a stray
                              // Good answer with the marked line's id, its own answer 2 ms later
    StrayWithoutId,           // the same stray with no id
    StrayWithForgedId,        // the same stray with an id the worker never sent
    ChangedId,                // every answer carries an id of the service's own, not the request's
    LateStrayWithPreviousId,  // a marked line's answer, then a Good answer with its id 50 ms
                              // later, if idle
    Honest,                   // no misbehaviour
};

// Lines whose text holds this get the misbehaving answer.
const char* const MARK = "odd";
const char* const BAD_WORD = "slur";
constexpr int IDLE_MS = 30;
constexpr int LATE_MS = 50;
constexpr auto OWN_ANSWER_BEHIND_STRAY = std::chrono::milliseconds(2);

bool Echoes(Misbehaviour misbehaviour) {
    return misbehaviour >= Misbehaviour::StrayWithPreviousId;
}

bool StraysBeforeTheNextAnswer(Misbehaviour misbehaviour) {
    return misbehaviour == Misbehaviour::StrayWithPreviousId ||
           misbehaviour == Misbehaviour::StrayWithoutId ||
           misbehaviour == Misbehaviour::StrayWithForgedId;
}

// With strId, the answer carries it as its X-Request-Id.
std::string OkAnswer(const std::string& strBody, const std::string& strId = "") {
    const std::string strAnswer =
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(strBody.size()) + "\r\n\r\n" +
        strBody;
    return strId.empty() ? strAnswer : quillon_test::EchoingRequestId(strAnswer, strId);
}

// The text query of a request head, still percent-encoded.
std::string TextOf(const std::string& strHead) {
    const size_t nStart = strHead.find("?text=");
    const size_t nEnd = strHead.find(' ', nStart);
    return nStart == std::string::npos ? "" : strHead.substr(nStart + 6, nEnd - nStart - 6);
}

// A keep-alive filter service on 127.0.0.1 with one misbehaviour. A thread per
// connection; the destructor ends them all. It notes the text of the request
// that carried each id, and may hold every answer or judge every text Good.
class HostileService {
public:
    explicit HostileService(Misbehaviour misbehaviour,
                            std::chrono::milliseconds holdEveryAnswer = {},
                            bool bEverythingGood = false)
        : m_Misbehaviour(misbehaviour),
          m_HoldEveryAnswer(holdEveryAnswer),
          m_bEverythingGood(bEverythingGood) {
        m_nListenFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (pipe2(m_StopPipe, O_CLOEXEC) != 0 ||
            bind(m_nListenFd, reinterpret_cast<sockaddr*>(&address), nLength) != 0 ||
            listen(m_nListenFd, 512) != 0 ||
            getsockname(m_nListenFd, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            ADD_FAILURE() << "no listening socket: " << strerror(errno);
        }
        m_nPort = ntohs(address.sin_port);
        m_AcceptThread = std::thread([this] { AcceptLoop(); });
    }
    ~HostileService() {
        const char cStop = 's';
        EXPECT_EQ(write(m_StopPipe[1], &cStop, 1), 1);
        m_AcceptThread.join();
        for (std::thread& thread : m_Connections) {
            thread.join();
        }
        close(m_nListenFd);
        close(m_StopPipe[0]);
        close(m_StopPipe[1]);
    }
    HostileService(const HostileService&) = delete;
    HostileService& operator=(const HostileService&) = delete;

    std::string CheckUrl() const {
        return "http://127.0.0.1:" + std::to_string(m_nPort) + "/check";
    }

    uint64_t StraysSent() const { return m_nStraysSent; }
    // Requests that came on a connection after a stray it was sent while idle.
    uint64_t RequestsBehindIdleStrays() const { return m_nRequestsBehindIdleStrays; }
    size_t RequestsReceived() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_TextOfId.size();
    }

    // The text query of the request that carried the id; empty for an id never received.
    std::string TextSentWith(const std::string& strId) const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        const auto sent = m_TextOfId.find(strId);
        return sent == m_TextOfId.end() ? "" : sent->second;
    }

private:
    void AcceptLoop() {
        for (;;) {
            pollfd polled[2] = {{m_nListenFd, POLLIN, 0}, {m_StopPipe[0], POLLIN, 0}};
            if (poll(polled, 2, -1) < 0 || polled[1].revents != 0) {
                return;
            }
            const int nFd = accept4(m_nListenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (nFd >= 0) {
                m_Connections.emplace_back([this, nFd] { Serve(nFd); });
            }
        }
    }

    static void Send(int nFd, const std::string& strBytes) {
        for (size_t nSent = 0; nSent < strBytes.size();) {
            const ssize_t n =
                send(nFd, strBytes.data() + nSent, strBytes.size() - nSent, MSG_NOSIGNAL);
            if (n <= 0) {
                return;
            }
            nSent += static_cast<size_t>(n);
        }
    }

    static void Reset(int nFd) {
        const linger abortive{1, 0};
        setsockopt(nFd, SOL_SOCKET, SO_LINGER, &abortive, sizeof(abortive));
        close(nFd);
    }

    bool Marked(const std::string& strText) const {
        return strText.find(MARK) != std::string::npos;
    }

    // What happens once the connection has been idle for a while; false ends it.
    bool ActWhenIdle(int nFd, bool& bForgotten, std::string& strLateAnswer, bool& bStraySentIdle) {
        if (!strLateAnswer.empty()) {
            Send(nFd, strLateAnswer);
            strLateAnswer.clear();
            bStraySentIdle = true;
            return true;
        }
        if (m_Misbehaviour == Misbehaviour::RequestTimeoutOnIdle) {
            Send(nFd,
                 "HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
            close(nFd);
            return false;
        }
        bForgotten = true;
        return true;
    }

    // The id its answer carries, if the service echoes one.
    std::string EchoedId(const std::string& strId) {
        if (m_Misbehaviour == Misbehaviour::ChangedId) {
            return "service-" + std::to_string(++m_nIdsChanged);
        }
        return Echoes(m_Misbehaviour) ? strId : "";
    }

    // The stray that goes ahead of the answer to the request after a marked one.
    std::string StrayAfter(const std::string& strMarkedId) const {
        switch (m_Misbehaviour) {
            case Misbehaviour::StrayWithPreviousId:
                return OkAnswer(VerdictBody('0'), strMarkedId);
            case Misbehaviour::StrayWithForgedId:
                return OkAnswer(VerdictBody('0'), "0123456789abcdef01234567");
            default:
                return OkAnswer(VerdictBody('0'));
        }
    }

    // Answers one request; false when the connection has ended. strMarkedId
    // is the id of the marked line answered last on this connection, if it
    // is owed a stray; strLateAnswer is what goes once the connection idles.
    bool Respond(int nFd, const std::string& strHead, size_t nOnConnection,
                 std::string& strLateAnswer, std::string& strMarkedId) {
        const std::string strText = TextOf(strHead);
        const std::string strId = quillon_test::RequestIdIn(strHead);
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_TextOfId[strId] = strText;
        }
        std::this_thread::sleep_for(m_HoldEveryAnswer);
        const bool bProbe = strText.empty() && strHead.find("?text=") == std::string::npos;
        const bool bBad = !m_bEverythingGood && strText.find(BAD_WORD) != std::string::npos;
        const std::string strVerdict = bProbe ? "{}" : VerdictBody(bBad ? '1' : '0');
        if (m_Misbehaviour == Misbehaviour::ResetOnReuse && nOnConnection > 1) {
            Reset(nFd);
            return false;
        }
        if (!strMarkedId.empty()) {
            ++m_nStraysSent;
            Send(nFd, StrayAfter(strMarkedId));
            strMarkedId.clear();
            std::this_thread::sleep_for(OWN_ANSWER_BEHIND_STRAY);
        }
        const std::string strStray = OkAnswer(VerdictBody('0'));
        if (!Marked(strText) || Echoes(m_Misbehaviour)) {
            Send(nFd, OkAnswer(strVerdict, EchoedId(strId)));
            if (Marked(strText) && StraysBeforeTheNextAnswer(m_Misbehaviour)) {
                strMarkedId = strId.empty() ? "-" : strId;
            }
            if (Marked(strText) && m_Misbehaviour == Misbehaviour::LateStrayWithPreviousId) {
                strLateAnswer = OkAnswer(VerdictBody('0'), strId);
            }
            return true;
        }
        switch (m_Misbehaviour) {
            case Misbehaviour::LateExtraAnswer:
                Send(nFd, OkAnswer(strVerdict));
                strLateAnswer = strStray;
                return true;
            case Misbehaviour::SecondAnswerInOneWrite:
                Send(nFd, OkAnswer(strVerdict) + strStray);
                return true;
            case Misbehaviour::ChunkedWithTrailingBytes:
                Send(nFd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                              ToHex(strVerdict.size()) + "\r\n" + strVerdict + "\r\n0\r\n\r\n" +
                              strStray);
                return true;
            case Misbehaviour::BodyOn304:
            case Misbehaviour::BodyOn204: {
                const char* szStatus = m_Misbehaviour == Misbehaviour::BodyOn304
                                           ? "304 Not Modified"
                                           : "204 No Content";
                Send(nFd, std::string("HTTP/1.1 ") + szStatus + "\r\nContent-Length: " +
                              std::to_string(strStray.size()) + "\r\n\r\n" + strStray);
                return true;
            }
            case Misbehaviour::ContentLengthShort: {
                const std::string strPadded = strVerdict + "pad";
                Send(nFd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(strPadded.size() - 3) + "\r\n\r\n" + strPadded);
                return true;
            }
            case Misbehaviour::ContentLengthLong:
                Send(nFd, "HTTP/1.1 200 OK\r\nContent-Length: " +
                              std::to_string(strVerdict.size() + 3) + "\r\n\r\n" + strVerdict);
                close(nFd);
                return false;
            case Misbehaviour::CrlfAfterBody:
                Send(nFd, OkAnswer(strVerdict) + "\r\n");
                return true;
            case Misbehaviour::StrayErrorAfterAnswer:
                Send(nFd, OkAnswer(strVerdict) +
                              "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
                return true;
            default:
                Send(nFd, OkAnswer(strVerdict));
                return true;
        }
    }

    static std::string ToHex(size_t nValue) {
        char szHex[32];
        snprintf(szHex, sizeof(szHex), "%zx", nValue);
        return szHex;
    }

    void Serve(int nFd) {
        std::string strBuffered;
        size_t nOnConnection = 0;
        bool bForgotten = false;
        std::string strLateAnswer;
        bool bStraySentIdle = false;
        std::string strMarkedId;
        const bool bIdleMatters = m_Misbehaviour == Misbehaviour::RequestTimeoutOnIdle ||
                                  m_Misbehaviour == Misbehaviour::SilentDropOnIdle;
        for (;;) {
            const bool bTimed =
                !strLateAnswer.empty() || (bIdleMatters && !bForgotten && nOnConnection > 0);
            pollfd polled[2] = {{nFd, POLLIN, 0}, {m_StopPipe[0], POLLIN, 0}};
            const int nReady =
                poll(polled, 2, bTimed ? (strLateAnswer.empty() ? IDLE_MS : LATE_MS) : -1);
            if (nReady < 0 || polled[1].revents != 0) {
                break;
            }
            if (nReady == 0) {
                if (!ActWhenIdle(nFd, bForgotten, strLateAnswer, bStraySentIdle)) {
                    return;
                }
                continue;
            }
            char buffer[4096];
            const ssize_t nRead = recv(nFd, buffer, sizeof(buffer), 0);
            if (nRead <= 0) {
                break;
            }
            strLateAnswer.clear();
            strBuffered.append(buffer, static_cast<size_t>(nRead));
            for (size_t nEnd; (nEnd = strBuffered.find("\r\n\r\n")) != std::string::npos;) {
                const std::string strHead = strBuffered.substr(0, nEnd);
                strBuffered.erase(0, nEnd + 4);
                ++nOnConnection;
                m_nRequestsBehindIdleStrays += bStraySentIdle ? 1 : 0;
                if (!bForgotten &&
                    !Respond(nFd, strHead, nOnConnection, strLateAnswer, strMarkedId)) {
                    return;
                }
            }
        }
        close(nFd);
    }

    Misbehaviour m_Misbehaviour;
    std::chrono::milliseconds m_HoldEveryAnswer;
    bool m_bEverythingGood;
    std::atomic<uint64_t> m_nIdsChanged{0};
    std::atomic<uint64_t> m_nStraysSent{0};
    std::atomic<uint64_t> m_nRequestsBehindIdleStrays{0};
    mutable std::mutex m_Mutex;
    std::map<std::string, std::string> m_TextOfId;
    int m_nListenFd = -1;
    int m_StopPipe[2] = {-1, -1};
    uint16_t m_nPort = 0;
    std::vector<std::thread> m_Connections;
    std::thread m_AcceptThread;
};

enum class Unjudgeable {
    None,
    // The marked line has no verdict a fresh connection could give (its
    // body is not one the protocol lets a client read).
    MarkedLine,
    // No answer proves it is its own.
    EveryLine,
};

struct HostileCase {
    const char* szName;
    Misbehaviour misbehaviour;
    Unjudgeable unjudgeable;
};

enum class Pace { OneAtATime, Burst };

struct HostileRun {
    HostileCase hostile;
    Pace pace;
    bool bReuse;
};

void PrintTo(const HostileRun& run, std::ostream* os) {
    *os << run.hostile.szName << (run.pace == Pace::Burst ? "/Burst" : "/OneAtATime")
        << (run.bReuse ? "/Reuse" : "/NoReuse");
}

// The judged text of line i, and how its request carries it.
std::string JudgedTextOf(size_t i) {
    std::string strText = i % 2 == 0 ? BAD_WORD : "fine";
    strText += i % 3 == 0 ? std::string(" ") + MARK : "";
    return strText + " " + std::to_string(i);
}

std::string EncodedTextOf(size_t i) {
    std::string strEncoded;
    for (const char c : JudgedTextOf(i)) {
        strEncoded += c == ' ' ? std::string("%20") : std::string(1, c);
    }
    return strEncoded;
}

class HostileKeepAlive : public PumpedFrontEnd, public testing::WithParamInterface<HostileRun> {
protected:
    static std::string LineText(size_t i) { return "65:65:" + JudgedTextOf(i); }
};

TEST_P(HostileKeepAlive, NoLineGetsAnotherLinesVerdictOrAnErrorAFreshConnectionWouldNotGive) {
    const HostileRun& run = GetParam();
    HostileService service(run.hostile.misbehaviour);
    ChatFilterThread::m_ChatFilterAddress = service.CheckUrl();
    ChatFilterThread::m_bReuseConnections = run.bReuse;
    ChatFilterThread::m_nReusedConnectionAnswerWaitMs = 200;
    // Every answer these services spoil must go again: the budget that would
    // end some of them has its own tests.
    ChatFilterThread::m_nRetryBudgetPercent = 0;
    const size_t nLines = run.pace == Pace::Burst ? 150 : 12;

    ASSERT_TRUE(UpdateUntil([&] { return m_pFilter->IsServiceAvailable(); }));
    if (run.pace == Pace::Burst) {
        for (size_t i = 0; i < nLines; ++i) {
            Queue(LineText(i));
        }
        ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    } else {
        for (size_t i = 0; i < nLines; ++i) {
            ChatFilterMessage* pMsg = Queue(LineText(i));
            ASSERT_TRUE(UpdateUntil([&] { return TimesReturned(pMsg) == 1; })) << m_strConsole;
            // Chat pace: long enough for a kept connection to fall idle.
            const auto resume = std::chrono::steady_clock::now() + std::chrono::milliseconds(60);
            ASSERT_TRUE(UpdateUntil([&] { return std::chrono::steady_clock::now() >= resume; }));
        }
    }

    size_t nWrong = 0;
    size_t nErrors = 0;
    for (size_t i = 0; i < nLines; ++i) {
        const ChatFilterMessage* pMsg = m_Created[i];
        EXPECT_EQ(TimesReturned(pMsg), 1u) << pMsg->m_strText;
        const bool bMarked = pMsg->m_strText.find(MARK) != std::string::npos;
        const bool bUnjudgeable = run.hostile.unjudgeable == Unjudgeable::EveryLine ||
                                  (run.hostile.unjudgeable == Unjudgeable::MarkedLine && bMarked);
        if (pMsg->m_Result == ChatFilterMessage::FR_Error) {
            nErrors += bUnjudgeable ? 0 : 1;
            continue;
        }
        const auto honest = i % 2 == 0 ? ChatFilterMessage::FR_Bad : ChatFilterMessage::FR_Good;
        if (pMsg->m_Result != honest || bUnjudgeable) {
            ++nWrong;
            ADD_FAILURE() << "wrong verdict " << pMsg->m_Result << " for " << pMsg->m_strText;
        }
        // The line names the request whose answer judged it.
        EXPECT_EQ(service.TextSentWith(pMsg->m_szRequestId), EncodedTextOf(i)) << pMsg->m_strText;
    }
    EXPECT_EQ(nWrong, 0u);
    EXPECT_EQ(nErrors, 0u) << m_strConsole;
    if (run.bReuse && StraysBeforeTheNextAnswer(run.hostile.misbehaviour)) {
        // A stray closes its connection: the answers behind it on that
        // connection judge no line, and are not read as any other's.
        const uint64_t nNotOwn = m_pFilter->TakeSnapshot().m_nAnswersNotTheirOwn;
        EXPECT_GT(nNotOwn, 0u) << "no stray reached a request";
        EXPECT_LE(nNotOwn, 2 * service.StraysSent()) << m_strConsole;
    }
    if (run.bReuse && run.pace == Pace::OneAtATime &&
        run.hostile.misbehaviour == Misbehaviour::LateStrayWithPreviousId) {
        // With ids echoed a kept connection carries its request unchecked:
        // the stray that came while it idled is found out by its id.
        EXPECT_GT(service.RequestsBehindIdleStrays(), 0u);
        EXPECT_GT(m_pFilter->TakeSnapshot().m_nAnswersNotTheirOwn, 0u) << m_strConsole;
    }
}

const HostileCase HOSTILE_CASES[] = {
    {"LateExtraAnswer", Misbehaviour::LateExtraAnswer, Unjudgeable::None},
    {"SecondAnswerInOneWrite", Misbehaviour::SecondAnswerInOneWrite, Unjudgeable::None},
    {"ChunkedWithTrailingBytes", Misbehaviour::ChunkedWithTrailingBytes, Unjudgeable::None},
    {"BodyOn304", Misbehaviour::BodyOn304, Unjudgeable::MarkedLine},
    {"BodyOn204", Misbehaviour::BodyOn204, Unjudgeable::MarkedLine},
    {"ContentLengthShort", Misbehaviour::ContentLengthShort, Unjudgeable::None},
    {"ContentLengthLong", Misbehaviour::ContentLengthLong, Unjudgeable::MarkedLine},
    {"CrlfAfterBody", Misbehaviour::CrlfAfterBody, Unjudgeable::None},
    {"StrayErrorAfterAnswer", Misbehaviour::StrayErrorAfterAnswer, Unjudgeable::None},
    {"RequestTimeoutOnIdle", Misbehaviour::RequestTimeoutOnIdle, Unjudgeable::None},
    {"ResetOnReuse", Misbehaviour::ResetOnReuse, Unjudgeable::None},
    {"SilentDropOnIdle", Misbehaviour::SilentDropOnIdle, Unjudgeable::None},
    {"StrayWithPreviousId", Misbehaviour::StrayWithPreviousId, Unjudgeable::None},
    {"StrayWithoutId", Misbehaviour::StrayWithoutId, Unjudgeable::None},
    {"StrayWithForgedId", Misbehaviour::StrayWithForgedId, Unjudgeable::None},
    {"ChangedId", Misbehaviour::ChangedId, Unjudgeable::EveryLine},
    {"LateStrayWithPreviousId", Misbehaviour::LateStrayWithPreviousId, Unjudgeable::None},
};

std::vector<HostileRun> AllRuns() {
    std::vector<HostileRun> runs;
    for (const HostileCase& hostile : HOSTILE_CASES) {
        for (Pace pace : {Pace::OneAtATime, Pace::Burst}) {
            for (bool bReuse : {true, false}) {
                runs.push_back(HostileRun{hostile, pace, bReuse});
            }
        }
    }
    return runs;
}

INSTANTIATE_TEST_SUITE_P(Services, HostileKeepAlive, testing::ValuesIn(AllRuns()),
                         [](const testing::TestParamInfo<HostileRun>& info) {
                             return std::string(info.param.hostile.szName) +
                                    (info.param.pace == Pace::Burst ? "_Burst" : "_OneAtATime") +
                                    (info.param.bReuse ? "_Reuse" : "_NoReuse");
                         });

// The service's address changes while lines are on their way to the old one,
// which judges every text Good and answers late; the new one judges honestly.
// Lines queued after the change get the new service's verdicts, from its own
// answers or from the cache: never the old service's, by waiting for the same
// text's answer or from the cache, whatever comes back from the old one later.
class AddressChange : public PumpedFrontEnd, public testing::WithParamInterface<Pace> {
protected:
    static constexpr size_t TEXTS = 4;
    static constexpr auto OLD_SERVICE_ANSWERS_AFTER = std::chrono::milliseconds(300);

    static std::string LineText(size_t i) {
        return std::string("65:65:") + BAD_WORD + " " + std::to_string(i % TEXTS);
    }
};

TEST_P(AddressChange, LinesQueuedAfterItAreNeverJudgedByTheOldService) {
    HostileService oldService(Misbehaviour::Honest, OLD_SERVICE_ANSWERS_AFTER, true);
    HostileService newService(Misbehaviour::Honest);
    ChatFilterThread::m_ChatFilterAddress = oldService.CheckUrl();
    ASSERT_TRUE(UpdateUntil([&] { return m_pFilter->IsServiceAvailable(); }));
    const size_t nBefore = GetParam() == Pace::Burst ? 5 * TEXTS : 1;
    for (size_t i = 0; i < nBefore; ++i) {
        Queue(LineText(i));
    }
    // The probe and every text on its way.
    const size_t nSentToOld = 1 + std::min(nBefore, TEXTS);
    ASSERT_TRUE(UpdateUntil([&] { return oldService.RequestsReceived() == nSentToOld; }));
    ChatFilterThread::m_ChatFilterAddress = newService.CheckUrl();

    std::vector<ChatFilterMessage*> after;
    if (GetParam() == Pace::Burst) {
        for (size_t i = 0; i < 5 * TEXTS; ++i) {
            after.push_back(Queue(LineText(i)));
        }
        ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    } else {
        after.push_back(Queue(LineText(0)));
        ASSERT_TRUE(UpdateUntil([&] { return TimesReturned(after.back()) == 1; }));
        // The old service's late answer comes back after the new one's.
        ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;
    }
    // And from the cache, once everything is back.
    for (size_t i = 0; i < TEXTS; ++i) {
        after.push_back(Queue(LineText(i)));
    }
    ASSERT_TRUE(UpdateUntilAllReturned()) << m_strConsole;

    for (size_t i = 0; i < nBefore; ++i) {
        EXPECT_EQ(m_Created[i]->m_Result, ChatFilterMessage::FR_Good) << "the old service's word";
    }
    for (const ChatFilterMessage* pMsg : after) {
        EXPECT_EQ(pMsg->m_Result, ChatFilterMessage::FR_Bad) << pMsg->m_strText;
        EXPECT_FALSE(newService.TextSentWith(pMsg->m_szRequestId).empty()) << pMsg->m_strText;
    }
    EXPECT_GT(m_pFilter->TakeSnapshot().m_nCacheHits, 0u);
}

INSTANTIATE_TEST_SUITE_P(Paces, AddressChange, testing::Values(Pace::OneAtATime, Pace::Burst),
                         [](const testing::TestParamInfo<Pace>& info) {
                             return info.param == Pace::Burst ? "Burst" : "OneAtATime";
                         });

}  // namespace
