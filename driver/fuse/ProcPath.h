#pragma once
// "/proc/self/fd/N": reopens, or names for path-only calls, the file behind a descriptor,
// including an O_PATH one.

#include <cstdio>

namespace qbx::fuse {

class ProcPath {
public:
    explicit ProcPath(int fd) noexcept { std::snprintf(text_, sizeof text_, "/proc/self/fd/%d", fd); }
    const char* c_str() const noexcept { return text_; }

private:
    char text_[32];
};

}  // namespace qbx::fuse
