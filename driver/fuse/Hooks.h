#pragma once
// What a filter sees of the file operations on an attached folder. The engine hands each open,
// each read and write of a filtered file, and each last close to a Hooks object. A hook wraps
// one operation: it may look at it, refuse it by returning an errno, run it with Perform() (at
// most once), change its data, and decide how the open is cached. Returning 0 means the
// operation was performed; the engine then answers the kernel.

#include "driver/fuse/FileHandle.h"
#include "driver/fuse/FileNode.h"
#include "driver/fuse/Requestor.h"
#include "platform/UniqueFd.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace qbx::fuse {

class FileSystem;

enum class OpenDisposition {
    Opened,       // an existing file, left as it was
    Created,      // a new file
    Overwritten,  // an existing file, truncated by the open (O_TRUNC)
};

// An open or create of anything but a folder.
class OpenOp {
public:
    const Requestor& Who() const noexcept { return who_; }
    // The caller's open flags; O_CREAT for a create.
    int Flags() const noexcept { return flags_; }
    // The file; null before Perform() of a create, when the file may not exist yet.
    FileNode* Node() const noexcept { return node_; }
    // The file's full path, also before Perform() of a create; empty when it is gone.
    std::string Path() const;

    // Opens, or creates, the underlying file: 0 or an errno.
    int Perform() noexcept;
    // After Perform(): the open's underlying descriptor and what the open did.
    int Fd() const noexcept { return fd_.Get(); }
    OpenDisposition Disposition() const noexcept { return disposition_; }

    // Whether the kernel's page cache is bypassed for this open, so that every read and write of
    // every process reaches the engine. Starts as the engine's option says.
    bool DirectIo() const noexcept { return directIo_; }
    void SetDirectIo(bool directIo) noexcept { directIo_ = directIo; }
    // Whether the kernel may serve this open's reads, writes and mappings from the file itself
    // (where it offers it): they then never reach the engine or the hooks. Starts Refused.
    void SetPassthrough(PassthroughChoice choice) noexcept { passthrough_ = choice; }

    // The hook's state of this open, handed to the handle when the open stands.
    void Keep(std::unique_ptr<OpenState> state) noexcept { state_ = std::move(state); }

private:
    friend class FileSystem;
    OpenOp(FileSystem& fileSystem, const Requestor& who, int flags, bool directIo) noexcept
        : fileSystem_(fileSystem), who_(who), flags_(flags), directIo_(directIo) {}

    FileSystem& fileSystem_;
    const Requestor& who_;
    int flags_;
    bool directIo_;
    PassthroughChoice passthrough_ = PassthroughChoice::Refused;
    FileNode* node_ = nullptr;
    FileNode* parent_ = nullptr;  // a create: the folder, the name and the mode
    const char* name_ = nullptr;
    mode_t mode_ = 0;
    bool performed_ = false;
    bool remembered_ = false;  // a create counted a kernel lookup of node_
    platform::UniqueFd fd_;
    OpenDisposition disposition_ = OpenDisposition::Opened;
    std::uint32_t directAlign_ = 0;
    struct stat attributes_ {};  // a create: the new file's
    std::unique_ptr<OpenState> state_;
};

// A read of a filtered file.
class ReadOp {
public:
    const Requestor& Who() const noexcept { return who_; }
    FileNode& Node() const noexcept { return handle_.Node(); }
    int Fd() const noexcept { return handle_.Fd(); }
    OpenState* State() const noexcept { return handle_.State(); }
    // False when the read fills the kernel's page cache, from which later reads of any process
    // are served without reaching the engine.
    bool DirectIo() const noexcept { return handle_.DirectIo(); }
    // The kernel fills its page cache with these bytes (a mapping, sendfile, splice, or an open
    // made without direct I/O): whatever they are, every process may be served them later.
    bool Cached() const noexcept { return cached_; }
    std::uint64_t Offset() const noexcept { return offset_; }
    std::size_t Length() const noexcept { return length_; }

    // Reads from the underlying file: 0 or an errno. Data() then holds the bytes read (fewer
    // than Length() at the end of the file), which the hook may change in place.
    int Perform() noexcept { return Perform(offset_, length_); }
    // The same over a range that covers the asked one: Data() holds the whole range read, and
    // the caller is answered the asked part of it.
    int Perform(std::uint64_t offset, std::size_t length) noexcept;
    std::span<std::uint8_t> Data() const noexcept { return data_; }
    // Bytes of Data() the engine clears once the reply is sent (what the hook deciphered).
    void WipeAfterReply(std::span<std::uint8_t> bytes) noexcept { wipe_ = bytes; }

private:
    friend class FileSystem;
    ReadOp(FileSystem& fileSystem, const Requestor& who, FileHandle& handle, std::uint64_t offset, std::size_t length,
           bool cached) noexcept
        : fileSystem_(fileSystem), who_(who), handle_(handle), offset_(offset), length_(length), cached_(cached) {}

    FileSystem& fileSystem_;
    const Requestor& who_;
    FileHandle& handle_;
    std::uint64_t offset_;
    std::size_t length_;
    bool cached_;
    bool performed_ = false;
    std::uint64_t dataOffset_ = 0;
    std::span<std::uint8_t> data_;
    std::span<std::uint8_t> wipe_;
};

// A write of a filtered file.
class WriteOp {
public:
    const Requestor& Who() const noexcept { return who_; }
    FileNode& Node() const noexcept { return handle_.Node(); }
    int Fd() const noexcept { return handle_.Fd(); }
    OpenState* State() const noexcept { return handle_.State(); }
    bool DirectIo() const noexcept { return handle_.DirectIo(); }
    // The kernel writes back pages of its page cache (a shared mapping): their bytes are what
    // the cache held, not a caller's buffer.
    bool Cached() const noexcept { return cached_; }
    std::uint64_t Offset() const noexcept { return offset_; }
    // The engine's copy of the caller's bytes: the hook may change them in place before
    // Perform(); the caller's own memory is never touched.
    std::span<std::uint8_t> Data() const noexcept { return data_; }

    // Writes Data() at Offset() to the underlying file: 0 or an errno.
    int Perform() noexcept { return Perform(offset_, data_); }
    // Writes bytes at offset instead, a range that covers the caller's (the caller's bytes
    // merged into it); Written() counts the caller's bytes that reached the file.
    int Perform(std::uint64_t offset, std::span<const std::uint8_t> bytes) noexcept;
    std::size_t Written() const noexcept { return written_; }

private:
    friend class FileSystem;
    WriteOp(FileSystem& fileSystem, const Requestor& who, FileHandle& handle, std::uint64_t offset,
            std::span<std::uint8_t> data, bool cached) noexcept
        : fileSystem_(fileSystem), who_(who), handle_(handle), offset_(offset), data_(data), cached_(cached) {}

    FileSystem& fileSystem_;
    const Requestor& who_;
    FileHandle& handle_;
    std::uint64_t offset_;
    std::span<std::uint8_t> data_;
    bool cached_;
    bool performed_ = false;
    std::size_t written_ = 0;
};

// The last close of an open: every descriptor that shared it is closed.
class CleanupOp {
public:
    // The process that closed the last descriptor.
    const Requestor& Who() const noexcept { return who_; }
    FileNode& Node() const noexcept { return handle_.Node(); }
    int Fd() const noexcept { return handle_.Fd(); }
    OpenState* State() const noexcept { return handle_.State(); }
    bool DirectIo() const noexcept { return handle_.DirectIo(); }

private:
    friend class FileSystem;
    CleanupOp(const Requestor& who, FileHandle& handle) noexcept : who_(who), handle_(handle) {}

    const Requestor& who_;
    FileHandle& handle_;
};

class Hooks {
public:
    virtual ~Hooks() = default;
    // A refused open (an errno after Perform()) is closed again and fails with that errno.
    virtual int Open(OpenOp& op) noexcept { return op.Perform(); }
    virtual int Read(ReadOp& op) noexcept { return op.Perform(); }
    virtual int Write(WriteOp& op) noexcept { return op.Perform(); }
    virtual void Cleanup(CleanupOp&) noexcept {}
};

}  // namespace qbx::fuse
