// A game server's chat, judged by quillon. The server runs a fixed 60 Hz
// tick; in every tick its players say a few lines, and it pumps the filter
// once. Verdicts arrive as the component hands each message back, so the
// server never reads the component's console lines; it keeps them out of its
// terminal and prints its own summary at the end.
//
//   game_server [--ca-file FILE] CHECK_URL [SECONDS]
//
// An https address is verified against the system's CA store, or against the
// CA file given, for a service with a private CA.
#include <quillon/ChatFilter.h>
#include <quillon/ChatFilterThread.h>
#include <quillon/QuillonVersion.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

using Korvane::ChatFilterMessage;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto TICK = std::chrono::microseconds(1000000 / 60);

struct Line {
    const char* szPlayer;
    const char* szText;
    bool bBlocked;  // holds a word of the reference service's default list
};

const Line SCRIPT[] = {
    {"ada", "gg everyone, ready for the next round?", false},
    {"brook", "meet at the north gate", false},
    {"cyd", "well darn, missed that jump", true},
    {"dev", "thanks for the heal!", false},
    {"eli", "what the heck was that", true},
};

// The server's side of the chat filter: what the players said and how long
// each verdict took. Deriving from ChatFilter keeps its queues and its
// pumping; AddFilteredMessage is where every verdict arrives.
class ModeratedChat : public Korvane::ChatFilter {
public:
    void Say(const Line& line, size_t nNumber) {
        auto* pMsg = new ChatFilterMessage();  // the server's own reference
        pMsg->m_strFromName = line.szPlayer;
        pMsg->m_strText =
            std::string("65:") + line.szPlayer + ":" + line.szText + " #" + std::to_string(nNumber);
        m_Pending[pMsg] = Pending{Clock::now(), line.bBlocked};
        AddMessage(pMsg);  // the queue takes a reference of its own
        pMsg->Release();   // so the server can let go of its own at once
        ++m_nSaid;
    }

    // Called inside Update, once per line, with its verdict set.
    void AddFilteredMessage(ChatFilterMessage* pMsg) override {
        const auto pending = m_Pending.find(pMsg);
        if (pending != m_Pending.end()) {
            m_LatenciesMs.push_back(
                std::chrono::duration<double, std::milli>(Clock::now() - pending->second.said)
                    .count());
            const bool bBad = pMsg->m_Result == ChatFilterMessage::FR_Bad;
            const bool bGood = pMsg->m_Result == ChatFilterMessage::FR_Good;
            m_nGood += bGood ? 1 : 0;
            m_nBad += bBad ? 1 : 0;
            m_nError += bGood || bBad ? 0 : 1;
            m_nWrong += (bGood || bBad) && bBad != pending->second.bBlocked ? 1 : 0;
            m_Pending.erase(pending);
        }
        // The result queue's reference: Update reports the message and releases it.
        ChatFilter::AddFilteredMessage(pMsg);
    }

    bool AllBack() const { return m_Pending.empty(); }

    double LatencyPercentileMs(double dFraction) {
        if (m_LatenciesMs.empty()) {
            return 0;
        }
        std::sort(m_LatenciesMs.begin(), m_LatenciesMs.end());
        return m_LatenciesMs[static_cast<size_t>(dFraction * (m_LatenciesMs.size() - 1))];
    }

    size_t m_nSaid = 0;
    size_t m_nGood = 0;
    size_t m_nBad = 0;
    size_t m_nError = 0;
    size_t m_nWrong = 0;

private:
    struct Pending {
        Clock::time_point said;
        bool bBlocked;
    };
    std::map<const ChatFilterMessage*, Pending> m_Pending;
    std::vector<double> m_LatenciesMs;
};

}  // namespace

int main(int argc, char** argv) {
    std::vector<const char*> arguments(argv + 1, argv + argc);
    if (arguments.size() >= 2 && std::string(arguments[0]) == "--ca-file") {
        Korvane::ChatFilterThread::m_strCaFile = arguments[1];
        arguments.erase(arguments.begin(), arguments.begin() + 2);
    }
    if (arguments.empty() || arguments.size() > 2) {
        fprintf(stderr, "usage: game_server [--ca-file FILE] CHECK_URL [SECONDS]\n");
        return 64;
    }
    const char* szCheckUrl = arguments[0];
    const double dSeconds = arguments.size() == 2 ? atof(arguments[1]) : 3.0;
    // Settings are class-wide and read when the filter starts its work.
    Korvane::ChatFilterThread::m_ChatFilterAddress = szCheckUrl;
    Korvane::ChatFilterThread::m_pConsoleOutput = nullptr;

    ModeratedChat chat;
    const size_t nChattyTicks = static_cast<size_t>(dSeconds * 60);
    const size_t nLastTick = nChattyTicks + 10 * 60;  // ten seconds more for the last verdicts
    Clock::duration longestTick{};
    bool bReported = false;
    Clock::time_point nextTick = Clock::now();
    for (size_t nTick = 0; nTick < nLastTick && !(nTick >= nChattyTicks && chat.AllBack());
         ++nTick) {
        const Clock::time_point tickStart = Clock::now();
        if (nTick < nChattyTicks) {
            for (size_t i = 0; i < 3; ++i) {
                chat.Say(SCRIPT[(nTick * 3 + i) % (sizeof(SCRIPT) / sizeof(SCRIPT[0]))],
                         chat.m_nSaid);
            }
        }
        chat.Update();
        if (!bReported && chat.IsServiceAvailable()) {
            printf("filter service at %s answered in tick %zu\n", szCheckUrl, nTick);
            bReported = true;
        }
        longestTick = std::max(longestTick, Clock::now() - tickStart);
        nextTick += TICK;
        std::this_thread::sleep_until(nextTick);
    }

    const size_t nMissing = chat.m_nSaid - chat.m_nGood - chat.m_nBad - chat.m_nError;
    printf(
        "quillon %s: %zu lines, %zu good, %zu bad, %zu error, %zu missing, %zu wrong; "
        "verdict p50 %.1f ms, p99 %.1f ms; longest tick %.2f ms of %.2f\n",
        QUILLON_VERSION, chat.m_nSaid, chat.m_nGood, chat.m_nBad, chat.m_nError, nMissing,
        chat.m_nWrong, chat.LatencyPercentileMs(0.5), chat.LatencyPercentileMs(0.99),
        std::chrono::duration<double, std::milli>(longestTick).count(),
        std::chrono::duration<double, std::milli>(TICK).count());
    return chat.m_nError == 0 && nMissing == 0 && chat.m_nWrong == 0 ? 0 : 1;
}
