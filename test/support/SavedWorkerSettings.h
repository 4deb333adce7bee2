#ifndef QUILLON_TEST_SAVED_WORKER_SETTINGS_H
#define QUILLON_TEST_SAVED_WORKER_SETTINGS_H

#include <functional>
#include <vector>

#include "ChatFilterThread.h"

namespace quillon_test {

// Puts the worker's class-wide settings back as they were.
class SavedWorkerSettings {
public:
    SavedWorkerSettings();
    ~SavedWorkerSettings();
    SavedWorkerSettings(const SavedWorkerSettings&) = delete;
    SavedWorkerSettings& operator=(const SavedWorkerSettings&) = delete;

private:
    // Remembers the setting's value now, to put back at the end.
    template <typename Setting>
    void Save(Setting& setting) {
        m_Restores.push_back([&setting, saved = setting] { setting = saved; });
    }

    std::vector<std::function<void()>> m_Restores;
};

// No deadline, no retry, no back-off and no return to probing: every failure
// ends its line or probe at once and prints its line, as the tests of those
// failures expect.
void EveryFailureAtOnce();

}  // namespace quillon_test

#endif
