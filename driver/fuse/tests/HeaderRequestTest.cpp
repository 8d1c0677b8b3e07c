// Requests of every shape on the header region of a protected file, through a real mount: the
// host hands the driver only whole sectors there, so reads that start or end inside a cipher
// block return the plain bytes asked for, and writes of part of a block, by the database server
// or by anybody else, leave the stored form exactly the DES-ECB encipherment (OpenSSL) of the
// plain bytes with the written ones in place.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

constexpr std::size_t FileBytes = 16384;

enum class Writer { None, Server, Other };

struct Shape {
    const char* name;
    Writer writer;
    std::uint64_t writeOffset;
    std::string data;
    std::uint64_t readOffset;
    std::size_t readLength;
};

void PrintTo(const Shape& shape, std::ostream* out) { *out << shape.name; }

const Shape Shapes[] = {
    {"server_five_bytes_across_the_boundary_then_sixteen_around_it", Writer::Server, 8190, "ABCDE", 8184, 16},
    {"server_one_byte_at_7", Writer::None, 0, "", 7, 1},
    {"server_hundred_bytes_at_0", Writer::None, 0, "", 0, 100},
    {"server_three_bytes_inside_a_block", Writer::None, 0, "", 4101, 3},
    {"server_across_the_whole_region", Writer::None, 0, "", 3, 9000},
    {"server_one_byte_at_100", Writer::Server, 100, "x", 96, 16},
    {"server_4095_bytes_at_4096", Writer::Server, 4096, std::string(4095, 'q'), 4090, 4200},
    {"server_one_byte_at_8191", Writer::Server, 8191, "z", 8184, 9},
    {"server_block_aligned_but_not_sector_aligned", Writer::Server, 512 + 64, std::string(128, 'b'), 512, 512},
    {"other_one_byte_at_100", Writer::Other, 100, "x", 96, 16},
    {"other_five_bytes_across_the_boundary", Writer::Other, 8190, "ABCDE", 8184, 16},
    {"other_4095_bytes_at_4096", Writer::Other, 4096, std::string(4095, 'o'), 4090, 4200},
};

class HeaderRequestTest : public ::testing::TestWithParam<Shape> {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        host_ = std::make_unique<FilterHost>();
        path_ = host_->Mounted("db.mdf");
        plain_ = WithSignature(fileform::SigPageA, Pattern(FileBytes, 21));
        ASSERT_TRUE(StartWithProtectedFile(*host_, path_, plain_));
    }

    std::unique_ptr<FilterHost> host_;
    std::string path_;
    std::string plain_;
};

TEST_P(HeaderRequestTest, ServerReadsThePlainBytesAskedForAndTheDiskHoldsTheirEncipherment) {
    const Shape& shape = GetParam();
    std::string expected = plain_;
    if (shape.writer == Writer::Server) {
        ASSERT_EQ(host_->RunProbe({"pwrite", path_, std::to_string(shape.writeOffset)}, shape.data).exitCode, 0);
    } else if (shape.writer == Writer::Other) {
        // The file has its record while the server holds it open.
        const HeldOpen server(host_->Probe(), {"keep", path_});
        ASSERT_TRUE(server.Ready());
        const platform::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(fd) << std::strerror(errno);
        ASSERT_EQ(::pwrite(fd.Get(), shape.data.data(), shape.data.size(), static_cast<off_t>(shape.writeOffset)),
                  static_cast<ssize_t>(shape.data.size()));
    }
    expected.replace(shape.writeOffset, shape.data.size(), shape.data);

    const ProcessResult read =
        host_->RunProbe({"pread", path_, std::to_string(shape.readOffset), std::to_string(shape.readLength)});
    ASSERT_EQ(read.exitCode, 0);
    EXPECT_EQ(read.output, expected.substr(shape.readOffset, shape.readLength));
    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), path_, 0, FileBytes).output, expected);
    EXPECT_EQ(RunProcess({"cat", path_}).output, StoredForm(expected)) << "through the mount";
    ASSERT_EQ(host_->Stop(), 0);
    EXPECT_EQ(ReadFile(path_), StoredForm(expected)) << "underneath the folder";
}

INSTANTIATE_TEST_SUITE_P(Shapes, HeaderRequestTest, ::testing::ValuesIn(Shapes),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qbx::fuse::test
