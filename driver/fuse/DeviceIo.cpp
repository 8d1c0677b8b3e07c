#include "driver/fuse/DeviceIo.h"

#include "driver/fuse/FileSystem.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace qbx::fuse {

namespace {

// From the kernel's FUSE protocol (7.33 and later).
constexpr std::uint32_t HandleKillPrivV2 = 1u << 28;
constexpr std::uint32_t InitExt = 1u << 30;  // the reply carries flags2
// 7.39: files opened with direct I/O may be mapped shared (bit 36, the fifth of flags2). The
// page cache such a mapping uses is the filter host's to keep clean (LinuxVolumeHooks.h).
constexpr std::uint32_t DirectIoAllowMmap = 1u << (36 - 32);
constexpr std::size_t InitOutFlags2 = 32;
// 7.40: opens may be served from a backing file (bit 37); the answer says how deep the mount
// may stack over the backing files' file systems (one: over a plain disk file system).
constexpr std::uint32_t Passthrough = 1u << (37 - 32);
constexpr std::size_t InitOutMaxStackDepth = 36;
constexpr std::uint32_t StackDepth = 1;
constexpr std::uint32_t InitOpcode = 26;
constexpr std::size_t InHeaderBytes = 40;
constexpr std::size_t InitInFlags = InHeaderBytes + 12;
constexpr std::size_t InitInFlags2 = InHeaderBytes + 16;
// The open reply (fuse_open_out) ends an open's and a create's answer: its flags and the id.
constexpr std::size_t OpenOutBytes = 16;
constexpr std::size_t OpenOutFlags = 8;
constexpr std::size_t OpenOutBackingId = 12;
constexpr std::uint32_t OpenPassthrough = 1u << 7;

thread_local std::int32_t answerBacking = 0;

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

std::uint32_t Field(const unsigned char* bytes, std::size_t at) noexcept {
    std::uint32_t value;
    std::memcpy(&value, bytes + at, sizeof value);
    return value;
}

bool InitOffersPassthrough(const void* request, std::size_t length) noexcept {
    const auto* bytes = static_cast<const unsigned char*>(request);
    if (length < InitInFlags2 + sizeof(std::uint32_t) || Field(bytes, 4) != InitOpcode) return false;
    return (Field(bytes, InitInFlags) & InitExt) != 0 && (Field(bytes, InitInFlags2) & Passthrough) != 0;
}

void AddInitFlags(iovec* iov, int count, bool passthrough) noexcept {
    if (count < 2 || iov[0].iov_len < sizeof(OutHeader) || iov[1].iov_len < InitOutFlags + sizeof(std::uint32_t))
        return;
    OutHeader header;
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.error != 0) return;
    AddFlag(iov[1], InitOutFlags, HandleKillPrivV2);
    if (iov[1].iov_len < InitOutFlags2 + sizeof(std::uint32_t)) return;
    AddFlag(iov[1], InitOutFlags, InitExt);
    AddFlag(iov[1], InitOutFlags2, DirectIoAllowMmap);
    if (!passthrough || iov[1].iov_len < InitOutMaxStackDepth + sizeof(std::uint32_t)) return;
    AddFlag(iov[1], InitOutFlags2, Passthrough);
    std::memcpy(static_cast<unsigned char*>(iov[1].iov_base) + InitOutMaxStackDepth, &StackDepth, sizeof StackDepth);
}

void AddBacking(iovec* iov, int count, std::int32_t backingId) noexcept {
    if (count < 2 || iov[0].iov_len < sizeof(OutHeader) || iov[1].iov_len < OpenOutBytes) return;
    OutHeader header;
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.error != 0) return;
    const std::size_t open = iov[1].iov_len - OpenOutBytes;
    AddFlag(iov[1], open + OpenOutFlags, OpenPassthrough);
    std::memcpy(static_cast<unsigned char*>(iov[1].iov_base) + open + OpenOutBackingId, &backingId, sizeof backingId);
}

ssize_t Read(int fd, void* buffer, size_t length, void* userData) {
    const ssize_t got = ::read(fd, buffer, length);
    auto& fileSystem = *static_cast<FileSystem*>(userData);
    if (got > 0 && !fileSystem.Initialised() && InitOffersPassthrough(buffer, static_cast<std::size_t>(got)))
        fileSystem.OfferPassthrough();
    return got;
}

ssize_t Write(int fd, iovec* iov, int count, void* userData) {
    auto& fileSystem = *static_cast<FileSystem*>(userData);
    // Nothing else is answered on a connection before its INIT.
    if (fileSystem.TakeInitReply()) AddInitFlags(iov, count, fileSystem.PassthroughOn());
    if (answerBacking != 0) AddBacking(iov, count, std::exchange(answerBacking, 0));
    return ::writev(fd, iov, count);
}

}  // namespace

void AnswerOpenWithBacking(std::int32_t backingId) noexcept { answerBacking = backingId; }

const fuse_custom_io& DeviceIo() noexcept {
    static const fuse_custom_io io = {Write, Read, nullptr, nullptr};
    return io;
}

}  // namespace qbx::fuse
