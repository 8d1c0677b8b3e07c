/*
 * Test harness for the filter daemon. The constructor installs copies of a helper program under
 * different names and permissions. Start launches the daemon with those copies named as
 * database-server executables, and Stop or the destructor ends it and unmounts the data folder.
 * Send opens the control port on every call to deliver one encoded message, and KeyStatus builds
 * on it. Write, Read and RunProbe run the installed programs as child processes. HeldOpen keeps a
 * child running until it reports on its stdout. PlainForm and StoredForm model the on-disk form as
 * DES-ECB over the first 8192 bytes.
 */
#include "driver/fuse/tests/FilterHostSupport.h"

#include "platform/portclient/PortClient.h"
#include "testing/OpenSslReference.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace qbx::fuse::test {

// QBX_ROOT stays set for the life of the host and is removed in the destructor.
FilterHost::FilterHost() {
    ::setenv("QBX_ROOT", root_.Path().c_str(), 1);
    trusted_ = Install(bin_.Path() + "/trusted", "sqlservr", 0755, SQLSERVR_STAND_IN);
    // The same program, but group-writable: anybody in the group could have replaced it.
    untrusted_ = Install(bin_.Path() + "/untrusted", "sqlservr", 0775, SQLSERVR_STAND_IN);
    // bcp shares the group-writable folder but is installed with mode 0755.
    bcp_ = Install(bin_.Path() + "/untrusted", "bcp", 0755, SQLSERVR_STAND_IN);
    probe_ = Install(bin_.Path() + "/probe", "sqlservr", 0755, SERVER_PROBE);
    // Programs of other users run from here.
    ::chmod(bin_.Path().c_str(), 0755);
}

// The daemon is stopped only when one was started and has a positive pid; the data folder is
// unmounted in every case.
FilterHost::~FilterHost() {
    if (daemon_ != nullptr && daemon_->Pid() > 0) Stop();
    UnmountWithRetries(data_.Path());
    ::unsetenv("QBX_ROOT");
}

// The folder is made 0755 and any earlier copy is overwritten, so calling Install again with the
// same name replaces the program and resets its mode.
std::string FilterHost::Install(const std::string& folder, const std::string& name, mode_t mode, const char* program) {
    std::filesystem::create_directories(folder);
    ::chmod(folder.c_str(), 0755);
    const std::string path = folder + "/" + name;
    std::filesystem::copy_file(program, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), mode);
    return path;
}

bool FilterHost::Start(const std::vector<std::string>& extra) {
    // The tests run the database server as root, which is trusted only when named.
    std::vector<std::string> arguments{"--attach",        data_.Path(), "--sqlserver-exe", trusted_,
                                       "--sqlserver-exe", untrusted_,   "--sqlserver-exe", probe_};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    // A caller who passes --sqlserver-user in extra chooses the user; otherwise root is added.
    if (std::find(extra.begin(), extra.end(), "--sqlserver-user") == extra.end())
        arguments.insert(arguments.end(), {"--sqlserver-user", "root"});
    daemon_ = std::make_unique<DaemonProcess>(arguments);
    // Success means the daemon's first reported state is exactly READY=1.
    return daemon_->NextState() == "READY=1";
}

int FilterHost::Stop() {
    daemon_->Signal(SIGTERM);
    const int code = daemon_->WaitExit();
    return code;
}

std::int32_t FilterHost::Send(wire::ControlOperation operation, const std::vector<std::uint8_t>& data,
                              std::uint8_t* reply, std::uint32_t* replied) {
    platform::PortHandle port;
    const platform::HRESULT connected =
        platform::FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port);
    if (platform::FAILED(connected)) return connected;
    const wire::ControlMessage message =
        wire::EncodeControlMessage(operation, static_cast<std::uint32_t>(data.size()), data);
    // When a reply buffer is given it is sized one byte; the return value is the connect failure
    // or the send result.
    return platform::FilterSendMessage(port, message.data(), static_cast<std::uint32_t>(message.size()), reply,
                                       reply != nullptr ? 1 : 0, replied);
}

int FilterHost::KeyStatus() {
    std::uint8_t status = 0xFF;
    std::uint32_t replied = 0;
    // A failed send, or a reply of any length other than one byte, gives -1; otherwise the status
    // byte is returned.
    if (Send(wire::ControlOperation::CheckKeyStatus, {}, &status, &replied) != 0 || replied != 1) return -1;
    return status;
}

ProcessResult FilterHost::Write(const std::string& program, const std::string& path, const std::string& content,
                                std::uint64_t offset, const std::optional<RunAs>& as) {
    const std::string input = bin_.Path() + "/input";
    // The content is staged in a file that everyone can read (0644), so a child running as another
    // user can still open it as its input.
    WriteFile(input, content);
    ::chmod(input.c_str(), 0644);
    return RunProcess({program, "write", path, std::to_string(offset)}, as, std::chrono::seconds(20), input);
}

ProcessResult FilterHost::Read(const std::string& program, const std::string& path, std::uint64_t offset,
                               std::size_t length, const std::optional<RunAs>& as) {
    return RunProcess({program, "read", path, std::to_string(offset), std::to_string(length)}, as);
}

ProcessResult FilterHost::RunProbe(const std::vector<std::string>& arguments, const std::string& input,
                                   const std::optional<RunAs>& as) {
    std::vector<std::string> argv{probe_};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string inputFile;
    // With empty input no file is written, and an empty path is passed on as the input.
    if (!input.empty()) {
        inputFile = bin_.Path() + "/probe-input";
        WriteFile(inputFile, input);
        ::chmod(inputFile.c_str(), 0644);
    }
    return RunProcess(argv, as, std::chrono::seconds(20), inputFile);
}

HeldOpen::HeldOpen(const std::string& program, const std::vector<std::string>& arguments,
                   const std::optional<RunAs>& as) {
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) return;
    platform::UniqueFd readEnd(pipeFds[0]);
    platform::UniqueFd writeEnd(pipeFds[1]);
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::vector<char*> args;
    for (std::string& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
        ::dup2(writeEnd.Get(), STDOUT_FILENO);
        // Supplementary groups and the gid must be dropped before the uid, since after setuid the
        // process can no longer change them. A failure here exits with 126, and a failed exec
        // exits with 127.
        if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(126);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    // Closing the parent's copy of the write end means the read below sees end of file if the
    // child exits without writing.
    writeEnd.Reset();
    pollfd ready{readEnd.Get(), POLLIN, 0};
    char line[16];
    // Ready only when the child writes something to its stdout within 10 seconds.
    ready_ = ::poll(&ready, 1, 10000) == 1 && ::read(readEnd.Get(), line, sizeof line) > 0;
}

// No child, or a failed fork, leaves nothing to stop; otherwise the child gets SIGTERM and up to
// 10 seconds to exit.
HeldOpen::~HeldOpen() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    WaitExited(pid_, std::chrono::seconds(10));
}

bool StartWithProtectedFile(FilterHost& host, const std::string& path, const std::string& plain) {
    return host.Start() && host.PlugKey() == 0 && host.Write(host.TrustedSqlServer(), path, plain).exitCode == 0;
}

std::optional<RunAs> OrdinaryUser() {
    const passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr) return std::nullopt;
    return RunAs{nobody->pw_uid, nobody->pw_gid, {}};
}

std::string PlainForm(const std::string& stored) {
    // Only whole 8-byte blocks in the first 8192 bytes are deciphered. For a 100-byte file that is
    // 96 bytes, and the last 4 stay as stored.
    const std::size_t header = std::min<std::size_t>(stored.size(), 8192) / 8 * 8;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(stored.data());
    const std::vector<std::uint8_t> plain =
        testing::OpenSslDesEcb(std::span<const std::uint8_t, 8>(TestKey.data(), 8), {bytes, header}, false);
    return std::string(plain.begin(), plain.end()) + stored.substr(header);
}

std::string StoredForm(const std::string& plain) {
    const std::size_t header = std::min<std::size_t>(plain.size(), 8192) / 8 * 8;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    const std::vector<std::uint8_t> enciphered =
        testing::OpenSslDesEcb(std::span<const std::uint8_t, 8>(TestKey.data(), 8), {bytes, header}, true);
    return std::string(enciphered.begin(), enciphered.end()) + plain.substr(header);
}

// content must hold at least 8 bytes, because the signature overwrites its first 8 in place.
std::string WithSignature(const std::array<std::uint8_t, 8>& signature, std::string content) {
    std::copy(signature.begin(), signature.end(), content.begin());
    return content;
}

}  // namespace qbx::fuse::test
