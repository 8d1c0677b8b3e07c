// Reads and writes of file data. Files that no hook filters take the engine's own path: the
// kernel's request goes to the underlying descriptor with no copy beyond the one the kernel
// makes. Filtered files pass through the hooks with their data in memory.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/FileSystem.h"
#include "driver/fuse/LastError.h"
#include "driver/fuse/PositionalIo.h"
#include "driver/fuse/SetIdBits.h"
#include "driver/fuse/ThreadBuffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string.h>

namespace qbx::fuse {

namespace {

// Below this a splice costs more system calls than the copy it saves.
constexpr std::size_t SpliceAtLeast = 64 * 1024;

// What a caller of read() or write() gets: the bytes moved, with an error only when none were.
int ReadAll(int fd, std::span<std::uint8_t> buffer, off_t offset, std::size_t& got) noexcept {
    const int error = ReadAt(fd, buffer.data(), buffer.size(), offset, got);
    return got != 0 ? 0 : error;
}

int WriteAll(int fd, const std::uint8_t* data, std::size_t length, off_t offset, std::size_t& written) noexcept {
    const int error = WriteAt(fd, data, length, offset, written);
    return written != 0 ? 0 : error;
}

// The request's bytes in the calling thread's buffer (they may still sit in a pipe).
int CopyToThreadBuffer(fuse_bufvec& data, std::span<std::uint8_t>& copy) noexcept {
    const std::size_t length = fuse_buf_size(&data);
    copy = ThreadBuffer(length);
    if (copy.size() < length) return ENOMEM;
    fuse_bufvec into = FUSE_BUFVEC_INIT(length);
    into.buf[0].mem = copy.data();
    const ssize_t copied = fuse_buf_copy(&into, &data, FUSE_BUF_NO_SPLICE);
    if (copied < 0) return static_cast<int>(-copied);
    copy = copy.first(static_cast<std::size_t>(copied));
    return 0;
}

// The descriptor of handle that suits a request at offset of length bytes.
int DescriptorFor(FileHandle& handle, std::uint64_t offset, std::size_t length) noexcept {
    return handle.DirectAligned(offset, length) ? handle.Fd() : handle.BufferedFd();
}

// Whether [offset, offset + length) lies within [outer, outer + outerLength).
bool Covers(std::uint64_t outer, std::size_t outerLength, std::uint64_t offset, std::size_t length) noexcept {
    return outer <= offset && offset + length <= outer + outerLength;
}

}  // namespace

int ReadOp::Perform(std::uint64_t offset, std::size_t length) noexcept {
    if (performed_ || !Covers(offset, length, offset_, length_)) return EINVAL;
    performed_ = true;
    dataOffset_ = offset;
    return fileSystem_.PerformRead(*this, length);
}

int WriteOp::Perform(std::uint64_t offset, std::span<const std::uint8_t> bytes) noexcept {
    if (performed_ || !Covers(offset, bytes.size(), offset_, data_.size())) return EINVAL;
    performed_ = true;
    std::size_t done = 0;
    const int error = fileSystem_.PerformWrite(*this, offset, bytes, done);
    // The caller's bytes that reached the file.
    const std::uint64_t end = offset + done;
    written_ = end > offset_ ? std::min<std::size_t>(end - offset_, data_.size()) : 0;
    return error;
}

int FileSystem::PerformRead(ReadOp& op, std::size_t length) noexcept {
    const int fd = DescriptorFor(op.handle_, op.dataOffset_, length);
    if (fd < 0) return LastError();
    const std::span<std::uint8_t> buffer = ThreadBuffer(length);
    if (buffer.size() < length) return ENOMEM;
    std::size_t got = 0;
    const int error = ReadAll(fd, buffer, static_cast<off_t>(op.dataOffset_), got);
    op.data_ = buffer.first(got);
    return error;
}

int FileSystem::PerformWrite(WriteOp& op, std::uint64_t offset, std::span<const std::uint8_t> bytes,
                             std::size_t& done) noexcept {
    const bool direct = op.handle_.DirectAligned(offset, bytes.size());
    const int fd = direct ? op.handle_.Fd() : op.handle_.BufferedFd();
    if (fd < 0) return LastError();
    if (direct && !DirectMemory(bytes.data())) {
        // The request's own memory, which O_DIRECT cannot take.
        const std::span<std::uint8_t> aligned = ThreadBuffer(bytes.size());
        if (aligned.size() < bytes.size()) return ENOMEM;
        std::copy(bytes.begin(), bytes.end(), aligned.begin());
        bytes = aligned;
    }
    return WriteAll(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset), done);
}

int FileSystem::ReadFiltered(const Requestor& who, FileHandle& handle, std::size_t length, off_t offset, bool cached,
                             ReadReply& reply) noexcept {
    ReadOp op(*this, who, handle, static_cast<std::uint64_t>(offset), length, cached);
    const int error = hooks_.Read(op);
    if (error != 0) return error;
    if (!op.performed_) return EIO;
    // The asked part of what was read.
    const std::size_t skip = static_cast<std::size_t>(op.offset_ - op.dataOffset_);
    reply.data = skip < op.data_.size() ? op.data_.subspan(skip, std::min(length, op.data_.size() - skip))
                                        : std::span<std::uint8_t>();
    reply.wipe = op.wipe_;
    return 0;
}

int FileSystem::WriteFiltered(const Requestor& who, FileHandle& handle, fuse_bufvec& data, off_t offset, bool cached,
                              std::size_t& written) noexcept {
    // Bytes already in the engine's memory are worked on where they lie: a header write is
    // copied once, into its enciphered form.
    std::span<std::uint8_t> copy;
    if (data.count == 1 && (data.buf[0].flags & FUSE_BUF_IS_FD) == 0) {
        copy = {static_cast<std::uint8_t*>(data.buf[0].mem), data.buf[0].size};
    } else if (const int copyError = CopyToThreadBuffer(data, copy); copyError != 0) {
        return copyError;
    }
    WriteOp op(*this, who, handle, static_cast<std::uint64_t>(offset), copy, cached);
    const int error = hooks_.Write(op);
    // The writer's plain header bytes are not kept: the request's buffer (a ring entry's too) is
    // reused for other processes' requests.
    if (static_cast<std::uint64_t>(offset) < fileform::HEADER_BYTES)
        ::explicit_bzero(copy.data(),
                         std::min<std::size_t>(copy.size(), fileform::HEADER_BYTES - static_cast<std::size_t>(offset)));
    if (error != 0) return error;
    if (!op.performed_) return EIO;
    written = op.written_;
    return 0;
}

int FileSystem::Read(const Requestor& who, fuse_file_info& file, std::size_t length, off_t offset,
                     ReadReply& reply) noexcept {
    FileHandle& handle = Handle(file);
    // Reads that bypass the page cache carry the caller's lock owner; the kernel's own reads
    // into its cache carry none.
    if (handle.Node().Filtered()) return ReadFiltered(who, handle, length, offset, file.lock_owner == 0, reply);
    const bool direct = handle.DirectAligned(static_cast<std::uint64_t>(offset), length);
    const int fd = direct ? handle.Fd() : handle.BufferedFd();
    if (fd < 0) return LastError();
    if (options_.spliceWrite && !direct && length >= SpliceAtLeast) {
        reply.spliceFd = fd;
        reply.spliceOffset = static_cast<std::uint64_t>(offset);
        reply.spliceLength = length;
        return 0;
    }
    const std::span<std::uint8_t> buffer = ThreadBuffer(length);
    if (buffer.size() < length) return ENOMEM;
    std::size_t got = 0;
    const int error = ReadAll(fd, buffer, offset, got);
    reply.data = buffer.first(got);
    return error;
}

int FileSystem::Write(const Requestor& who, fuse_file_info& file, fuse_bufvec& data, off_t offset,
                      std::size_t& written) noexcept {
    FileHandle& handle = Handle(file);
    const int error = WriteData(who, handle, data, offset, file.writepage != 0, written);
    if (error == 0 && ClearSetIdBits(who, handle.Fd())) InvalidateAttributes(handle.Node());
    return error;
}

int FileSystem::WriteData(const Requestor& who, FileHandle& handle, fuse_bufvec& data, off_t offset, bool cached,
                          std::size_t& written) noexcept {
    if (handle.Node().Filtered()) return WriteFiltered(who, handle, data, offset, cached, written);
    const std::size_t length = fuse_buf_size(&data);
    if (handle.DirectAligned(static_cast<std::uint64_t>(offset), length)) {
        // O_DIRECT needs aligned memory, which the request's own buffer never is.
        std::span<std::uint8_t> copy;
        const int error = CopyToThreadBuffer(data, copy);
        return error != 0 ? error : WriteAll(handle.Fd(), copy.data(), copy.size(), offset, written);
    }
    const int fd = handle.BufferedFd();
    if (fd < 0) return LastError();
    if (data.count == 1 && (data.buf[0].flags & FUSE_BUF_IS_FD) == 0)
        return WriteAll(fd, static_cast<const std::uint8_t*>(data.buf[0].mem), length, offset, written);
    fuse_bufvec into = FUSE_BUFVEC_INIT(length);
    into.buf[0].flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
    into.buf[0].fd = fd;
    into.buf[0].pos = offset;
    const ssize_t copied = fuse_buf_copy(&into, &data, static_cast<fuse_buf_copy_flags>(0));
    if (copied < 0) return static_cast<int>(-copied);
    written = static_cast<std::size_t>(copied);
    return 0;
}

int FileSystem::Fallocate(const Requestor& who, fuse_file_info& file, int mode, off_t offset, off_t length) noexcept {
    // Punching, zeroing or shifting ranges would change a filtered file's bytes without a write
    // the filter sees (a header left plain over enciphered data): refused, as file systems
    // without these modes refuse them. Reserving space passes.
    constexpr int Reshaping =
        FALLOC_FL_PUNCH_HOLE | FALLOC_FL_ZERO_RANGE | FALLOC_FL_COLLAPSE_RANGE | FALLOC_FL_INSERT_RANGE;
    if ((mode & Reshaping) != 0 && Handle(file).Node().Filtered()) return EOPNOTSUPP;
    if (::fallocate(Handle(file).Fd(), mode, offset, length) != 0) return LastError();
    if (ClearSetIdBits(who, Handle(file).Fd())) InvalidateAttributes(Handle(file).Node());
    return 0;
}

}  // namespace qbx::fuse
