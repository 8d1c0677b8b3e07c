// Every bitsliced form, forced one by one, against the published vectors and OpenSSL. A form the
// processor cannot run is skipped with the reason.

#include "KnownAnswers.h"
#include "driver/cipher/BitslicedForms.h"
#include "testing/OpenSslReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

namespace qbx::des::bitsliced {
namespace {

using testing::Bytes;

// Each byte is the low eight bits of one 64-bit draw.
Bytes RandomBytes(std::mt19937_64& random, std::size_t size) {
    Bytes bytes(size);
    for (auto& b : bytes) b = static_cast<std::uint8_t>(random());
    return bytes;
}

class BitslicedForm : public ::testing::TestWithParam<std::string> {
protected:
    // Finds the form by name among Forms(). A name with no match fails the assertion, and a form
    // this processor cannot run is skipped rather than failed.
    void SetUp() override {
        for (const Form& candidate : Forms())
            if (candidate.name == GetParam()) form_ = &candidate;
        ASSERT_NE(form_, nullptr) << "no form named " << GetParam();
        if (!form_->supported())
            GTEST_SKIP() << "this processor lacks the instructions of the " << GetParam() << " form";
    }
    const Form& form() const { return *form_; }

private:
    const Form* form_ = nullptr;
};

TEST_P(BitslicedForm, ReproducesKnownAnswerVectors) {
    testing::CheckKnownAnswers([this](const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) {
        TransformBlocks(form(), schedule, buffer, length);
    });
}

// Whole batches, a padded last batch, and a last block of 1 to 7 bytes transformed whole, as the
// table-driven cipher does; nothing past the last block changes.
TEST_P(BitslicedForm, EveryLengthMatchesOpenSsl) {
    constexpr std::size_t Longest = 8192 + 24;
    std::mt19937_64 random(19);
    const Key key{0x3B, 0x38, 0x98, 0x37, 0x15, 0x20, 0xF7, 0x5E};
    const Schedule encrypt = EncryptScheduleOf(key);
    // The buffer runs eight bytes past Longest, so even the longest length leaves one block whose
    // bytes must stay unchanged.
    const Bytes original = RandomBytes(random, Longest + 8);
    // One OpenSSL run on the longest prefix serves every length, because ECB blocks are
    // independent: the first touched bytes of it are each length's expected result.
    const Bytes enciphered = testing::OpenSslDesEcb(key, Bytes(original.begin(), original.begin() + Longest), true);
    for (std::size_t length = 0; length <= Longest; ++length) {
        // Rounds up to whole blocks: length 1 gives 8, 8 gives 8, and 9 gives 16.
        const std::size_t touched = (length + 7) / 8 * 8;
        Bytes buffer = original;
        TransformBlocks(form(), encrypt, buffer.data(), length);
        ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + static_cast<long>(touched), enciphered.begin()))
            << "length " << length;
        ASSERT_TRUE(std::equal(buffer.begin() + static_cast<long>(touched), buffer.end(),
                               original.begin() + static_cast<long>(touched)))
            << "length " << length;
    }
}

TEST_P(BitslicedForm, MatchesOpenSslBothWaysOnRandomKeys) {
    std::mt19937_64 random(20261213);
    for (int round = 0; round < 40; ++round) {
        Key key{};
        for (auto& b : key) b = static_cast<std::uint8_t>(random());
        // Between 1 and 1100 whole blocks, which is 8 to 8800 bytes.
        const Bytes data = RandomBytes(random, 8 * (1 + random() % 1100));
        const Schedule encrypt = EncryptScheduleOf(key);
        Bytes ours = data;
        TransformBlocks(form(), encrypt, ours.data(), ours.size());
        ASSERT_EQ(ours, testing::OpenSslDesEcb(key, data, true))
            << "key " << testing::ToHex(Bytes(key.begin(), key.end()));
        // The reversed schedule must restore the original data.
        TransformBlocks(form(), Reversed(encrypt), ours.data(), ours.size());
        ASSERT_EQ(ours, data);
    }
}

// An unaligned buffer: the forms load and store without alignment.
TEST_P(BitslicedForm, WorksOnUnalignedBuffers) {
    std::mt19937_64 random(7);
    const Key key{1, 2, 3, 4, 5, 6, 7, 8};
    // Offsetting by three bytes from the vector's start puts the data off any word boundary.
    Bytes storage = RandomBytes(random, 8192 + 3);
    const Bytes data(storage.begin() + 3, storage.end());
    TransformBlocks(form(), EncryptScheduleOf(key), storage.data() + 3, 8192);
    EXPECT_EQ(Bytes(storage.begin() + 3, storage.end()), testing::OpenSslDesEcb(key, data, true));
}

// Without AVX2 the masks are spread word by word: the same masks as the vector spread.
TEST(KeyMasks, WordByWordSpreadGivesTheSameMasks) {
    std::mt19937_64 random(3);
    for (int round = 0; round < 20; ++round) {
        Key key{};
        for (auto& b : key) b = static_cast<std::uint8_t>(random());
        const Schedule schedule = EncryptScheduleOf(key);
        // With the default spread this uses AVX2 where available. Without AVX2 both objects spread
        // word by word.
        const KeyMasks fastest(schedule);
        const KeyMasks wordByWord(schedule, KeyMasks::Spread::WordByWord);
        for (int r = 0; r < 16; ++r)
            ASSERT_TRUE(std::equal(fastest.Round(r), fastest.Round(r) + 48, wordByWord.Round(r))) << "round " << r;
    }
}

std::string FormName(const ::testing::TestParamInfo<std::string>& param) { return param.param; }

// The names must equal Form::name, and FormName turns each one into the test's name suffix.
INSTANTIATE_TEST_SUITE_P(Forms, BitslicedForm, ::testing::Values("portable", "avx2", "avx512"), FormName);

}  // namespace
}  // namespace qbx::des::bitsliced
