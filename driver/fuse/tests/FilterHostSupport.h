#pragma once
// The QBXFlt daemon with the driver loaded over a temporary folder, as the service drives it:
// its ports under a root prefix of the test's own, a stand-in database server installed where
// the daemon trusts it, and the same program installed where it does not.

#include "wire/ControlMessage.h"
#include "driver/fuse/tests/DaemonProcess.h"
#include "driver/fuse/tests/FuseTestSupport.h"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qbx::fuse::test {

inline constexpr std::array<std::uint8_t, 16> TestKey{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1,
                                                      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08};

class FilterHost {
public:
    FilterHost();
    FilterHost(const FilterHost&) = delete;
    FilterHost& operator=(const FilterHost&) = delete;
    ~FilterHost();

    // Starts the daemon with extra arguments (the trusted service account is root unless they
    // name one); false when it did not report readiness.
    bool Start(const std::vector<std::string>& extra = {});
    // Stops it with SIGTERM; its exit code.
    int Stop();
    DaemonProcess& Daemon() { return *daemon_; }

    std::string Mounted(const std::string& name) const { return data_.Path() + "/" + name; }
    const std::string& Folder() const { return data_.Path(); }
    const std::string& TrustedSqlServer() const { return trusted_; }
    const std::string& UntrustedSqlServer() const { return untrusted_; }
    const std::string& ExportTool() const { return bcp_; }
    // The probe (ServerProbe.cpp), trusted as the database server's executable.
    const std::string& Probe() const { return probe_; }
    ProcessResult RunProbe(const std::vector<std::string>& arguments, const std::string& input = {},
                           const std::optional<RunAs>& as = std::nullopt);

    // One control message through the service's port client: its HRESULT.
    std::int32_t Send(wire::ControlOperation operation, const std::vector<std::uint8_t>& data = {},
                      std::uint8_t* reply = nullptr, std::uint32_t* replied = nullptr);
    // The driver's answer to CheckKeyStatus: 1 protection on, 0 off, -1 no answer.
    int KeyStatus();
    std::int32_t PlugKey() { return Send(wire::ControlOperation::KeyPlugged, {TestKey.begin(), TestKey.end()}); }

    // The stand-in database server (or another copy of it) writing content at offset of path.
    ProcessResult Write(const std::string& program, const std::string& path, const std::string& content,
                        std::uint64_t offset = 0, const std::optional<RunAs>& as = std::nullopt);
    ProcessResult Read(const std::string& program, const std::string& path, std::uint64_t offset, std::size_t length,
                       const std::optional<RunAs>& as = std::nullopt);

private:
    std::string Install(const std::string& folder, const std::string& name, mode_t mode, const char* program);

    TempFolder root_;
    TempFolder bin_;
    TempFolder data_;
    std::string trusted_;
    std::string untrusted_;
    std::string bcp_;
    std::string probe_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// What the stored form of plain should be: the first 8192 bytes DES-ECB enciphered with the
// test key by OpenSSL, the rest as it is.
std::string StoredForm(const std::string& plain);

// A program started with arguments, its first line of output awaited (it has done what it holds
// open for); ended with SIGTERM when destroyed.
class HeldOpen {
public:
    HeldOpen(const std::string& program, const std::vector<std::string>& arguments,
             const std::optional<RunAs>& as = std::nullopt);
    HeldOpen(const HeldOpen&) = delete;
    HeldOpen& operator=(const HeldOpen&) = delete;
    ~HeldOpen();
    bool Ready() const { return ready_; }

private:
    pid_t pid_ = -1;
    bool ready_ = false;
};

// The plain bytes of the file as the database server would read them, reached the same way
// and with OpenSSL: the stored form deciphered.
std::string PlainForm(const std::string& stored);

// Starts host with the key plugged and has the server write plain into path, a new file.
bool StartWithProtectedFile(FilterHost& host, const std::string& path, const std::string& plain);

// An ordinary user for a child process (nobody), and whether the machine has one.
std::optional<RunAs> OrdinaryUser();

// content's first 8 bytes replaced by signature.
std::string WithSignature(const std::array<std::uint8_t, 8>& signature, std::string content);

}  // namespace qbx::fuse::test
