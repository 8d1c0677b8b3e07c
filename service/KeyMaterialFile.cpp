/*
 * Keeps the key material file. Loading checks the file's mode first, treats a missing file as no
 * material and a failed parse as damage; storing goes through StoreNewPrivateFile, and removal
 * tolerates an absent file.
 */
#include "service/KeyMaterialFile.h"

#include "platform/FileUpdate.h"
#include "platform/Root.h"
#include "service/PrivateFile.h"
#include "service/ServiceError.h"

#include <unistd.h>

#include <cerrno>

namespace qbx::service {
namespace {

// Reads errno when called, so it must directly follow the failing call.
ServiceError Failed(const std::string& what, const std::filesystem::path& file) {
    return ServiceError("cannot " + what + " " + file.string() + ": " + platform::SystemErrorText(errno));
}

}  // namespace

std::filesystem::path KeyMaterialPath() { return platform::RootPath("/etc/qbx/keymaterial"); }

std::optional<KeyMaterial> LoadKeyMaterial(const std::filesystem::path& file) {
    RequirePrivateMode(file, "the key material");
    std::optional<std::string> content = platform::ReadWholeFile(file);
    if (!content) {
        // Only a missing file means no material; every other read error throws.
        if (errno == ENOENT) return std::nullopt;
        throw Failed("read", file);
    }
    const secret::Secret text = secret::Secret::Take(*content);
    std::optional<KeyMaterial> material = ParseKeyMaterial(text.View());
    if (!material) throw ServiceError("the key material in " + file.string() + " is damaged");
    return material;
}

bool StoreNewKeyMaterial(const std::filesystem::path& file, const KeyMaterial& material) {
    return StoreNewPrivateFile(file, FormatKeyMaterial(material).View());
}

void RemoveKeyMaterial(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw Failed("remove", file);
}

}  // namespace qbx::service
