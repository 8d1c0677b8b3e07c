/*
 * Creates and checks root-only files. StoreNewPrivateFile writes the content into a mkostemp file
 * beside the target, syncs it and hard-links it to the final name, so the target appears complete
 * or not at all and an existing one is left in place. Missing parent folders are made outermost
 * first, with mode 0700. FileMode and RequirePrivateMode read the permission bits through stat,
 * and CreatePrivateFileIfMissing makes an empty 0600 file with O_EXCL. Failures become
 * ServiceError carrying the errno text, so errno must still hold the failing call's code when
 * Failed runs.
 */
#include "service/PrivateFile.h"

#include "platform/FileUpdate.h"
#include "platform/UniqueFd.h"
#include "service/ServiceError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

namespace qbx::service {
namespace {

// Reads errno at the moment it is called, so it must run before any other call can change errno.
ServiceError Failed(const std::string& what, const std::filesystem::path& file) {
    return ServiceError("cannot " + what + " " + file.string() + ": " + platform::SystemErrorText(errno));
}

bool WriteAll(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t put = ::write(fd, content.data(), content.size());
        // A write interrupted by a signal is retried; a write of zero bytes counts as a failure,
        // so the loop cannot spin without progress.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        content.remove_prefix(static_cast<std::size_t>(put));
    }
    return true;
}

void CreateFolder(const std::filesystem::path& folder) {
    std::error_code ignored;
    if (std::filesystem::exists(folder, ignored)) return;
    // Recurses up to the first existing ancestor, then creates each missing level on the way back
    // down. EEXIST is tolerated for a folder another process made in the meantime.
    CreateFolder(folder.parent_path());
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) throw Failed("create the folder", folder);
}

}  // namespace

std::string ModeText(mode_t mode) {
    char text[8];
    // Keeps the permission, set-id and sticky bits and prints four octal digits: 0100644 becomes
    // "0644".
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

bool StoreNewPrivateFile(const std::filesystem::path& file, std::string_view content) {
    CreateFolder(file.parent_path());
    std::string tempName = platform::TemporaryTemplateBeside(file);
    platform::UniqueFd temp(::mkostemp(tempName.data(), O_CLOEXEC));  // mode 0600
    if (!temp) throw Failed("create a file beside", file);
    const bool written = WriteAll(temp.Get(), content) && ::fsync(temp.Get()) == 0;
    // link fails with EEXIST when the target already exists, and that is what keeps an existing
    // file from being replaced.
    const bool linked = written && ::link(tempName.c_str(), file.c_str()) == 0;
    // errno is saved before unlink, which can overwrite it. The temporary name is removed in every
    // outcome, leaving only the linked name.
    const int error = errno;
    ::unlink(tempName.c_str());
    // Example: when the content is written and the target is already present, error is EEXIST and
    // the call returns false. A failed write or fsync throws, and the link is never tried.
    if (linked || (written && error == EEXIST)) return linked;
    errno = error;
    throw Failed("store", file);
}

std::optional<mode_t> FileMode(const std::filesystem::path& file) {
    struct stat status {};
    if (::stat(file.c_str(), &status) == 0) return status.st_mode & 07777;
    if (errno == ENOENT) return std::nullopt;
    throw Failed("examine", file);
}

void RequirePrivateMode(const std::filesystem::path& file, std::string_view what) {
    const std::optional<mode_t> mode = FileMode(file);
    if (mode && (*mode & 077) != 0)
        throw ServiceError(file.string() + " has mode " + ModeText(*mode) + "; " + std::string(what) +
                           " must be readable by root only (chmod 600 " + file.string() + ")");
}

void CreatePrivateFileIfMissing(const std::filesystem::path& file) {
    platform::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd && errno != EEXIST) throw Failed("create", file);
}

}  // namespace qbx::service
