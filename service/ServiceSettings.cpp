#include "service/ServiceSettings.h"

#include "console/cipher/KeyTexts.h"
#include "platform/Profile.h"
#include "service/ServiceError.h"

namespace qbx::service {

std::filesystem::path SettingsPath(const std::filesystem::path& programDirectory) {
    return programDirectory / "QBX.ini";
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

void WriteSetting(const std::filesystem::path& settings, std::string_view section, std::string_view key,
                  std::string_view value) {
    if (const platform::Status written = platform::WriteProfileString(settings, section, key, value); !written)
        throw ServiceError(written.Error());
}

}  // namespace qbx::service
