#include <gtest/gtest.h>

#include <cstdio>

#include "Queues.h"

namespace {

// A failure raised while a test captures standard output would go into the
// capture and be lost with it, so it is written to standard error as well.
class FailuresPastTheCapture : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override {
        if (result.failed() && quillon_test::StdoutCapture::Active()) {
            fprintf(stderr, "%s:%d: Failure\n%s\n", result.file_name() ? result.file_name() : "?",
                    result.line_number(), result.message());
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new FailuresPastTheCapture);
    return RUN_ALL_TESTS();
}
