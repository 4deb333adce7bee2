// The console driver as the tests run it: the program's own main, renamed,
// behind one that first takes the filter address, and optionally a file for
// the console lines, from the environment. Every test can then start its own
// service on a port of its own.
#include <cstdio>
#include <cstdlib>

#include "ChatFilterThread.h"

int quillon_driver_main();

int main() {
    if (const char* szAddress = std::getenv("QUILLON_TEST_FILTER_ADDRESS")) {
        Korvane::ChatFilterThread::m_ChatFilterAddress = szAddress;
    }
    if (const char* szPath = std::getenv("QUILLON_TEST_CONSOLE_FILE")) {
        // Closed, and so written out, when the program exits.
        Korvane::ChatFilterThread::m_pConsoleOutput = std::fopen(szPath, "w");
    }
    return quillon_driver_main();
}
