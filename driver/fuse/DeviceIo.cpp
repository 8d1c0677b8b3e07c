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
struct OutHeader {
    std::uint32_t len;
    std::int32_t error;
    std::uint64_t unique;
};
constexpr std::size_t InitOutFlags = 12;  // after major, minor and max_readahead

void AddKillPrivV2(iovec* iov, int count) noexcept {
    if (count < 2 || iov[0].iov_len < sizeof(OutHeader) || iov[1].iov_len < InitOutFlags + sizeof(std::uint32_t)) return;
    OutHeader header;
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.error != 0) return;
    auto* flags = static_cast<unsigned char*>(iov[1].iov_base) + InitOutFlags;
    std::uint32_t value;
    std::memcpy(&value, flags, sizeof value);
    value |= HandleKillPrivV2;
    std::memcpy(flags, &value, sizeof value);
}

ssize_t Read(int fd, void* buffer, size_t length, void*) { return ::read(fd, buffer, length); }

ssize_t Write(int fd, iovec* iov, int count, void* userData) {
    // Nothing else is answered on a connection before its INIT.
    if (static_cast<FileSystem*>(userData)->TakeInitReply()) AddKillPrivV2(iov, count);
    return ::writev(fd, iov, count);
}

}  // namespace

const fuse_custom_io& DeviceIo() noexcept {
    static const fuse_custom_io io = {Write, Read, nullptr, nullptr};
    return io;
}

}  // namespace qbx::fuse
