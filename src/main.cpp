#include <signal.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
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

// Signals whose default action is a core dump: most report a fault of the program.
bool dumps_core(int nSignal) {
    for (int nCore :
         {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGSYS, SIGXCPU, SIGXFSZ}) {
        if (nSignal == nCore) {
            return true;
        }
    }
    return false;
}

// A driver ended by a signal puts the terminal back first, so the shell keeps
// its echo, line editing and Ctrl-C. A core-dumping signal then goes on as its
// own, so the dump is still made where one is allowed; any other exits with
// 128 plus the signal.
void exit_on_signal(int nSignal) {
    reset_terminal_mode();
    if (dumps_core(nSignal)) {
        // The handler is reset and the signal not blocked while it runs.
        raise(nSignal);
    }
    _exit(128 + nSignal);
}

// Every signal whose default action ends the process.
void reset_terminal_mode_on_signals() {
    struct sigaction action = {};
    action.sa_handler = exit_on_signal;
    action.sa_flags = SA_RESETHAND | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int nSignal : {SIGHUP,  SIGINT,    SIGQUIT, SIGILL,  SIGTRAP, SIGABRT, SIGBUS,    SIGFPE,
                        SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGSTKFLT, SIGXCPU,
                        SIGXFSZ, SIGVTALRM, SIGPROF, SIGIO,   SIGPWR,  SIGSYS}) {
        sigaction(nSignal, &action, nullptr);
    }
    for (int nSignal = SIGRTMIN; nSignal <= SIGRTMAX; ++nSignal) {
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

// What getch returns once standard input has ended, or its terminal went away.
constexpr int END_OF_INPUT = -2;

// A byte value from 0 to 255, -1 when the read failed, or END_OF_INPUT.
int getch() {
    unsigned char c;
    const ssize_t r = read(0, &c, sizeof(c));
    if (r < 0) {
        return errno == EIO ? END_OF_INPUT : static_cast<int>(r);
    }
    if (r == 0) {
        return END_OF_INPUT;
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
    ChatFilterThread::PrintConsoleLine("Starting process...");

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
            // Without input the driver can never be told to stop, so it stops now.
            case END_OF_INPUT:
                bContinue = false;
                break;
            default:
                break;
        }
    }

    ChatFilterThread::PrintConsoleLine("Stopped process...");
    for (ChatFilterMessage* pMsg : msgList) {
        pMsg->Release();
    }
    msgList.clear();
    // Lines the service never got to are still queued; let them go so nothing leaks.
    pChatFilter->Clear();
    delete pChatFilter;
    return 0;
}
