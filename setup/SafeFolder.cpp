/*
 * Decides whether a folder path, from "/" down, is made only of real, root-owned folders that no
 * one else can change, and creates the missing part of such a path. CheckExistingPart walks the
 * components with lstat. CreateSafeFolder first checks the part that exists, then makes each
 * missing folder, then runs the full check, which now requires every component to exist.
 */
#include "setup/SafeFolder.h"

#include "platform/FileUpdate.h"

#include <cerrno>
#include <sys/stat.h>

namespace qbx::setup {
namespace {

platform::Status Refuse(const std::filesystem::path& path, const std::string& why) {
    return platform::Fail(path.string() + ": " + why);
}

// Checks the existing components of folder; stops at the first missing one.
platform::Status CheckExistingPart(const std::filesystem::path& folder, bool mustExist) {
    if (!folder.is_absolute()) return Refuse(folder, "not an absolute path");
    std::filesystem::path path = "/";
    bool previousSticky = false;
    const auto check = [&](const std::filesystem::path& component) -> platform::Status {
        struct stat status {};
        if (::lstat(component.c_str(), &status) != 0) return Refuse(component, platform::SystemErrorText(errno));
        if (S_ISLNK(status.st_mode)) return Refuse(component, "a symbolic link");
        if (!S_ISDIR(status.st_mode)) return Refuse(component, "not a folder");
        if (status.st_uid != 0) return Refuse(component, "not owned by root");
        // Group write counts only when the group is not gid 0: mode 0775 with group 0 passes, but
        // mode 0775 with group 100 needs the sticky bit.
        const bool othersWrite =
            (status.st_mode & S_IWOTH) != 0 || ((status.st_mode & S_IWGRP) != 0 && status.st_gid != 0);
        if (othersWrite && (status.st_mode & S_ISVTX) == 0) return Refuse(component, "writable by others");
        previousSticky = othersWrite;
        return platform::Status::Ok();
    };
    if (platform::Status root = check(path); !root) return root;
    for (const std::filesystem::path& part : folder.relative_path()) {
        if (part.empty()) continue;
        if (part == "." || part == "..") return Refuse(folder, "holds \".\" or \"..\"");
        path /= part;
        struct stat status {};
        // With mustExist false, the first missing component ends the check with success, since
        // CreateSafeFolder makes the rest; other lstat errors fall through to check, which reports
        // them.
        if (!mustExist && ::lstat(path.c_str(), &status) != 0 && errno == ENOENT) return platform::Status::Ok();
        if (platform::Status component = check(path); !component) return component;
    }
    // The folder itself may not be writable by others even when sticky: /tmp alone is refused,
    // while a root-owned 0755 /tmp/x passes.
    if (previousSticky) return Refuse(folder, "writable by others");
    return platform::Status::Ok();
}

}  // namespace

platform::Status CheckSafeFolder(const std::filesystem::path& folder) { return CheckExistingPart(folder, true); }

platform::Status CreateSafeFolder(const std::filesystem::path& folder) {
    if (platform::Status existing = CheckExistingPart(folder, false); !existing) return existing;
    std::filesystem::path path = "/";
    for (const std::filesystem::path& part : folder.relative_path()) {
        if (part.empty()) continue;
        path /= part;
        // EEXIST is accepted so existing components don't fail, and the mode is reduced by the
        // process umask; the final CheckSafeFolder rejects whatever is not a safe folder.
        if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) return Refuse(path, platform::SystemErrorText(errno));
    }
    return CheckSafeFolder(folder);
}

}  // namespace qbx::setup
