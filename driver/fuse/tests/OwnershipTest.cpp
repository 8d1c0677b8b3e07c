// Files created through the mount belong to the process that created them, with the folder's
// group where the folder asks for it, and only where the caller may create at all.

#include "driver/fuse/tests/FuseTestSupport.h"
#include "driver/fuse/tests/MountedFolder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

namespace qbx::fuse::test {
namespace {

constexpr uid_t User = 1234;
constexpr gid_t UserGroup = 1234;
constexpr gid_t SharedGroup = 4321;

// One kind of entry to create: command builds the argument list for a given path, type is the
// S_IFMT value expected on the created entry.
struct Creator {
    const char* name;
    std::vector<std::string> (*command)(const std::string& path);
    mode_t type;
};

void PrintTo(const Creator& creator, std::ostream* out) { *out << creator.name; }

// The lambdas capture nothing, so each converts to the plain function pointer that command holds.
const Creator Creators[] = {
    {"file",
     [](const std::string& path) {
         return std::vector<std::string>{"touch", path};
     },
     S_IFREG},
    {"folder",
     [](const std::string& path) {
         return std::vector<std::string>{"mkdir", path};
     },
     S_IFDIR},
    {"link",
     [](const std::string& path) {
         return std::vector<std::string>{"ln", "-s", "somewhere", path};
     },
     S_IFLNK},
    {"fifo",
     [](const std::string& path) {
         return std::vector<std::string>{"mkfifo", path};
     },
     S_IFIFO},
};

// A folder of the mount: owner root, the given group and mode.
struct FolderCase {
    const char* name;
    gid_t group;
    mode_t mode;
    // Supplementary groups given to the creating process, besides UserGroup.
    std::vector<gid_t> callerGroups;
    bool created;
    gid_t expectedGroup;
};

void PrintTo(const FolderCase& folder, std::ostream* out) { *out << folder.name; }

// open_to_all gives the caller's group 1234; with set_group_id (02777) the entry takes the
// folder's 4321; by_supplementary_group lets user 1234 in only through its supplementary group
// 4321 and mode 0770; closed (0755) leaves others no write bit, so nothing is created.
const FolderCase Folders[] = {
    {"open_to_all", 0, 0777, {}, true, UserGroup},
    {"set_group_id", SharedGroup, 02777, {}, true, SharedGroup},
    {"by_supplementary_group", SharedGroup, 0770, {SharedGroup}, true, UserGroup},
    {"closed", 0, 0755, {}, false, 0},
};

class CreatedAsCaller : public ::testing::TestWithParam<std::tuple<Creator, FolderCase>> {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        mount_.emplace(hooks_);
        ASSERT_TRUE(mount_->Ready());
    }

    Hooks hooks_;
    std::optional<MountedFolder> mount_;
};

TEST_P(CreatedAsCaller, OwnerGroupAndPermissionAreThoseOfTheUnderlyingFileSystem) {
    const auto& [creator, folder] = GetParam();
    // Created with mode 0 and then set with chmod, so the umask has no say in the folder's final
    // mode.
    ASSERT_EQ(::mkdir(mount_->Mounted("shared").c_str(), 0), 0);
    ASSERT_EQ(::chown(mount_->Mounted("shared").c_str(), 0, folder.group), 0);
    ASSERT_EQ(::chmod(mount_->Mounted("shared").c_str(), folder.mode), 0);

    const ProcessResult result =
        RunProcess(creator.command(mount_->Mounted("shared/new")), RunAs{User, UserGroup, folder.callerGroups});

    struct stat st {};
    // lstat examines the link itself rather than "somewhere"; the path goes underneath the mount,
    // so it shows what was really stored.
    const bool exists = ::lstat(mount_->Underlying("shared/new").c_str(), &st) == 0;
    ASSERT_EQ(exists, folder.created);
    EXPECT_EQ(result.exitCode == 0, folder.created);
    if (!exists) return;
    EXPECT_EQ(st.st_mode & S_IFMT, creator.type);
    EXPECT_EQ(st.st_uid, User);
    EXPECT_EQ(st.st_gid, folder.expectedGroup);
    if (creator.type == S_IFDIR) {
        // Only a directory is checked for the set-group-id bit, which it must carry exactly when
        // its parent does.
        EXPECT_EQ((st.st_mode & S_ISGID) != 0, (folder.mode & S_ISGID) != 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Creations, CreatedAsCaller,
                         ::testing::Combine(::testing::ValuesIn(Creators), ::testing::ValuesIn(Folders)),
                         [](const auto& row) {
                             // Test names such as file_in_open_to_all.
                             return std::string(std::get<0>(row.param).name) + "_in_" + std::get<1>(row.param).name;
                         });

}  // namespace
}  // namespace qbx::fuse::test
