#pragma once
// Which files other processes hold open, from /proc/*/fd: every regular file by device and
// inode with the processes that hold it. Only root sees every process's descriptors; for
// anybody else the picture is incomplete and says so.

#include <sys/types.h>

#include <map>
#include <utility>
#include <vector>

namespace qbx::platform {

struct OpenFiles {
    std::map<std::pair<dev_t, ino_t>, std::vector<pid_t>> holders;
    // False when the descriptors of some process could not be read.
    bool complete = true;

    // The other processes that hold the file open; empty when none is known to.
    std::vector<pid_t> HoldersOf(dev_t device, ino_t inode) const;
};

// Every process but the calling one.
OpenFiles OpenFilesOfOtherProcesses();

}  // namespace qbx::platform
