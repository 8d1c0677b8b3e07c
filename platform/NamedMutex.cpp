/*
 * Checks object names and builds a single-instance lock from a lock file. Create checks the name,
 * opens or creates the file in the user's run directory, and tries a non-blocking exclusive flock
 * whose outcome decides AlreadyExisted.
 */
#include "platform/NamedMutex.h"

#include "platform/FileUpdate.h"
#include "platform/Root.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>

namespace qbx::platform {

Status CheckObjectName(std::string_view name) {
    // The character set, the length cap and the ban on "." and ".." keep the name a single plain
    // file name within the run directory.
    const bool valid = !name.empty() && name.size() <= 64 && name != "." && name != ".." &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  c == '_' || c == '-' || c == '.';
                       });
    if (!valid) return Fail("The name is invalid: " + std::string(name));
    return Status::Ok();
}

Result<NamedMutex> NamedMutex::Create(std::string_view name) {
    if (Status valid = CheckObjectName(name); !valid) return Fail(valid.Error());
    const std::filesystem::path file = UserRunDirectory() / (std::string(name) + ".lock");
    // O_NOFOLLOW refuses a symbolic link put in place of the lock file; the file is created
    // readable by its owner only.
    UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return Fail("Cannot open " + file.string() + ": " + SystemErrorText(errno));
    while (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
        // Only EINTR loops back to retry the lock; any other error fails.
        if (errno == EWOULDBLOCK) return NamedMutex(std::move(fd), true);
        if (errno != EINTR) return Fail("Cannot lock " + file.string() + ": " + SystemErrorText(errno));
    }
    return NamedMutex(std::move(fd), false);
}

}  // namespace qbx::platform
