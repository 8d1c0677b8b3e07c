// Write-through and unbuffered opens keep their meaning on the underlying file: the engine's
// descriptor carries O_DSYNC, O_SYNC and O_DIRECT as the caller asked, and fsync through the
// mount makes the device flush its cache.

#include "driver/fuse/tests/FuseTestSupport.h"
#include "driver/fuse/tests/MountedFolder.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <optional>

namespace qbx::fuse::test {
namespace {

// Fixture that mounts a fresh MountedFolder for each test. The mount is an optional so it is built
// only after the FUSE check passes. Because hooks_ is declared before mount_, the hooks exist
// before the mount is built and outlive it.
class DurabilityTest : public ::testing::Test {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        // SetUp stops the test here when FUSE is unavailable, so every test body can assume mount_
        // holds a ready mount.
        mount_.emplace(hooks_);
        ASSERT_TRUE(mount_->Ready());
    }

    // Whether the underlying file system takes O_DIRECT on this machine.
    bool UnderlyingTakesDirectIo() const {
        // Opens the folder beneath the mount directly, so the probe tests the underlying file
        // system and not the mount.
        const platform::UniqueFd probe(::open(mount_->Underlying("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // Unlinking right after the create leaves no file behind, and the descriptor alone says
        // whether O_DIRECT was accepted.
        const platform::UniqueFd file(::openat(probe.Get(), "probe", O_CREAT | O_RDWR | O_DIRECT | O_CLOEXEC, 0600));
        ::unlinkat(probe.Get(), "probe", 0);
        return static_cast<bool>(file);
    }

    Hooks hooks_;
    std::optional<MountedFolder> mount_;
};

class OpenFlag : public DurabilityTest, public ::testing::WithParamInterface<int> {};

TEST_P(OpenFlag, ReachesTheEngineDescriptorOfTheUnderlyingFile) {
    // Only the O_DIRECT row depends on the underlying file system; the sync flags are always
    // tried.
    if (GetParam() == O_DIRECT && !UnderlyingTakesDirectIo())
        GTEST_SKIP() << "the underlying file system has no O_DIRECT";
    const std::string path = mount_->Mounted("db.mdf");
    const platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | GetParam(), 0644));
    ASSERT_TRUE(fd);

    // The engine's descriptor names the same path as ours: the mount lies over the folder.
    const int flags = FlagsOfDescriptorOn(::getpid(), path, fd.Get());
    ASSERT_NE(flags, -1);
    // Every bit of the flag must be present, not just any bit: on Linux O_SYNC includes the
    // O_DSYNC bits, so a descriptor holding only O_DSYNC fails the sync row.
    EXPECT_EQ(flags & GetParam(), GetParam());
}

INSTANTIATE_TEST_SUITE_P(Flags, OpenFlag, ::testing::Values(O_DSYNC, O_SYNC, O_DIRECT), [](const auto& row) {
    // Test names are taken from the flag; any value other than O_DIRECT or O_SYNC is named dsync.
    return row.param == O_DIRECT ? std::string("direct") : row.param == O_SYNC ? std::string("sync") : "dsync";
});

// Flushes the device that holds path has completed (the 16th field of its statistics), or
// nothing when the device keeps no volatile cache to flush.
std::optional<unsigned long long> DeviceFlushes(const std::string& path) {
    // A path that cannot be statted gives nullopt, which makes the caller skip the test.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    const std::string device =
        "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
    std::string cache;
    // Reads only the first word; a missing file leaves cache empty, which counts as no volatile
    // cache.
    std::ifstream(device + "/queue/write_cache") >> cache;
    if (cache != "write") {
        std::ifstream(device + "/../queue/write_cache") >> cache;  // a partition: its disk's
    }
    if (cache != "write") return std::nullopt;
    std::ifstream statistics(device + "/stat");
    unsigned long long field = 0;
    // Reads whitespace-separated numbers until the 16th, so field ends up holding the 16th value.
    for (int i = 0; i < 16 && statistics >> field; ++i) {
    }
    // Fewer than 16 readable numbers leaves the stream failed, and that also gives nullopt.
    return statistics ? std::optional(field) : std::nullopt;
}

class Sync : public DurabilityTest, public ::testing::WithParamInterface<bool> {};

TEST_P(Sync, ThroughTheMountFlushesTheUnderlyingDevice) {
    const std::string path = mount_->Mounted("log.ldf");
    const platform::UniqueFd fd(::open(path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);
    // One MiB is written before the first reading, so the sync has dirty data to push down.
    const std::string data = Pattern(1 << 20, 5);
    ASSERT_EQ(::pwrite(fd.Get(), data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));

    const auto before = DeviceFlushes(mount_->Underlying("log.ldf"));
    if (!before) GTEST_SKIP() << "the underlying device reports no cache flushes";
    // A true parameter runs fdatasync, a false one fsync; both must succeed.
    ASSERT_EQ(GetParam() ? ::fdatasync(fd.Get()) : ::fsync(fd.Get()), 0);
    const auto after = DeviceFlushes(mount_->Underlying("log.ldf"));

    ASSERT_TRUE(after);
    // Only a strict increase proves the sync reached the device cache; an unchanged count fails.
    EXPECT_GT(*after, *before);
    EXPECT_EQ(ReadFile(mount_->Underlying("log.ldf")), data);
}

INSTANTIATE_TEST_SUITE_P(Calls, Sync, ::testing::Bool(),
                         [](const auto& row) { return row.param ? std::string("fdatasync") : "fsync"; });

struct DirectCase {
    const char* name;
    off_t offset;
    std::size_t length;
};

// Lets gtest print a case by its name rather than as raw bytes.
void PrintTo(const DirectCase& direct, std::ostream* out) { *out << direct.name; }

// Every case lies inside the 2 MiB file, so a write never changes the file's size. For example,
// "page" covers bytes 8192 to 12287.
const DirectCase DirectCases[] = {
    {"page", 8192, 4096},
    {"sector", 512, 1536},
    {"megabyte", 0, 1 << 20},
    {"unaligned", 100, 1000},
};

class DirectIo : public DurabilityTest, public ::testing::WithParamInterface<DirectCase> {};

TEST_P(DirectIo, WritesAndReadsTheUnderlyingBytes) {
    const DirectCase& io = GetParam();
    const std::string before = Pattern(2 << 20, 1);
    WriteFile(mount_->Mounted("data.mdf"), before);
    const std::string data = Pattern(io.length, 2);
    // The buffer is 4096-aligned and 1 MiB long, which is enough for the largest case.
    std::unique_ptr<void, decltype(&std::free)> buffer(std::aligned_alloc(4096, 1 << 20), &std::free);

    const platform::UniqueFd fd(::open(mount_->Mounted("data.mdf").c_str(), O_RDWR | O_DIRECT | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::memcpy(buffer.get(), data.data(), data.size());
    ASSERT_EQ(::pwrite(fd.Get(), buffer.get(), data.size(), io.offset), static_cast<ssize_t>(data.size()));

    std::string expected = before;
    // The model is the 2 MiB pattern with the case's bytes spliced in. For the "sector" case,
    // bytes 512 to 2047 are replaced.
    expected.replace(static_cast<std::size_t>(io.offset), data.size(), data);
    EXPECT_EQ(ReadFile(mount_->Underlying("data.mdf")), expected);
    // Zeroing the buffer makes sure the pread below really refills it and is not just comparing
    // the bytes left by the write.
    std::memset(buffer.get(), 0, data.size());
    ASSERT_EQ(::pread(fd.Get(), buffer.get(), data.size(), io.offset), static_cast<ssize_t>(data.size()));
    EXPECT_EQ(std::memcmp(buffer.get(), data.data(), data.size()), 0);
}

INSTANTIATE_TEST_SUITE_P(Requests, DirectIo, ::testing::ValuesIn(DirectCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qbx::fuse::test
