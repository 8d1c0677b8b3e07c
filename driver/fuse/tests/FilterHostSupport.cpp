#include "driver/fuse/tests/FilterHostSupport.h"

#include "platform/portclient/PortClient.h"
#include "testing/OpenSslReference.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace qbx::fuse::test {

FilterHost::FilterHost() {
    ::setenv("QBX_ROOT", root_.Path().c_str(), 1);
    trusted_ = Install(bin_.Path() + "/trusted", "sqlservr", 0755);
    // The same program, but group-writable: anybody in the group could have replaced it.
    untrusted_ = Install(bin_.Path() + "/untrusted", "sqlservr", 0775);
    bcp_ = Install(bin_.Path() + "/untrusted", "bcp", 0755);
}

FilterHost::~FilterHost() {
    if (daemon_ != nullptr && daemon_->Pid() > 0) Stop();
    UnmountWithRetries(data_.Path());
    ::unsetenv("QBX_ROOT");
}

std::string FilterHost::Install(const std::string& folder, const std::string& name, mode_t mode) {
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/" + name;
    std::filesystem::copy_file(SQLSERVR_STAND_IN, path, std::filesystem::copy_options::overwrite_existing);
    ::chmod(path.c_str(), mode);
    return path;
}

bool FilterHost::Start() {
    daemon_ = std::make_unique<DaemonProcess>(
        std::vector<std::string>{"--attach", data_.Path(), "--sqlserver-exe", trusted_, "--sqlserver-exe", untrusted_});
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
    return platform::FilterSendMessage(port, message.data(), static_cast<std::uint32_t>(message.size()), reply,
                                       reply != nullptr ? 1 : 0, replied);
}

int FilterHost::KeyStatus() {
    std::uint8_t status = 0xFF;
    std::uint32_t replied = 0;
    if (Send(wire::ControlOperation::CheckKeyStatus, {}, &status, &replied) != 0 || replied != 1) return -1;
    return status;
}

ProcessResult FilterHost::Write(const std::string& program, const std::string& path, const std::string& content,
                                std::uint64_t offset) {
    const std::string input = bin_.Path() + "/input";
    WriteFile(input, content);
    return RunProcess({program, "write", path, std::to_string(offset)}, std::nullopt, std::chrono::seconds(20), input);
}

ProcessResult FilterHost::Read(const std::string& program, const std::string& path, std::uint64_t offset,
                               std::size_t length) {
    return RunProcess({program, "read", path, std::to_string(offset), std::to_string(length)});
}

std::string StoredForm(const std::string& plain) {
    const std::size_t header = std::min<std::size_t>(plain.size(), 8192) / 8 * 8;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(plain.data());
    const std::vector<std::uint8_t> enciphered =
        testing::OpenSslDesEcb(std::span<const std::uint8_t, 8>(TestKey.data(), 8), {bytes, header}, true);
    return std::string(enciphered.begin(), enciphered.end()) + plain.substr(header);
}

std::string WithSignature(const std::array<std::uint8_t, 8>& signature, std::string content) {
    std::copy(signature.begin(), signature.end(), content.begin());
    return content;
}

}  // namespace qbx::fuse::test
