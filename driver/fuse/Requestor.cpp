/*
 * Image names come from /proc: the last component of the exe link, without the suffix a deleted
 * executable carries, or else the comm file. Both pass through Keep, which cuts them to 15
 * characters. A Requestor looks its name up on the first ImageName call and keeps it, while
 * NamedAs hands over a name so that /proc is never read.
 */
#include "driver/fuse/Requestor.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace qbx::fuse {

namespace {

// A replaced or deleted executable reads "/path/name (deleted)"; its image name is still "name".
constexpr std::string_view DeletedSuffix = " (deleted)";

// The buffer holds 16 chars, so the NUL at index length always fits; a 20-character name keeps its
// first 15.
std::string_view Keep(std::string_view name, ImageNameBuffer& buffer) noexcept {
    const std::size_t length = std::min(name.size(), ImageNameChars);
    std::copy_n(name.data(), length, buffer.data());
    buffer[length] = '\0';
    return {buffer.data(), length};
}

std::string_view FromExecutable(pid_t pid, ImageNameBuffer& buffer) noexcept {
    char link[32];
    std::snprintf(link, sizeof link, "/proc/%d/exe", static_cast<int>(pid));
    char target[PATH_MAX];
    const ssize_t length = ::readlink(link, target, sizeof target);
    // readlink does not NUL-terminate, and a result that fills the whole buffer may have been cut
    // short, so it counts as no name.
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof target) return {};
    std::string_view path(target, static_cast<std::size_t>(length));
    // For example, /usr/bin/tool (deleted) gives tool.
    if (path.ends_with(DeletedSuffix)) path.remove_suffix(DeletedSuffix.size());
    const std::size_t slash = path.rfind('/');
    if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
    return Keep(path, buffer);
}

}  // namespace

// Kernel threads and processes whose executable cannot be read still have a command name.
std::string_view ThreadCommandName(pid_t pid, ImageNameBuffer& buffer) noexcept {
    buffer[0] = '\0';
    char file[32];
    std::snprintf(file, sizeof file, "/proc/%d/comm", static_cast<int>(pid));
    const platform::UniqueFd fd(::open(file, O_RDONLY | O_CLOEXEC));
    if (!fd) return {};
    char text[ImageNameChars + 2];
    const ssize_t length = ::read(fd.Get(), text, sizeof text);
    if (length <= 0) return {};
    std::string_view name(text, static_cast<std::size_t>(length));
    // comm ends in a newline, which is not part of the name.
    if (name.ends_with('\n')) name.remove_suffix(1);
    return Keep(name, buffer);
}

std::string_view ProcessImageName(pid_t pid, ImageNameBuffer& buffer) noexcept {
    buffer[0] = '\0';
    if (pid <= 0) return {};
    const std::string_view name = FromExecutable(pid, buffer);
    // An empty result from the exe link, as for a kernel thread or an unreadable link, falls back
    // to comm.
    return name.empty() ? ThreadCommandName(pid, buffer) : name;
}

std::string_view Requestor::ImageName() const noexcept {
    // Later calls return the first result even if the process has since exited or run another
    // executable.
    if (!named_) {
        nameLength_ = ProcessImageName(pid_, name_).size();
        named_ = true;
    }
    return {name_.data(), nameLength_};
}

Requestor Requestor::NamedAs(std::string_view name) const noexcept {
    Requestor named(pid_, uid_, gid_);
    named.nameLength_ = Keep(name, named.name_).size();
    named.named_ = true;
    named.given_ = true;
    return named;
}

}  // namespace qbx::fuse
