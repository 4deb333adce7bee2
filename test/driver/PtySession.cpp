/*
 * Runs a program on a pseudo-terminal, using the master side for keys and output and the slave
 * side for the settings. Output is collected only while the caller waits: ReadUntil and
 * WaitForExit both go through ReadSome, which appends to one transcript, so a condition sees
 * everything read since the start. WaitForExit fills in the exit signal and the final settings and
 * closes the slave, so those two are meaningful only after it, and CurrentSettings only before it.
 */
#include "PtySession.h"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace quillon_test {

namespace {

constexpr int READ_SLICE_MS = 10;
constexpr std::chrono::seconds DRAIN_TIME{5};

}  // namespace

PtySession::PtySession(const std::string& strProgram, const Environment& environment)
    : m_nMaster(-1),
      m_nSlave(-1),
      m_nPid(-1),
      m_bExited(false),
      m_nExitSignal(0),
      m_SettingsBefore{},
      m_SettingsAfter{} {
    // The settings are saved before the fork, so the program cannot have changed them yet.
    if (openpty(&m_nMaster, &m_nSlave, nullptr, nullptr, nullptr) != 0 ||
        tcgetattr(m_nSlave, &m_SettingsBefore) != 0) {
        perror("PtySession: openpty");
        abort();
    }
    m_nPid = fork();
    if (m_nPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // A program ended by a core-dumping signal leaves no core file behind.
        const rlimit noCore{0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        close(m_nMaster);
        for (const auto& variable : environment) {
            setenv(variable.first.c_str(), variable.second.c_str(), 1);
        }
        // Makes the slave the controlling terminal of a new session and the program's standard
        // input, output and error.
        if (login_tty(m_nSlave) == 0) {
            execl(strProgram.c_str(), strProgram.c_str(), static_cast<char*>(nullptr));
        }
        _exit(127);
    }
    if (m_nPid < 0) {
        perror("PtySession: fork");
        abort();
    }
}

PtySession::~PtySession() {
    if (!m_bExited && m_nPid > 0) {
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, nullptr, 0);
    }
    // WaitForExit sets this to -1 once it has closed the slave, so it is not closed twice.
    if (m_nSlave >= 0) {
        close(m_nSlave);
    }
    close(m_nMaster);
}

void PtySession::Type(const std::string& strKeys) {
    size_t nWritten = 0;
    while (nWritten < strKeys.size()) {
        const ssize_t n = write(m_nMaster, strKeys.data() + nWritten, strKeys.size() - nWritten);
        if (n < 0 && errno != EINTR) {
            return;
        }
        // A short write continues with the remaining keys, and an interrupted one is retried from
        // the same place.
        nWritten += n > 0 ? static_cast<size_t>(n) : 0;
    }
}

void PtySession::Signal(int nSignal) {
    kill(m_nPid, nSignal);
}

bool PtySession::ReadUntil(const std::function<bool(const std::string&)>& done,
                           std::chrono::milliseconds nTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + nTimeout;
    while (!done(m_strTranscript)) {
        if (std::chrono::steady_clock::now() > deadline || !ReadSome(READ_SLICE_MS)) {
            return done(m_strTranscript);
        }
    }
    return true;
}

bool PtySession::ReadUntilContains(const std::string& strText, std::chrono::milliseconds nTimeout) {
    return ReadUntil(
        [&](const std::string& strTranscript) {
            return strTranscript.find(strText) != std::string::npos;
        },
        nTimeout);
}

int PtySession::WaitForExit(std::chrono::milliseconds nTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + nTimeout;
    int nStatus = 0;
    while (!m_bExited) {
        const pid_t nDone = waitpid(m_nPid, &nStatus, WNOHANG);
        if (nDone == m_nPid) {
            m_bExited = true;
        } else if (std::chrono::steady_clock::now() > deadline) {
            return -1;
        } else {
            // Keeps reading while it waits, since a program blocked on a full terminal buffer
            // could never exit.
            ReadSome(READ_SLICE_MS);
        }
    }
    // Must come before the close below, which gives up the descriptor the settings are read
    // through.
    tcgetattr(m_nSlave, &m_SettingsAfter);
    // With the last slave descriptor closed, the master reports the end of
    // output once everything the program wrote has been read.
    close(m_nSlave);
    m_nSlave = -1;
    const auto drainDeadline = std::chrono::steady_clock::now() + DRAIN_TIME;
    while (std::chrono::steady_clock::now() < drainDeadline && ReadSome(READ_SLICE_MS)) {
    }
    m_nExitSignal = WIFSIGNALED(nStatus) ? WTERMSIG(nStatus) : 0;
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

termios PtySession::CurrentSettings() const {
    termios settings{};
    tcgetattr(m_nSlave, &settings);
    return settings;
}

bool PtySession::ReadSome(int nTimeoutMs) {
    pollfd master = {m_nMaster, POLLIN, 0};
    const int nReady = poll(&master, 1, nTimeoutMs);
    if (nReady <= 0) {
        // A timeout counts as success, as more output may still come; only a real poll error ends
        // the reading.
        return nReady == 0 || errno == EINTR;
    }
    char buffer[4096];
    const ssize_t nRead = read(m_nMaster, buffer, sizeof(buffer));
    if (nRead <= 0) {
        // Once the last slave descriptor is closed, Linux fails this read with EIO, which gives
        // false and so marks the end of output.
        return nRead < 0 && (errno == EINTR || errno == EAGAIN);
    }
    m_strTranscript.append(buffer, static_cast<size_t>(nRead));
    return true;
}

}  // namespace quillon_test
