#pragma once
// The console's data module: its connection settings, the state of its session with the
// protection service, and the client that carries the commands. Created once as the console
// starts, before any window, and kept until it ends.

#include "console/client/ServiceRequest.h"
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
    // The same with another shared settings file.
    static TDM DataModuleCreate(const std::filesystem::path& settings);

    // Where a login's connection settings and pinned fingerprints go: the shared file when this
    // process may write it, else UserSettingsPath.
    const std::filesystem::path& ConnectionSettingsPath() const;
    // Remembers server and port for the next start (a login's last step).
    bool SaveConnection(const std::string& host, const std::string& port) const;
    // The service every request goes to from now on; sets BaseUrl.
    void UseServer(const std::string& host, int port);
    // The fingerprint accepted for the service in use, empty when none is.
    std::string PinnedFingerprint() const;

    std::filesystem::path SettingsPath;
    // The per-user file ($XDG_CONFIG_HOME/qbx/QBX.ini, created 0600) when SettingsPath cannot be
    // written by this process; empty else. Pinned fingerprints are always per user.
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
    // "Keys"/"CommandKey" and "Conn"/"Tls" (0: the service speaks plain HTTP) of the shared
    // settings, and the service in use.
    std::string CommandKey;
    ServiceEndpoint Endpoint;
    // How the last request went (its body is not kept): a caller tells an unknown or changed
    // certificate from an unreachable service by it.
    ServiceAnswer::Kind LastAnswer = ServiceAnswer::Kind::Unreachable;
    std::string LastPresented;  // the certificate fingerprint the service showed
    std::string LastError;
};

}  // namespace qbx::console
