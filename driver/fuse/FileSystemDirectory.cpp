// Listing folders.

#include "driver/fuse/FileSystem.h"
#include "driver/fuse/LastError.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <new>

namespace qbx::fuse {

namespace {

// One open of a folder: its stream of entries and where the kernel's last read stopped.
struct DirectoryHandle : RegisteredOpen {
    // Takes ownership of an open stream; the destructor closes it, and with it the descriptor that
    // fdopendir adopted.
    explicit DirectoryHandle(DIR* opened) noexcept : stream(opened) {}
    ~DirectoryHandle() override { ::closedir(stream); }

    DIR* stream;
    // The d_off of the last entry given to the kernel. A read that asks for exactly this offset
    // goes on from the stream's position with no seek.
    off_t offset = 0;
    dirent* pending = nullptr;  // read but not yet handed to the kernel
};

// file.fh holds the pointer that OpenDirectory stored, and it is valid until ReleaseDirectory
// removes the handle.
DirectoryHandle& Directory(const fuse_file_info& file) noexcept { return *reinterpret_cast<DirectoryHandle*>(file.fh); }

}  // namespace

int FileSystem::OpenDirectory(fuse_ino_t ino, fuse_file_info& file) noexcept {
    // Opens "." relative to the node's descriptor, which gives a fresh descriptor for reading that
    // folder's entries.
    platform::UniqueFd fd(::openat(Node(ino).PathFd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return LastError();
    DIR* stream = ::fdopendir(fd.Get());
    if (stream == nullptr) return LastError();
    // Once fdopendir succeeds the stream owns the descriptor, so UniqueFd must let go of it or it
    // would be closed twice. If fdopendir fails, fd still owns it and closes it.
    fd.Release();
    // No handle owns the stream yet, so a failed allocation must close it here before reporting
    // ENOMEM.
    auto* handle = new (std::nothrow) DirectoryHandle(stream);
    if (handle == nullptr) {
        ::closedir(stream);
        return ENOMEM;
    }
    // Registered so that ReleaseDirectory removes it, or ReleaseAbandoned does if the kernel never
    // releases it.
    opens_.Add(*handle);
    file.fh = reinterpret_cast<std::uint64_t>(handle);
    return 0;
}

int FileSystem::ReadDirectory(fuse_req_t request, fuse_file_info& file, off_t offset, std::span<char> buffer,
                              std::size_t& length) noexcept {
    DirectoryHandle& handle = Directory(file);
    // The kernel asks for the d_off of the last entry it took. Any other offset, such as a rewind
    // to 0 or a repeat read, seeks the stream and drops the pending entry, which belonged to the
    // old position.
    if (offset != handle.offset) {
        ::seekdir(handle.stream, offset);
        handle.pending = nullptr;
        handle.offset = offset;
    }
    length = 0;
    for (;;) {
        if (handle.pending == nullptr) {
            errno = 0;
            handle.pending = ::readdir(handle.stream);
            // End of stream and errors look alike here, so errno is cleared first. An error counts
            // only when no entry was added yet; otherwise the entries gathered so far go back as
            // success.
            if (handle.pending == nullptr) return errno != 0 && length == 0 ? errno : 0;
        }
        const dirent& entry = *handle.pending;
        struct stat attributes {};
        attributes.st_ino = entry.d_ino;
        // The DT_ type values shifted left by 12 are the S_IFMT bits: DT_DIR 4 becomes 040000,
        // which is S_IFDIR. Only the inode and the type are filled in.
        attributes.st_mode = static_cast<mode_t>(entry.d_type) << 12;
        // fuse_add_direntry returns the size the entry needs even when the room left is smaller,
        // and in that case it writes nothing.
        const std::size_t needed = fuse_add_direntry(request, buffer.data() + length, buffer.size() - length,
                                                     entry.d_name, &attributes, entry.d_off);
        if (needed > buffer.size() - length) return 0;  // the entry waits for the next read
        length += needed;
        // The offset moves only after the entry is in the buffer, so an entry that did not fit is
        // sent first on the next read.
        handle.offset = entry.d_off;
        handle.pending = nullptr;
    }
}

void FileSystem::ReleaseDirectory(fuse_file_info& file) noexcept { opens_.Remove(&Directory(file)); }

int FileSystem::FsyncDirectory(bool dataOnly, fuse_file_info& file) noexcept {
    // Syncs the descriptor under the stream, which is the one OpenDirectory opened.
    const int fd = ::dirfd(Directory(file).stream);
    return (dataOnly ? ::fdatasync(fd) : ::fsync(fd)) == 0 ? 0 : LastError();
}

}  // namespace qbx::fuse
