#pragma once
// Every system path (/opt, /etc, /run, unit folders) is resolved under an optional prefix, the
// environment variable QBX_ROOT, so that tests install, run and remove the system inside a
// temporary folder. Unset or empty, the prefix is "/".

#include <filesystem>
#include <string_view>

namespace qbx::platform {

std::filesystem::path RootPrefix();

// systemPath is absolute ("/etc/qbx"); the result is the same path under the prefix.
std::filesystem::path RootPath(std::string_view systemPath);

// Where the per-user run-time objects (named mutexes, window endpoints) of the calling user live:
// <root>/run/qbx for root, <root>/run/user/<uid>/qbx for everybody else. Created on demand.
std::filesystem::path UserRunDirectory();

}  // namespace qbx::platform
