#ifndef QUILLON_TEST_PTY_SESSION_H
#define QUILLON_TEST_PTY_SESSION_H

#include <sys/types.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace quillon_test {

// A program running on a pseudo-terminal of its own, the way a user at a
// console meets it: the test types keys on the master side and reads back
// everything the program writes. The test also keeps the terminal's slave
// side open, so it can read the terminal settings before, during and after
// the program's run.
class PtySession {
public:
    using Environment = std::vector<std::pair<std::string, std::string>>;

    // Starts strProgram with these variables added to the test's environment.
    // The program is killed should the test process die first.
    explicit PtySession(const std::string& strProgram, const Environment& environment = {});
    // Kills the program if it is still running.
    ~PtySession();
    PtySession(const PtySession&) = delete;
    PtySession& operator=(const PtySession&) = delete;

    void Type(const std::string& strKeys);
    // Sends nSignal to the program.
    void Signal(int nSignal);
    // Reads output until done(transcript) holds; false after nTimeout or at the end of output.
    bool ReadUntil(const std::function<bool(const std::string&)>& done,
                   std::chrono::milliseconds nTimeout);
    bool ReadUntilContains(const std::string& strText, std::chrono::milliseconds nTimeout);
    // Waits for the program to exit and reads the rest of its output; the exit
    // status, or -1 when it did not exit normally within nTimeout.
    int WaitForExit(std::chrono::milliseconds nTimeout);
    // The signal that ended the program, once it has exited; 0 when none did.
    int ExitSignal() const { return m_nExitSignal; }

    const std::string& Transcript() const { return m_strTranscript; }
    const termios& SettingsBeforeStart() const { return m_SettingsBefore; }
    const termios& SettingsAfterExit() const { return m_SettingsAfter; }
    termios CurrentSettings() const;

private:
    // Appends what the program has written within nTimeoutMs; false at the end of output.
    bool ReadSome(int nTimeoutMs);

    int m_nMaster;
    int m_nSlave;
    pid_t m_nPid;
    bool m_bExited;
    int m_nExitSignal;
    std::string m_strTranscript;
    termios m_SettingsBefore;
    termios m_SettingsAfter;
};

}  // namespace quillon_test

#endif
