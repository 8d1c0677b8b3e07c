#pragma once
// Whether programs that run as root may be installed below a folder: every component of the
// path, from "/" down, must be a real folder (never a link) owned by root that nobody else can
// change. A folder writable by others passes only with the sticky bit (as /tmp), and then only
// when the next component is root's, which others cannot rename or delete there.
#include "platform/Result.h"

#include <filesystem>

namespace qbx::setup {

platform::Status CheckSafeFolder(const std::filesystem::path& folder);

// Creates folder and its missing parents (mode 0755) after checking the part that exists, and
// checks the whole path again afterwards.
platform::Status CreateSafeFolder(const std::filesystem::path& folder);

}  // namespace qbx::setup
