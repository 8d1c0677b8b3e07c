/*
 * Checks the table-driven TransformBlocks against the published vectors and against OpenSSL on
 * random keys and buffers, both ways. It also checks that EncryptScheduleOf ignores the low bit of
 * each key byte.
 */
#include "KnownAnswers.h"
#include "driver/cipher/DesBlock.h"
#include "testing/OpenSslReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qbx::des {
namespace {

using testing::Bytes;

TEST(DesBlock, ReproducesKnownAnswerVectors) {
    testing::CheckKnownAnswers([](const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) {
        TransformBlocks(schedule, buffer, length);
    });
}

TEST(DesBlock, MatchesOpenSslOnRandomKeysAndBuffers) {
    std::mt19937_64 random(20261213);
    std::uniform_int_distribution<int> byte(0, 255);
    for (int round = 0; round < 200; ++round) {
        Key key{};
        for (auto& b : key) b = static_cast<std::uint8_t>(byte(random));
        // Between 1 and 64 blocks, cycling with the round number.
        Bytes data(8 * (1 + round % 64));
        for (auto& b : data) b = static_cast<std::uint8_t>(byte(random));

        const Schedule encrypt = EncryptScheduleOf(key);
        Bytes ours = data;
        TransformBlocks(encrypt, ours.data(), ours.size());
        ASSERT_EQ(ours, testing::OpenSslDesEcb(key, data, true));
        // The reversed schedule must undo the encryption.
        TransformBlocks(Reversed(encrypt), ours.data(), ours.size());
        ASSERT_EQ(ours, data);
    }
}

// The low bit of every key byte is parity: it takes no part in the schedule.
TEST(DesBlock, IgnoresParityBits) {
    const Key key{0x13, 0x34, 0x57, 0x79, 0x9B, 0xBC, 0xDF, 0xF1};
    Key flipped = key;
    // Flipping bit 0 of every byte changes only the parity bits.
    for (auto& b : flipped) b ^= 1;
    EXPECT_EQ(EncryptScheduleOf(key), EncryptScheduleOf(flipped));
}

}  // namespace
}  // namespace qbx::des
