// What a filter sees through the hooks: who opened, what the open did, a refused open, data of
// filtered files in both directions, reads that bypass the page cache, the last close, and the
// kernel's cache dropped on request.

#include "driver/fuse/tests/FuseTestSupport.h"
#include "driver/fuse/tests/MountedFolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace qbx::fuse::test {
namespace {

// Every filtered byte is XORed with this mask once on its way to disk and once on its way back,
// and XORing twice restores it. For example, 'a' (0x61) is stored as 0x3B and reads back as 0x61.
constexpr std::uint8_t Mask = 0x5A;

// One entry per open whose Perform succeeded. The node pointer is kept so that a test can later
// call InvalidateCache on the file it opened.
struct SeenOpen {
    std::string path;
    std::string image;
    pid_t pid;
    OpenDisposition disposition;
    FileNode* node;
};

// One entry per Cleanup call, with the path and image name of the process whose close produced it.
struct SeenCleanup {
    std::string path;
    std::string image;
};

// Records every call; filters files named "*.mdf", storing their bytes masked.
class RecordingHooks : public Hooks {
public:
    // The real open is performed before anything is recorded, so a failed open leaves no entry.
    // Recording happens before the refusal check, so a refused open is still listed once.
    int Open(OpenOp& op) noexcept override {
        const int error = op.Perform();
        if (error != 0) return error;
        const std::string path = op.Node()->Path();
        {
            std::lock_guard guard(lock_);
            opens_.push_back({path, std::string(op.Who().ImageName()), op.Who().Pid(), op.Disposition(), op.Node()});
        }
        // The file is already open when it is refused. The tests expect the caller to get EACCES
        // and the host to keep no open behind.
        if (refuse_ && refuse_(op)) return EACCES;
        // Only names ending in ".mdf" are marked filtered. For those, directIo_ decides whether
        // the kernel's page cache sits in front of them.
        if (path.ends_with(".mdf")) {
            op.Node()->SetFiltered(true);
            op.SetDirectIo(directIo_);
        }
        return 0;
    }

    // Perform first fills the buffer from the file underneath, and only then is the mask taken
    // off. Only reads that succeed are counted.
    int Read(ReadOp& op) noexcept override {
        const int error = op.Perform();
        if (error != 0) return error;
        for (std::uint8_t& byte : op.Data()) byte ^= Mask;
        std::lock_guard guard(lock_);
        ++reads_;
        return 0;
    }

    // The mask goes on before Perform so that the file underneath receives masked bytes.
    // Performing first would store the plain bytes.
    int Write(WriteOp& op) noexcept override {
        for (std::uint8_t& byte : op.Data()) byte ^= Mask;
        std::lock_guard guard(lock_);
        ++writes_;
        return op.Perform();
    }

    void Cleanup(CleanupOp& op) noexcept override {
        std::lock_guard guard(lock_);
        cleanups_.push_back({op.Node().Path(), std::string(op.Who().ImageName())});
    }

    std::vector<SeenOpen> OpensOf(const std::string& path) {
        std::lock_guard guard(lock_);
        std::vector<SeenOpen> found;
        for (const SeenOpen& open : opens_) {
            if (open.path == path) found.push_back(open);
        }
        return found;
    }

    // Cleanups arrive after close() has returned; waits a little for count of them.
    std::vector<SeenCleanup> CleanupsOf(const std::string& path, std::size_t count) {
        // The deadline caps the wait at five seconds. After that it returns whatever it found,
        // even if that is fewer than count, so the callers assert on the size.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        for (;;) {
            std::vector<SeenCleanup> found;
            {
                std::lock_guard guard(lock_);
                for (const SeenCleanup& cleanup : cleanups_) {
                    if (cleanup.path == path) found.push_back(cleanup);
                }
            }
            // The loop returns as soon as count matching cleanups are recorded, and otherwise
            // polls again every 10 ms.
            if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    int Reads() {
        std::lock_guard guard(lock_);
        return reads_;
    }

    // An empty function refuses nothing. Tests set it before opening anything.
    std::function<bool(const OpenOp&)> refuse_;
    // True by default. The caching tests turn it off to put the page cache in front of filtered
    // files.
    bool directIo_ = true;

private:
    std::mutex lock_;  // guards everything recorded
    std::vector<SeenOpen> opens_;
    std::vector<SeenCleanup> cleanups_;
    int reads_ = 0;
    int writes_ = 0;
};

class HooksTest : public ::testing::Test {
protected:
    // The test is skipped where FUSE is unavailable. Otherwise a folder is mounted whose every
    // call goes through hooks_.
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        mount_.emplace(hooks_);
        ASSERT_TRUE(mount_->Ready());
    }

    std::string Mounted(const std::string& name) const { return mount_->Mounted(name); }

    RecordingHooks hooks_;
    // Holds copied programs and plain input files outside the mount.
    TempFolder programs_;
    // mount_ is declared after hooks_, so it is destroyed first and the hooks it calls outlive the
    // mount.
    std::optional<MountedFolder> mount_;
};

struct ProgramCase {
    const char* name;
    const char* program;  // a copy of cat under this name
    const char* image;
};

void PrintTo(const ProgramCase& program, std::ostream* out) { *out << program.name; }

// The long name is expected to shrink to its first 15 characters, "sqlservr-with-a". That matches
// the kernel's limit of 16 bytes for a process name, including the terminating NUL.
const ProgramCase Programs[] = {
    {"cat", "cat", "cat"},
    {"long_name", "sqlservr-with-a-long-name", "sqlservr-with-a"},
};

class OpenedBy : public HooksTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(OpenedBy, TheOpenCarriesTheProcessAndItsImageName) {
    WriteFile(mount_->Underlying("f"), "x");
    const std::string program = programs_.Path() + "/" + GetParam().program;
    std::filesystem::copy_file("/bin/cat", program);
    // The copy gets owner permissions, including execute, so that it can run under its own name.
    std::filesystem::permissions(program, std::filesystem::perms::owner_all);

    ASSERT_EQ(RunProcess({program, Mounted("f")}).output, "x");

    const auto opens = hooks_.OpensOf(Mounted("f"));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].image, GetParam().image);
    // cat runs as a child process, so the pid recorded for the open must be a real pid other than
    // the test's own.
    EXPECT_NE(opens[0].pid, ::getpid());
    EXPECT_GT(opens[0].pid, 0);
}

INSTANTIATE_TEST_SUITE_P(Programs, OpenedBy, ::testing::ValuesIn(Programs),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(HooksTest, ARefusedOpenFailsWithAccessDeniedAndLeavesNothingOpen) {
    WriteFile(mount_->Underlying("secret"), "stored");
    // Only processes whose image is "cat" are refused. That lets dd open the same file afterwards.
    hooks_.refuse_ = [](const OpenOp& op) { return op.Who().ImageName() == "cat"; };

    const ProcessResult cat = RunProcess({"cat", Mounted("secret")});
    EXPECT_EQ(cat.exitCode, 1);
    EXPECT_EQ(cat.output, "");
    EXPECT_EQ(hooks_.OpensOf(Mounted("secret")).size(), 1u);  // the file was opened, then closed again
    EXPECT_EQ(DataDescriptorsOn(::getpid(), Mounted("secret")), 0u);
    EXPECT_EQ(mount_->Engine().OpenCount(), 0u);

    // dd passes the refusal check, and reading the original bytes shows that the refused open
    // changed nothing.
    EXPECT_EQ(RunProcess({"dd", "if=" + Mounted("secret"), "status=none"}).output, "stored");
}

TEST_F(HooksTest, ARefusedCreateLeavesTheFileButNoOpen) {
    // Only opens that created their file are refused. Because the check runs after Perform, touch
    // fails, yet the new file stays underneath.
    hooks_.refuse_ = [](const OpenOp& op) { return op.Disposition() == OpenDisposition::Created; };

    EXPECT_NE(RunProcess({"touch", Mounted("new.bak")}).exitCode, 0);
    EXPECT_EQ(mount_->Engine().OpenCount(), 0u);
    EXPECT_TRUE(std::filesystem::exists(mount_->Underlying("new.bak")));
}

struct DispositionCase {
    const char* name;
    bool exists;
    int flags;
    OpenDisposition disposition;
};

void PrintTo(const DispositionCase& disposition, std::ostream* out) { *out << disposition.name; }

// O_CREAT on an existing file still counts as Opened. O_TRUNC on an existing file counts as
// Overwritten, with or without O_CREAT.
const DispositionCase Dispositions[] = {
    {"open", true, O_RDONLY, OpenDisposition::Opened},
    {"open_or_create_existing", true, O_RDWR | O_CREAT, OpenDisposition::Opened},
    {"create", false, O_RDWR | O_CREAT, OpenDisposition::Created},
    {"create_exclusive", false, O_RDWR | O_CREAT | O_EXCL, OpenDisposition::Created},
    {"truncate", true, O_RDWR | O_TRUNC, OpenDisposition::Overwritten},
    {"create_or_truncate_existing", true, O_WRONLY | O_CREAT | O_TRUNC, OpenDisposition::Overwritten},
};

class Disposition : public HooksTest, public ::testing::WithParamInterface<DispositionCase> {};

TEST_P(Disposition, SaysWhatTheOpenDidToTheFile) {
    // The file is created underneath only for cases that need it to exist. Mode 0644 matters only
    // when O_CREAT makes a new file.
    if (GetParam().exists) WriteFile(mount_->Underlying("d.mdf"), "old");

    const platform::UniqueFd fd(::open(Mounted("d.mdf").c_str(), GetParam().flags | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd);

    const auto opens = hooks_.OpensOf(Mounted("d.mdf"));
    ASSERT_EQ(opens.size(), 1u);
    EXPECT_EQ(opens[0].disposition, GetParam().disposition);
    // The recorded pid is compared with the id of the thread that issued the open.
    EXPECT_EQ(opens[0].pid, static_cast<pid_t>(::gettid()));
}

INSTANTIATE_TEST_SUITE_P(Flags, Disposition, ::testing::ValuesIn(Dispositions),
                         [](const auto& row) { return std::string(row.param.name); });

class FilteredData : public HooksTest, public ::testing::WithParamInterface<bool> {};

TEST_P(FilteredData, PassesThroughTheHooksBothWays) {
    // Runs once through direct I/O and once through the page cache. In both modes the disk must
    // hold masked bytes, and reads must return plain ones.
    hooks_.directIo_ = GetParam();
    const std::string content = Pattern(100000, 9);
    const std::string from = programs_.Path() + "/plain";
    WriteFile(from, content);

    // dd writes 100000 bytes in 8 KiB blocks: twelve full blocks of 8192 bytes and a last one of
    // 1696.
    ASSERT_EQ(RunProcess({"dd", "if=" + from, "of=" + Mounted("db.mdf"), "bs=8k", "status=none"}).exitCode, 0);

    std::string stored = content;
    for (char& byte : stored) byte = static_cast<char>(byte ^ Mask);
    EXPECT_EQ(ReadFile(mount_->Underlying("db.mdf")), stored);
    EXPECT_EQ(RunProcess({"cat", Mounted("db.mdf")}).output, content);
    EXPECT_GT(hooks_.Reads(), 0);
}

INSTANTIATE_TEST_SUITE_P(Caching, FilteredData, ::testing::Bool(),
                         [](const auto& row) { return row.param ? std::string("direct_io") : "page_cache"; });

class RepeatedReads : public HooksTest, public ::testing::WithParamInterface<bool> {};

// The second pread of the same 4096 bytes reaches the Read hook again only with direct I/O. With
// the page cache it is served from the cached page, so the count stays put.
TEST_P(RepeatedReads, ReachTheHooksEveryTimeOnlyWithDirectIo) {
    hooks_.directIo_ = GetParam();
    WriteFile(mount_->Underlying("r.mdf"), std::string(4096, 'a'));
    const platform::UniqueFd fd(::open(Mounted("r.mdf").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    char buffer[4096];

    ASSERT_EQ(::pread(fd.Get(), buffer, sizeof buffer, 0), 4096);
    const int first = hooks_.Reads();
    ASSERT_EQ(::pread(fd.Get(), buffer, sizeof buffer, 0), 4096);

    EXPECT_EQ(hooks_.Reads() > first, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Caching, RepeatedReads, ::testing::Bool(),
                         [](const auto& row) { return row.param ? std::string("direct_io") : "page_cache"; });

// fd and its dup share one open, so closing both yields a single cleanup from this program. cat's
// own open and close then adds a second cleanup.
TEST_F(HooksTest, CleanupComesOnceFromTheProcessThatClosedLast) {
    WriteFile(mount_->Underlying("c"), "x");
    {
        const platform::UniqueFd fd(::open(Mounted("c").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(fd);
        const platform::UniqueFd copy(::dup(fd.Get()));
        ASSERT_TRUE(copy);
    }
    ASSERT_EQ(RunProcess({"cat", Mounted("c")}).output, "x");

    const auto cleanups = hooks_.CleanupsOf(Mounted("c"), 2);
    ASSERT_EQ(cleanups.size(), 2u);
    // The image recorded for this program's own open serves as the expected name, since it is that
    // process which closed last.
    EXPECT_EQ(cleanups[0].image, hooks_.OpensOf(Mounted("c"))[0].image);  // this test program
    EXPECT_EQ(cleanups[1].image, "cat");
}

// The child closes the close-on-exec descriptor it inherited in the middle of its exec, holding
// the lock that reading its executable's link waits for; the close must still be answered.
TEST_F(HooksTest, AChildClosingAnInheritedDescriptorInItsExecIsAnswered) {
    WriteFile(mount_->Underlying("inherited"), "x");
    const platform::UniqueFd fd(::open(Mounted("inherited").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    const pid_t child = ::fork();
    if (child == 0) {
        ::execl("/bin/true", "true", nullptr);
        ::_exit(127);
    }
    // A result of -1 is taken to mean the child has not exited within ten seconds.
    const int exitCode = WaitExited(child, std::chrono::seconds(10));
    if (exitCode == -1) {
        // Stuck in its exec, it cannot even be killed: cutting the connection frees it.
        EXPECT_TRUE(AbortFuseConnection(mount_->Path()));
        WaitExited(child, std::chrono::seconds(10));
    }
    EXPECT_EQ(exitCode, 0);
}

TEST_F(HooksTest, InvalidateCacheDropsThePagesTheKernelKept) {
    // Direct I/O is off so that the kernel keeps the file's page, which the test needs in order to
    // see a stale read.
    hooks_.directIo_ = false;
    WriteFile(mount_->Underlying("cached"), "AAAA");
    const platform::UniqueFd fd(::open(Mounted("cached").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    // Five zeroed bytes keep the four read bytes terminated for EXPECT_STREQ.
    char text[5] = {};
    ASSERT_EQ(::pread(fd.Get(), text, 4, 0), 4);

    // The change is written underneath, bypassing the mount. The next pread is still served from
    // the cached page and shows "AAAA".
    WriteFile(mount_->Underlying("cached"), "BBBB");  // behind the kernel's back
    ASSERT_EQ(::pread(fd.Get(), text, 4, 0), 4);
    EXPECT_STREQ(text, "AAAA");

    // Invalidating through the node recorded at open drops the kept page, so the following pread
    // reaches the file and sees "BBBB".
    ASSERT_EQ(hooks_.OpensOf(Mounted("cached"))[0].node->InvalidateCache(), 0);
    ASSERT_EQ(::pread(fd.Get(), text, 4, 0), 4);
    EXPECT_STREQ(text, "BBBB");
}

}  // namespace
}  // namespace qbx::fuse::test
