/*
 * Keeps one FileNode per (device, inode) pair under a single mutex, each with a count of the
 * kernel's lookups of it. Remember finds or creates the node and adds one lookup. Forget subtracts
 * lookups, and at zero takes the node out of the map and destroys it after the lock is released. A
 * pointer handed out stays valid until the Forget that brings its count to zero.
 */
#include "driver/fuse/NodeTable.h"

#include <new>

namespace qbx::fuse {

FileNode* NodeTable::Remember(platform::UniqueFd pathFd, const struct stat& st) noexcept {
    // The key comes from st, not from the path, so two paths to one inode, such as hard links,
    // meet at one node.
    const Key key{st.st_dev, st.st_ino};
    std::lock_guard guard(lock_);
    try {
        // try_emplace inserts an empty pointer only for a new key; for a known key the node stays
        // as it is, and the unmoved pathFd is closed when the parameter goes out of scope.
        auto [place, added] = nodes_.try_emplace(key);
        if (added) {
            place->second.reset(new (std::nothrow) FileNode(fileSystem_, std::move(pathFd), st.st_dev, st.st_ino));
            // Without memory for the node the empty entry is taken out again, so the map never
            // holds a null pointer.
            if (!place->second) {
                nodes_.erase(place);
                return nullptr;
            }
        }
        ++place->second->lookups_;
        return place->second.get();
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void NodeTable::Forget(FileNode& node, std::uint64_t lookups) noexcept {
    std::unique_ptr<FileNode> gone;
    {
        std::lock_guard guard(lock_);
        // A count larger than the node holds is clamped, so lookups_ never wraps: 3 held and 5
        // forgotten leaves 0.
        node.lookups_ -= std::min(lookups, node.lookups_);
        if (node.lookups_ != 0) return;
        const auto place = nodes_.find(Key{node.device_, node.inode_});
        // The entry for the key must still be this very node; otherwise nothing is removed.
        if (place == nodes_.end() || place->second.get() != &node) return;
        gone = std::move(place->second);
        nodes_.erase(place);
    }
    // closed outside the lock
}

std::size_t NodeTable::Size() const noexcept {
    std::lock_guard guard(lock_);
    return nodes_.size();
}

}  // namespace qbx::fuse
