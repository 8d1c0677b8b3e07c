#pragma once
// A program started by a test, with its standard streams in files; ended (SIGTERM, then SIGKILL
// after a bounded wait) and reaped when the object goes.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace qbx::service::test {

struct ChildStart {
    std::vector<std::string> argv;
    std::vector<std::string> environment;  // "NAME=value" entries added to the test's own
    std::filesystem::path input = "/dev/null";
    std::filesystem::path output = "/dev/null";  // standard output and standard error
};

class ChildProcess {
public:
    explicit ChildProcess(const ChildStart& start);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t Pid() const noexcept { return pid_; }

    // The exit code once the program has ended within timeout (-1: ended by a signal); nothing
    // while it still runs.
    std::optional<int> WaitExit(std::chrono::milliseconds timeout);

    // SIGTERM, then the exit code as above (SIGKILL if it does not end within 10 s).
    int Stop();

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// Runs a program to its end (bounded: killed after 30 s) and gives its exit code.
int RunToEnd(const ChildStart& start);

}  // namespace qbx::service::test
