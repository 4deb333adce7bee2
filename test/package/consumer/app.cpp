// A host in a few lines: the installed headers, the library and libcurl are
// all it needs to build, link and pump the filter once.
#include <quillon/ChatFilter.h>
#include <quillon/ChatFilterThread.h>
#include <quillon/QuillonVersion.h>

#include <cstdio>

int main() {
    Korvane::ChatFilterThread::m_pConsoleOutput = nullptr;
    Korvane::ChatFilter filter;
    filter.Update();
    printf("quillon %s, service available: %d\n", QUILLON_VERSION, filter.IsServiceAvailable());
    return 0;
}
