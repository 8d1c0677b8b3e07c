#pragma once
// A temporary folder with the engine attached in this process: it takes a descriptor of the
// folder before mounting (to compare with what lies underneath), mounts, waits until the mount
// answers, and on destruction unmounts and checks that no descriptor was left behind.

#include "driver/fuse/AttachedFolder.h"
#include "driver/fuse/EngineOptions.h"
#include "driver/fuse/Hooks.h"
#include "driver/fuse/tests/FuseTestSupport.h"
#include "platform/UniqueFd.h"

#include <chrono>
#include <memory>
#include <string>

namespace qbx::fuse::test {

class MountedFolder {
public:
    explicit MountedFolder(Hooks& hooks, const EngineOptions& options = {});
    MountedFolder(const MountedFolder&) = delete;
    MountedFolder& operator=(const MountedFolder&) = delete;
    ~MountedFolder();

    // Whether the mount is up; a test stops when it is not.
    bool Ready() const { return attached_ != nullptr; }
    const std::string& Path() const { return folder_.Path(); }
    std::string Mounted(const std::string& name) const { return folder_.Path() + "/" + name; }
    // The same name underneath the mount, through the descriptor taken before mounting; usable
    // by this process and, being absolute, by its children.
    std::string Underlying(const std::string& name) const;
    FileSystem& Engine() { return attached_->Engine(); }

    // Unmounts now; true when every open was closed within grace.
    bool Detach(std::chrono::milliseconds grace = std::chrono::seconds(2));

private:
    TempFolder folder_;
    platform::UniqueFd underlying_;
    std::size_t descriptorsBefore_ = 0;
    std::unique_ptr<AttachedFolder> attached_;
};

}  // namespace qbx::fuse::test
