// Operations on names: creating, linking, removing and renaming entries of a folder.

#include "driver/fuse/CallerIdentity.h"
#include "driver/fuse/FileSystem.h"
#include "driver/fuse/LastError.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qbx::fuse {

namespace {

// Runs create as the caller (see CallerIdentity): 0 or an errno.
template <class Create>
int AsCaller(const Requestor& who, Create create) noexcept {
    // The caller's uid and gid are held until the return. If they cannot be taken, nothing is
    // created and the result is EPERM.
    const CallerIdentity identity(who.Uid(), who.Gid());
    if (!identity.Taken()) return EPERM;
    // LastError is read inside the return expression, before identity's destructor runs, so it
    // sees create's errno.
    return create() == 0 ? 0 : LastError();
}

}  // namespace

int FileSystem::MakeNode(const Requestor& who, fuse_ino_t parent, const char* name, mode_t mode, dev_t device,
                         fuse_entry_param& entry) noexcept {
    FileNode& folder = Node(parent);
    // Created under the caller's identity, so the new entry belongs to the caller.
    // LookupAfterCreate then builds the entry the kernel gets.
    const int error = AsCaller(who, [&] { return ::mknodat(folder.PathFd(), name, mode, device); });
    return error != 0 ? error : LookupAfterCreate(folder, name, entry);
}

int FileSystem::MakeDirectory(const Requestor& who, fuse_ino_t parent, const char* name, mode_t mode,
                              fuse_entry_param& entry) noexcept {
    FileNode& folder = Node(parent);
    const int error = AsCaller(who, [&] { return ::mkdirat(folder.PathFd(), name, mode); });
    return error != 0 ? error : LookupAfterCreate(folder, name, entry);
}

int FileSystem::MakeSymlink(const Requestor& who, const char* target, fuse_ino_t parent, const char* name,
                            fuse_entry_param& entry) noexcept {
    FileNode& folder = Node(parent);
    const int error = AsCaller(who, [&] { return ::symlinkat(target, folder.PathFd(), name); });
    return error != 0 ? error : LookupAfterCreate(folder, name, entry);
}

int FileSystem::Link(fuse_ino_t ino, fuse_ino_t parent, const char* name, fuse_entry_param& entry) noexcept {
    FileNode& folder = Node(parent);
    // With AT_EMPTY_PATH and an empty name, linkat links the file the node's descriptor refers to
    // rather than a name. Unlike the creates above, this does not run as the caller.
    if (::linkat(Node(ino).PathFd(), "", folder.PathFd(), name, AT_EMPTY_PATH) != 0) return LastError();
    return LookupAfterCreate(folder, name, entry);
}

int FileSystem::Unlink(fuse_ino_t parent, const char* name) noexcept {
    // Removal acts on a name relative to the parent's descriptor. Any errno from unlinkat, such as
    // EISDIR or ENOTEMPTY, goes back unchanged.
    return ::unlinkat(Node(parent).PathFd(), name, 0) == 0 ? 0 : LastError();
}

int FileSystem::RemoveDirectory(fuse_ino_t parent, const char* name) noexcept {
    return ::unlinkat(Node(parent).PathFd(), name, AT_REMOVEDIR) == 0 ? 0 : LastError();
}

int FileSystem::Rename(fuse_ino_t parent, const char* name, fuse_ino_t newParent, const char* newName,
                       unsigned flags) noexcept {
    // The kernel's flags go to renameat2 unchanged, so RENAME_NOREPLACE and RENAME_EXCHANGE take
    // effect here and their errors are returned as given.
    return ::renameat2(Node(parent).PathFd(), name, Node(newParent).PathFd(), newName, flags) == 0 ? 0 : LastError();
}

}  // namespace qbx::fuse
