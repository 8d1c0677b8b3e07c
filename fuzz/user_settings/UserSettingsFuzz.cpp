// The console's per-user settings file ($XDG_CONFIG_HOME/qbx/QBX.ini, read after a shared file
// this process cannot write) over any content: the data module reads it; then a login's
// connection is saved and a fingerprint pinned. A saved server and port read back (exactly for a
// plain host name, else as the same save reads back from a new file); a pin is stored only for a
// server without one, reads back in its shown form, and neither write changes the other's entry.

#include "FuzzSupport.h"

#include "console/U_DM.h"
#include "console/client/ServerPins.h"
#include "console/client/ServiceRequest.h"
#include "platform/FileUpdate.h"
#include "platform/Profile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace {

using namespace qbx;
using fuzz::Require;

// A shared file in a folder that does not exist: not writable, so the per-user file is used.
std::filesystem::path SharedSettings() { return fuzz::ScratchFolder() / "absent" / "QBX.ini"; }

bool PlainHostName(std::string_view host) {
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':';
    });
}

// Host and port as a save of them into a new per-user file reads back.
std::pair<std::string, int> SavedIntoNewFile(const std::string& host, const std::string& port) {
    const std::filesystem::path fresh = fuzz::ScratchFolder() / "fresh.ini";
    std::filesystem::remove(fresh);
    Require(platform::WriteProfileString(fresh, "Conn", "Server", host) &&
                platform::WriteProfileString(fresh, "Conn", "Port", port),
            "a save taken on a file is refused on a new one");
    return {platform::ReadProfileString(fresh, "Conn", "Server", ""),
            platform::ParseProfileInteger(platform::ReadProfileString(fresh, "Conn", "Port", ""))
                .value_or(console::DefaultServerPort)};
}

void CheckSave(const std::filesystem::path& user, const std::string& host, const std::string& port, int pinPort) {
    const std::string pinBefore = console::PinnedFingerprint(user, host, pinPort);
    const console::TDM dm = console::TDM::DataModuleCreate(SharedSettings());
    if (!dm.SaveConnection(host, port)) return;
    const console::TDM again = console::TDM::DataModuleCreate(SharedSettings());
    const auto [expectedHost, expectedPort] = SavedIntoNewFile(host, port);
    if (!expectedHost.empty() || !again.LocalService)
        Require(again.ServerHost == expectedHost, "a saved server reads back otherwise");
    if (PlainHostName(host)) Require(again.ServerHost == host, "a saved host name reads back otherwise");
    Require(again.ServerPort == expectedPort, "a saved port reads back otherwise");
    Require(console::PinnedFingerprint(user, host, pinPort) == pinBefore, "saving the connection changed a pin");
}

void CheckPin(const std::filesystem::path& user, const std::string& host, int port, const std::string& fingerprint) {
    const std::string pinned = console::PinnedFingerprint(user, host, port);
    const std::string server = platform::ReadProfileString(user, "Conn", "Server", "(absent)");
    const platform::Status stored = console::StorePin(user, host, port, fingerprint);
    const std::string now = console::PinnedFingerprint(user, host, port);
    if (!pinned.empty()) {
        Require(!stored && now == pinned, "a pin replaced");
    } else if (stored) {
        // Compared with the same pin in a new file: a host with surrounding blanks is stored under
        // the trimmed key and found by none (the settings file's rule for keys).
        const std::filesystem::path fresh = fuzz::ScratchFolder() / "fresh.ini";
        std::filesystem::remove(fresh);
        Require(static_cast<bool>(console::StorePin(fresh, host, port, fingerprint)),
                "a pin taken on a file is refused on a new one");
        Require(now == console::PinnedFingerprint(fresh, host, port), "a stored pin reads back otherwise");
        if (PlainHostName(host))
            Require(now == console::FingerprintText(fingerprint), "a stored pin reads back otherwise");
    }
    Require(platform::ReadProfileString(user, "Conn", "Server", "(absent)") == server, "pinning changed the server");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The data module asks the service manager whether the service is installed: an empty one of
    // its own.
    ::setenv("QBX_ROOT", (fuzz::ScratchFolder() / "root").c_str(), 1);
    ::setenv("QBX_SCM", "builtin", 1);
    ::setenv("XDG_CONFIG_HOME", (fuzz::ScratchFolder() / "config").c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string host = input.ConsumeRandomLengthString(64);
    const std::string port = input.ConsumeRandomLengthString(12);
    const int pinPort = input.ConsumeIntegralInRange(0, 65535);
    const std::string fingerprint = input.ConsumeRandomLengthString(100);
    const std::string content = input.ConsumeRemainingBytesAsString();

    const std::filesystem::path user = console::UserSettingsPath();
    std::filesystem::create_directories(user.parent_path());
    fuzz::WriteBytes(user, content);

    const console::TDM dm = console::TDM::DataModuleCreate(SharedSettings());
    Require(dm.UserSettingsPath == user && dm.ConnectionSettingsPath() == user, "the per-user file is not used");
    const std::string server = platform::ReadProfileString(user, "Conn", "Server", "");
    Require(dm.ServerHost == server || (server.empty() && dm.LocalService), "the server is not the per-user one");
    (void)dm.PinnedFingerprint();

    CheckSave(user, host, port, pinPort);
    CheckPin(user, host, pinPort, fingerprint);
    return 0;
}
