// Opens of one file served both ways: the kernel fails an open (EIO) that would mix opens it
// serves from the file itself with opens through the engine, so the engine keeps them apart per
// file, whichever comes first, and the bytes stay the same through every open.

#include "driver/fuse/tests/FuseTestSupport.h"
#include "driver/fuse/tests/MountedFolder.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

// Opens made with O_SYNC must reach the engine, with or without the page cache as the engine's
// option says; those made with O_NOATIME join passthrough opens; every other open wants one.
class ChoosingHooks final : public Hooks {
public:
    int Open(OpenOp& op) noexcept override {
        if ((op.Flags() & O_SYNC) == O_SYNC) {
            op.SetPassthrough(PassthroughChoice::Refused);
        } else {
            op.SetPassthrough((op.Flags() & O_NOATIME) != 0 ? PassthroughChoice::Joined : PassthroughChoice::Wanted);
        }
        return op.Perform();
    }
};

struct SharedPage {
    explicit SharedPage(int fd) noexcept : at(::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)) {}
    SharedPage(const SharedPage&) = delete;
    SharedPage& operator=(const SharedPage&) = delete;
    ~SharedPage() {
        if (at != MAP_FAILED) ::munmap(at, 4096);
    }
    void* at;
};

class PassthroughMixTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        if (const std::string why = PassthroughMissing(); !why.empty()) GTEST_SKIP() << why;
        EngineOptions options;
        options.directIo = GetParam();
        mount_.emplace(hooks_, options);
        ASSERT_TRUE(mount_->Ready());
        ASSERT_TRUE(mount_->Engine().PassthroughOn()) << "the kernel offers passthrough, the engine must take it";
        WriteFile(Path(), Pattern(8192, 1));
    }

    std::string Path() const { return mount_->Mounted("mixed.dat"); }
    platform::UniqueFd Open(int flags) const {
        return platform::UniqueFd(::open(Path().c_str(), O_RDWR | O_CLOEXEC | flags));
    }

    // Each descriptor writes its own bytes; all of them then read the same file, as it lies underneath.
    void WriteAndCompare(const std::vector<int>& descriptors) {
        std::string expected = Pattern(8192, 1);
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            const std::string mark = "mark" + std::to_string(i);
            ASSERT_EQ(::pwrite(descriptors[i], mark.data(), mark.size(), static_cast<off_t>(100 * i)),
                      static_cast<ssize_t>(mark.size()));
            expected.replace(100 * i, mark.size(), mark);
        }
        for (const int fd : descriptors) {
            std::string got(8192, '\0');
            ASSERT_EQ(::pread(fd, got.data(), got.size(), 0), 8192);
            EXPECT_TRUE(got == expected) << "through descriptor " << fd;
        }
        EXPECT_TRUE(ReadFile(mount_->Underlying("mixed.dat")) == expected);
    }

    ChoosingHooks hooks_;
    std::optional<MountedFolder> mount_;
};

// The file open through the engine and mapped shared (its page cache in use): opens that want
// passthrough take the engine's path too.
TEST_P(PassthroughMixTest, OpensBesideAnEngineOpenTakeTheEnginesPath) {
    const platform::UniqueFd engine = Open(O_SYNC);
    ASSERT_TRUE(engine) << std::strerror(errno);
    SharedPage mapped(engine.Get());
    ASSERT_NE(mapped.at, MAP_FAILED) << std::strerror(errno);
    const platform::UniqueFd wanting = Open(0);
    const platform::UniqueFd joining = Open(O_NOATIME);
    ASSERT_TRUE(wanting) << std::strerror(errno);
    ASSERT_TRUE(joining) << std::strerror(errno);
    WriteAndCompare({engine.Get(), wanting.Get(), joining.Get()});
    std::memcpy(static_cast<char*>(mapped.at) + 1000, "mapped", 6);
    ASSERT_EQ(::msync(mapped.at, 4096, MS_SYNC), 0);
    std::string got(6, '\0');
    ASSERT_EQ(::pread(wanting.Get(), got.data(), 6, 1000), 6);
    EXPECT_EQ(got, "mapped");
}

// The file served by passthrough: an open that must reach the engine fails as busy until the
// passthrough opens are closed; one that may join them does.
TEST_P(PassthroughMixTest, AnOpenThatMustReachTheEngineWaitsForPassthroughOpensToClose) {
    {
        const platform::UniqueFd wanting = Open(0);
        ASSERT_TRUE(wanting) << std::strerror(errno);
        const platform::UniqueFd joining = Open(O_NOATIME);
        ASSERT_TRUE(joining) << std::strerror(errno);
        EXPECT_FALSE(Open(O_SYNC));
        EXPECT_EQ(errno, ETXTBSY);
        WriteAndCompare({wanting.Get(), joining.Get()});
    }
    const platform::UniqueFd engine = Open(O_SYNC);
    ASSERT_TRUE(engine) << std::strerror(errno);
    SharedPage mapped(engine.Get());
    EXPECT_NE(mapped.at, MAP_FAILED) << std::strerror(errno);
}

// A write served by the kernel from the file itself clears set-ID bits as the engine does
// (SetIdBits in PassThroughTest).
TEST_P(PassthroughMixTest, AWriteFromSomeoneElseClearsSetIdBits) {
    WriteFile(mount_->Underlying("setid"), "x");
    ASSERT_EQ(::chmod(mount_->Underlying("setid").c_str(), 06777), 0);
    const TempFolder source;
    const std::string from = source.Path() + "/bytes";
    WriteFile(from, "written");
    ASSERT_EQ(RunProcess({"dd", "if=" + from, "of=" + mount_->Mounted("setid"), "conv=notrunc", "status=none"},
                         RunAs{1234, 1234, {}})
                  .exitCode,
              0);
    struct stat st {};
    ASSERT_EQ(::stat(mount_->Underlying("setid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    struct statx seen {};
    ASSERT_EQ(::statx(AT_FDCWD, mount_->Mounted("setid").c_str(), 0, STATX_MODE, &seen), 0);
    EXPECT_EQ(seen.stx_mode & 07777, 0777u);
}

// Set-ID bits are given only while no passthrough open may write the file; a read-only one
// does not stand in the way.
TEST_P(PassthroughMixTest, SetIdBitsWaitForPassthroughWritersToClose) {
    {
        const platform::UniqueFd writer = Open(0);
        ASSERT_TRUE(writer) << std::strerror(errno);
        EXPECT_NE(::chmod(Path().c_str(), 04755), 0);
        EXPECT_EQ(errno, ETXTBSY);
        EXPECT_EQ(::chmod(Path().c_str(), 0700), 0);
    }
    const platform::UniqueFd reader(::open(Path().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(reader);
    EXPECT_EQ(::chmod(Path().c_str(), 04755), 0) << std::strerror(errno);
    struct stat st {};
    ASSERT_EQ(::stat(mount_->Underlying("mixed.dat").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 04755u);
}

INSTANTIATE_TEST_SUITE_P(EngineOpens, PassthroughMixTest, ::testing::Bool(),
                         [](const auto& row) { return std::string(row.param ? "direct" : "cached"); });

}  // namespace
}  // namespace qbx::fuse::test
