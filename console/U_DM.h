#pragma once
// The console's data module: its connection settings, the state of its session with the
// protection service, and the client that carries the commands. Created once as the console
// starts, before any window, and kept until it ends.

#include "secret/Secret.h"

#include <filesystem>
#include <string>

namespace qbx::console {

inline constexpr int DefaultServerPort = 7778;
inline constexpr std::string_view ServiceName = "QBX_S";

class TDM {
public:
    // QBX.ini beside the program; its "Conn" entries are read, then those of the per-user file
    // when the shared one cannot be written by this process. LocalService is decided here.
    static TDM DataModuleCreate();

    // Where a login's connection settings and pinned fingerprints go: the shared file when this
    // process may write it, else UserSettingsPath.
    const std::filesystem::path& ConnectionSettingsPath() const;
    // Remembers server and port for the next start (a login's last step).
    bool SaveConnection(const std::string& host, const std::string& port) const;

    std::filesystem::path SettingsPath;
    // $XDG_CONFIG_HOME/qbx/QBX.ini (default ~/.config), created 0600; empty when SettingsPath is
    // writable.
    std::filesystem::path UserSettingsPath;
    std::string ServerHost;
    int ServerPort = DefaultServerPort;
    bool LocalService = false;
    std::string BaseUrl;
    secret::Secret FileKey;
    bool LoggedIn = false;

    // The administrator password of this session: set by a successful CheckPassword, replaced
    // by a successful SetPassword, sent as Auth with every guarded command.
    secret::Secret Password;
    // "Keys"/"CommandKey" of the shared settings.
    std::string CommandKey;
};

}  // namespace qbx::console
