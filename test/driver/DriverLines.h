#ifndef QUILLON_TEST_DRIVER_LINES_H
#define QUILLON_TEST_DRIVER_LINES_H

#include <string>

#include "PtySession.h"

namespace quillon_test {

// What the test copy of the program prints.
inline const std::string START_LINE = "Starting process...\n\r";
inline const std::string STOP_LINE = "Stopped process...\n\r";
inline const std::string SINGLE_VERDICT = "******* Good : 65:65:This is a test!.\n\r";

inline std::string AvailableLine(const std::string& strAddress) {
    return "Chat filter available - '" + strAddress + "'.\n\r";
}

// The environment that points the test copy of the program at a service.
inline PtySession::Environment ServiceAt(const std::string& strCheckUrl) {
    return {{"QUILLON_TEST_FILTER_ADDRESS", strCheckUrl}};
}

}  // namespace quillon_test

#endif
