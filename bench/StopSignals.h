#ifndef QUILLON_BENCH_STOP_SIGNALS_H
#define QUILLON_BENCH_STOP_SIGNALS_H

#include <signal.h>

// How a bench tool that runs until told stops: SIGTERM and SIGINT set a flag.
inline volatile sig_atomic_t g_bStopRequested = 0;

inline void RequestStop(int /*signal*/) {
    g_bStopRequested = 1;
}

// SIGTERM and SIGINT stay blocked except inside the tool's ppoll, so a stop
// request can never slip in between the check and the wait, and no other
// thread takes them. Returns the mask for that ppoll.
inline sigset_t CatchStopSignals() {
    struct sigaction action {};
    action.sa_handler = RequestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    sigaddset(&blocked, SIGINT);
    sigset_t original;
    sigprocmask(SIG_BLOCK, &blocked, &original);
    sigdelset(&original, SIGTERM);
    sigdelset(&original, SIGINT);
    return original;
}

#endif
