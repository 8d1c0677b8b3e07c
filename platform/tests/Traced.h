#pragma once
// Runs a piece of a test in a child process that this process traces, as a debugger would.

#include <csignal>
#include <functional>
#include <sys/ptrace.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qbx::platform::test {

inline constexpr int TraceRefused = 120;

// body's result as the child's exit status; TraceRefused when the child could not be traced,
// -1 when it did not exit normally.
inline int RunTraced(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(TraceRefused);
        ::raise(SIGSTOP);
        ::_exit(body());
    }
    int status = 0;
    // Every signal stops the traced child first; it is passed on, the first SIGSTOP excepted.
    for (bool first = true; child > 0 && ::waitpid(child, &status, 0) == child && WIFSTOPPED(status); first = false)
        ::ptrace(PTRACE_CONT, child, nullptr, first ? 0 : WSTOPSIG(status));
    return (child > 0 && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
}

}  // namespace qbx::platform::test
