#ifndef QUILLON_SERVICE_TEST_SERVICE_PROCESS_H
#define QUILLON_SERVICE_TEST_SERVICE_PROCESS_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace quillon_service_test {

// The built quillon-filter-service, run as a child process with its standard
// output and error collected. Killed and reaped on destruction if still running.
class ServiceProcess {
public:
    static constexpr std::chrono::seconds DEADLINE{30};

    explicit ServiceProcess(const std::vector<std::string>& arguments);
    ~ServiceProcess();
    ServiceProcess(const ServiceProcess&) = delete;
    ServiceProcess& operator=(const ServiceProcess&) = delete;

    // Reads output until the start line has come; false if the process ended
    // first or DEADLINE passed.
    bool WaitUntilListening();
    // The check URL from the start line, e.g. http://127.0.0.1:40211/check.
    std::string CheckUrl() const;

    // Sends nSignal and waits for the end; the exit code as below.
    int Stop(int nSignal);
    // Waits for the end, killing the process after DEADLINE: its exit code,
    // or -1 when it did not exit by itself.
    int WaitForExit();

    pid_t Pid() const { return m_nPid; }
    const std::string& Output() const { return m_strOutput; }
    const std::string& Errors() const { return m_strErrors; }

private:
    // Collects what is ready on both pipes, waiting up to nTimeoutMs for it.
    void Collect(int nTimeoutMs);

    pid_t m_nPid;
    int m_nOutputFd;
    int m_nErrorFd;
    int m_nExitCode;
    std::string m_strOutput;
    std::string m_strErrors;
};

// A port on 127.0.0.1 that was free a moment ago, for a program that cannot
// be told to take any free port and say which.
int FreeLoopbackPort();

}  // namespace quillon_service_test

#endif
