/*
 * Loops pread and pwrite until the whole range has moved, at an offset that advances with the
 * bytes done.
 */
#include "driver/fuse/PositionalIo.h"

#include "driver/fuse/LastError.h"

#include <unistd.h>

namespace qbx::fuse {

int ReadAt(int fd, std::uint8_t* data, std::size_t length, off_t offset, std::size_t& done) noexcept {
    done = 0;
    while (done < length) {
        // Each try asks for the rest at the matching offset: 4096 asked and 1000 got first asks
        // next for 3096 at offset plus 1000.
        const ssize_t got = ::pread(fd, data + done, length - done, offset + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return LastError();
        // 0 from pread is the end of the file, which is success with done below length.
        if (got == 0) break;
        done += static_cast<std::size_t>(got);
    }
    return 0;
}

int WriteAt(int fd, const std::uint8_t* data, std::size_t length, off_t offset, std::size_t& done) noexcept {
    done = 0;
    while (done < length) {
        const ssize_t put = ::pwrite(fd, data + done, length - done, offset + static_cast<off_t>(done));
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return LastError();
        if (put == 0) return EIO;  // a write that moves nothing would never end
        done += static_cast<std::size_t>(put);
    }
    return 0;
}

}  // namespace qbx::fuse
