#ifndef QUILLON_TEST_COMPONENT_RUN_H
#define QUILLON_TEST_COMPONENT_RUN_H

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "ChatDataInterface.h"

namespace quillon_test {

struct ComponentRun {
    // One per chat line, in the order given; FR_Waiting for a line that never came back.
    std::vector<Korvane::ChatFilterMessage::FilterResult> verdicts;
    // Everything the component printed meanwhile.
    std::string strPrinted;
    std::chrono::duration<double> elapsed;
};

// Queues every chat line into a real ChatFilter whose worker asks the filter
// service at strCheckUrl, and pumps Update until every line has its verdict
// or the deadline has passed, sending no hedges. Checks that every message
// ends held by its creator alone and that both queues are empty; restores the
// worker's address.
ComponentRun JudgeThroughComponent(const std::string& strCheckUrl,
                                   const std::vector<std::string>& lines,
                                   std::chrono::seconds deadline);

}  // namespace quillon_test

#endif
