/*
 * Clears the set-ID bits of a regular file that a non-root requester changed, by chmod through the
 * /proc path of the descriptor.
 */
#include "driver/fuse/SetIdBits.h"

#include "driver/fuse/ProcPath.h"

#include <fcntl.h>
#include <sys/stat.h>

namespace qbx::fuse {

bool ClearSetIdBits(const Requestor& changer, int fd) noexcept {
    if (changer.Uid() == 0 || fd < 0) return false;
    struct stat st {};
    if (::fstatat(fd, "", &st, AT_EMPTY_PATH) != 0 || !S_ISREG(st.st_mode)) return false;
    mode_t cleared = st.st_mode & ~S_ISUID;
    // Mode 06755 becomes 0755; 02644 keeps its set-group-ID bit, so nothing is changed and the
    // result is false.
    if ((st.st_mode & S_IXGRP) != 0) cleared &= ~S_ISGID;
    // Through the path, which also serves an O_PATH descriptor.
    return cleared != st.st_mode && ::chmod(ProcPath(fd).c_str(), cleared & 07777) == 0;
}

}  // namespace qbx::fuse
