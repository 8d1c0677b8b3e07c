/*
 * Dispatches the service program's administrator commands. A first argument starting with "--" is
 * matched against five command names, with the settings path (from the program directory) and the
 * key material path built first. An unmatched "--" argument, or any other first argument, gives
 * nullopt, so the caller goes on with its normal start.
 */
#include "service/AdministratorCommand.h"

#include "service/Fingerprint.h"
#include "service/KeyCommands.h"
#include "service/KeyMaterialFile.h"
#include "service/ServiceSettings.h"
#include "service/SetPassword.h"

#include <iostream>

namespace qbx::service {

std::optional<int> RunAdministratorCommand(std::span<const std::string_view> arguments,
                                           const std::filesystem::path& programDirectory) {
    // No arguments, or a first one without "--", names no command.
    if (arguments.empty() || !arguments.front().starts_with("--")) return std::nullopt;
    const std::string_view command = arguments.front();
    const KeyCommandFiles files{SettingsPath(programDirectory), KeyMaterialPath()};
    const bool withFile = command == "--export-key" || command == "--import-key";
    // Only the FILE commands check their count, so "--export-key" alone exits 2, while extra words
    // after --fingerprint are ignored.
    if (withFile && arguments.size() != 2) {
        std::cerr << "QBX_S: usage: QBX_S " << command << " FILE\n";
        return 2;
    }
    if (command == "--set-password") return SetPasswordCommand(files.settings, std::cin, 0, std::cout, std::cerr);
    if (command == "--fingerprint") return FingerprintCommand(files.settings, std::cout, std::cerr);
    if (command == "--init-key") return InitKeyCommand(files, std::cout, std::cerr);
    if (command == "--export-key")
        return ExportKeyCommand(files, std::filesystem::path(arguments[1]), std::cin, 0, std::cout, std::cerr);
    if (command == "--import-key")
        return ImportKeyCommand(files, std::filesystem::path(arguments[1]), std::cin, 0, std::cout, std::cerr);
    return std::nullopt;
}

}  // namespace qbx::service
