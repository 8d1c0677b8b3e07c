// Offline encipherment meets the filter host on a real mount: a file enciphered here is read
// plain by the trusted database server through QBXFlt, a file the server wrote through QBXFlt is
// deciphered here, and a file in an attached folder is left alone.

#include "console/FileHeader.h"
#include "console/FileMessages.h"
#include "console/tests/ConsoleTestSupport.h"
#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <gtest/gtest.h>

namespace qbx::console::test {
namespace {

using fuse::test::FilterHost;
using fuse::test::Pattern;
using fuse::test::ReadFile;
using fuse::test::StoredForm;
using fuse::test::TestKey;
using fuse::test::WithSignature;
using fuse::test::WriteFile;

// Length of every plain test file, and also the byte count each read through the host asks for
// from offset 0, so one read compares the whole file.
constexpr std::size_t FileBytes = 16384;

class FileHeaderMountTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Checked before anything else in SetUp, so the FilterHost is only built once this FUSE
        // requirement has passed.
        QBX_REQUIRE_FUSE();
        host_ = std::make_unique<FilterHost>();
        // The warnings are compared with English texts such as AttachedText and "QBXFlt is
        // attached". The message table must therefore be loaded before any test body runs.
        UseEnglishTexts(program_.Path());
    }

    fuse::test::TempFolder program_;
    std::unique_ptr<FilterHost> host_;
    // Built from TestKey's raw bytes viewed as characters, with the length taken from TestKey, so
    // a zero byte inside the key is kept rather than ending the text.
    const FileKeyCipher key_{std::string_view(reinterpret_cast<const char*>(TestKey.data()), TestKey.size())};
    CapturingSink sink_;
    // The SigPageA signature makes the content a recognised database file; Pattern with seed 7
    // fills the rest of the 16384 bytes.
    const std::string plain_ = WithSignature(fileform::SigPageA, Pattern(FileBytes, 7));
};

TEST_F(FileHeaderMountTest, AFileEncipheredHereIsReadPlainByTheServerThroughTheFilter) {
    const std::string path = host_->Mounted("offline.mdf");
    WriteFile(path, plain_);
    ASSERT_TRUE(EncipherFileHeader(path, key_, sink_));
    // StoredForm is what the file must hold on disk. It is checked before the host starts, so the
    // later plain read shows the work of the filter and not of this call.
    ASSERT_EQ(ReadFile(path), StoredForm(plain_));

    ASSERT_TRUE(host_->Start()) << host_->Daemon().ErrorOutput();
    ASSERT_EQ(host_->PlugKey(), 0);
    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), path, 0, FileBytes).output, plain_);
    // Reading through the filter leaves the bytes on disk in their stored form.
    EXPECT_EQ(ReadFile(path), StoredForm(plain_));
    EXPECT_TRUE(sink_.warnings.empty());
}

TEST_F(FileHeaderMountTest, AFileTheServerWroteThroughTheFilterIsDecipheredHere) {
    const std::string path = host_->Mounted("online.mdf");
    ASSERT_TRUE(host_->Start()) << host_->Daemon().ErrorOutput();
    ASSERT_EQ(host_->PlugKey(), 0);
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), path, plain_).exitCode, 0);
    // The host is stopped before the offline calls, so they see the file directly and not through
    // a running filter.
    ASSERT_EQ(host_->Stop(), 0);

    EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Enciphered);
    ASSERT_TRUE(DecipherFileHeader(path, key_, sink_));
    EXPECT_EQ(ReadFile(path), plain_);
    EXPECT_TRUE(sink_.warnings.empty());
}

TEST_F(FileHeaderMountTest, AFileInAnAttachedFolderIsLeftAloneWithItsMessage) {
    const std::string path = host_->Mounted("attached.mdf");
    ASSERT_TRUE(host_->Start()) << host_->Daemon().ErrorOutput();
    ASSERT_EQ(host_->PlugKey(), 0);
    // Unlike the test above, the host stays running here, and the offline calls meet the file with
    // the filter attached.
    ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), path, plain_).exitCode, 0);

    // The filter shows this process the stored bytes.
    EXPECT_EQ(GetFileState(path, key_, sink_), FileState::Enciphered);
    // Each refusal adds one AttachedText warning, which is why two equal entries are expected
    // below.
    EXPECT_FALSE(DecipherFileHeader(path, key_, sink_));
    EXPECT_FALSE(EncipherFileHeader(path, key_, sink_));
    EXPECT_EQ(sink_.warnings, (std::vector<std::string>{AttachedText(path), AttachedText(path)}));
    EXPECT_NE(sink_.warnings[0].find("QBXFlt is attached"), std::string::npos);
    // Both refusals left the file as it was: the server still reads it plain.
    EXPECT_EQ(host_->Read(host_->TrustedSqlServer(), path, 0, FileBytes).output, plain_);
}

}  // namespace
}  // namespace qbx::console::test
