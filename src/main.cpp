#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <list>
#include <sstream>

#include "ChatDataInterface.h"
#include "ChatFilter.h"
#include "ChatFilterThread.h"

using Korvane::ChatFilter;
using Korvane::ChatFilterMessage;
using Korvane::ChatFilterThread;

struct termios orig_termios;

void reset_terminal_mode() {
    tcsetattr(0, TCSANOW, &orig_termios);
}

// A driver ended by a signal puts the terminal back first, so the shell keeps
// its echo, line editing and Ctrl-C.
void exit_on_signal(int nSignal) {
    reset_terminal_mode();
    _exit(128 + nSignal);
}

void reset_terminal_mode_on_signals() {
    struct sigaction action = {};
    action.sa_handler = exit_on_signal;
    sigemptyset(&action.sa_mask);
    for (int nSignal : {SIGTERM, SIGHUP, SIGINT}) {
        sigaction(nSignal, &action, nullptr);
    }
}

void set_conio_terminal_mode() {
    struct termios new_termios;
    tcgetattr(0, &orig_termios);
    new_termios = orig_termios;
    atexit(reset_terminal_mode);
    reset_terminal_mode_on_signals();
    cfmakeraw(&new_termios);
    tcsetattr(0, TCSANOW, &new_termios);
}

int kbhit() {
    struct timeval tv = {0, 0};
    fd_set fds;
    FD_ZERO(&fds);
    FD_SET(0, &fds);
    return select(1, &fds, nullptr, nullptr, &tv);
}

// A byte value from 0 to 255, or -1 when the read failed or input has ended.
int getch() {
    unsigned char c;
    const ssize_t r = read(0, &c, sizeof(c));
    if (r < 0) {
        return static_cast<int>(r);
    }
    if (r == 0) {
        return -1;
    }
    return c;
}

static void QueueTestMessage(ChatFilter* pChatFilter, std::list<ChatFilterMessage*>& msgList,
                             const std::string& strText) {
    ChatFilterMessage* pMsg = new ChatFilterMessage();
    msgList.push_back(pMsg);
    pMsg->m_strText = strText;
    pChatFilter->AddMessage(pMsg);
}

int main() {
    set_conio_terminal_mode();
    ChatFilter* pChatFilter = new ChatFilter();
    ChatFilterThread::PrintConsoleLine("Starting process...\n\r");

    bool bContinue = true;
    std::list<ChatFilterMessage*> msgList;
    while (bContinue) {
        pChatFilter->Update();
        if (kbhit() == 0) {
            continue;
        }
        switch (getch()) {
            case '1':
                QueueTestMessage(pChatFilter, msgList, "65:65:This is a test!");
                break;
            case '2':
                for (int i = 0; i < 100; ++i) {
                    std::ostringstream text;
                    text << "65:65:This is a test! (#" << i << ")";
                    QueueTestMessage(pChatFilter, msgList, text.str());
                }
                break;
            case 'q':
                bContinue = false;
                break;
            default:
                break;
        }
    }

    ChatFilterThread::PrintConsoleLine("Stopped process...\n\r");
    for (ChatFilterMessage* pMsg : msgList) {
        pMsg->Release();
    }
    msgList.clear();
    // Lines the service never got to are still queued; let them go so nothing leaks.
    pChatFilter->Clear();
    delete pChatFilter;
    return 0;
}
