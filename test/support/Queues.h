#ifndef QUILLON_TEST_QUEUES_H
#define QUILLON_TEST_QUEUES_H

#include <list>
#include <string>

#include "ChatDataInterface.h"
#include "ChatFilter.h"

namespace quillon_test {

// Takes every message out of both class-wide queues of ChatFilter and
// releases the queue's reference, so each test starts and ends clean.
void DrainQueues(Korvane::ChatFilter& filter);

// Takes the result queue into a list; the caller owns one reference per entry.
std::list<Korvane::ChatFilterMessage*> TakeResults(Korvane::ChatFilter& filter);

// A new message holding its creator's reference, with the given chat line.
Korvane::ChatFilterMessage* NewMessage(const std::string& strText);

// Everything written to standard output (descriptor 1, through stdio or not)
// between construction and Stop().
class StdoutCapture {
public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string Stop();
    // Whether some capture is under way now.
    static bool Active();

private:
    int m_nSavedFd;
    int m_nCaptureFd;
};

}  // namespace quillon_test

#endif
