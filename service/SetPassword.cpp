/*
 * Runs the --set-password command. It checks for root by the effective user ID, reads the password
 * with confirmation, stores it through SetUserPassword and logs a password-changed event. Every
 * failure writes one QBX_S line on err and returns 1. The log line and the confirmation on out
 * follow only a successful store.
 */
#include "service/SetPassword.h"

#include "platform/Journal.h"
#include "service/PasswordStore.h"
#include "service/SecretInput.h"

#include <unistd.h>

#include <exception>

namespace qbx::service {

int SetPasswordCommand(const std::filesystem::path& settings, std::istream& input, int inputFd, std::ostream& out,
                       std::ostream& err) {
    if (::geteuid() != 0) {
        err << "QBX_S: only root may set the administrator password\n";
        return 1;
    }
    const std::optional<secret::Secret> password =
        ReadSecretLine(input, inputFd, err, "New administrator password: ", true);
    if (!password) {
        err << "QBX_S: no password on standard input\n";
        return 1;
    }
    try {
        // A false result is reported as an empty password. Exceptions from storing are reported
        // with their own text.
        if (!SetUserPassword(settings, password->View())) {
            err << "QBX_S: the password is empty; an empty password is never stored\n";
            return 1;
        }
    } catch (const std::exception& error) {
        err << "QBX_S: " << error.what() << '\n';
        return 1;
    }
    platform::WriteSystemLogLine("QBX_S",
                                 "QBX_EVENT=password-changed file=" + platform::JournalValue(settings.string()));
    out << "The administrator password is stored in " << settings.string() << '\n';
    return 0;
}

}  // namespace qbx::service
