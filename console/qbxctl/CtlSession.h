#pragma once
// qbxctl's way to the service: the data module as the windows create it (server and port from
// the options or the settings), the certificate pinned on first contact, the administrator's
// password from a file, standard input or the terminal (never the command line or the
// environment), and the exit code that a failed request stands for.

#include "console/U_DM.h"
#include "console/qbxctl/CtlOptions.h"
#include "console/qbxctl/CtlOutput.h"
#include "secret/Secret.h"

#include <optional>
#include <string_view>

namespace qbx::console::ctl {

enum Exit : int { Done = 0, Refused = 1, UsageError = 2, Unreachable = 3 };

class Session {
public:
    Session(const CtlOptions& options, Output& output);
    // False (with a message) when --server or --port is not usable.
    bool Configured() const { return configured_; }

    TDM& Dm() { return dm_; }
    Output& Out() { return output_; }
    const CtlOptions& Options() const { return options_; }

    // Whether requests go nowhere: the service is installed here and stopped.
    bool LocalAndStopped();
    // One unguarded request that settles the certificate; Done, or the exit code with the
    // message shown. A local stopped service is not asked.
    int Reach();
    // Reach, then the administrator password checked (it becomes the session's).
    int Login();
    // Login, then the data key.
    int FetchFileKey();

    // Exit code and warning after a request of dm failed; failureKey's text when it was refused.
    int Failed(std::string_view failureKey);
    // The same after a password routine, which a stopped local service leaves to the settings file.
    int PasswordFailed(bool local, std::string_view failureKey);

    // The current password (options.passwordFile, else the terminal, else standard input), or the
    // new one (options.newPasswordFile, the same way; asked twice on a terminal).
    std::optional<secret::Secret> ReadPassword();
    std::optional<secret::Secret> ReadNewPassword();

private:
    int SettleCertificate();
    std::optional<secret::Secret> ReadSecret(const std::optional<std::string>& file, const char* prompt, bool confirm);

    const CtlOptions& options_;
    Output& output_;
    TDM dm_;
    bool configured_ = true;
};

// The message text of a key, or the key itself when the language files lack it.
std::string Text(std::string_view key);

}  // namespace qbx::console::ctl
