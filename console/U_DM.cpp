/*
 * Builds the console's data module from the shared QBX.ini, and lays a per-user settings file over
 * it when this process cannot write the shared one. A login's server and port are written back to
 * whichever of the two files applies. UseServer fixes the endpoint that requests go to, and
 * fingerprint pins are always looked up in the per-user file.
 */
#include "console/U_DM.h"

#include "console/U_Func.h"
#include "console/cipher/KeyTexts.h"
#include "console/client/ServerPins.h"
#include "platform/ProgramFolder.h"
#include "platform/Profile.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

namespace qbx::console {
namespace {

bool Writable(const std::filesystem::path& file) {
    std::error_code error;
    // An existing file must itself be writable; a missing one counts as writable when its folder
    // is, since the file could be created there.
    if (std::filesystem::exists(file, error)) return ::access(file.c_str(), W_OK) == 0;
    return ::access(file.parent_path().c_str(), W_OK) == 0;
}

// Reads value from the per-user file when it has the key, else from the shared one.
std::string ReadConn(const TDM& dm, std::string_view key, std::string_view fallback) {
    const std::string shared = platform::ReadProfileString(dm.SettingsPath, "Conn", key, fallback);
    if (dm.UserSettingsPath.empty()) return shared;
    // The shared value is the fallback for the per-user file: a shared Port of 7000 with no
    // per-user Port yields 7000.
    return platform::ReadProfileString(dm.UserSettingsPath, "Conn", key, shared);
}

}  // namespace

TDM TDM::DataModuleCreate() { return DataModuleCreate(platform::ProgramFolder() / "QBX.ini"); }

TDM TDM::DataModuleCreate(const std::filesystem::path& settings) {
    TDM dm;
    dm.SettingsPath = settings;
    if (!Writable(dm.SettingsPath)) dm.UserSettingsPath = console::UserSettingsPath();
    dm.ServerHost = ReadConn(dm, "Server", "");
    // When the Port text yields no integer, DefaultServerPort (7778) is used.
    dm.ServerPort = platform::ParseProfileInteger(ReadConn(dm, "Port", "")).value_or(DefaultServerPort);
    dm.CommandKey = platform::ReadProfileString(dm.SettingsPath, "Keys", "CommandKey", cipher::CommandKey);
    dm.Endpoint.tls = platform::ReadProfileInteger(dm.SettingsPath, "Conn", "Tls", 1) != 0;
    dm.LocalService = ServiceInstalled(std::string(ServiceName));
    // An installed local service with no configured server is reached on the loopback address.
    if (dm.LocalService && dm.ServerHost.empty()) dm.ServerHost = "127.0.0.1";
    return dm;
}

const std::filesystem::path& TDM::ConnectionSettingsPath() const {
    return UserSettingsPath.empty() ? SettingsPath : UserSettingsPath;
}

void TDM::UseServer(const std::string& host, int port) {
    Endpoint.host = host;
    Endpoint.port = port;
    BaseUrl = BaseUrlOf(Endpoint);
}

std::string TDM::PinnedFingerprint() const {
    return console::PinnedFingerprint(console::UserSettingsPath(), Endpoint.host, Endpoint.port);
}

bool TDM::SaveConnection(const std::string& host, const std::string& port) const {
    const std::filesystem::path& file = ConnectionSettingsPath();
    if (!UserSettingsPath.empty()) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        // The file is created with mode 0600 when absent, and O_NOFOLLOW refuses a symbolic link
        // in its place; any open failure stops the save.
        const platform::UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!created) return false;
    }
    // Port is written only when Server was.
    return platform::WriteProfileString(file, "Conn", "Server", host) &&
           platform::WriteProfileString(file, "Conn", "Port", port);
}

}  // namespace qbx::console
