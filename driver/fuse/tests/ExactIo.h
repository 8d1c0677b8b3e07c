#pragma once
// Whole reads and writes on pipes, for the tests' helper processes and the tests that drive them;
// positioned reads and writes of strings, and the model file they are checked against.

#include <unistd.h>

#include <cstddef>
#include <string>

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

// What one pread gets, up to length bytes.
inline std::string PreadString(int fd, std::size_t length, off_t offset) {
    std::string bytes(length, '\0');
    const ssize_t got = ::pread(fd, bytes.data(), length, offset);
    return bytes.substr(0, got < 0 ? 0 : static_cast<std::size_t>(got));
}

inline bool PwriteString(int fd, const std::string& bytes, off_t offset) {
    return ::pwrite(fd, bytes.data(), bytes.size(), offset) == static_cast<ssize_t>(bytes.size());
}

// bytes written into model at offset, growing it as a file grows.
inline void Put(std::string& model, std::size_t offset, const std::string& bytes) {
    if (model.size() < offset + bytes.size()) model.resize(offset + bytes.size(), '\0');
    model.replace(offset, bytes.size(), bytes);
}

}  // namespace qbx::fuse::test
