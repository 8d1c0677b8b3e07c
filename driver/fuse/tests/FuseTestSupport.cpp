/*
 * Support for tests over real FUSE mounts: it checks that the machine can run them, makes
 * temporary folders that remove themselves, and runs child programs through fork and exec. A child
 * can take another identity, and its standard output is collected through a pipe until end of file
 * or a deadline. Descriptor queries walk /proc/PID/fd through ForEachDescriptor, reading each
 * entry's link target and its flags from fdinfo. Mount checks, unmounting and connection aborts go
 * through statfs and /proc/self/mountinfo, so they still work on a mount whose server no longer
 * answers.
 */
#include "driver/fuse/tests/FuseTestSupport.h"

#include "platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace qbx::fuse::test {

namespace {

// FuseMounted compares this against statfs's f_type.
constexpr long FuseSuperMagic = 0x65735546;

std::string LinkTarget(const std::string& link) {
    char target[4096];
    // readlink does not add a terminator, so the returned length bounds the string. An error or an
    // empty target gives an empty string.
    const ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The flags line of /proc/PID/fdinfo/FD, or -1.
int DescriptorFlags(pid_t pid, const std::string& fd) {
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + fd);
    std::string key;
    while (info >> key) {
        if (key == "flags:") {
            std::string octal;
            info >> octal;
            return static_cast<int>(std::stol(octal, nullptr, 8));
        }
    }
    return -1;
}

template <class Visit>
void ForEachDescriptor(pid_t pid, Visit visit) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return;
    while (const dirent* entry = ::readdir(listing)) {
        // This skips "." and "..".
        if (entry->d_name[0] == '.') continue;
        visit(std::string(entry->d_name), LinkTarget(folder + "/" + entry->d_name));
    }
    ::closedir(listing);
}

// In the child of a fork: only calls that are safe there.
[[noreturn]] void ExecAs(char* const* args, const std::optional<RunAs>& as, int output, const std::string& input) {
    ::dup2(output, STDOUT_FILENO);
    if (!input.empty()) {
        const int in = ::open(input.c_str(), O_RDONLY);
        if (in < 0 || ::dup2(in, STDIN_FILENO) < 0) ::_exit(125);
    }
    if (as) {
        if (::setgroups(as->groups.size(), as->groups.data()) != 0 || ::setgid(as->gid) != 0 ||
            ::setuid(as->uid) != 0) {
            ::_exit(126);
        }
    }
    ::execvp(args[0], args);
    ::_exit(127);
}

}  // namespace

std::string FuseUnavailable() {
    if (::geteuid() != 0) return "real-mount tests need root";
    if (::access("/dev/fuse", R_OK | W_OK) != 0) return "real-mount tests need /dev/fuse";
    return {};
}

std::string PassthroughMissing() {
    utsname about{};
    if (::uname(&about) != 0) return "uname failed";
    int major = 0;
    int minor = 0;
    // A release such as "6.8.12" gives major 6 and minor 8, which is reported as having no
    // passthrough.
    if (std::sscanf(about.release, "%d.%d", &major, &minor) != 2) return std::string("kernel ") + about.release;
    if (major < 6 || (major == 6 && minor < 9))
        return std::string("kernel ") + about.release + " has no FUSE passthrough (6.9 and later)";
    // A missing config file leaves the loop empty, so passthrough then counts as present. Only an
    // explicit "not set" line counts against it.
    std::ifstream config(std::string("/boot/config-") + about.release);
    for (std::string line; std::getline(config, line);)
        if (line == "# CONFIG_FUSE_PASSTHROUGH is not set") return "kernel built without CONFIG_FUSE_PASSTHROUGH";
    return {};
}

TempFolder::TempFolder() {
    char name[] = "/var/tmp/qbxfuse.XXXXXX";
    // Open to everyone for reading, so that tests may act as other users inside.
    if (::mkdtemp(name) == nullptr || ::chmod(name, 0755) != 0)
        throw std::runtime_error("cannot create a temporary folder");
    path_ = name;
}

TempFolder::~TempFolder() {
    // The error_code overload keeps the destructor from throwing.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const std::optional<RunAs>& as,
                         std::chrono::milliseconds limit, const std::string& input) {
    int pipeFds[2];
    // O_CLOEXEC keeps both ends out of any program exec'd later. The child keeps only its dup2
    // copy.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return {};
    platform::UniqueFd readEnd(pipeFds[0]);
    platform::UniqueFd writeEnd(pipeFds[1]);
    std::vector<char*> args;
    // execvp takes char* const*. The strings stay alive in argv for as long as args is used.
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) ExecAs(args.data(), as, writeEnd.Get(), input);
    // The parent must close its write end, or read would never see end of file and every run would
    // last until the deadline.
    writeEnd.Reset();
    ProcessResult result;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    bool timedOut = false;
    for (;;) {
        pollfd ready{readEnd.Get(), POLLIN, 0};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        // A poll timeout or interruption goes round again, so the deadline check above decides.
        if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
        char chunk[4096];
        const ssize_t got = ::read(readEnd.Get(), chunk, sizeof chunk);
        // End of file ends the time limit, and the waitpid below then blocks until the child ends.
        if (got <= 0) break;
        result.output.append(chunk, static_cast<std::size_t>(got));
    }
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Timeouts and signals both give -1. Setup failures in the child come back as 125 to 127.
    result.exitCode = !timedOut && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// This polls with WNOHANG every 10 ms. SIGTERM (signal 15) gives 143.
int WaitExited(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

std::string ReadFile(const std::string& path) {
    // A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
    // The temporary stream flushes and closes at the end of this statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

// Each byte is bits 16 to 23 of the state after one multiply-add step. The same length and seed
// always give the same bytes, so tests can rebuild their expected content.
std::string Pattern(std::size_t length, unsigned seed) {
    std::string bytes(length, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& byte : bytes) {
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 16);
    }
    return bytes;
}

std::size_t OpenDescriptors(pid_t pid) {
    std::size_t count = 0;
    // This counts every entry, O_PATH descriptors included.
    ForEachDescriptor(pid, [&count](const std::string&, const std::string&) { ++count; });
    return count;
}

std::size_t DataDescriptorsOn(pid_t pid, const std::string& path) {
    std::size_t count = 0;
    ForEachDescriptor(pid, [&](const std::string& fd, const std::string& target) {
        if (target == path && (DescriptorFlags(pid, fd) & O_PATH) == 0) ++count;
    });
    return count;
}

int FlagsOfDescriptorOn(pid_t pid, const std::string& path, int except) {
    int flags = -1;
    ForEachDescriptor(pid, [&](const std::string& fd, const std::string& target) {
        const int found = DescriptorFlags(pid, fd);
        // The flags == -1 guard keeps the first match only. except is compared as text, since the
        // fd entries are decimal names.
        if (flags == -1 && target == path && (found & O_PATH) == 0 && fd != std::to_string(except)) flags = found;
    });
    return flags;
}

bool CutOff(int error) { return error == ENOTCONN || error == ECONNABORTED || error == ECANCELED; }

bool FuseMounted(const std::string& path) {
    struct statfs about {};
    // A dead FUSE mount answers statfs with a cut-off error, and it still counts as mounted.
    if (::statfs(path.c_str(), &about) != 0) return CutOff(errno);
    return about.f_type == FuseSuperMagic;
}

bool UnmountWithRetries(const std::string& path, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (FuseMounted(path)) {
        // After a successful unmount the loop checks again, since another FUSE mount may lie
        // beneath on the same path.
        if (::umount2(path.c_str(), UMOUNT_NOFOLLOW) == 0) continue;
        // Any error other than EBUSY, or EBUSY past the deadline, falls back to a lazy detach. The
        // result is whether any FUSE mount remains.
        if (errno != EBUSY || std::chrono::steady_clock::now() > deadline) {
            ::umount2(path.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW);
            return !FuseMounted(path);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool AbortFuseConnection(const std::string& path) {
    // The connection's number is the minor device number of the mount; the mount table is read
    // rather than the mount itself, which may not answer.
    std::ifstream table("/proc/self/mountinfo");
    std::string line;
    std::string connection;
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string id, parent, device, root, mountPoint;
        // The first five fields of a mountinfo line are the mount ID, the parent ID, major:minor,
        // the root and the mount point. The text " - fuse" matches the type after the separator,
        // whether fuse or fuse.something.
        fields >> id >> parent >> device >> root >> mountPoint;
        if (mountPoint == path && line.find(" - fuse") != std::string::npos)
            connection = device.substr(device.find(':') + 1);
    }
    if (connection.empty()) return false;
    const std::string controls = "/sys/fs/fuse/connections";
    if (!std::filesystem::exists(controls + "/" + connection))
        ::mount("fusectl", controls.c_str(), "fusectl", 0, nullptr);
    std::ofstream abort(controls + "/" + connection + "/abort");
    abort << "1";
    abort.close();
    return !abort.fail();
}

}  // namespace qbx::fuse::test
