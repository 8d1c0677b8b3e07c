/*
 * Starts QBXFlt through fork and execve, with NOTIFY_SOCKET pointing at a datagram socket bound in
 * the scratch folder and standard error sent to a file there. NextState reads the service
 * messages, WaitExit reaps the child and forgets its id, and the destructor kills whatever still
 * runs.
 */
#include "driver/fuse/tests/DaemonProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace qbx::fuse::test {

DaemonProcess::DaemonProcess(const std::vector<std::string>& arguments)
    : notify_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const std::string socketPath = scratch_.Path() + "/notify";
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    // If the socket cannot be bound, no process starts and pid_ stays -1.
    if (::bind(notify_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;

    std::vector<std::string> environment{"NOTIFY_SOCKET=" + socketPath};
    for (char** variable = environ; *variable != nullptr; ++variable) {
        // Any inherited NOTIFY_SOCKET is left out so the daemon reports to this socket alone.
        if (std::strncmp(*variable, "NOTIFY_SOCKET=", 14) != 0) environment.emplace_back(*variable);
    }
    // The driver's ports go under the test's root prefix, or the daemon's own, never the machine's.
    if (std::getenv("QBX_ROOT") == nullptr) environment.push_back("QBX_ROOT=" + scratch_.Path());
    std::vector<char*> envp;
    for (std::string& variable : environment) envp.push_back(variable.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv{QBXFLT_EXECUTABLE};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& arg : argv) args.push_back(arg.data());
    args.push_back(nullptr);
    const std::string errors = scratch_.Path() + "/stderr";
    const platform::UniqueFd errorFile(::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));

    pid_ = ::fork();
    // In the child, stderr goes to the file, whose dup2 copy stays open across exec. The exit code
    // is 127 when exec fails, and _exit keeps the parent's exit handlers from running.
    if (pid_ == 0) {
        ::dup2(errorFile.Get(), STDERR_FILENO);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
}

DaemonProcess::~DaemonProcess() {
    // A zero limit only checks whether the child has already exited.
    if (pid_ > 0 && WaitExit(std::chrono::milliseconds(0)) == -1) {
        ::kill(pid_, SIGKILL);
        WaitExit();
    }
}

std::string DaemonProcess::NextState(std::chrono::milliseconds limit) {
    pollfd ready{notify_.Get(), POLLIN, 0};
    // A timeout and a poll error both give the empty string.
    if (::poll(&ready, 1, static_cast<int>(limit.count())) != 1) return {};
    char message[256];
    const ssize_t length = ::recv(notify_.Get(), message, sizeof message, 0);
    return length > 0 ? std::string(message, static_cast<std::size_t>(length)) : std::string();
}

void DaemonProcess::Signal(int signal) const {
    // Once reaped, the id is no longer ours (and -1 would mean every process).
    if (pid_ > 0) ::kill(pid_, signal);
}

int DaemonProcess::WaitExit(std::chrono::milliseconds limit) {
    if (pid_ <= 0) return -1;
    const int exitCode = WaitExited(pid_, limit);
    if (exitCode != -1) pid_ = -1;
    return exitCode;
}

std::string DaemonProcess::ErrorOutput() const { return ReadFile(scratch_.Path() + "/stderr"); }

}  // namespace qbx::fuse::test
