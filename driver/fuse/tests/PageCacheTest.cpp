// The kernel's page cache of a file is shared by every process: what the database server reads
// deciphered must never stay in it. The server's reads through the cache (a mapping, sendfile,
// splice) of a protected file's header are refused, and everybody else, as root or as an
// ordinary user, through a descriptor opened before the server's, a mapping, sendfile or splice,
// finds only the stored bytes. A file with a record that is no database file (the server's own
// scratch file) can be mapped shared: a real program keeps its shared memory in one.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/ExactIo.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

using fileform::HEADER_BYTES;
constexpr std::size_t FileBytes = 16384;

enum class Access { OldDescriptor, Map, SendFile, Splice };

// Another process, as root or an ordinary user, with a descriptor of the file opened at once;
// it reads the header region when told, the way it was made for.
class OtherReader {
public:
    OtherReader(const std::string& path, Access access, const std::optional<RunAs>& as) {
        int commands[2];
        int results[2];
        if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(results, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(commands[1]);
            ::close(results[0]);
            if (as && (::setgroups(0, nullptr) != 0 || ::setgid(as->gid) != 0 || ::setuid(as->uid) != 0)) ::_exit(126);
            Serve(path, access, commands[0], results[1]);
        }
        ::close(commands[0]);
        ::close(results[1]);
        commands_ = platform::UniqueFd(commands[1]);
        results_ = platform::UniqueFd(results[0]);
    }
    OtherReader(const OtherReader&) = delete;
    OtherReader& operator=(const OtherReader&) = delete;
    ~OtherReader() {
        commands_.Reset();
        if (pid_ > 0) WaitExited(pid_, std::chrono::seconds(10));
    }

    // The header region as the process reads it; "failed" when it could not.
    std::string Header() {
        if (::write(commands_.Get(), "r", 1) != 1) return "failed";
        std::uint32_t length = 0;
        if (!ReadExactly(results_.Get(), &length, sizeof length) || length == UINT32_MAX) return "failed";
        std::string bytes(length, '\0');
        return ReadExactly(results_.Get(), bytes.data(), length) ? bytes : "failed";
    }

private:
    // In the child: only what the access needs, answers framed by their length.
    [[noreturn]] static void Serve(const std::string& path, Access access, int commands, int results) {
        const int held = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        char command = 0;
        while (::read(commands, &command, 1) == 1) {
            static char header[HEADER_BYTES];
            ssize_t got = -1;
            const int fd = access == Access::OldDescriptor ? held : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd >= 0) got = ReadHeader(fd, access, header);
            if (fd >= 0 && fd != held) ::close(fd);
            const std::uint32_t length = got < 0 ? UINT32_MAX : static_cast<std::uint32_t>(got);
            if (::write(results, &length, sizeof length) != sizeof length) break;
            if (got > 0 && ::write(results, header, static_cast<std::size_t>(got)) != got) break;
        }
        ::_exit(0);
    }

    static ssize_t ReadHeader(int fd, Access access, char* header) {
        if (access == Access::OldDescriptor) return ::pread(fd, header, HEADER_BYTES, 0);
        if (access == Access::Map) {
            void* mapped = ::mmap(nullptr, HEADER_BYTES, PROT_READ, MAP_PRIVATE, fd, 0);
            if (mapped == MAP_FAILED) return -1;
            std::memcpy(header, mapped, HEADER_BYTES);
            ::munmap(mapped, HEADER_BYTES);
            return HEADER_BYTES;
        }
        int through[2];
        if (::pipe(through) != 0) return -1;
        loff_t offset = 0;
        off_t sendOffset = 0;
        const ssize_t moved = access == Access::SendFile ? ::sendfile(through[1], fd, &sendOffset, HEADER_BYTES)
                                                         : ::splice(fd, &offset, through[1], nullptr, HEADER_BYTES, 0);
        ssize_t got = moved < 0 ? -1 : 0;
        while (got >= 0 && got < moved) {
            const ssize_t part = ::read(through[0], header + got, static_cast<std::size_t>(moved - got));
            if (part <= 0) break;
            got += part;
        }
        ::close(through[0]);
        ::close(through[1]);
        return got;
    }

    pid_t pid_ = -1;
    platform::UniqueFd commands_;
    platform::UniqueFd results_;
};

struct LeakCase {
    const char* name;
    Access access;
    bool ordinaryUser;
};

void PrintTo(const LeakCase& leak, std::ostream* out) { *out << leak.name; }

const LeakCase LeakCases[] = {
    {"old_descriptor_as_root", Access::OldDescriptor, false},
    {"old_descriptor_as_nobody", Access::OldDescriptor, true},
    {"private_mapping_as_root", Access::Map, false},
    {"private_mapping_as_nobody", Access::Map, true},
    {"sendfile_as_root", Access::SendFile, false},
    {"sendfile_as_nobody", Access::SendFile, true},
    {"splice_as_root", Access::Splice, false},
    {"splice_as_nobody", Access::Splice, true},
};

class PageCacheTest : public ::testing::TestWithParam<LeakCase> {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        host_ = std::make_unique<FilterHost>();
        path_ = host_->Mounted("db.mdf");
        plain_ = WithSignature(fileform::SigPageA, Pattern(FileBytes, 31));
        ASSERT_TRUE(StartWithProtectedFile(*host_, path_, plain_));
        // Left readable by everybody, as a file with a careless mode would be.
        ASSERT_EQ(::chmod(path_.c_str(), 0644), 0);
        storedHeader_ = StoredForm(plain_).substr(0, HEADER_BYTES);
        plainHeader_ = plain_.substr(0, HEADER_BYTES);
    }

    std::unique_ptr<FilterHost> host_;
    std::string path_;
    std::string plain_;
    std::string storedHeader_;
    std::string plainHeader_;
};

TEST_P(PageCacheTest, TheServersReadsThroughTheCacheAreRefusedAndOthersFindOnlyStoredBytes) {
    const LeakCase& leak = GetParam();
    std::optional<RunAs> as;
    if (leak.ordinaryUser) {
        as = OrdinaryUser();
        if (!as) GTEST_SKIP() << "no user nobody on this machine";
    }
    // Restarted, the daemon knows no record: the other process opens the file before the server.
    ASSERT_EQ(host_->Stop(), 0);
    ASSERT_TRUE(host_->Start());
    ASSERT_EQ(host_->PlugKey(), 0);
    {
        OtherReader other(path_, leak.access, as);
        EXPECT_EQ(other.Header(), storedHeader_) << "before the server";
        {
            const HeldOpen server(host_->Probe(), {"keep", path_});
            ASSERT_TRUE(server.Ready());
            EXPECT_EQ(host_->RunProbe({"pread", path_, "0", std::to_string(HEADER_BYTES)}).output, plainHeader_);
            for (const char* through : {"mmap", "sendfile", "splice"}) {
                const ProcessResult refused = host_->RunProbe({through, path_, std::to_string(HEADER_BYTES)});
                EXPECT_NE(refused.exitCode, 0) << through;
                EXPECT_EQ(refused.output.find(plainHeader_.substr(8, 64)), std::string::npos) << through;
            }
            EXPECT_EQ(other.Header(), storedHeader_) << "while the server holds the file";
        }
        EXPECT_EQ(other.Header(), storedHeader_) << "after the server closed the file";
    }
    EXPECT_EQ(host_->RunProbe({"pread", path_, "0", std::to_string(FileBytes)}).output, plain_);
    ASSERT_EQ(host_->Stop(), 0);
    EXPECT_NE(host_->Daemon().ErrorOutput().find("through the page cache refused on the header of " + path_),
              std::string::npos)
        << host_->Daemon().ErrorOutput();
    EXPECT_EQ(ReadFile(path_), StoredForm(plain_));
}

INSTANTIATE_TEST_SUITE_P(Leaks, PageCacheTest, ::testing::ValuesIn(LeakCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST(SharedMapping, OfAProtectedFileByTheServerIsRefusedWithTheReasonInTheLog) {
    QBX_REQUIRE_FUSE();
    FilterHost host;
    ASSERT_TRUE(host.Start());
    ASSERT_EQ(host.PlugKey(), 0);
    const std::string path = host.Mounted("db.mdf");
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(FileBytes, 32));
    ASSERT_EQ(host.Write(host.TrustedSqlServer(), path, plain).exitCode, 0);
    const ProcessResult mapped = host.RunProbe({"mmap", path, std::to_string(HEADER_BYTES), "shared"});
    EXPECT_NE(mapped.exitCode, 0);
    EXPECT_EQ(mapped.output.find(plain.substr(8, 64)), std::string::npos);
    ASSERT_EQ(host.Stop(), 0);
    EXPECT_NE(host.Daemon().ErrorOutput().find("may hold only the stored bytes"), std::string::npos)
        << host.Daemon().ErrorOutput();
    EXPECT_EQ(ReadFile(path), StoredForm(plain));
}

TEST(SharedMapping, OfItsOwnScratchFilesLetsARealDatabaseProgramRunInWalMode) {
    QBX_REQUIRE_FUSE();
    if (::access("/usr/bin/sqlite3", X_OK) != 0) GTEST_SKIP() << "sqlite3 is not installed (scripts/deps)";
    TempFolder bin;
    // The program runs as the trusted database server: root's, under the server's name.
    const std::string server = bin.Path() + "/sqlservr";
    std::filesystem::copy_file("/usr/bin/sqlite3", server);
    ASSERT_EQ(::chmod(server.c_str(), 0755), 0);
    FilterHost host;
    ASSERT_TRUE(host.Start({"--sqlserver-exe", server}));
    ASSERT_EQ(host.PlugKey(), 0);
    const std::string database = host.Mounted("app.db");
    const ProcessResult run =
        RunProcess({server, database,
                    "PRAGMA journal_mode=WAL; CREATE TABLE t(x); INSERT INTO t VALUES(41); INSERT INTO t VALUES(1);"
                    " SELECT sum(x) FROM t;"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.output, "wal\n42\n");
    const ProcessResult again = RunProcess({server, database, "SELECT count(*) FROM t;"});
    EXPECT_EQ(again.output, "2\n");
    ASSERT_EQ(host.Stop(), 0);
    EXPECT_NE(host.Daemon().ErrorOutput().find("which is no database file: its record is dropped"), std::string::npos)
        << host.Daemon().ErrorOutput();
}

}  // namespace
}  // namespace qbx::fuse::test
