/*
 * Checks ProcessImageName, which reports a process's image name. A Sleeper forks a copy of sleep
 * under a chosen file name, waits for the exec to take effect, and is killed and reaped when it
 * goes out of scope. The tests check three things: the name is cut to ImageNameChars characters,
 * it survives deletion of the executable, and it is empty for a process that has exited and been
 * reaped. The image name of Requestor(0, 0, 0) is also empty.
 */
#include "driver/fuse/Requestor.h"
#include "driver/fuse/tests/FuseTestSupport.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

namespace qbx::fuse {
namespace {

// A copy of sleep under name, running; killed when destroyed.
class Sleeper {
public:
    // The copy gets owner rwx so it can run. The child sleeps 30 s, and _exit(127) keeps a failed
    // exec from running the test's code in the child.
    Sleeper(const std::string& folder, const std::string& name) : path_(folder + "/" + name) {
        std::filesystem::copy_file("/bin/sleep", path_);
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(path_.c_str(), path_.c_str(), "30", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // Until exec has happened the child still runs this program.
        ImageNameBuffer buffer;
        // Waits at most 500 rounds of 2 ms, about 1 s, for the requested name cut to
        // ImageNameChars; after that the test goes on anyway.
        for (int i = 0; i < 500 && ProcessImageName(pid_, buffer) != name.substr(0, ImageNameChars); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    // waitpid after SIGKILL reaps the child so no zombie remains.
    ~Sleeper() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    pid_t Pid() const { return pid_; }
    const std::string& Path() const { return path_; }

private:
    std::string path_;
    pid_t pid_ = -1;
};

TEST(ProcessImageName, IsTheExecutablesFileNameCutTo15Characters) {
    test::TempFolder folder;
    Sleeper sleeper(folder.Path(), "a-program-with-a-long-name");
    ImageNameBuffer buffer;
    // The 26-character name keeps its first 15 characters, and the buffer holds the same text
    // NUL-terminated.
    EXPECT_EQ(ProcessImageName(sleeper.Pid(), buffer), "a-program-with-");
    EXPECT_STREQ(buffer.data(), "a-program-with-");
}

TEST(ProcessImageName, StaysTheSameWhenTheExecutableIsDeleted) {
    test::TempFolder folder;
    Sleeper sleeper(folder.Path(), "sqlservr");
    std::filesystem::remove(sleeper.Path());
    ImageNameBuffer buffer;
    EXPECT_EQ(ProcessImageName(sleeper.Pid(), buffer), "sqlservr");
}

TEST(ProcessImageName, IsEmptyForAProcessThatIsGone) {
    // The child exits at once and waitpid reaps it, so the pid no longer names a running process.
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    ::waitpid(pid, nullptr, 0);
    ImageNameBuffer buffer;
    EXPECT_EQ(ProcessImageName(pid, buffer), "");
    EXPECT_EQ(Requestor(0, 0, 0).ImageName(), "");
}

}  // namespace
}  // namespace qbx::fuse
