/*
 * Locates the user's own settings file, then reads and writes certificate pins in its
 * "Fingerprints" section, keyed by "host:port". StorePin normalizes the fingerprint with
 * FingerprintText and refuses when a pin already exists. It then creates any missing folders with
 * mode 0700 and the file with mode 0600, and only after that adds the entry, so the permissions
 * are settled before a fingerprint is written.
 */
#include "ServerPins.h"

#include "console/client/ServiceRequest.h"
#include "platform/FileUpdate.h"
#include "platform/Profile.h"
#include "platform/Shell.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

namespace qbx::console {
namespace {

constexpr std::string_view PinSection = "Fingerprints";

// Each missing folder on the way is made 0700: the pins decide whom this user trusts.
platform::Status MakeFolders(const std::filesystem::path& folder) {
    std::filesystem::path made;
    // Walks the path one component at a time: for "/home/u/.config/qbx" it tries "/", then
    // "/home", "/home/u" and so on. Folders that already exist (EEXIST) keep their own mode.
    for (const auto& part : folder) {
        made /= part;
        if (::mkdir(made.c_str(), 0700) != 0 && errno != EEXIST)
            return platform::Fail("Cannot create " + made.string() + ": " + platform::SystemErrorText(errno));
    }
    return platform::Status::Ok();
}

platform::Status CreatePrivately(const std::filesystem::path& file) {
    // O_EXCL creates the file only when it is absent, so an existing file keeps its mode and
    // content. The descriptor is closed again at once, because only the creation matters.
    const platform::UniqueFd created(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!created && errno != EEXIST)
        return platform::Fail("Cannot create " + file.string() + ": " + platform::SystemErrorText(errno));
    return platform::Status::Ok();
}

}  // namespace

std::filesystem::path UserSettingsPath() {
    return platform::GetSpecialFolder(platform::AppDataFolder) / "qbx" / "QBX.ini";
}

std::string PinKeyOf(std::string_view host, int port) { return std::string(host) + ":" + std::to_string(port); }

std::string PinnedFingerprint(const std::filesystem::path& settings, std::string_view host, int port) {
    return platform::ReadProfileString(settings, PinSection, PinKeyOf(host, port), "");
}

platform::Status StorePin(const std::filesystem::path& settings, std::string_view host, int port,
                          std::string_view fingerprint) {
    const std::optional<std::string> shown = FingerprintText(fingerprint);
    if (!shown) return platform::Fail("Not a SHA-256 fingerprint: " + std::string(fingerprint));
    // A pin that is already stored, in any form, makes this fail and shows the stored value; it is
    // never overwritten here.
    if (const std::string pinned = PinnedFingerprint(settings, host, port); !pinned.empty())
        return platform::Fail("A fingerprint is already stored for " + PinKeyOf(host, port) + ": " + pinned);
    if (platform::Status made = MakeFolders(settings.parent_path()); !made) return made;
    if (platform::Status created = CreatePrivately(settings); !created) return created;
    // The normalized form (upper-case pairs joined by ':') is what gets stored, so it compares
    // equal to later FingerprintText results.
    return platform::AddProfileString(settings, PinSection, PinKeyOf(host, port), *shown);
}

}  // namespace qbx::console
