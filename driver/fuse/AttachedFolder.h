#pragma once
// One attached folder: the engine mounted over the folder itself, so that every process that
// uses the folder's path goes through it, while the engine reaches the files underneath
// through the folder's descriptor taken before the mount. Its own threads serve the mount.

#define FUSE_USE_VERSION 312
#include <fuse_lowlevel.h>

#include "driver/fuse/EngineOptions.h"
#include "driver/fuse/FileSystem.h"
#include "driver/fuse/Hooks.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace qbx::fuse {

class AttachedFolder {
public:
    // Mounts the engine over folder and starts serving it. Null, with the reason in error, when
    // the folder cannot be attached; a folder that already lies on a FUSE mount (attached
    // twice, or left behind by a daemon that died) is refused.
    static std::unique_ptr<AttachedFolder> Attach(const std::string& folder, const EngineOptions& options, Hooks& hooks,
                                                  std::string& error);
    AttachedFolder(const AttachedFolder&) = delete;
    AttachedFolder& operator=(const AttachedFolder&) = delete;
    ~AttachedFolder();

    const std::string& Path() const noexcept { return path_; }
    FileSystem& Engine() noexcept { return fileSystem_; }

    // Unmounts: new opens of the path see the folder underneath at once, while requests in
    // flight and files still open are served for up to grace. Then the connection is cut, so
    // what is still open fails (ENOTCONN) instead of reaching the files unfiltered. True when
    // everything was closed within grace. Idempotent.
    bool Detach(std::chrono::milliseconds grace) noexcept;

private:
    AttachedFolder(std::string path, platform::UniqueFd root, const EngineOptions& options, Hooks& hooks) noexcept;
    bool Mount(std::string& error) noexcept;
    void Serve() noexcept;
    bool WaitServed(std::chrono::milliseconds grace) noexcept;
    void CutOff() noexcept;

    const std::string path_;
    FileSystem fileSystem_;
    fuse_session* session_ = nullptr;
    dev_t mountDevice_ = 0;
    std::thread loop_;
    std::mutex lock_;  // guards served_
    std::condition_variable servedChanged_;
    bool served_ = false;  // the serving loop has returned
    bool detached_ = false;
};

}  // namespace qbx::fuse
