#include "console/U_DM.h"

#include "console/U_Func.h"
#include "console/cipher/KeyTexts.h"
#include "platform/ProgramFolder.h"
#include "platform/Profile.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace qbx::console {
namespace {

bool Writable(const std::filesystem::path& file)
{
    std::error_code error;
    if (std::filesystem::exists(file, error))
        return ::access(file.c_str(), W_OK) == 0;
    return ::access(file.parent_path().c_str(), W_OK) == 0;
}

std::filesystem::path UserConfigFolder()
{
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config != nullptr && *config == '/')
        return config;
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home != '/') {
        const passwd* user = ::getpwuid(::getuid());
        home = user != nullptr ? user->pw_dir : "/";
    }
    return std::filesystem::path(home) / ".config";
}

// Reads value from the per-user file when it has the key, else from the shared one.
std::string ReadConn(const TDM& dm, std::string_view key, std::string_view fallback)
{
    const std::string shared = platform::ReadProfileString(dm.SettingsPath, "Conn", key, fallback);
    if (dm.UserSettingsPath.empty())
        return shared;
    return platform::ReadProfileString(dm.UserSettingsPath, "Conn", key, shared);
}

}  // namespace

TDM TDM::DataModuleCreate()
{
    TDM dm;
    dm.SettingsPath = platform::ProgramFolder() / "QBX.ini";
    if (!Writable(dm.SettingsPath))
        dm.UserSettingsPath = UserConfigFolder() / "qbx" / "QBX.ini";
    dm.ServerHost = ReadConn(dm, "Server", "");
    dm.ServerPort = platform::ParseProfileInteger(ReadConn(dm, "Port", "")).value_or(DefaultServerPort);
    dm.CommandKey = platform::ReadProfileString(dm.SettingsPath, "Keys", "CommandKey", cipher::CommandKey);
    dm.LocalService = ServiceInstalled(std::string(ServiceName));
    if (dm.LocalService && dm.ServerHost.empty())
        dm.ServerHost = "127.0.0.1";
    return dm;
}

const std::filesystem::path& TDM::ConnectionSettingsPath() const
{
    return UserSettingsPath.empty() ? SettingsPath : UserSettingsPath;
}

bool TDM::SaveConnection(const std::string& host, const std::string& port) const
{
    const std::filesystem::path& file = ConnectionSettingsPath();
    if (!UserSettingsPath.empty()) {
        std::error_code error;
        std::filesystem::create_directories(file.parent_path(), error);
        const platform::UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!created)
            return false;
    }
    return platform::WriteProfileString(file, "Conn", "Server", host) &&
           platform::WriteProfileString(file, "Conn", "Port", port);
}

}  // namespace qbx::console
