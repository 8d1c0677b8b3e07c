// Key backups sealed under a passphrase: the round trip, a wrong passphrase and damage anywhere.

#include "CaseName.h"

#include "console/cipher/KeyTexts.h"
#include "service/DataKey.h"
#include "service/KeyBackup.h"
#include "service/ServiceError.h"

#include <gmock/gmock.h>
#include <sodium.h>

namespace qbx::service::test {
namespace {

using ::testing::HasSubstr;

// The least costs libsodium allows keep the tests quick; the file carries them.
const SealingCost Quick{crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};

// Derives the data key from both key texts with the console's derivation key, so the round trip is
// checked down to the key it yields.
std::string DataKeyOf(const KeyMaterial& material) {
    return std::string(
        DeriveDataKey(material.primaryKeyText.View(), material.secondaryKeyText.View(), cipher::DerivationKey).View());
}

TEST(KeyBackup, ARoundTripGivesTheSameMaterialAndDataKey) {
    const KeyMaterial material = GenerateKeyMaterial();
    const std::string backup = SealKeyBackup(material, "correct horse", Quick);
    EXPECT_TRUE(backup.starts_with("QBXKEYBK\x01\x01"));
    // The secondary key text must not appear in the sealed bytes as plain text.
    EXPECT_EQ(backup.find(std::string(material.secondaryKeyText.View())), std::string::npos);
    const KeyMaterial restored = OpenKeyBackup(backup, "correct horse");
    EXPECT_TRUE(restored == material);
    EXPECT_EQ(DataKeyOf(restored), DataKeyOf(material));
    EXPECT_NE(SealKeyBackup(material, "correct horse", Quick), backup) << "a fresh salt and nonce each time";
}

TEST(KeyBackup, AWrongPassphraseIsRefused) {
    const std::string backup = SealKeyBackup(GenerateKeyMaterial(), "correct horse", Quick);
    // Wrong by one letter, by case, by a trailing blank, and empty.
    for (const char* wrong : {"correct hors", "Correct horse", "correct horse ", ""})
        EXPECT_THAT([&] { OpenKeyBackup(backup, wrong); },
                    ::testing::ThrowsMessage<ServiceError>(HasSubstr("wrong passphrase")));
}

struct Damage {
    const char* name;
    std::size_t offset;  // the byte flipped; npos: the file cut short by one byte
    const char* message;
};

class DamagedBackup : public ::testing::TestWithParam<Damage> {};

TEST_P(DamagedBackup, IsRefused) {
    std::string backup = SealKeyBackup(GenerateKeyMaterial(), "pass", Quick);
    // Cutting one byte off is a separate case from flipping one.
    if (GetParam().offset == std::string::npos)
        backup.pop_back();
    else
        backup[GetParam().offset] = static_cast<char>(backup[GetParam().offset] ^ 0x02);
    EXPECT_THAT([&] { OpenKeyBackup(backup, "pass"); },
                ::testing::ThrowsMessage<ServiceError>(HasSubstr(GetParam().message)));
}

// Each case pairs a byte offset with the message expected; the same one-bit flip gives not a key
// backup, newer version, damaged or wrong passphrase depending on where it lands.
INSTANTIATE_TEST_SUITE_P(
    Places, DamagedBackup,
    ::testing::Values(Damage{"Magic", 0, "not a key backup"}, Damage{"Version", 8, "newer version"},
                      Damage{"Algorithm", 9, "damaged"}, Damage{"Passes", 10, "wrong passphrase"},
                      Damage{"MemoryBeyondAnyBackup", 25, "damaged"}, Damage{"Salt", 26, "wrong passphrase"},
                      Damage{"Nonce", 42, "wrong passphrase"}, Damage{"Length", 66, "damaged"},
                      Damage{"Tag", 70, "wrong passphrase"}, Damage{"SealedText", 90, "wrong passphrase"},
                      Damage{"CutShort", std::string::npos, "damaged"}),
    CaseName());

TEST(KeyBackup, ANewerVersionIsNamed) {
    std::string backup = SealKeyBackup(GenerateKeyMaterial(), "pass", Quick);
    // A whole version byte of 2, not just a flipped bit, still names a newer version.
    backup[8] = 2;
    EXPECT_THAT([&] { OpenKeyBackup(backup, "pass"); },
                ::testing::ThrowsMessage<ServiceError>(HasSubstr("newer version")));
    // An input shorter than the header but starting like it is refused as not a key backup rather
    // than as damaged.
    EXPECT_THAT([&] { OpenKeyBackup("QBXKEY", "pass"); },
                ::testing::ThrowsMessage<ServiceError>(HasSubstr("not a key backup")));
}

}  // namespace
}  // namespace qbx::service::test
