/*
 * Mounts the engine over a temporary folder for one test and takes it down again. The constructor
 * opens a path descriptor of the folder and counts this process's open descriptors, both before
 * the mount exists, then attaches and waits for a stat of the folder to be answered. Detach may be
 * called by the test and again by the destructor. The destructor also unmounts with retries and,
 * only if the mount had come up, compares the descriptor count with the one taken at construction.
 */
#include "driver/fuse/tests/MountedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace qbx::fuse::test {

namespace {

constexpr auto ReadyLimit = std::chrono::seconds(5);

// Whether a stat of path is answered within the limit; the stat runs apart, so that a mount
// that never answers does not hold the test.
bool Answers(const std::string& path) {
    // Shared with the detached thread, so the promise outlives a timed-out wait; a late answer
    // sets a value nobody reads.
    auto answered = std::make_shared<std::promise<bool>>();
    std::future<bool> result = answered->get_future();
    std::thread([path, answered] {
        struct stat st {};
        answered->set_value(::stat(path.c_str(), &st) == 0);
    }).detach();
    // get() is reached only once the future is ready, so it never blocks here.
    return result.wait_for(ReadyLimit) == std::future_status::ready && result.get();
}

}  // namespace

MountedFolder::MountedFolder(Hooks& hooks, const EngineOptions& options)
    : underlying_(::open(folder_.Path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
      descriptorsBefore_(OpenDescriptors(::getpid())) {
    std::string error;
    attached_ = AttachedFolder::Attach(folder_.Path(), options, hooks, error);
    if (!attached_) {
        ADD_FAILURE() << "attach failed: " << error;
        return;
    }
    if (!Answers(folder_.Path())) {
        ADD_FAILURE() << "the mount did not answer within " << ReadyLimit.count() << " s";
        // Zero grace takes the mount down at once, so Ready() then reports false to the test.
        Detach(std::chrono::milliseconds(0));
    }
}

std::string MountedFolder::Underlying(const std::string& name) const {
    return "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(underlying_.Get()) + "/" + name;
}

bool MountedFolder::Detach(std::chrono::milliseconds grace) {
    // A second call, such as the destructor's after an explicit Detach, finds nothing attached and
    // reports true.
    if (!attached_) return true;
    const bool drained = attached_->Detach(grace);
    attached_.reset();
    EXPECT_FALSE(FuseMounted(folder_.Path()));
    return drained;
}

MountedFolder::~MountedFolder() {
    // Read before Detach clears attached_, so the descriptor check runs only for a mount that came
    // up.
    const bool wasAttached = Ready();
    Detach();
    UnmountWithRetries(folder_.Path());
    if (wasAttached) {
        EXPECT_EQ(OpenDescriptors(::getpid()), descriptorsBefore_) << "descriptors left open by the engine";
    }
}

}  // namespace qbx::fuse::test
