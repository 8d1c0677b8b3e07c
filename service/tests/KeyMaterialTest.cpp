/*
 * Tests key material from generation to removal. Generation must fill both key texts to their
 * limits with no NUL byte, and through DeriveDataKey must give a data key whose first 8 bytes
 * reach every DES key value. The fixture points at etc/qbx/keymaterial under a temporary folder,
 * and Write puts any content there with mode 0600. The file tests fix the contract: a missing file
 * loads as nullopt and a well-formed one as two hex lines in fixed order. Anything else throws
 * ServiceError, and StoreNewKeyMaterial never writes over an existing file, good or damaged.
 */
#include "TempFolder.h"

#include "console/cipher/KeyTexts.h"
#include "service/DataKey.h"
#include "service/KeyMaterialFile.h"
#include "service/ServiceError.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <bitset>
#include <fstream>

namespace qbx::service::test {
namespace {

using ::testing::HasSubstr;

TEST(GenerateKeyMaterial, HasTheFullLengthsAndNoNulByte) {
    const KeyMaterial material = GenerateKeyMaterial();
    EXPECT_EQ(material.primaryKeyText.Size(), PrimaryKeyTextLimit);
    EXPECT_EQ(material.secondaryKeyText.Size(), SecondaryKeyTextLimit);
    EXPECT_EQ(material.primaryKeyText.View().find('\0'), std::string::npos);
    EXPECT_EQ(material.secondaryKeyText.View().find('\0'), std::string::npos);
    // Two successive draws must differ, so GenerateKeyMaterial does not hand out fixed texts.
    EXPECT_NE(GenerateKeyMaterial(), material);
}

// DES reads the upper seven bits of each key byte. Over many draws every byte of the DES key
// (the data key's first 8 bytes) takes each of the 128 possible values of those bits.
TEST(GenerateKeyMaterial, TheDesKeyOfTheDataKeyCarries56RandomBits) {
    std::array<std::bitset<128>, 8> seen{};
    for (int draw = 0; draw < 4000; ++draw) {
        const KeyMaterial material = GenerateKeyMaterial();
        const secret::Secret derived =
            DeriveDataKey(material.primaryKeyText.View(), material.secondaryKeyText.View(), cipher::DerivationKey);
        const std::string_view dataKey = derived.View();
        ASSERT_EQ(dataKey.size(), DataKeyLength);
        // The value >> 1 of each byte indexes its bitset: byte 0xA5 sets bit 82.
        for (std::size_t i = 0; i < seen.size(); ++i) seen[i].set(static_cast<unsigned char>(dataKey[i]) >> 1);
    }
    // In 4000 draws a fair byte misses one given value with chance (127/128)^4000, about e^-31, so
    // a count below 128 points at bias, not luck.
    for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_EQ(seen[i].count(), 128u) << "key byte " << i;
}

class KeyMaterialFile : public ::testing::Test {
protected:
    TempFolder folder_;
    // Nothing under the temporary folder exists at first, so StoreNewKeyMaterial must create
    // etc/qbx itself.
    const std::filesystem::path file_ = folder_.Path() / "etc" / "qbx" / "keymaterial";

    void Write(const std::string& content) {
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_, std::ios::binary) << content;
        // Owner-only, the same mode the stored file gets, so planted files differ from stored ones
        // only in content.
        std::filesystem::permissions(file_, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
};

TEST_F(KeyMaterialFile, IsStoredOnceReadableByItsOwnerOnlyAndNeverReplaced) {
    // A missing file is no error and loads as nullopt, while a damaged one throws.
    EXPECT_EQ(LoadKeyMaterial(file_), std::nullopt);
    const KeyMaterial created = GenerateKeyMaterial();
    ASSERT_TRUE(StoreNewKeyMaterial(file_, created));
    struct stat status {};
    ASSERT_EQ(::stat(file_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
    // The file belongs to the effective user running the test.
    EXPECT_EQ(status.st_uid, ::geteuid());
    // A second store over an existing file fails, and the load after it shows the first material
    // is still in place.
    EXPECT_FALSE(StoreNewKeyMaterial(file_, GenerateKeyMaterial()));
    EXPECT_EQ(LoadKeyMaterial(file_), created);
    // Every entry of etc/qbx is counted, and it must hold just the key material file.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file_.parent_path()), {}), 1)
        << "no temporary file left";
}

TEST_F(KeyMaterialFile, ReadsAnyBytesWrittenAsHex) {
    // Hex pairs decode to raw bytes, so NUL, LF, CR and '=' survive the line format. An empty
    // value gives an empty text.
    Write("PrimaryKeyText=00FF0A0D3D\nSecondaryKeyText=\n");
    EXPECT_EQ(LoadKeyMaterial(file_),
              (KeyMaterial{secret::Secret(std::string_view("\x00\xFF\n\r=", 5)), secret::Secret()}));
    // Both cases of hex digits are read: 80 'a' digits give 40 bytes 0xAA, and 40 'B' digits give
    // 20 bytes 0xBB.
    Write("PrimaryKeyText=" + std::string(80, 'a') + "\nSecondaryKeyText=" + std::string(40, 'B') + "\n");
    EXPECT_EQ(LoadKeyMaterial(file_),
              (KeyMaterial{secret::Secret(std::string(40, '\xAA')), secret::Secret(std::string(20, '\xBB'))}));
}

// Runs the damage test once for each content string of the Contents instantiation.
class DamagedKeyMaterial : public KeyMaterialFile, public ::testing::WithParamInterface<std::string> {};

// New material would give a new data key: a damaged file stops the start instead.
TEST_P(DamagedKeyMaterial, ThrowsAndIsNotReplaced) {
    Write(GetParam());
    EXPECT_THROW(LoadKeyMaterial(file_), ServiceError);
    // Storing over a damaged file fails too, and the bytes read back must equal what Write put
    // there.
    EXPECT_FALSE(StoreNewKeyMaterial(file_, GenerateKeyMaterial()));
    std::ifstream in(file_, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), GetParam());
}

// The damaged forms are an empty file, one line only, an odd digit count, a non-hex digit, swapped
// lines, no final newline, an extra line, a primary text of 82 digits and a secondary of 42. The
// last two are each one byte past the 40 and 20 bytes that the hex test accepts.
INSTANTIATE_TEST_SUITE_P(Contents, DamagedKeyMaterial,
                         ::testing::Values("", "PrimaryKeyText=00\n", "PrimaryKeyText=00\nSecondaryKeyText=0\n",
                                           "PrimaryKeyText=0G\nSecondaryKeyText=00\n",
                                           "SecondaryKeyText=00\nPrimaryKeyText=00\n",
                                           "PrimaryKeyText=00\nSecondaryKeyText=00",
                                           "PrimaryKeyText=00\nSecondaryKeyText=00\nMore=00\n",
                                           "PrimaryKeyText=" + std::string(82, '1') + "\nSecondaryKeyText=00\n",
                                           "PrimaryKeyText=00\nSecondaryKeyText=" + std::string(42, '1') + "\n"));

// Removal deletes the file, and a second removal of the now missing file must not throw.
TEST_F(KeyMaterialFile, RemovalLeavesNothingAndAMissingFileIsNoError) {
    ASSERT_TRUE(StoreNewKeyMaterial(file_, GenerateKeyMaterial()));
    RemoveKeyMaterial(file_);
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_NO_THROW(RemoveKeyMaterial(file_));
}

TEST_F(KeyMaterialFile, ARemovalThatFailsThrows) {
    std::filesystem::create_directories(file_);  // a folder with something in it cannot be unlinked
    std::ofstream(file_ / "x") << "x";
    // The ServiceError message must name the path it could not remove.
    EXPECT_THAT([&] { RemoveKeyMaterial(file_); },
                ::testing::ThrowsMessage<ServiceError>(HasSubstr("cannot remove " + file_.string())));
}

}  // namespace
}  // namespace qbx::service::test
