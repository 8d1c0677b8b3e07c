// Extended attributes, set and read on the underlying file through its descriptor's path.

#include "driver/fuse/FileSystem.h"
#include "driver/fuse/LastError.h"
#include "driver/fuse/ProcPath.h"

#include <sys/xattr.h>

#include <string_view>

namespace qbx::fuse {

namespace {

// Comparing a const char* name with this string_view compares contents, not pointers.
constexpr std::string_view CapabilityName = "security.capability";

// A negative result becomes the errno. Otherwise length is the byte count, which for an empty
// buffer is the size the value needs.
int Sized(ssize_t result, std::size_t& length) noexcept {
    if (result < 0) return LastError();
    length = static_cast<std::size_t>(result);
    return 0;
}

}  // namespace

int FileSystem::SetXattr(fuse_ino_t ino, const char* name, std::span<const char> value, int flags) noexcept {
    FileNode& node = Node(ino);
    // Any set of the capability attribute drops the remembered absence, so the next read asks the
    // file again.
    if (name == CapabilityName) node.SetKnownWithoutCapability(false);
    const ProcPath path(node.PathFd());
    return ::setxattr(path.c_str(), name, value.data(), value.size(), flags) == 0 ? 0 : LastError();
}

int FileSystem::GetXattr(fuse_ino_t ino, const char* name, std::span<char> buffer, std::size_t& length) noexcept {
    FileNode& node = Node(ino);
    const bool capability = name == CapabilityName;
    // A remembered absence is answered without a system call.
    if (capability && node.KnownWithoutCapability()) return ENODATA;
    const ProcPath path(node.PathFd());
    const int error = Sized(::getxattr(path.c_str(), name, buffer.data(), buffer.size()), length);
    // Only ENODATA for the capability name is remembered. Other errors and other names leave the
    // flag as it is.
    if (capability && error == ENODATA) node.SetKnownWithoutCapability(true);
    return error;
}

int FileSystem::ListXattr(fuse_ino_t ino, std::span<char> buffer, std::size_t& length) noexcept {
    const ProcPath path(Node(ino).PathFd());
    return Sized(::listxattr(path.c_str(), buffer.data(), buffer.size()), length);
}

int FileSystem::RemoveXattr(fuse_ino_t ino, const char* name) noexcept {
    FileNode& node = Node(ino);
    // Removal clears the flag too; the next read then finds out from the file whether the
    // attribute is still there.
    if (name == CapabilityName) node.SetKnownWithoutCapability(false);
    const ProcPath path(node.PathFd());
    return ::removexattr(path.c_str(), name) == 0 ? 0 : LastError();
}

}  // namespace qbx::fuse
