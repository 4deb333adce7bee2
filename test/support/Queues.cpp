/*
 * Empties the filter's queues between tests, makes messages for them, and captures standard
 * output. The capture points descriptor 1 at a file in memory and Stop() puts the old one back, so
 * it affects the whole process.
 */
#include "Queues.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace quillon_test {

void DrainQueues(Korvane::ChatFilter& filter) {
    while (Korvane::ChatFilterMessage* pMsg = filter.GetMessage()) {
        pMsg->Release();
    }
    for (Korvane::ChatFilterMessage* pMsg : TakeResults(filter)) {
        pMsg->Release();
    }
}

std::list<Korvane::ChatFilterMessage*> TakeResults(Korvane::ChatFilter& filter) {
    std::list<Korvane::ChatFilterMessage*> results;
    filter.GetFilteredMessages(results);
    return results;
}

Korvane::ChatFilterMessage* NewMessage(const std::string& strText) {
    auto* pMsg = new Korvane::ChatFilterMessage();
    pMsg->m_strText = strText;
    return pMsg;
}

namespace {

int g_nActiveCaptures = 0;

}  // namespace

bool StdoutCapture::Active() {
    return g_nActiveCaptures > 0;
}

// An anonymous file in memory: it holds any amount of output and leaves nothing on disk.
StdoutCapture::StdoutCapture() : m_nSavedFd(-1), m_nCaptureFd(-1) {
    // Text buffered earlier must reach the old output, not the capture.
    fflush(stdout);
    m_nCaptureFd = memfd_create("quillon-stdout", MFD_CLOEXEC);
    if (m_nCaptureFd < 0) {
        perror("StdoutCapture: memfd_create");
        abort();
    }
    m_nSavedFd = dup(1);
    dup2(m_nCaptureFd, 1);
    ++g_nActiveCaptures;
}

StdoutCapture::~StdoutCapture() {
    Stop();
}

std::string StdoutCapture::Stop() {
    std::string strCaptured;
    // -1 marks a capture already stopped, so the destructor's call after an explicit Stop() does
    // nothing.
    if (m_nSavedFd < 0) {
        return strCaptured;
    }
    // Flushed while descriptor 1 is still the capture, or the last buffered text would go to the
    // real output.
    fflush(stdout);
    dup2(m_nSavedFd, 1);
    close(m_nSavedFd);
    m_nSavedFd = -1;
    --g_nActiveCaptures;
    // Writing left the file offset at the end, where read() would find nothing.
    lseek(m_nCaptureFd, 0, SEEK_SET);
    char buffer[4096];
    ssize_t nRead;
    while ((nRead = read(m_nCaptureFd, buffer, sizeof(buffer))) > 0) {
        strCaptured.append(buffer, static_cast<size_t>(nRead));
    }
    close(m_nCaptureFd);
    m_nCaptureFd = -1;
    return strCaptured;
}

}  // namespace quillon_test
