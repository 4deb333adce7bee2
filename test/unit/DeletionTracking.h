#ifndef QUILLON_TEST_DELETION_TRACKING_H
#define QUILLON_TEST_DELETION_TRACKING_H

namespace quillon_test {

// The program that links DeletionTracking.cpp records the most recent
// deletions, so a test can tell that a last Release really destroyed an object.
void ForgetDeletions();
bool WasDeleted(const void* p);

}  // namespace quillon_test

#endif
