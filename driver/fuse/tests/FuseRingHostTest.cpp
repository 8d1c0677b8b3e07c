// The filter host serving requests over FUSE io_uring (Linux 6.14 and later, with the fuse
// module's enable_uring set): a database file is still deciphered for the server only and stays
// enciphered on disk, files served by the daemon take byte-granular, mapped and O_DIRECT I/O
// exactly, and the daemon reports requests served through the ring. With --no-ring, or with the
// kernel's ring switched off, the same holds and every request goes through /dev/fuse.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/ExactIo.h"
#include "driver/fuse/tests/ExactIoCheck.h"
#include "driver/fuse/tests/FilterHostSupport.h"
#include "driver/fuse/tests/RingParameter.h"

#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

struct RingCase {
    const char* name;
    const char* parameter;  // the kernel's switch during the run
    std::vector<std::string> arguments;
    bool overRing;  // requests are expected through the ring
};

void PrintTo(const RingCase& one, std::ostream* out) { *out << one.name; }

const RingCase RingCases[] = {
    {"ring", "Y", {}, true},
    {"ring_one_thread", "Y", {"--ring-threads", "1"}, true},
    {"no_ring_option", "Y", {"--no-ring"}, false},
    {"kernel_ring_off", "N", {}, false},
};

class FuseRingHostTest : public ::testing::TestWithParam<RingCase> {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        parameter_ = std::make_unique<RingParameter>();
        if (!parameter_->Present())
            GTEST_SKIP() << RingParameterPath << " is missing: this kernel has no FUSE over io_uring";
        if (!parameter_->Set(GetParam().parameter)) GTEST_SKIP() << RingParameterPath << " cannot be set (needs root)";
        host_ = std::make_unique<FilterHost>();
        underneath_ = platform::UniqueFd(::open(host_->Folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(underneath_);
        ASSERT_TRUE(host_->Start(GetParam().arguments)) << host_->Daemon().ErrorOutput();
        ASSERT_EQ(host_->PlugKey(), 0);
    }
    void TearDown() override {
        host_.reset();
        parameter_.reset();
    }

    std::string StoredBytes(const std::string& name) const {
        const platform::UniqueFd fd(::openat(underneath_.Get(), name.c_str(), O_RDONLY | O_CLOEXEC));
        std::string bytes(1 << 20, '\0');
        const ssize_t got = fd ? ::pread(fd.Get(), bytes.data(), bytes.size(), 0) : -1;
        return bytes.substr(0, got < 0 ? 0 : static_cast<std::size_t>(got));
    }
    platform::UniqueFd OpenMounted(const std::string& name, int flags) const {
        return platform::UniqueFd(::open(host_->Mounted(name).c_str(), flags | O_CLOEXEC, 0644));
    }

    std::unique_ptr<RingParameter> parameter_;
    std::unique_ptr<FilterHost> host_;
    platform::UniqueFd underneath_;
};

TEST_P(FuseRingHostTest, ADatabaseFileIsDecipheredForTheServerOnlyAndStoredEnciphered) {
    std::string plain = WithSignature(fileform::SigPageA, Pattern(3 * fileform::HEADER_BYTES, 7));
    const std::string& server = host_->TrustedSqlServer();
    const std::string path = host_->Mounted("db.mdf");
    ASSERT_EQ(host_->Write(server, path, plain).exitCode, 0);
    // The server's own writes inside the header, unaligned, and across its end.
    const std::string patch = Pattern(333, 8);
    ASSERT_EQ(host_->Write(server, path, patch, 4000).exitCode, 0);
    Put(plain, 4000, patch);
    ASSERT_EQ(host_->Write(server, path, patch, fileform::HEADER_BYTES - 100).exitCode, 0);
    Put(plain, fileform::HEADER_BYTES - 100, patch);

    struct Range {
        std::size_t offset;
        std::size_t length;
    };
    for (const Range range : {Range{0, plain.size()}, Range{1, 8190}, Range{4093, 7}, Range{8190, 5000}}) {
        const ProcessResult read = host_->Read(server, path, range.offset, range.length);
        ASSERT_EQ(read.exitCode, 0);
        EXPECT_TRUE(read.output == plain.substr(range.offset, range.length)) << "at " << range.offset;
    }
    // Checked against OpenSSL's encipherment of what the server wrote.
    EXPECT_TRUE(StoredBytes("db.mdf") == StoredForm(plain));
    EXPECT_TRUE(RunProcess({"cat", path}).output == StoredForm(plain));
    EXPECT_TRUE(host_->Read(host_->UntrustedSqlServer(), path, 0, plain.size()).output == StoredForm(plain));
    EXPECT_TRUE(PlainForm(StoredBytes("db.mdf")) == plain);
}

// A protected name without a signature: no record, yet every request reaches the daemon.
TEST_P(FuseRingHostTest, UnalignedMappedAndDirectIoLandExactlyOnTheFile) {
    std::string model;
    CheckExactIo([this](int flags) { return OpenMounted("bytes.ldf", flags); }, model);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(StoredBytes("bytes.ldf") == model);
    // Where the ring runs, the requests above went through it.
    ASSERT_EQ(host_->Stop(), 0);
    const long long served = RingServed(host_->Daemon().ErrorOutput());
    ASSERT_GE(served, 0) << host_->Daemon().ErrorOutput();
    if (GetParam().overRing) {
        EXPECT_GT(served, 0);
    } else {
        EXPECT_EQ(served, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Modes, FuseRingHostTest, ::testing::ValuesIn(RingCases),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qbx::fuse::test
