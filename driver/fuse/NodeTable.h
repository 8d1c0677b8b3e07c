#pragma once
// The nodes the kernel knows, one per underlying inode, so that each file is opened once by
// path and every later request finds it by its node id.

#include "driver/fuse/FileNode.h"
#include "platform/UniqueFd.h"

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace qbx::fuse {

class NodeTable {
public:
    explicit NodeTable(FileSystem& fileSystem) noexcept : fileSystem_(fileSystem) {}
    NodeTable(const NodeTable&) = delete;
    NodeTable& operator=(const NodeTable&) = delete;

    // The node of the file that pathFd (O_PATH) and st describe, counting one more kernel lookup.
    // A node already known keeps its own descriptor and pathFd is closed. Null without memory.
    FileNode* Remember(platform::UniqueFd pathFd, const struct stat& st) noexcept;
    // The kernel dropped lookups of node; the node and its descriptor go when none are left.
    void Forget(FileNode& node, std::uint64_t lookups) noexcept;
    std::size_t Size() const noexcept;

private:
    struct Key {
        dev_t device;
        ino_t inode;
        bool operator==(const Key&) const noexcept = default;
    };
    struct KeyHash {
        std::size_t operator()(const Key& key) const noexcept { return key.inode * 31 + key.device; }
    };

    FileSystem& fileSystem_;
    mutable std::mutex lock_;  // guards nodes_ and the lookup count of every node in it
    std::unordered_map<Key, std::unique_ptr<FileNode>, KeyHash> nodes_;
};

}  // namespace qbx::fuse
