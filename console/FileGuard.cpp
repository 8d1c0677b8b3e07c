/*
 * Caches the mounted filter devices and the other processes' open files for FileGuard, and takes
 * each snapshot again under the guard's mutex once it reaches maxAge; with the default zero age,
 * every query takes it again.
 */
#include "console/FileGuard.h"

#include "platform/Mounts.h"

#include <algorithm>

namespace qbx::console {

template <class T, class Take>
std::shared_ptr<const T> FileGuard::Current(Picture<T>& picture, Take take) {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(lock_);
    // The snapshot is returned as a shared_ptr, so a caller keeps its copy even when another
    // thread replaces it.
    if (picture.value == nullptr || now - picture.taken >= maxAge_) {
        picture.value = std::make_shared<const T>(take());
        picture.taken = now;
    }
    return picture.value;
}

bool FileGuard::Attached(dev_t device) {
    const auto devices = Current(attached_, [] { return platform::MountDevicesOfType(FilterFileSystemType); });
    return std::find(devices->begin(), devices->end(), device) != devices->end();
}

std::vector<pid_t> FileGuard::HoldersOf(dev_t device, ino_t inode, bool& complete) {
    const auto files = Current(openFiles_, [] { return platform::OpenFilesOfOtherProcesses(); });
    complete = files->complete;
    return files->HoldersOf(device, inode);
}

}  // namespace qbx::console
