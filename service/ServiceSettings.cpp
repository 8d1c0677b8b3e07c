/*
 * Reads and writes the service's entries in QBX.ini through the profile functions, each read
 * passing its own default. RepairSettingsMode removes the group and other bits from an existing
 * settings file. WriteSetting first makes sure the file exists, so a file it creates starts with
 * mode 0600 before any value is written to it.
 */
#include "service/ServiceSettings.h"

#include "console/cipher/KeyTexts.h"
#include "platform/Profile.h"
#include "platform/FileUpdate.h"
#include "service/PrivateFile.h"
#include "service/ServiceError.h"

#include <sys/stat.h>

#include <cerrno>
#include <optional>

namespace qbx::service {

std::filesystem::path SettingsPath(const std::filesystem::path& programDirectory) {
    return programDirectory / "QBX.ini";
}

void RepairSettingsMode(const std::filesystem::path& settings, std::ostream& report) {
    const std::optional<mode_t> mode = FileMode(settings);
    // A missing file and an already private one are left untouched. FileMode still throws for any
    // other stat failure.
    if (!mode || (*mode & 077) == 0) return;
    // The owner's bits are kept and the rest are dropped: 0644 becomes 0600, and 0755 becomes
    // 0700.
    if (::chmod(settings.c_str(), *mode & 0700) != 0)
        throw ServiceError("cannot change the mode of " + settings.string() + ": " + platform::SystemErrorText(errno));
    report << "QBX_S: " << settings.string() << " had mode " << ModeText(*mode) << "; it is now "
           << ModeText(*mode & 0700) << ", readable by its owner only\n";
}

bool ReadLocked(const std::filesystem::path& settings) {
    return platform::ReadProfileInteger(settings, "Ctrl", "Lock", 0) != 0;
}

std::int32_t ReadPort(const std::filesystem::path& settings) {
    return platform::ReadProfileInteger(settings, "Conn", "Port", DefaultPort);
}

KeyTexts ReadKeyTexts(const std::filesystem::path& settings) {
    return KeyTexts{
        platform::ReadProfileString(settings, "Keys", "CommandKey", cipher::CommandKey),
        platform::ReadProfileString(settings, "Keys", "DefaultChainKey", cipher::DefaultChainKey),
        platform::ReadProfileString(settings, "Keys", "DerivationKey", cipher::DerivationKey),
    };
}

bool ReadTlsEnabled(const std::filesystem::path& settings) {
    return platform::ReadProfileInteger(settings, "Conn", "Tls", 1) != 0;
}

namespace {

unsigned ReadPositive(const std::filesystem::path& settings, std::string_view key, std::int32_t defaultValue) {
    const std::int32_t value = platform::ReadProfileInteger(settings, "Conn", key, defaultValue);
    // Zero and negative values fall back to the default: a MaxConnections of 0 gives 256.
    return static_cast<unsigned>(value > 0 ? value : defaultValue);
}

}  // namespace

HttpLimits ReadHttpLimits(const std::filesystem::path& settings) {
    return HttpLimits{ReadPositive(settings, "MaxConnections", 256),
                      ReadPositive(settings, "MaxConnectionsPerAddress", 32),
                      std::chrono::seconds(ReadPositive(settings, "RequestTimeLimit", 10))};
}

void WriteSetting(const std::filesystem::path& settings, std::string_view section, std::string_view key,
                  std::string_view value) {
    try {
        CreatePrivateFileIfMissing(settings);
    } catch (const ServiceError&) {
        throw ServiceError("Unable to write to " + settings.string());
    }
    // On failure the Status tests false and carries the profile writer's error text.
    if (const platform::Status written = platform::WriteProfileString(settings, section, key, value); !written)
        throw ServiceError(written.Error());
}

}  // namespace qbx::service
