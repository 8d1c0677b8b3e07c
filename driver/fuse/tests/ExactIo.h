#pragma once
// Whole reads and writes on pipes, for the tests' helper processes and the tests that drive them.

#include <unistd.h>

#include <cstddef>

namespace qbx::fuse::test {

inline bool ReadExactly(int fd, void* into, std::size_t length) {
    auto* bytes = static_cast<char*>(into);
    for (std::size_t done = 0; done < length;) {
        const ssize_t got = ::read(fd, bytes + done, length - done);
        if (got <= 0) return false;
        done += static_cast<std::size_t>(got);
    }
    return true;
}

inline bool WriteExactly(int fd, const void* from, std::size_t length) {
    const auto* bytes = static_cast<const char*>(from);
    for (std::size_t done = 0; done < length;) {
        const ssize_t put = ::write(fd, bytes + done, length - done);
        if (put <= 0) return false;
        done += static_cast<std::size_t>(put);
    }
    return true;
}

}  // namespace qbx::fuse::test
