// The engine with no filter: what real processes do through the mount lands on the files
// underneath exactly as it would on the folder itself.

#include "driver/fuse/tests/FuseTestSupport.h"
#include "driver/fuse/tests/MountedFolder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace qbx::fuse::test {
namespace {

// Each test gets a fresh mount over its own folder. Mounted names a path seen through the mount
// and Underlying names the same path in the folder beneath, so a test acts on one and checks the
// other.
class PassThroughTest : public ::testing::Test {
protected:
    // The mount is built only after the FUSE check, which is why mount_ is an optional. A failed
    // Ready stops the test before its body runs.
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        mount_.emplace(hooks_);
        ASSERT_TRUE(mount_->Ready());
    }

    std::string Mounted(const std::string& name) const { return mount_->Mounted(name); }
    std::string Underlying(const std::string& name) const { return mount_->Underlying(name); }

    // Reads the folder beneath directly, bypassing the engine. Names starting with '.' are
    // skipped, which drops "." and "..", and sorting removes any dependence on readdir order. A
    // folder that cannot be opened gives an empty list.
    std::vector<std::string> UnderlyingListing(const std::string& folder) const {
        std::vector<std::string> names;
        DIR* listing = ::opendir(Underlying(folder).c_str());
        if (listing == nullptr) return names;
        while (const dirent* entry = ::readdir(listing)) {
            if (entry->d_name[0] != '.') names.emplace_back(entry->d_name);
        }
        ::closedir(listing);
        std::sort(names.begin(), names.end());
        return names;
    }

    // Declared before mount_, so the hooks outlive the mount built from them: members are
    // destroyed in reverse order.
    Hooks hooks_;
    TempFolder source_;
    std::optional<MountedFolder> mount_;
};

// A tool that writes a file through the mount, given the source and the target.
struct WriterCase {
    const char* name;
    std::vector<std::string> (*command)(const std::string& from, const std::string& to);
    // Sizes are chosen against each block size. 3 * 1024 * 1024 + 1000 leaves a 1000-byte tail
    // after three 1 MiB blocks, 256 * 1024 + 17 leaves 17 bytes after 64 blocks of 4k, and 512 *
    // 1024 is exactly 8 blocks of 64k.
    std::size_t length;
};

void PrintTo(const WriterCase& writer, std::ostream* out) { *out << writer.name; }

const WriterCase WriterCases[] = {
    {"cp",
     [](const std::string& from, const std::string& to) {
         return std::vector<std::string>{"cp", from, to};
     },
     3 * 1024 * 1024 + 1000},
    {"dd_4k",
     [](const std::string& from, const std::string& to) {
         return std::vector<std::string>{"dd", "if=" + from, "of=" + to, "bs=4k", "status=none"};
     },
     256 * 1024 + 17},
    {"dd_1M_direct",
     [](const std::string& from, const std::string& to) {
         return std::vector<std::string>{"dd", "if=" + from, "of=" + to, "bs=1M", "oflag=direct", "status=none"};
     },
     3 * 1024 * 1024 + 1000},
    {"dd_64k_dsync",
     [](const std::string& from, const std::string& to) {
         return std::vector<std::string>{"dd", "if=" + from, "of=" + to, "bs=64k", "oflag=dsync", "status=none"};
     },
     512 * 1024},
};

class WrittenByTool : public PassThroughTest, public ::testing::WithParamInterface<WriterCase> {};

// The source lives outside the mount. The result is checked three ways: straight from the file
// beneath, through the mount with cat, and through the mount with O_DIRECT reads.
TEST_P(WrittenByTool, LandsOnTheUnderlyingFileAndReadsBackThroughTheMount) {
    const std::string content = Pattern(GetParam().length, 7);
    const std::string from = source_.Path() + "/source";
    WriteFile(from, content);

    ASSERT_EQ(RunProcess(GetParam().command(from, Mounted("data.bin"))).exitCode, 0);

    EXPECT_EQ(ReadFile(Underlying("data.bin")), content);
    EXPECT_EQ(RunProcess({"cat", Mounted("data.bin")}).output, content);
    EXPECT_EQ(RunProcess({"dd", "if=" + Mounted("data.bin"), "bs=64k", "iflag=direct", "status=none"}).output, content);
}

INSTANTIATE_TEST_SUITE_P(Tools, WrittenByTool, ::testing::ValuesIn(WriterCases),
                         [](const auto& row) { return std::string(row.param.name); });

// Shrinking to 4000 keeps the first 4000 bytes. Growing back to 6000 must add 2000 zero bytes
// rather than bring back the cut data.
TEST_F(PassThroughTest, TruncateShrinksAndExtendsTheUnderlyingFile) {
    const std::string content = Pattern(10000, 3);
    WriteFile(Mounted("t.bin"), content);

    ASSERT_EQ(RunProcess({"truncate", "-s", "4000", Mounted("t.bin")}).exitCode, 0);
    EXPECT_EQ(ReadFile(Underlying("t.bin")), content.substr(0, 4000));

    ASSERT_EQ(RunProcess({"truncate", "-s", "6000", Mounted("t.bin")}).exitCode, 0);
    EXPECT_EQ(ReadFile(Underlying("t.bin")), content.substr(0, 4000) + std::string(2000, '\0'));
    EXPECT_EQ(ReadFile(Mounted("t.bin")), content.substr(0, 4000) + std::string(2000, '\0'));
}

// Covers a rename across folders, a rename that replaces a file (a/three ends up holding "2"),
// removal of an empty folder, and refusal for a folder that still has an entry.
TEST_F(PassThroughTest, FoldersRenamesAndRemovalsChangeTheUnderlyingTree) {
    ASSERT_EQ(RunProcess({"mkdir", "-p", Mounted("a/b")}).exitCode, 0);
    WriteFile(Mounted("a/b/one"), "1");
    WriteFile(Mounted("a/two"), "2");
    WriteFile(Mounted("a/three"), "3");

    ASSERT_EQ(RunProcess({"mv", Mounted("a/b/one"), Mounted("a/moved")}).exitCode, 0);
    ASSERT_EQ(RunProcess({"mv", Mounted("a/two"), Mounted("a/three")}).exitCode, 0);  // over an existing file
    ASSERT_EQ(RunProcess({"rmdir", Mounted("a/b")}).exitCode, 0);

    EXPECT_EQ(UnderlyingListing("a"), (std::vector<std::string>{"moved", "three"}));
    EXPECT_EQ(ReadFile(Underlying("a/three")), "2");
    EXPECT_EQ(RunProcess({"ls", "-1", Mounted("a")}).output, "moved\nthree\n");

    ASSERT_EQ(RunProcess({"rm", Mounted("a/moved")}).exitCode, 0);
    EXPECT_EQ(UnderlyingListing("a"), (std::vector<std::string>{"three"}));
    EXPECT_NE(RunProcess({"rmdir", Mounted("a")}).exitCode, 0);  // not empty
}

// 500 names of 31 to 33 characters, some 16 KB in all, so a listing that drops or repeats entries
// shows up as a mismatch. Both sides are sorted so ls's own ordering does not matter.
TEST_F(PassThroughTest, ListingManyEntriesSeesEveryName) {
    ASSERT_EQ(::mkdir(Mounted("many").c_str(), 0755), 0);
    std::vector<std::string> expected;
    for (int i = 0; i < 500; ++i) {
        expected.push_back("entry-with-a-rather-long-name-" + std::to_string(i));
        WriteFile(Mounted("many/" + expected.back()), "");
    }
    std::sort(expected.begin(), expected.end());
    std::string listed = RunProcess({"ls", "-1", Mounted("many")}).output;
    std::vector<std::string> names;
    // Splits at each newline; ls ends every name with one, so nothing is lost after the last.
    for (std::size_t start = 0, end; (end = listed.find('\n', start)) != std::string::npos; start = end + 1) {
        names.push_back(listed.substr(start, end - start));
    }
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, expected);
}

// The soft link holds the relative text "target", read back the same on both sides and followed by
// cat. The hard link must share the target's inode, which makes the link count 2.
TEST_F(PassThroughTest, SymbolicAndHardLinksAreTheUnderlyingOnes) {
    WriteFile(Mounted("target"), "linked");
    ASSERT_EQ(RunProcess({"ln", "-s", "target", Mounted("soft")}).exitCode, 0);
    ASSERT_EQ(RunProcess({"ln", Mounted("target"), Mounted("hard")}).exitCode, 0);

    EXPECT_EQ(RunProcess({"readlink", Underlying("soft")}).output, "target\n");
    EXPECT_EQ(RunProcess({"readlink", Mounted("soft")}).output, "target\n");
    EXPECT_EQ(RunProcess({"cat", Mounted("soft")}).output, "linked");
    struct stat target {};
    struct stat hard {};
    ASSERT_EQ(::stat(Underlying("target").c_str(), &target), 0);
    ASSERT_EQ(::stat(Underlying("hard").c_str(), &hard), 0);
    EXPECT_EQ(target.st_ino, hard.st_ino);
    EXPECT_EQ(target.st_nlink, 2u);
}

// A getxattr with a null buffer and size 0 returns the value's length, 5, without copying it.
TEST_F(PassThroughTest, ExtendedAttributesAreStoredOnTheUnderlyingFile) {
    WriteFile(Mounted("x"), "");
    ASSERT_EQ(::setxattr(Mounted("x").c_str(), "user.qbx", "value", 5, 0), 0);

    char value[16] = {};
    ASSERT_EQ(::getxattr(Underlying("x").c_str(), "user.qbx", value, sizeof value), 5);
    EXPECT_STREQ(value, "value");
    EXPECT_EQ(::getxattr(Mounted("x").c_str(), "user.qbx", nullptr, 0), 5);
    char names[64] = {};
    // listxattr fills NUL-terminated names; with one attribute set, the first name is the whole
    // list.
    ASSERT_GT(::listxattr(Mounted("x").c_str(), names, sizeof names), 0);
    EXPECT_STREQ(names, "user.qbx");

    ASSERT_EQ(::removexattr(Mounted("x").c_str(), "user.qbx"), 0);
    EXPECT_EQ(::getxattr(Underlying("x").c_str(), "user.qbx", value, sizeof value), -1);
    EXPECT_EQ(errno, ENODATA);
}

// 4710 is set-user-ID plus rwx for the owner and x for the group.
TEST_F(PassThroughTest, ModeAndOwnerChangesReachTheUnderlyingFile) {
    WriteFile(Mounted("m"), "");
    ASSERT_EQ(RunProcess({"chmod", "4710", Mounted("m")}).exitCode, 0);
    ASSERT_EQ(RunProcess({"chown", "1234:5678", Mounted("m")}).exitCode, 0);

    struct stat st {};
    ASSERT_EQ(::stat(Underlying("m").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
    EXPECT_EQ(st.st_mode & 07777, 0710u);  // a change of owner clears set-user-ID, as on the file system itself
}

// One way a process other than the owner changes a file. The cases are an in-place write, a
// truncating open (dd without conv=notrunc), truncate to 3 bytes, and fallocate of 64 KiB.
struct SetIdChange {
    const char* name;
    std::vector<std::string> (*command)(const std::string& from, const std::string& file);
};

const SetIdChange SetIdChanges[] = {
    {"write",
     [](const std::string& from, const std::string& file) -> std::vector<std::string> {
         return {"dd", "if=" + from, "of=" + file, "conv=notrunc", "status=none"};
     }},
    {"open_truncating",
     [](const std::string& from, const std::string& file) -> std::vector<std::string> {
         return {"dd", "if=" + from, "of=" + file, "status=none"};
     }},
    {"truncate",
     [](const std::string&, const std::string& file) -> std::vector<std::string> {
         return {"truncate", "-s", "3", file};
     }},
    {"allocate",
     [](const std::string&, const std::string& file) -> std::vector<std::string> {
         return {"fallocate", "-l", "65536", file};
     }},
};

void PrintTo(const SetIdChange& change, std::ostream* out) { *out << change.name; }

class SetIdBits : public ::testing::TestWithParam<std::tuple<SetIdChange, bool>> {};

// Each case builds its own mount, since the direct I/O option differs per parameter.
TEST_P(SetIdBits, AreClearedByAChangeFromSomeoneElse) {
    QBX_REQUIRE_FUSE();
    const auto& [change, directIo] = GetParam();
    Hooks hooks;
    EngineOptions options;
    options.directIo = directIo;
    MountedFolder mount(hooks, options);
    ASSERT_TRUE(mount.Ready());
    TempFolder source;
    WriteFile(mount.Underlying("setid"), "x");
    // Set on the file beneath, so the mount learns of 06777 only through the stat below.
    ASSERT_EQ(::chmod(mount.Underlying("setid").c_str(), 06777), 0);
    struct stat before {};
    ASSERT_EQ(::stat(mount.Mounted("setid").c_str(), &before), 0);  // now the kernel has it cached
    ASSERT_EQ(before.st_mode & 07777, 06777u);
    const std::string from = source.Path() + "/bytes";
    WriteFile(from, "written");

    // Runs as uid and gid 1234, not the owner; mode 0777 lets that user write. Both set-ID bits
    // must then be gone.
    ASSERT_EQ(RunProcess(change.command(from, mount.Mounted("setid")), RunAs{1234, 1234, {}}).exitCode, 0);

    struct stat st {};
    ASSERT_EQ(::stat(mount.Underlying("setid").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0777u);
    // At once through the mount too, to a caller asking for the mode alone, which the kernel
    // answers from its cache unless told that the attributes changed.
    struct statx seen {};
    ASSERT_EQ(::statx(AT_FDCWD, mount.Mounted("setid").c_str(), 0, STATX_MODE, &seen), 0);
    EXPECT_EQ(seen.stx_mode & 07777, 0777u);
}

// 4 changes times 2 modes give 8 cases, named like write_direct_io or truncate_page_cache.
INSTANTIATE_TEST_SUITE_P(Changes, SetIdBits, ::testing::Combine(::testing::ValuesIn(SetIdChanges), ::testing::Bool()),
                         [](const auto& row) {
                             return std::string(std::get<0>(row.param).name) +
                                    (std::get<1>(row.param) ? "_direct_io" : "_page_cache");
                         });

// Mode 0777 lets uid 1234 write. The first write shows that writing works while no capability is
// set.
TEST_F(PassThroughTest, FileCapabilitiesSetThroughTheMountShowAndAWriteRemovesThem) {
    WriteFile(Mounted("cap"), "x");
    ASSERT_EQ(::chmod(Mounted("cap").c_str(), 0777), 0);
    const std::string from = source_.Path() + "/bytes";
    WriteFile(from, "written");
    const std::vector<std::string> write{"dd", "if=" + from, "of=" + Mounted("cap"), "conv=notrunc", "status=none"};
    ASSERT_EQ(RunProcess(write, RunAs{1234, 1234, {}}).exitCode, 0);  // the file has no capabilities yet
    // Revision 2: permitted CAP_NET_RAW, nothing inheritable.
    const std::uint32_t capability[5] = {0x02000000, 1u << 13, 0, 0, 0};
    // The value is 5 words of 4 bytes, 20 bytes; getxattr with no buffer must report that length
    // through the mount.
    ASSERT_EQ(::setxattr(Mounted("cap").c_str(), "security.capability", capability, sizeof capability, 0), 0);
    EXPECT_EQ(::getxattr(Mounted("cap").c_str(), "security.capability", nullptr, 0),
              static_cast<ssize_t>(sizeof capability));

    ASSERT_EQ(RunProcess(write, RunAs{1234, 1234, {}}).exitCode, 0);

    // The second write by uid 1234 must strip security.capability from the file beneath.
    EXPECT_EQ(::getxattr(Underlying("cap").c_str(), "security.capability", nullptr, 0), -1);
    EXPECT_EQ(errno, ENODATA);
}

TEST_F(PassThroughTest, EveryOpenIsReleasedAndEveryNodeForgottenAtUnmount) {
    for (int i = 0; i < 50; ++i) WriteFile(Mounted(std::string("f").append(std::to_string(i))), "content");
    for (int i = 0; i < 50; ++i)
        EXPECT_EQ(RunProcess({"cat", Mounted(std::string("f").append(std::to_string(i)))}).output, "content");

    // A release arrives after close() has returned.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Polls every 10 ms for up to 5 s.
    while (mount_->Engine().OpenCount() != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(mount_->Engine().OpenCount(), 0u);
    EXPECT_EQ(DataDescriptorsOn(::getpid(), Mounted("f0")), 0u);
    EXPECT_TRUE(mount_->Detach());  // and the fixture checks that no descriptor is left
}

// A descriptor is still open on held, so Detach with a 200 ms limit reports false.
TEST_F(PassThroughTest, DetachCutsOffFilesStillOpenAndShowsTheStoredFolder) {
    WriteFile(Mounted("held"), "stored");
    const platform::UniqueFd held(::open(Mounted("held").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(held);

    EXPECT_FALSE(mount_->Detach(std::chrono::milliseconds(200)));

    char byte = 0;
    // The held descriptor no longer reaches the engine.
    EXPECT_EQ(::pread(held.Get(), &byte, 1, 0), -1);
    EXPECT_EQ(errno, ENOTCONN);
    EXPECT_FALSE(FuseMounted(mount_->Path()));
    // The path now shows the stored folder, where the file still holds "stored".
    EXPECT_EQ(ReadFile(Mounted("held")), "stored");
}

}  // namespace
}  // namespace qbx::fuse::test
