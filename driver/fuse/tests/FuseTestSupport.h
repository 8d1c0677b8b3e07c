#pragma once
// Support for tests over real mounts: what the machine must offer, temporary folders, real
// processes with a time limit, descriptor counts and unmounting with retries.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace qbx::fuse::test {

// Why real-mount tests cannot run here (not root, no /dev/fuse); empty when they can.
std::string FuseUnavailable();
// Why the kernel offers no FUSE passthrough (before 6.9, or built without it); empty when it does.
std::string PassthroughMissing();

#define QBX_REQUIRE_FUSE()                                                                                   \
    do {                                                                                                     \
        if (const std::string why = ::qbx::fuse::test::FuseUnavailable(); !why.empty()) GTEST_SKIP() << why; \
    } while (false)

// A fresh folder on a disk file system (so that O_DIRECT works), removed with its content.
class TempFolder {
public:
    TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder();
    const std::string& Path() const { return path_; }

private:
    std::string path_;
};

struct ProcessResult {
    int exitCode = -1;   // -1 when killed by a signal or timed out
    std::string output;  // standard output
};

// Another user for a child process.
struct RunAs {
    uid_t uid;
    gid_t gid;
    std::vector<gid_t> groups;
};

// Runs argv (looked up on PATH, no shell) and waits at most limit; a process that takes longer
// is killed. input: a file to read standard input from.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::optional<RunAs>& as = std::nullopt,
                         std::chrono::milliseconds limit = std::chrono::seconds(20), const std::string& input = {});

// The exit code of child pid, 128 + the signal when a signal ended it, -1 when it did not end
// within limit (it is then not reaped).
int WaitExited(pid_t pid, std::chrono::milliseconds limit);

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& content);
// Bytes that differ at every position, so that a misplaced block shows.
std::string Pattern(std::size_t length, unsigned seed);

std::size_t OpenDescriptors(pid_t pid);
// Descriptors of pid that are not O_PATH and name path.
std::size_t DataDescriptorsOn(pid_t pid, const std::string& path);
// The open flags of pid's first non-O_PATH descriptor other than except that names path, or -1.
int FlagsOfDescriptorOn(pid_t pid, const std::string& path, int except = -1);

// Whether error is how a folder whose daemon is gone answers: ENOTCONN once the connection is
// cut; served over io_uring, for a moment before that its requests are cancelled or aborted.
bool CutOff(int error);
// Whether a FUSE mount (live or dead) sits on path.
bool FuseMounted(const std::string& path);
// Unmounts whatever FUSE mount sits on path, retrying while it is busy, detaching it lazily
// at the end. True when nothing is mounted there any more.
bool UnmountWithRetries(const std::string& path, std::chrono::milliseconds limit = std::chrono::seconds(5));
// Cuts the kernel's connection to the server of the FUSE mount on path, failing every request
// that waits for it: the one way to free a process stuck on a server that no longer answers.
// True when the connection was found and cut.
bool AbortFuseConnection(const std::string& path);

}  // namespace qbx::fuse::test
