/*
 * Opens a file, checks that it is a regular file, and places a non-blocking open-file-description
 * lock over all of it. The lock belongs to the returned descriptor's open description, so it ends
 * when that description is closed.
 */
#include "platform/NoSharingOpen.h"

#include "platform/FileUpdate.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

namespace qbx::platform {

Result<UniqueFd> OpenNoSharing(const std::filesystem::path& file, FileAccess access) {
    const bool write = access == FileAccess::ReadWrite;
    // O_NONBLOCK keeps the open of a FIFO from waiting; it stays set on the returned descriptor.
    UniqueFd fd(::open(file.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd) return Fail(file.string() + ": " + SystemErrorText(errno));
    struct stat about {};
    if (::fstat(fd.Get(), &about) != 0) return Fail(file.string() + ": " + SystemErrorText(errno));
    if (!S_ISREG(about.st_mode)) return Fail(file.string() + ": not a regular file");
    struct flock whole {};
    whole.l_type = write ? F_WRLCK : F_RDLCK;
    whole.l_whence = SEEK_SET;  // l_start 0, l_len 0: the whole file, however it grows
    while (::fcntl(fd.Get(), F_OFD_SETLK, &whole) != 0) {
        if (errno != EINTR) return Fail(file.string() + ": " + SystemErrorText(errno));
    }
    return fd;
}

}  // namespace qbx::platform
