/*
 * Starts programs by fork and execve from a plan built beforehand. Plan resolves the program and
 * builds the argument and environment arrays. ExecInChild resets signals, standard streams,
 * descriptors, account and folder before exec. A close-on-exec report pipe tells the parent the
 * program's pid or the errno of the failed start. StartDetached forks twice so the program is
 * never the caller's child; RunProcess forks once, feeds input over a socket and collects output
 * and exit status.
 */
#include "platform/ProcessStart.h"

#include "platform/FileUpdate.h"
#include "platform/UniqueFd.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <grp.h>
#include <linux/close_range.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace qbx::platform {
namespace {

// Everything exec needs, prepared before fork: after a fork of a threaded caller only
// async-signal-safe calls are allowed, so nothing below allocates.
struct ExecPlan {
    std::string program;
    std::vector<std::string> argStorage;
    std::vector<std::string> envStorage;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

bool IsExecutableFile(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string NameOf(const std::string& entry) { return entry.substr(0, entry.find('=')); }

// Nothing when the program cannot be found (ENOENT).
std::optional<ExecPlan> Plan(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnvironment) {
    // An empty argv or a name FindProgram cannot resolve gives no plan, which callers report as
    // ENOENT.
    const std::optional<std::string> program = argv.empty() ? std::nullopt : FindProgram(argv.front());
    if (!program) return std::nullopt;
    ExecPlan plan;
    plan.program = *program;
    plan.argStorage = argv;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string text(*entry);
        // An extra entry drops every inherited entry of the same name, compared on the text before
        // "=". With PATH=/x among the extras, the caller's PATH goes and PATH=/x is appended after
        // the inherited entries.
        const bool replaced = std::any_of(extraEnvironment.begin(), extraEnvironment.end(),
                                          [&](const std::string& extra) { return NameOf(extra) == NameOf(text); });
        if (!replaced) plan.envStorage.push_back(text);
    }
    plan.envStorage.insert(plan.envStorage.end(), extraEnvironment.begin(), extraEnvironment.end());
    // The pointers point into argStorage and envStorage, so they are taken only once those vectors
    // stop growing; growing them later could move the strings.
    for (std::string& arg : plan.argStorage) plan.argv.push_back(arg.data());
    plan.argv.push_back(nullptr);
    for (std::string& entry : plan.envStorage) plan.envp.push_back(entry.data());
    plan.envp.push_back(nullptr);
    return plan;
}

void WriteMessage(int fd, char tag, int value) {
    // A tag byte ('P' for a pid, 'E' for an errno) followed by the int's raw bytes, the layout
    // ReadReport expects.
    char message[1 + sizeof value];
    message[0] = tag;
    std::memcpy(message + 1, &value, sizeof value);
    [[maybe_unused]] const ssize_t ignored = ::write(fd, message, sizeof message);
}

// In the child, after fork: the program replaces the child, or the errno goes to reportFd.
// Without outputFd the program is detached: it leads a session and process group of its own,
// so that it can be signalled as a group.
[[noreturn]] void ExecInChild(const ExecPlan& plan, int reportFd, const DetachedStart& how, int outputFd,
                              int inputFd = -1) {
    if (outputFd < 0) ::setsid();
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    // Handlers and the signal mask carry over from the caller, and an ignored or blocked signal
    // would stay so after exec. Each signal is therefore reset to its default and the mask is
    // cleared.
    for (int signal = 1; signal < NSIG; ++signal) ::sigaction(signal, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);

    const int null = ::open("/dev/null", O_RDWR);
    const int log =
        outputFd < 0 && how.outputLog ? ::open(how.outputLog->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600) : -1;
    // If outputLog cannot be opened, log is -1, so the dup2 below fails and the start is reported
    // as failed.
    const int out = outputFd >= 0 ? outputFd : how.outputLog ? log : null;
    bool ready =
        null >= 0 && ::dup2(inputFd >= 0 ? inputFd : null, 0) >= 0 && ::dup2(out, 1) >= 0 && ::dup2(out, 2) >= 0;
    ::syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);

    // Groups and gid are set before uid, because once the uid is dropped the process may no longer
    // change them.
    if (ready && how.account)
        ready = ::setgroups(how.account->groups.size(), how.account->groups.data()) == 0 &&
                ::setgid(how.account->gid) == 0 && ::setuid(how.account->uid) == 0;
    if (ready && how.workingDirectory) ready = ::chdir(how.workingDirectory->c_str()) == 0;
    // If execve returns, or an earlier step failed, errno still holds that step's error; it is
    // reported and the child exits with 127.
    if (ready) ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
    WriteMessage(reportFd, 'E', errno);
    ::_exit(127);
}

struct StartReport {
    pid_t pid = -1;
    int error = 0;
};

// Reads whole messages until end of file, which comes only once every write end is closed, that
// is, at a successful exec or an exit. A 'P' sets pid, any other tag sets error, and a short
// trailing message is dropped. Both fields can end up set, so callers look at error first.
StartReport ReadReport(int fd) {
    StartReport report;
    char message[1 + sizeof(int)];
    std::size_t have = 0;
    for (;;) {
        const ssize_t got = ::read(fd, message + have, sizeof message - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return report;
        have += static_cast<std::size_t>(got);
        if (have < sizeof message) continue;
        int value = 0;
        std::memcpy(&value, message + 1, sizeof value);
        (message[0] == 'P' ? report.pid : report.error) = value;
        have = 0;
    }
}

// The started program's id, or the errno of the failed start in `error`.
StartReport StartDetachedReport(const std::vector<std::string>& argv, const DetachedStart& how) {
    const std::optional<ExecPlan> plan = Plan(argv, how.environment);
    if (!plan) return StartReport{-1, ENOENT};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return StartReport{-1, errno};
    UniqueFd readEnd(fds[0]);
    UniqueFd writeEnd(fds[1]);
    const pid_t child = ::fork();
    if (child < 0) return StartReport{-1, errno};
    // The intermediate child forks the program, reports its pid or fork's errno, and exits at
    // once. The program is thus reparented away from the caller, and the waitpid below reaps only
    // the intermediate.
    if (child == 0) {
        ::setsid();
        const pid_t program = ::fork();
        if (program == 0) ExecInChild(*plan, writeEnd.Get(), how, -1);
        WriteMessage(writeEnd.Get(), program > 0 ? 'P' : 'E', program > 0 ? program : errno);
        ::_exit(0);
    }
    // The parent's own write end must be closed first, or ReadReport would never see end of file.
    writeEnd.Reset();
    StartReport report = ReadReport(readEnd.Get());
    int status = 0;
    ::waitpid(child, &status, 0);
    // The pipe closed without a pid or an errno reaching it; this is reported as ECHILD.
    if (report.error == 0 && report.pid <= 0) report.error = ECHILD;
    return report;
}

std::string StartError(const std::vector<std::string>& argv, int error) {
    return "Cannot start " + (argv.empty() ? std::string() : argv.front()) + ": " + SystemErrorText(error);
}

}  // namespace

std::optional<std::string> FindProgram(const std::string& name) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string::npos) return name;
    const char* path = std::getenv("PATH");
    // With PATH unset a fixed list is searched. An empty element, as in "/bin::/usr/bin", means
    // the current folder.
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    while (true) {
        const std::size_t end = dirs.find(':');
        const std::string dir(dirs.substr(0, end));
        const std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
        if (IsExecutableFile(candidate)) return candidate;
        if (end == std::string_view::npos) return std::nullopt;
        dirs.remove_prefix(end + 1);
    }
}

Result<pid_t> StartDetached(const std::vector<std::string>& argv, const DetachedStart& how) {
    const StartReport report = StartDetachedReport(argv, how);
    if (report.error != 0) return Fail(StartError(argv, report.error));
    return report.pid;
}

unsigned WinExec(const std::vector<std::string>& argv) {
    // A missing program gives ENOENT and so 2; a successful start gives 33.
    switch (StartDetachedReport(argv, {}).error) {
        case 0:
            return 33;
        case ENOENT:
            return 2;
        case ENOTDIR:
            return 3;
        case EACCES:
        case EPERM:
            return 5;
        case ENOEXEC:
            return 11;
        default:
            return 0;
    }
}

Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, std::string_view input) {
    const std::optional<ExecPlan> plan = Plan(argv, {});
    if (!plan) return Fail(StartError(argv, ENOENT));
    const auto cannotStart = [&] { return Fail(StartError(argv, errno)); };
    int report[2];
    int output[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return cannotStart();
    UniqueFd reportRead(report[0]);
    UniqueFd reportWrite(report[1]);
    if (::pipe2(output, O_CLOEXEC) != 0) return cannotStart();
    UniqueFd outputRead(output[0]);
    UniqueFd outputWrite(output[1]);
    // A socket rather than a pipe, so that a program that does not read its input costs the
    // caller an error (MSG_NOSIGNAL), not a SIGPIPE.
    int feed[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, feed) != 0) return cannotStart();
    UniqueFd feedRead(feed[0]);
    UniqueFd feedWrite(feed[1]);
    const pid_t child = ::fork();
    if (child < 0) return cannotStart();
    // The child reads the socket as standard input, writes both output and errors to the pipe, and
    // stays in the caller's session.
    if (child == 0) ExecInChild(*plan, reportWrite.Get(), {}, outputWrite.Get(), feedRead.Get());
    // The child's ends are closed here; otherwise ReadReport and the output loop below would never
    // see end of file.
    reportWrite.Reset();
    outputWrite.Reset();
    feedRead.Reset();
    const StartReport started = ReadReport(reportRead.Get());
    // The input is a line or two (a password); a program that does not read it gets EPIPE.
    for (std::size_t sent = 0; started.error == 0 && sent < input.size();) {
        const ssize_t put = ::send(feedWrite.Get(), input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) break;
        sent += static_cast<std::size_t>(put);
    }
    feedWrite.Reset();
    ProcessOutput result;
    char buffer[4096];
    // Reads until every holder of the pipe's write end has closed it, which includes anything the
    // program started that inherited the descriptor.
    for (ssize_t got = 0; (got = ::read(outputRead.Get(), buffer, sizeof buffer)) != 0;) {
        if (got < 0 && errno != EINTR) break;
        if (got > 0) result.output.append(buffer, static_cast<std::size_t>(got));
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A failed start is reported only after the child is reaped, so no zombie is left.
    if (started.error != 0) return Fail(StartError(argv, started.error));
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

Status RunCommand(const std::vector<std::string>& argv) {
    Result<ProcessOutput> ran = RunProcess(argv);
    if (!ran) return Fail(ran.Error());
    if (ran->exitCode != 0) return Fail(argv.front() + " failed: " + ran->output);
    return Status::Ok();
}

}  // namespace qbx::platform
