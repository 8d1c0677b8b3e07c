#include "driver/fuse/DeviceIo.h"

#include "driver/fuse/FileSystem.h"
#include "driver/fuse/InitMessage.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace qbx::fuse {

namespace {

// From the kernel's FUSE protocol (7.33 and later).
constexpr std::uint32_t HandleKillPrivV2 = 1u << 28;
// 7.39: files opened with direct I/O may be mapped shared (bit 36, the fifth of flags2). The
// page cache such a mapping uses is the filter host's to keep clean (LinuxVolumeHooks.h).
constexpr std::uint32_t DirectIoAllowMmap = 1u << (36 - 32);
// 7.40: opens may be served from a backing file (bit 37); the answer says how deep the mount
// may stack over the backing files' file systems (one: over a plain disk file system).
constexpr std::uint32_t Passthrough = 1u << (37 - 32);
constexpr std::size_t InitOutMaxStackDepth = 36;
constexpr std::uint32_t StackDepth = 1;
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
void AddInitFlags(iovec* iov, int count, bool passthrough) noexcept {
    if (count < 2 || iov[0].iov_len < sizeof(OutHeader) || iov[1].iov_len < init::OutFlags + sizeof(std::uint32_t))
        return;
    OutHeader header;
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.error != 0) return;
    init::AddFlag(iov[1].iov_base, init::OutFlags, HandleKillPrivV2);
    if (iov[1].iov_len < init::OutFlags2 + sizeof(std::uint32_t)) return;
    init::AddFlag(iov[1].iov_base, init::OutFlags, init::Ext);
    init::AddFlag(iov[1].iov_base, init::OutFlags2, DirectIoAllowMmap);
    if (!passthrough || iov[1].iov_len < InitOutMaxStackDepth + sizeof(std::uint32_t)) return;
    init::AddFlag(iov[1].iov_base, init::OutFlags2, Passthrough);
    std::memcpy(static_cast<unsigned char*>(iov[1].iov_base) + InitOutMaxStackDepth, &StackDepth, sizeof StackDepth);
}

void AddBacking(iovec* iov, int count, std::int32_t backingId) noexcept {
    if (count < 2 || iov[0].iov_len < sizeof(OutHeader) || iov[1].iov_len < OpenOutBytes) return;
    OutHeader header;
    std::memcpy(&header, iov[0].iov_base, sizeof header);
    if (header.error != 0) return;
    const std::size_t open = iov[1].iov_len - OpenOutBytes;
    init::AddFlag(iov[1].iov_base, open + OpenOutFlags, OpenPassthrough);
    std::memcpy(static_cast<unsigned char*>(iov[1].iov_base) + open + OpenOutBackingId, &backingId, sizeof backingId);
}

ssize_t Read(int fd, void* buffer, size_t length, void* userData) {
    const ssize_t got = ::read(fd, buffer, length);
    auto& fileSystem = *static_cast<FileSystem*>(userData);
    if (got > 0 && !fileSystem.Initialised()) {
        if (init::Offers(buffer, static_cast<std::size_t>(got), Passthrough)) fileSystem.OfferPassthrough();
        if (init::Offers(buffer, static_cast<std::size_t>(got), init::OverIoUring)) fileSystem.OfferRing();
    }
    return got;
}

ssize_t Length(const iovec* iov, int count) noexcept {
    std::size_t total = 0;
    for (int i = 0; i < count; ++i) total += iov[i].iov_len;
    return static_cast<ssize_t>(total);
}

// The INIT answer, asking for the ring where it is offered and wanted; the ring's queues start
// once the kernel has the answer, which it wants before their registrations.
ssize_t AnswerInit(FileSystem& fileSystem, int fd, iovec* iov, int count) noexcept {
    AddInitFlags(iov, count, fileSystem.PassthroughOn());
    const unsigned threads = fileSystem.Options().ringThreads;
    const bool ring = fileSystem.RingOffered() && fileSystem.Ring().AskInInitAnswer(fd, iov, count, threads);
    const ssize_t written = ::writev(fd, iov, count);
    if (ring && written >= 0) fileSystem.Ring().Start(fileSystem.Session());
    return written;
}

ssize_t Write(int fd, iovec* iov, int count, void* userData) {
    auto& fileSystem = *static_cast<FileSystem*>(userData);
    // Nothing else is answered on a connection before its INIT.
    if (fileSystem.TakeInitReply()) return AnswerInit(fileSystem, fd, iov, count);
    if (answerBacking != 0) AddBacking(iov, count, std::exchange(answerBacking, 0));
    // A request served from a ring entry is answered into it.
    if (FuseRing::Answer(iov, count)) return Length(iov, count);
    return ::writev(fd, iov, count);
}

}  // namespace

void AnswerOpenWithBacking(std::int32_t backingId) noexcept { answerBacking = backingId; }

const fuse_custom_io& DeviceIo() noexcept {
    static const fuse_custom_io io = {Write, Read, nullptr, nullptr};
    return io;
}

}  // namespace qbx::fuse
