// An HTTP/2 filter service over https for bench/run: the tests' service
// (test/support/Http2TestService), well behaved or with a GOAWAY after every
// answer, a header block that never ends or PING frames without end, as a
// process of its own. It measures how many connections quillon opens to such a
// service, and what its floods cost an Update; tests have their own.

#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>
#include <string>

#include "Http2TestService.h"
#include "ReadyFile.h"
#include "StopSignals.h"

namespace {

using quillon_test::Http2TestService;

struct Options {
    Http2TestService::Behaviour eBehaviour = Http2TestService::Behaviour::WellBehaved;
    std::string strCertificateFile;
    std::string strKeyFile;
    std::string strReadyFile;
    double dLifetimeSeconds = 3600;
};

const std::map<std::string, Http2TestService::Behaviour> BEHAVIOURS = {
    {"well-behaved", Http2TestService::Behaviour::WellBehaved},
    {"goaway", Http2TestService::Behaviour::GoawayAfterEveryAnswer},
    {"abrupt-goaway", Http2TestService::Behaviour::AbruptGoawayAfterEveryAnswer},
    {"continuation-flood", Http2TestService::Behaviour::ContinuationFlood},
    {"ping-flood", Http2TestService::Behaviour::PingFlood},
};

void PrintUsage(FILE* out) {
    fprintf(out,
            "usage: hostile_http2_service --certificate FILE --key FILE [options]\n"
            "  --behaviour NAME    well-behaved (default); goaway: a GOAWAY after every answer\n"
            "                      that lets the streams in flight finish; abrupt-goaway: one\n"
            "                      that refuses the streams sent after it; continuation-flood:\n"
            "                      a header block that never ends for every text;\n"
            "                      ping-flood: PING frames without end for every text\n"
            "  --certificate FILE  the certificate (PEM) it presents for 127.0.0.1\n"
            "  --key FILE          its key (PEM)\n"
            "  --ready-file PATH   written with the port once it listens\n"
            "  --lifetime SECONDS  stop after this long at the latest (default 3600)\n"
            "  Stops on SIGTERM or SIGINT and prints connections=, requests= and\n"
            "  most_requests_for_one_text= on its last line.\n");
}

bool ParseOptions(int argc, char** argv, Options& options) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string strName = argv[i];
        const char* szValue = argv[i + 1];
        if (strName == "--behaviour") {
            const auto known = BEHAVIOURS.find(szValue);
            if (known == BEHAVIOURS.end()) {
                return false;
            }
            options.eBehaviour = known->second;
        } else if (strName == "--certificate") {
            options.strCertificateFile = szValue;
        } else if (strName == "--key") {
            options.strKeyFile = szValue;
        } else if (strName == "--ready-file") {
            options.strReadyFile = szValue;
        } else if (strName == "--lifetime") {
            char* pEnd = nullptr;
            options.dLifetimeSeconds = strtod(szValue, &pEnd);
            if (*pEnd != '\0' || options.dLifetimeSeconds <= 0) {
                return false;
            }
        } else {
            return false;
        }
    }
    return argc % 2 == 1 && !options.strCertificateFile.empty() && !options.strKeyFile.empty();
}

// Until a stop signal or the end of its lifetime.
void WaitUntilStopped(const sigset_t& waitMask, double dLifetimeSeconds) {
    const auto end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(dLifetimeSeconds));
    const timespec wait{0, 100 * 1000 * 1000};
    while (g_bStopRequested == 0 && std::chrono::steady_clock::now() < end) {
        ppoll(nullptr, 0, &wait, &waitMask);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    if (!ParseOptions(argc, argv, options)) {
        PrintUsage(stderr);
        return 64;
    }
    // Blocked before the service's thread starts, which inherits the mask.
    const sigset_t waitMask = CatchStopSignals();
    std::unique_ptr<Http2TestService> pService;
    try {
        pService = std::make_unique<Http2TestService>(
            options.eBehaviour, options.strCertificateFile, options.strKeyFile);
    } catch (const std::exception& failure) {
        fprintf(stderr, "hostile_http2_service: %s\n", failure.what());
        return 1;
    }
    const Http2TestService& service = *pService;
    printf("hostile_http2_service: listening on %s\n", service.CheckUrl().c_str());
    fflush(stdout);
    if (!options.strReadyFile.empty() &&
        !WriteReadyFile("hostile_http2_service", options.strReadyFile,
                        std::to_string(service.Port()) + "\n")) {
        return 1;
    }
    WaitUntilStopped(waitMask, options.dLifetimeSeconds);
    printf("connections=%zu requests=%zu most_requests_for_one_text=%zu\n",
           service.ConnectionsAccepted(), service.Requests(), service.MostRequestsForOneText());
    fflush(stdout);
    return 0;
}
