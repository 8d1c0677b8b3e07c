#pragma once
// The key material on disk: <root>/etc/qbx/keymaterial, mode 0600, in the stored form of
// FormatKeyMaterial. It is made only by an explicit act (InitKeyMaterial, a restore from a
// backup) and never replaced: new material gives a new data key and loses every protected file.

#include "service/KeyMaterial.h"

#include <filesystem>
#include <optional>

namespace qbx::service {

std::filesystem::path KeyMaterialPath();

// Nothing when the file does not exist. A file that group or others may read, cannot be read or
// is damaged throws ServiceError.
std::optional<KeyMaterial> LoadKeyMaterial(const std::filesystem::path& file);

// Stores material as the installation's; false (and nothing changed) when material exists.
bool StoreNewKeyMaterial(const std::filesystem::path& file, const KeyMaterial& material);

// Removes the file; a file that is already gone is no error. Throws ServiceError when it stays.
void RemoveKeyMaterial(const std::filesystem::path& file);

}  // namespace qbx::service
