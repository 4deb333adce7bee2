/*
 * Turns the command line into a ServiceOptions and builds the help text that describes the same
 * switches. ParseOptions runs getopt_long over the arguments, checks each numeric value against
 * its range on the spot, and tests how options depend on one another once all of them have been
 * read. The first problem ends parsing with false and a one-line reason in strError, and options
 * may by then be partly filled in. Parsing relies on getopt's process-wide variables, so two
 * threads must not parse at once.
 */
#include "ServiceOptions.h"

#include <getopt.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>

namespace quillon_service {

namespace {

// Upper bounds for the numeric options, all inclusive. Each fits a long of 32 bits, so the limits
// hold on platforms where long is no wider.
constexpr long MAX_THREADS = 1024;
constexpr long MAX_IDLE_TIMEOUT_SECONDS = 86400;
constexpr long MAX_REQUESTS_PER_CONNECTION = 1000000000;
// Long options without a short form take codes beyond any character.
constexpr int NO_SESSION_RESUMPTION = 256;

// Accepts a whole decimal number within nMin and nMax, both included. nValue is overwritten even
// when the result is false.
bool ParseNumber(const char* szValue, long nMin, long nMax, long& nValue) {
    // strtol reports overflow only through errno and never clears it, so a value left by an
    // earlier call would reject a good number.
    errno = 0;
    char* pEnd = nullptr;
    nValue = std::strtol(szValue, &pEnd, 10);
    // An empty string leaves pEnd at szValue; "80x" leaves it at the x, not at the terminator.
    // Both are refused.
    return errno == 0 && pEnd != szValue && *pEnd == '\0' && nValue >= nMin && nValue <= nMax;
}

// The value of a numeric option, or false with "--port wants a number from 0
// to 65535, not 80x".
bool ParseBoundedValue(const char* szOption, const char* szValue, const char* szWhat, long nMin,
                       long nMax, long& nValue, std::string& strError) {
    if (ParseNumber(szValue, nMin, nMax, nValue)) {
        return true;
    }
    strError = std::string(szOption) + " wants " + szWhat + " from " + std::to_string(nMin) +
               " to " + std::to_string(nMax) + ", not " + szValue;
    return false;
}

// Names the argument just before optind, for an error message. With two arguments, the program and
// a final --port without its value, optind is 2 and argv[1] gives "--port". The bounds keep
// argv[0] and anything past the end from being used.
std::string OffendingOption(int argc, char** argv) {
    const int nIndex = optind - 1;
    return nIndex > 0 && nIndex < argc ? argv[nIndex] : "?";
}

}  // namespace

// hardware_concurrency may return 0 when the count is unknown; the minimum covers that too. 4
// hardware threads give 8, 16 give 16.
size_t DefaultThreadCount() {
    return std::max<size_t>(8, std::thread::hardware_concurrency());
}

bool ParseOptions(int argc, char** argv, ServiceOptions& options, std::string& strError) {
    // Long options return the code of their short form, so one case serves both. getopt_long also
    // takes unambiguous abbreviations: --cert means --certificate, while --ver fits both --verbose
    // and --version and is refused. A new name can therefore break a shortened one. The zero entry
    // ends the table.
    static const option LONG_OPTIONS[] = {
        {"listen", required_argument, nullptr, 'l'},
        {"port", required_argument, nullptr, 'p'},
        {"words", required_argument, nullptr, 'w'},
        {"threads", required_argument, nullptr, 't'},
        {"certificate", required_argument, nullptr, 'c'},
        {"key", required_argument, nullptr, 'k'},
        {"client-ca", required_argument, nullptr, 'C'},
        {"no-session-resumption", no_argument, nullptr, NO_SESSION_RESUMPTION},
        {"idle-timeout", required_argument, nullptr, 'i'},
        {"requests-per-connection", required_argument, nullptr, 'r'},
        {"quiet", no_argument, nullptr, 'q'},
        {"verbose", no_argument, nullptr, 'v'},
        {"help", no_argument, nullptr, 'h'},
        {"version", no_argument, nullptr, 'V'},
        {nullptr, 0, nullptr, 0}};
    // Set on every call, whereas the other fields keep the caller's values unless their option is
    // given.
    options.nThreads = DefaultThreadCount();
    // 0 makes glibc start over, so the parser may run more than once in a process.
    optind = 0;
    // Silences getopt's own messages on stderr; the caller gets the reason through strError
    // instead.
    opterr = 0;
    int nOption;
    // The leading colon makes getopt return ':' for a missing value and '?' for other errors,
    // which lets the two be told apart below. A new short option needs its letter here as well as
    // in the table and the switch.
    while ((nOption = getopt_long(argc, argv, ":l:p:w:t:c:k:C:i:r:qvhV", LONG_OPTIONS, nullptr)) !=
           -1) {
        long nValue = 0;
        switch (nOption) {
            case 'l':
                options.strListenAddress = optarg;
                break;
            case 'p':
                if (!ParseBoundedValue("--port", optarg, "a number", 0, 65535, nValue, strError)) {
                    return false;
                }
                options.nPort = static_cast<int>(nValue);
                break;
            case 'w':
                options.strWordsPath = optarg;
                break;
            case 't':
                if (!ParseBoundedValue("--threads", optarg, "a number", 1, MAX_THREADS, nValue,
                                       strError)) {
                    return false;
                }
                // The lower bound of 1 keeps a negative number from wrapping to a huge size_t.
                options.nThreads = static_cast<size_t>(nValue);
                break;
            case 'c':
                options.strCertificatePath = optarg;
                break;
            case 'k':
                options.strKeyPath = optarg;
                break;
            case 'C':
                options.strClientCaPath = optarg;
                break;
            case NO_SESSION_RESUMPTION:
                options.bResumeSessions = false;
                break;
            case 'i':
                if (!ParseBoundedValue("--idle-timeout", optarg, "seconds", 1,
                                       MAX_IDLE_TIMEOUT_SECONDS, nValue, strError)) {
                    return false;
                }
                options.nIdleTimeoutSeconds = nValue;
                break;
            case 'r':
                if (!ParseBoundedValue("--requests-per-connection", optarg, "a number", 0,
                                       MAX_REQUESTS_PER_CONNECTION, nValue, strError)) {
                    return false;
                }
                options.nRequestsPerConnection = nValue;
                break;
            case 'q':
                // Quiet and verbose share one field, so the later of the two on the command line
                // wins.
                options.eLog = RequestLog::Quiet;
                break;
            case 'v':
                options.eLog = RequestLog::Verbose;
                break;
            case 'h':
                // Only noted here: parsing goes on, so a later bad option still makes the call
                // fail.
                options.bHelp = true;
                break;
            case 'V':
                options.bVersion = true;
                break;
            case ':':
                strError = OffendingOption(argc, argv) + " wants a value";
                return false;
            // Also reached by an ambiguous abbreviation and by a value given to an option that
            // takes none, such as --quiet=1.
            default:
                strError = "unknown option " + OffendingOption(argc, argv);
                return false;
        }
    }
    // glibc moves arguments that are not options to the end, so options after a stray word are
    // still parsed and argv[optind] is the first such word.
    if (optind < argc) {
        strError = std::string("unexpected argument ") + argv[optind];
        return false;
    }
    // Checked after the loop so that the order of options does not matter. An empty path counts as
    // not given.
    if (options.strCertificatePath.empty() != options.strKeyPath.empty()) {
        strError = "--certificate and --key go together";
        return false;
    }
    // Testing the certificate alone is enough, since the check above has established that the key
    // is present exactly when it is.
    if (!options.strClientCaPath.empty() && options.strCertificatePath.empty()) {
        strError = "--client-ca wants --certificate and --key";
        return false;
    }
    if (!options.bResumeSessions && options.strCertificatePath.empty()) {
        strError = "--no-session-resumption wants --certificate and --key";
        return false;
    }
    return true;
}

// The port and thread defaults are computed, the latter for the machine at hand. The address, 75
// seconds and 1000 requests are plain text and must be edited by hand when those defaults change.
std::string UsageText() {
    return "Usage: quillon-filter-service [OPTION]...\n"
           "The reference filter service of quillon: answers GET /check?text=... with\n"
           "{\"result-code\": 0, \"badwords\": []} for an acceptable text and\n"
           "{\"result-code\": 1, \"badwords\": [...]} for a text holding a listed word.\n"
           "\n"
           "  -l, --listen ADDRESS  address to listen on (default 127.0.0.1)\n"
           "  -p, --port N          port to listen on (default " +
           std::to_string(DEFAULT_PORT) +
           "; 0 takes any free port)\n"
           "  -w, --words FILE      word list, one entry per line, '#' starts a comment\n"
           "                        (default: the built-in list of mild placeholder words)\n"
           "  -t, --threads N       threads answering requests (default " +
           std::to_string(DefaultThreadCount()) +
           "); a kept\n"
           "                        connection holds none of them while it idles\n"
           "  -i, --idle-timeout SECONDS\n"
           "                        close a kept connection idle this long (default 75)\n"
           "  -r, --requests-per-connection N\n"
           "                        close a connection after its Nth answer (default\n"
           "                        1000; 0: no limit; 1: one answer per connection)\n"
           "  -c, --certificate FILE\n"
           "                        speak https with this certificate (PEM), with --key\n"
           "  -k, --key FILE        the certificate's private key (PEM)\n"
           "  -C, --client-ca FILE  over https, accept only clients with a certificate\n"
           "                        from these CAs (PEM)\n"
           "      --no-session-resumption\n"
           "                        over https, resume no TLS session: every connection\n"
           "                        makes a full handshake\n"
           "  -q, --quiet           print nothing but errors\n"
           "  -v, --verbose         also print one line per request\n"
           "  -h, --help            print this help and exit\n"
           "  -V, --version         print the version and exit\n"
           "\n"
           "Stops on SIGINT or SIGTERM after answering the requests it has accepted.\n";
}

}  // namespace quillon_service
