// Files without a record are served by the kernel from the files themselves where it offers
// passthrough (Linux 6.9 and later): what processes do through the mount, byte by byte, mapped
// or with O_DIRECT, lands on the file underneath exactly, and a database file is still
// deciphered for the server only and stays enciphered on disk.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/ExactIo.h"
#include "driver/fuse/tests/ExactIoCheck.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

constexpr std::size_t Page = 4096;

class KernelPassthroughTest : public ::testing::Test {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        if (const std::string why = PassthroughMissing(); !why.empty()) GTEST_SKIP() << why;
        host_.emplace();
        // The files underneath, through a descriptor taken before the mount covers them.
        underneath_ = platform::UniqueFd(::open(host_->Folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(underneath_);
        ASSERT_TRUE(host_->Start());
        ASSERT_EQ(host_->PlugKey(), 0);
    }

    platform::UniqueFd Underneath(const std::string& name, int flags = O_RDWR) const {
        return platform::UniqueFd(::openat(underneath_.Get(), name.c_str(), flags | O_CLOEXEC));
    }
    std::string StoredBytes(const std::string& name) const {
        const platform::UniqueFd fd = Underneath(name, O_RDONLY);
        std::string bytes(1 << 20, '\0');
        const ssize_t got = fd ? ::pread(fd.Get(), bytes.data(), bytes.size(), 0) : -1;
        return bytes.substr(0, got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    platform::UniqueFd OpenMounted(const std::string& name, int flags) const {
        return platform::UniqueFd(::open(host_->Mounted(name).c_str(), flags | O_CLOEXEC, 0644));
    }

    std::optional<FilterHost> host_;
    platform::UniqueFd underneath_;
};

// Whether the open is served from the file itself: a change made underneath shows at once,
// where a page the mount's own cache holds would show the old bytes.
TEST_F(KernelPassthroughTest, AFileWithoutARecordIsReadFromTheFileItself) {
    const platform::UniqueFd fd = OpenMounted("plain.dat", O_RDWR | O_CREAT);
    ASSERT_TRUE(fd);
    ASSERT_TRUE(PwriteString(fd.Get(), Pattern(3 * Page, 1), 0));
    ASSERT_EQ(PreadString(fd.Get(), 16, 0), Pattern(16, 1));
    const platform::UniqueFd below = Underneath("plain.dat");
    ASSERT_TRUE(PwriteString(below.Get(), "changed below!!!", 0));
    EXPECT_EQ(PreadString(fd.Get(), 16, 0), "changed below!!!");
}

TEST_F(KernelPassthroughTest, UnalignedMappedAndDirectIoLandExactlyOnTheFile) {
    std::string model;
    CheckExactIo([this](int flags) { return OpenMounted("bytes.dat", flags); }, model);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(StoredBytes("bytes.dat") == model);
}

// A database file beside files served by the kernel: the server reads it plain, everybody else
// (holding it open from before the server's open too) reads it as stored, and the disk holds it
// enciphered.
TEST_F(KernelPassthroughTest, ADatabaseFileIsStillDecipheredForTheServerOnly) {
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(2 * fileform::HEADER_BYTES, 3));
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), host_->Mounted("db.mdf"), plain).exitCode, 0);
    const platform::UniqueFd other = OpenMounted("other.dat", O_RDWR | O_CREAT);
    ASSERT_TRUE(PwriteString(other.Get(), "beside the database", 0));

    const platform::UniqueFd early = OpenMounted("db.mdf", O_RDONLY);
    ASSERT_TRUE(early);
    const ProcessResult server = host_->Read(host_->TrustedSqlServer(), host_->Mounted("db.mdf"), 0, plain.size());
    ASSERT_EQ(server.exitCode, 0);
    EXPECT_TRUE(server.output == plain);
    EXPECT_TRUE(PreadString(early.Get(), plain.size(), 0) == StoredForm(plain));
    EXPECT_TRUE(RunProcess({"cat", host_->Mounted("db.mdf")}).output == StoredForm(plain));
    EXPECT_TRUE(StoredBytes("db.mdf") == StoredForm(plain));
    EXPECT_EQ(StoredBytes("other.dat"), "beside the database");
}

// An open served by the kernel never sees the filter: a file that it made into a database file
// gets no record while it stays open, so the server's open fails (the header is enciphered in
// place all the same), and succeeds once it is closed.
TEST_F(KernelPassthroughTest, NoRecordWhileAnOpenBypassesTheFilter) {
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(2 * fileform::HEADER_BYTES, 4));
    {
        const platform::UniqueFd fd = OpenMounted("made.mdf", O_RDWR | O_CREAT);
        ASSERT_TRUE(fd);
        ASSERT_TRUE(PwriteString(fd.Get(), plain, 0));
        EXPECT_NE(host_->Read(host_->TrustedSqlServer(), host_->Mounted("made.mdf"), 0, 8).exitCode, 0);
        EXPECT_TRUE(PreadString(fd.Get(), plain.size(), 0) == StoredForm(plain));
    }
    const ProcessResult server = host_->Read(host_->TrustedSqlServer(), host_->Mounted("made.mdf"), 0, plain.size());
    ASSERT_EQ(server.exitCode, 0);
    EXPECT_TRUE(server.output == plain);
    EXPECT_TRUE(StoredBytes("made.mdf") == StoredForm(plain));
}

// When the daemon dies, a database file held open by another process fails closed, as every
// file does without passthrough (DaemonTest); a file that is no database file, served from
// itself, goes on being read and written.
TEST_F(KernelPassthroughTest, AKilledDaemonCutsOffDatabaseFilesButNotFilesServedFromThemselves) {
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(2 * fileform::HEADER_BYTES, 5));
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), host_->Mounted("db.mdf"), plain).exitCode, 0);
    {
        const platform::UniqueFd database = OpenMounted("db.mdf", O_RDWR);
        const platform::UniqueFd other = OpenMounted("other.dat", O_RDWR | O_CREAT);
        ASSERT_TRUE(database);
        ASSERT_TRUE(other);
        host_->Daemon().Signal(SIGKILL);
        ASSERT_EQ(host_->Daemon().WaitExit(), 128 + SIGKILL);
        char byte = 0;
        EXPECT_EQ(::pread(database.Get(), &byte, 1, 0), -1);
        EXPECT_EQ(::pwrite(database.Get(), "x", 1, 0), -1);
        EXPECT_TRUE(PwriteString(other.Get(), "after the daemon", 0));
        EXPECT_EQ(PreadString(other.Get(), 16, 0), "after the daemon");
    }
    ASSERT_TRUE(UnmountWithRetries(host_->Folder()));
    EXPECT_TRUE(StoredBytes("db.mdf") == StoredForm(plain));
}

}  // namespace
}  // namespace qbx::fuse::test
