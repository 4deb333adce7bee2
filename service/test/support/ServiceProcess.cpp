/*
 * Runs the service program as a child process and gathers what it writes through two pipes, with a
 * time limit on each wait. The constructor forks and keeps the read ends; output reaches the
 * strings only while WaitUntilListening or WaitForExit pumps the pipes through Collect. CheckUrl
 * merely searches what has been gathered, so wait for the start line first. A pid or descriptor of
 * -1 means there is none.
 */
#include "ServiceProcess.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace quillon_service_test {

namespace {

const char LISTENING[] = "listening on ";

// Does a single read, so 5000 waiting bytes take two calls. Call it only after poll has reported
// the descriptor, or it may block. End of file or an error sets the caller's descriptor to -1.
void AppendAvailable(int& nFd, std::string& strTarget) {
    char buffer[4096];
    const ssize_t nRead = read(nFd, buffer, sizeof(buffer));
    if (nRead > 0) {
        strTarget.append(buffer, static_cast<size_t>(nRead));
    } else {
        close(nFd);
        nFd = -1;
    }
}

int ExitCodeOf(int nStatus) {
    return WIFEXITED(nStatus) ? WEXITSTATUS(nStatus) : -1;
}

}  // namespace

ServiceProcess::ServiceProcess(const std::vector<std::string>& arguments)
    : m_nPid(-1), m_nOutputFd(-1), m_nErrorFd(-1), m_nExitCode(-1) {
    int outputPipe[2];
    int errorPipe[2];
    // Close-on-exec keeps the pipes' own descriptors out of the service; the dup2 copies at 1 and
    // 2 do not inherit the flag.
    if (pipe2(outputPipe, O_CLOEXEC) != 0) {
        return;
    }
    if (pipe2(errorPipe, O_CLOEXEC) != 0) {
        close(outputPipe[0]);
        close(outputPipe[1]);
        return;
    }
    std::vector<std::string> commandLine{QUILLON_FILTER_SERVICE_PROGRAM};
    commandLine.insert(commandLine.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& strArgument : commandLine) {
        argv.push_back(&strArgument[0]);
    }
    argv.push_back(nullptr);

    // Forked rather than spawned, so the service can be told to die with the
    // test process, should that end first.
    m_nPid = fork();
    if (m_nPid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        const int nNull = open("/dev/null", O_RDONLY | O_CLOEXEC);
        if (nNull < 0 || dup2(nNull, 0) < 0 || dup2(outputPipe[1], 1) < 0 ||
            dup2(errorPipe[1], 2) < 0) {
            _exit(127);
        }
        execve(argv[0], argv.data(), environ);
        _exit(127);
    }
    // The parent must drop its write ends, or the pipes would never reach end of file once the
    // service exits.
    close(outputPipe[1]);
    close(errorPipe[1]);
    m_nOutputFd = outputPipe[0];
    m_nErrorFd = errorPipe[0];
}

ServiceProcess::~ServiceProcess() {
    if (m_nPid > 0) {
        kill(m_nPid, SIGKILL);
        waitpid(m_nPid, nullptr, 0);
    }
    for (int nFd : {m_nOutputFd, m_nErrorFd}) {
        if (nFd >= 0) {
            close(nFd);
        }
    }
}

bool ServiceProcess::WaitUntilListening() {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (std::chrono::steady_clock::now() < deadline) {
        const size_t nStart = m_strOutput.find(LISTENING);
        // A read may end in the middle of the line, so CheckUrl can rely on a whole URL only once
        // the newline is there.
        if (nStart != std::string::npos && m_strOutput.find('\n', nStart) != std::string::npos) {
            return true;
        }
        if (m_nOutputFd < 0) {
            return false;
        }
        Collect(100);
    }
    return false;
}

std::string ServiceProcess::CheckUrl() const {
    const size_t nStart = m_strOutput.find(LISTENING);
    if (nStart == std::string::npos) {
        return std::string();
    }
    // sizeof counts the terminating null, so 13 characters are skipped: with the start line at
    // offset 0 and a space at 41, the URL is the 28 characters from 13.
    const size_t nUrl = nStart + sizeof(LISTENING) - 1;
    return m_strOutput.substr(nUrl, m_strOutput.find(' ', nUrl) - nUrl);
}

int ServiceProcess::Stop(int nSignal) {
    if (m_nPid > 0) {
        kill(m_nPid, nSignal);
    }
    return WaitForExit();
}

int ServiceProcess::WaitForExit() {
    const auto deadline = std::chrono::steady_clock::now() + DEADLINE;
    while (m_nPid > 0) {
        int nStatus = 0;
        // WNOHANG returns 0 while the process runs, which lets the loop keep collecting; a service
        // blocked on a full pipe could not exit.
        if (waitpid(m_nPid, &nStatus, WNOHANG) == m_nPid) {
            // A reaped pid may be reused, so -1 keeps Stop and the destructor from signalling a
            // stranger.
            m_nPid = -1;
            m_nExitCode = ExitCodeOf(nStatus);
        } else if (std::chrono::steady_clock::now() >= deadline) {
            kill(m_nPid, SIGKILL);
            waitpid(m_nPid, nullptr, 0);
            m_nPid = -1;
            m_nExitCode = -1;
        } else {
            Collect(10);
        }
    }
    // The process is gone, so its end of both pipes is closed: read them out.
    const auto drainDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((m_nOutputFd >= 0 || m_nErrorFd >= 0) &&
           std::chrono::steady_clock::now() < drainDeadline) {
        Collect(100);
    }
    return m_nExitCode;
}

void ServiceProcess::Collect(int nTimeoutMs) {
    pollfd fds[2] = {{m_nOutputFd, POLLIN, 0}, {m_nErrorFd, POLLIN, 0}};
    if (poll(fds, 2, nTimeoutMs) <= 0) {
        return;
    }
    // Any event counts, not only POLLIN: a closed, empty pipe reports POLLHUP, and the read that
    // follows marks it finished.
    if (fds[0].revents != 0) {
        AppendAvailable(m_nOutputFd, m_strOutput);
    }
    if (fds[1].revents != 0) {
        AppendAvailable(m_nErrorFd, m_strErrors);
    }
}

int FreeLoopbackPort() {
    const int nFd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    // The port is still 0 here, which lets the kernel choose a free one for getsockname to read
    // back.
    bind(nFd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(nFd, reinterpret_cast<sockaddr*>(&address), &nLength);
    close(nFd);
    return ntohs(address.sin_port);
}

}  // namespace quillon_service_test
