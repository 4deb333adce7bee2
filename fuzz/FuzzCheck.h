#ifndef QUILLON_FUZZ_CHECK_H
#define QUILLON_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

// A broken property must stop the fuzzer with a finding, in every build type.
[[noreturn]] inline void FuzzPropertyViolated(const char* szCondition, const char* szFile,
                                              int nLine) {
    fprintf(stderr, "%s:%d: property violated: %s\n", szFile, nLine, szCondition);
    abort();
}

#define FUZZ_CHECK(condition) \
    ((condition) ? static_cast<void>(0) : FuzzPropertyViolated(#condition, __FILE__, __LINE__))

#endif
