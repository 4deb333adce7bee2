// A host on a real terminal that queues one chat line carrying a terminal
// query (ESC [ c), waits for its verdict line, then listens on its standard
// input for an answer from the terminal. Writes what it heard to a report.
//   terminal_query_host CHECK_URL REPORT_FILE
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "ChatFilterThread.h"

namespace {

using Clock = std::chrono::steady_clock;

class CountingFilter : public Korvane::ChatFilter {
public:
    void AddFilteredMessage(Korvane::ChatFilterMessage* pMsg) override {
        ++m_nBack;
        ChatFilter::AddFilteredMessage(pMsg);
    }
    size_t m_nBack = 0;
};

// Bytes that arrive on standard input within nMillis.
std::string Listen(long nMillis) {
    std::string strHeard;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(nMillis);
    while (Clock::now() < deadline) {
        fd_set fds;
        FD_ZERO(&fds);
        FD_SET(0, &fds);
        timeval tv = {0, 10000};
        if (select(1, &fds, nullptr, nullptr, &tv) > 0) {
            char buffer[64];
            const ssize_t nRead = read(0, buffer, sizeof(buffer));
            if (nRead <= 0) {
                break;
            }
            strHeard.append(buffer, static_cast<size_t>(nRead));
        }
    }
    return strHeard;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: terminal_query_host CHECK_URL REPORT_FILE\n");
        return 64;
    }
    termios saved{};
    tcgetattr(0, &saved);
    termios raw = saved;
    cfmakeraw(&raw);
    tcsetattr(0, TCSANOW, &raw);

    Korvane::ChatFilterThread::m_ChatFilterAddress = argv[1];
    bool bBack = false;
    {
        CountingFilter filter;
        auto* pMsg = new Korvane::ChatFilterMessage();
        pMsg->m_strText = "65:65:\x1b[c hello";
        filter.AddMessage(pMsg);
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
        while (filter.m_nBack == 0 && Clock::now() < deadline) {
            filter.Update();
        }
        filter.Update();
        bBack = filter.m_nBack == 1;
        fflush(stdout);
        pMsg->Release();
    }
    const std::string strHeard = Listen(1000);
    tcsetattr(0, TCSANOW, &saved);

    FILE* pReport = fopen(argv[2], "w");
    if (pReport == nullptr) {
        return 1;
    }
    fprintf(pReport, "verdict %d\nheard %zu", bBack ? 1 : 0, strHeard.size());
    for (unsigned char c : strHeard) {
        fprintf(pReport, " %02x", c);
    }
    fprintf(pReport, "\n");
    fclose(pReport);
    return 0;
}
