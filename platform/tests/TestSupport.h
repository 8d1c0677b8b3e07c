#pragma once
// Shared by the platform tests: a temporary <root> per test, and running a piece of a test in a
// child process (as another user, or as a second writer).

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace qbx::platform::test {

inline constexpr uid_t NobodyUid = 65534;

class TempRoot : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (std::filesystem::temp_directory_path() / "qbx-root.XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
        ::setenv("QBX_ROOT", root_.c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("QBX_ROOT");
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
    const std::filesystem::path& Root() const { return root_; }

private:
    std::filesystem::path root_;
};

// Runs body in a forked child and gives its exit status (body's result), -1 when it did not
// exit normally. With uid set, the child first drops to that user.
inline int RunInChild(const std::function<int()>& body, uid_t uid = static_cast<uid_t>(-1)) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (uid != static_cast<uid_t>(-1) && (::setgid(uid) != 0 || ::setuid(uid) != 0)) ::_exit(120);
        ::_exit(body());
    }
    int status = 0;
    if (pid < 0 || ::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

}  // namespace qbx::platform::test
