/*
 * Starts the filter service from its command line and runs it until SIGINT or SIGTERM. The order
 * is parse, load the words, block the stop signals, build and bind the server; then the main
 * thread stays in Serve while a second thread waits for a signal and calls Stop. Exit status 2
 * means a bad command line, 1 a failed start or serving that ended without a signal, and 0 a
 * requested stop, help or version.
 */
#include <pthread.h>
#include <signal.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <quillon/QuillonVersion.h>

#include "BuiltinWordList.h"
#include "FilterServer.h"
#include "ServiceOptions.h"
#include "WordList.h"

using quillon_service::FilterServer;
using quillon_service::RequestLog;
using quillon_service::ServiceOptions;
using quillon_service::WordList;

namespace {

const char PROGRAM[] = "quillon-filter-service";

// Sets strSource, the name used in the start line, before it loads anything; on failure the reason
// is in strError.
bool LoadWords(const ServiceOptions& options, WordList& words, std::string& strSource,
               std::string& strError) {
    if (options.strWordsPath.empty()) {
        strSource = "the built-in list";
        return WordList::Parse(quillon_service::BUILTIN_WORD_LIST, words, strError);
    }
    strSource = options.strWordsPath;
    return WordList::Load(options.strWordsPath, words, strError);
}

sigset_t StopSignals() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    return signals;
}

// Every kept connection is a descriptor: take all the process may have.
void RaiseDescriptorLimit() {
    rlimit limit{};
    // A process may raise its soft limit up to the hard one without privileges. If either call
    // fails, the service runs on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

const char* SignalName(int nSignal) {
    return nSignal == SIGINT ? "SIGINT" : "SIGTERM";
}

}  // namespace

int main(int argc, char** argv) {
    // Line by line even into a pipe or a log file, so a reader sees the start line at once.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    ServiceOptions options;
    std::string strError;
    if (!quillon_service::ParseOptions(argc, argv, options, strError)) {
        fprintf(stderr, "%s: %s\nTry '%s --help'.\n", PROGRAM, strError.c_str(), PROGRAM);
        return 2;
    }
    if (options.bHelp) {
        fputs(quillon_service::UsageText().c_str(), stdout);
        return 0;
    }
    if (options.bVersion) {
        printf("%s %s\n", PROGRAM, QUILLON_VERSION);
        return 0;
    }
    // Declared before the server, so it is destroyed after it.
    WordList words;
    std::string strSource;
    if (!LoadWords(options, words, strSource, strError)) {
        fprintf(stderr, "%s: %s\n", PROGRAM, strError.c_str());
        return 1;
    }

    RaiseDescriptorLimit();
    // Blocked before any thread starts, so every server thread inherits the mask
    // and only the stop waiter below receives them, outside any signal handler.
    const sigset_t stopSignals = StopSignals();
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const quillon_service::TlsFiles tls{options.strCertificatePath, options.strKeyPath,
                                        options.strClientCaPath, options.bResumeSessions};
    const quillon_service::KeepAlive keepAlive{std::chrono::seconds(options.nIdleTimeoutSeconds),
                                               static_cast<size_t>(options.nRequestsPerConnection)};
    FilterServer server(words, options.nThreads, options.eLog == RequestLog::Verbose, tls,
                        keepAlive);
    // Binding comes before the start line, so that line is printed only once the address is taken.
    if (!server.Bind(options.strListenAddress, options.nPort, strError)) {
        fprintf(stderr, "%s: %s\n", PROGRAM, strError.c_str());
        return 1;
    }
    const bool bAnnounce = options.eLog != RequestLog::Quiet;
    if (bAnnounce) {
        printf("%s: listening on %s (%zu words from %s, %zu threads)\n", PROGRAM,
               server.CheckUrl().c_str(), words.Size(), strSource.c_str(), options.nThreads);
    }

    // Read by the waiter and written by the main thread; it tells a real stop signal from the
    // wake-up sent below.
    std::atomic<bool> bServeEnded(false);
    // Needs no atomic: the waiter writes it before it ends and the main thread reads it after the
    // join.
    int nStopSignal = 0;
    std::thread stopWaiter([&] {
        int nSignal = 0;
        // A blocked signal stays pending, so one that arrived during start-up is taken here at
        // once.
        sigwait(&stopSignals, &nSignal);
        if (!bServeEnded) {
            nStopSignal = nSignal;
            server.Stop();
        }
    });
    server.Serve();
    // Must be set before the wake-up signal, or the waiter would record that SIGTERM as a
    // requested stop.
    bServeEnded = true;
    // Wakes the waiter when Serve ended without a signal; otherwise it has already returned.
    pthread_kill(stopWaiter.native_handle(), SIGTERM);
    // The thread's handle stays valid up to this join, even when the waiter has already finished.
    stopWaiter.join();

    // No signal has number 0, so 0 means that Serve returned by itself.
    if (nStopSignal == 0) {
        fprintf(stderr, "%s: stopped accepting connections unexpectedly\n", PROGRAM);
        return 1;
    }
    if (bAnnounce) {
        printf("%s: stopped on %s; requests answered: %llu, verdicts: %llu, connections: %llu",
               PROGRAM, SignalName(nStopSignal),
               static_cast<unsigned long long>(server.AnsweredRequests()),
               static_cast<unsigned long long>(server.Verdicts()),
               static_cast<unsigned long long>(server.AcceptedConnections()));
        // Continues the line begun above; the newline is printed last in either case.
        if (!options.strCertificatePath.empty()) {
            printf(", TLS handshakes: %llu full, %llu resumed",
                   static_cast<unsigned long long>(server.FullHandshakes()),
                   static_cast<unsigned long long>(server.ResumedHandshakes()));
        }
        printf("\n");
    }
    return 0;
}
