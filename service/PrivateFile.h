#pragma once
// Files that only root may read: the key material, the command interface's certificate and key,
// the settings file. They are created with mode 0600 and appear whole or not at all.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace qbx::service {

// Writes content to a private temporary file beside `file` and links it in place, so the file
// appears whole, with mode 0600, and an existing file is never replaced: false when one exists.
// The folder is created (0700) when missing. Other failures throw ServiceError.
bool StoreNewPrivateFile(const std::filesystem::path& file, std::string_view content);

// The mode bits (07777) of an existing file; nothing when it does not exist. Other failures
// throw ServiceError.
std::optional<mode_t> FileMode(const std::filesystem::path& file);

// Throws ServiceError naming the file and its mode when group or others may read or write it:
// "<file> has mode 0644; <what> must be readable by root only (chmod 600 <file>)".
void RequirePrivateMode(const std::filesystem::path& file, std::string_view what);

// A missing file is created empty with mode 0600; other failures throw ServiceError.
void CreatePrivateFileIfMissing(const std::filesystem::path& file);

// Text of a mode as an administrator writes it: "0644".
std::string ModeText(mode_t mode);

}  // namespace qbx::service
