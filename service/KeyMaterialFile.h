#pragma once
// The key material on disk: <root>/etc/qbx/keymaterial, readable and writable by root only.
// Two lines, "PrimaryKeyText=" and "SecondaryKeyText=" followed by the text as hex digits, so
// that every byte survives.

#include "service/KeyMaterial.h"

#include <filesystem>
#include <optional>

namespace qbx::service {

std::filesystem::path KeyMaterialPath();

// Nothing when the file does not exist. A file that exists but cannot be read or is damaged
// throws ServiceError: new material would give a new data key and lose every protected file.
std::optional<KeyMaterial> LoadKeyMaterial(const std::filesystem::path& file);

// The stored material; when there is none yet, fresh material is generated and stored first
// (if two processes race, both end up with the material of the one that stored first).
KeyMaterial LoadOrCreateKeyMaterial(const std::filesystem::path& file);

// Removes the file; a file that is already gone is no error. Throws ServiceError when it stays.
void RemoveKeyMaterial(const std::filesystem::path& file);

}  // namespace qbx::service
