/*
 * Load records each acceptable executable by its device and inode. Runs compares the file behind a
 * process's exe link against that list, checking ownership and write bits again at each call.
 */
#include "driver/fuse/TrustedExecutables.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace qbx::fuse {

namespace {

// Owned by root and writable by nobody else.
bool SafelyOwned(const struct stat& attributes) noexcept {
    return attributes.st_uid == 0 && (attributes.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

}  // namespace

TrustedExecutables TrustedExecutables::Load(const std::vector<std::string>& paths, std::vector<std::string>& refused) {
    TrustedExecutables trusted;
    for (const std::string& path : paths) {
        struct stat attributes {};
        // stat follows symbolic links, so a linked path is trusted as the file it points to.
        if (::stat(path.c_str(), &attributes) != 0) {
            refused.push_back(path + ": " + std::strerror(errno));
        } else if (!S_ISREG(attributes.st_mode)) {
            refused.push_back(path + ": not a regular file");
        } else if (!SafelyOwned(attributes)) {
            refused.push_back(path + ": not owned by root, or writable by group or others");
        } else {
            // Matching is by identity rather than path: a renamed file still matches, while one
            // replaced by a new file does not.
            trusted.files_.emplace_back(attributes.st_dev, attributes.st_ino);
        }
    }
    return trusted;
}

bool TrustedExecutables::Runs(pid_t pid) const noexcept {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    struct stat attributes {};
    // A process that is gone, or whose link cannot be followed, is not trusted.
    if (::stat(link, &attributes) != 0) return false;
    // The file may have been handed to someone else, or opened to writers, since it was trusted.
    if (!SafelyOwned(attributes)) return false;
    return std::find(files_.begin(), files_.end(), std::make_pair(attributes.st_dev, attributes.st_ino)) !=
           files_.end();
}

}  // namespace qbx::fuse
