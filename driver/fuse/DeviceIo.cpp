#include "driver/fuse/DeviceIo.h"

#include "driver/fuse/FileSystem.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace qbx::fuse {

namespace {

// From the kernel's FUSE protocol (7.33 and later).
constexpr std::uint32_t HandleKillPrivV2 = 1u << 28;
constexpr std::uint32_t InitExt = 1u << 30;  // the reply carries flags2
// 7.39: files opened with direct I/O may be mapped shared (bit 36, the fifth of flags2). The
// page cache such a mapping uses is the filter host's to keep clean (LinuxVolumeHooks.h).
constexpr std::uint32_t DirectIoAllowMmap = 1u << (36 - 32);
constexpr std::size_t InitOutFlags2 = 32;
struct OutHeader {
    std::uint32_t len;
    std::int32_t error;
    std::uint64_t unique;
};
constexpr std::size_t InitOutFlags = 12;  // after major, minor and max_readahead

void AddFlag(iovec& reply, std::size_t at, std::uint32_t flag) noexcept {
    auto* field = static_cast<unsigned char*>(reply.iov_base) + at;
    std::uint32_t value;
    std::memcpy(&value, field, sizeof value);
    value |= flag;
    std::memcpy(field, &value, sizeof value);
}

void AddInitFlags(iovec* iov, int count) noexcept {
    if (count < 2 || iov[0].iov_len < sizeof(OutHeader) || iov[1].iov_len < InitOutFlags + sizeof(std::uint32_t)) return;
    OutHeader header;
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.error != 0) return;
    AddFlag(iov[1], InitOutFlags, HandleKillPrivV2);
    if (iov[1].iov_len < InitOutFlags2 + sizeof(std::uint32_t)) return;
    AddFlag(iov[1], InitOutFlags, InitExt);
    AddFlag(iov[1], InitOutFlags2, DirectIoAllowMmap);
}

ssize_t Read(int fd, void* buffer, size_t length, void*) { return ::read(fd, buffer, length); }

ssize_t Write(int fd, iovec* iov, int count, void* userData) {
    // Nothing else is answered on a connection before its INIT.
    if (static_cast<FileSystem*>(userData)->TakeInitReply()) AddInitFlags(iov, count);
    return ::writev(fd, iov, count);
}

}  // namespace

const fuse_custom_io& DeviceIo() noexcept {
    static const fuse_custom_io io = {Write, Read, nullptr, nullptr};
    return io;
}

}  // namespace qbx::fuse
