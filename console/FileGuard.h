#pragma once
// What may not be changed offline right now: files that other processes hold open (SQL Server
// takes no lock that the no-sharing open would meet) and files in folders the filter is attached
// to (it would encipher a deciphered header again on its way to the disk). The picture is taken
// again once it is older than maxAge; a batch shares one guard so that it does not scan every
// process's descriptors for every file.

#include "platform/OpenFiles.h"

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

namespace qbx::console {

// The filter host's FUSE file-system type.
inline constexpr std::string_view FilterFileSystemType = "fuse.qbxflt";

class FileGuard {
public:
    explicit FileGuard(std::chrono::milliseconds maxAge = {}) : maxAge_(maxAge) {}

    bool Attached(dev_t device);
    // The other processes holding the file, and whether every process could be looked at.
    std::vector<pid_t> HoldersOf(dev_t device, ino_t inode, bool& complete);

private:
    template <class T>
    struct Picture {
        std::shared_ptr<const T> value;
        std::chrono::steady_clock::time_point taken;
    };
    template <class T, class Take>
    std::shared_ptr<const T> Current(Picture<T>& picture, Take take);

    std::chrono::milliseconds maxAge_;
    std::mutex lock_;  // guards both pictures
    Picture<std::vector<dev_t>> attached_;
    Picture<platform::OpenFiles> openFiles_;
};

}  // namespace qbx::console
