/*
 * Starts a test's program with posix_spawnp. Its standard input comes from a file, and its output
 * and error are appended to another file. It inherits the test's environment plus the added
 * entries, and starts with no signals blocked. WaitExit polls waitpid without blocking and caches
 * the result in exitCode_, so later waits and Stop return it without reaping again. Stop and the
 * destructor send SIGTERM first and SIGKILL only if the program has not ended within 10 s.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace qbx::service::test {
namespace {

// The pointers point into texts, which must outlive them and stay unchanged; the trailing nullptr
// ends the argv or environment array.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

ChildProcess::ChildProcess(const ChildStart& start) {
    // A copy is made because Pointers needs writable strings for data().
    std::vector<std::string> argv = start.argv;
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
    environment.insert(environment.end(), start.environment.begin(), start.environment.end());
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, start.input.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, start.output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // The dup2 runs after descriptor 1 is opened, so standard error shares the output file.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // Stop signals may be blocked in the test; the child starts with none blocked.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    // The signal mask set above applies only because this flag is set.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
    const std::vector<char*> args = Pointers(argv);
    const std::vector<char*> env = Pointers(environment);
    // posix_spawnp searches PATH for args[0] and returns an error number instead of setting errno.
    const int failed = posix_spawnp(&pid_, args[0], &actions, &attributes, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Actions and attributes are already destroyed when this throws.
    if (failed != 0) throw std::runtime_error("cannot start " + start.argv.front());
}

ChildProcess::~ChildProcess() { Stop(); }

std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    // A child that has ended is recorded. A waitpid error, or reaching the deadline, leaves the
    // loop with nothing. Otherwise the loop sleeps 5 ms and polls again. A zero timeout polls
    // once.
    while (!exitCode_) {
        int status = 0;
        const pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Any end other than a normal exit, such as a signal, is recorded as -1.
            exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        } else if (done < 0 || std::chrono::steady_clock::now() >= end) {
            break;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    return exitCode_;
}

int ChildProcess::Stop() {
    if (exitCode_) return *exitCode_;
    ::kill(pid_, SIGTERM);
    if (const std::optional<int> code = WaitExit(std::chrono::seconds(10))) return *code;
    ::kill(pid_, SIGKILL);
    // Still running after SIGKILL and 10 s, or not waitable: -1.
    return WaitExit(std::chrono::seconds(10)).value_or(-1);
}

int RunToEnd(const ChildStart& start) {
    ChildProcess child(start);
    if (const std::optional<int> code = child.WaitExit(std::chrono::seconds(30))) return *code;
    ::kill(child.Pid(), SIGKILL);
    return -1;
}

}  // namespace qbx::service::test
