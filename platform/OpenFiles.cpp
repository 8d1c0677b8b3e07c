/*
 * Maps each regular file held open to its holders, keyed by device and inode. It lists /proc,
 * keeps entries named by a whole number other than the caller's pid, and stats every link in each
 * one's fd folder. A process whose folder exists but cannot be opened or listed marks the result
 * incomplete; one that has ended meanwhile does not.
 */
#include "platform/OpenFiles.h"

#include "platform/UniqueFd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

namespace qbx::platform {
namespace {

struct DirClose {
    void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirPtr = std::unique_ptr<DIR, DirClose>;

bool IsNumber(std::string_view name, pid_t& value) {
    const auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), value);
    // Requiring the parse to cover the whole name skips entries such as "self" and "12a".
    return error == std::errc() && end == name.data() + name.size();
}

// False when the process's descriptors could not be read though it still exists.
bool AddDescriptorsOf(int procFd, pid_t pid, const char* name, OpenFiles& files) {
    const std::string folder = std::string(name) + "/fd";
    UniqueFd fdFolder(::openat(procFd, folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fdFolder) return errno == ENOENT || errno == ESRCH;  // the process has ended meanwhile
    DirPtr dir(::fdopendir(fdFolder.Get()));
    if (dir == nullptr) return false;
    // closedir will close this descriptor, so UniqueFd must let go of it or it would be closed
    // twice.
    fdFolder.Release();  // the DIR's now
    while (const dirent* entry = ::readdir(dir.get())) {
        if (entry->d_name[0] == '.') continue;
        struct stat about {};
        // fstatat follows each fd link to the open file itself. Sockets, pipes and links that
        // vanished meanwhile fail the stat or the regular-file test and are left out.
        if (::fstatat(::dirfd(dir.get()), entry->d_name, &about, 0) == 0 && S_ISREG(about.st_mode))
            files.holders[{about.st_dev, about.st_ino}].push_back(pid);
    }
    return true;
}

}  // namespace

std::vector<pid_t> OpenFiles::HoldersOf(dev_t device, ino_t inode) const {
    const auto found = holders.find({device, inode});
    return found == holders.end() ? std::vector<pid_t>{} : found->second;
}

OpenFiles OpenFilesOfOtherProcesses() {
    OpenFiles files;
    UniqueFd procFd(::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DirPtr proc(procFd ? ::fdopendir(procFd.Get()) : nullptr);
    if (proc == nullptr) {
        files.complete = false;
        return files;
    }
    procFd.Release();
    const pid_t self = ::getpid();
    while (const dirent* entry = ::readdir(proc.get())) {
        pid_t pid = 0;
        if (!IsNumber(entry->d_name, pid) || pid == self) continue;
        if (!AddDescriptorsOf(::dirfd(proc.get()), pid, entry->d_name, files)) files.complete = false;
    }
    return files;
}

}  // namespace qbx::platform
