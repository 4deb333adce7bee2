#ifndef QUILLON_TEST_DRIVER_LINES_H
#define QUILLON_TEST_DRIVER_LINES_H

#include <string>

namespace quillon_test {

// What the test copy of the program prints; its service address is compiled in.
inline const std::string DRIVER_SERVICE_ADDRESS =
    "http://127.0.0.1:" + std::to_string(QUILLON_TEST_DRIVER_PORT) + "/check";
inline const std::string START_LINE = "Starting process...\n\r";
inline const std::string AVAILABLE_LINE =
    "Chat filter available - '" + DRIVER_SERVICE_ADDRESS + "'.\n\r";
inline const std::string STOP_LINE = "Stopped process...\n\r";
inline const std::string SINGLE_VERDICT = "******* Good : 65:65:This is a test!.\n\r";

}  // namespace quillon_test

#endif
