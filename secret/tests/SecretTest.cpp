/*
 * Checks that Secret zeroes the bytes it gives up and compares by content. Each wipe test runs
 * with 8 and with 200 characters, so both the buffer inside the object and a heap buffer are
 * covered. The tests read a buffer again after it was wiped, which holds only while its owner
 * still keeps that buffer.
 */
#include "secret/Secret.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

namespace qbx::secret {
namespace {

bool AllZero(const char* bytes, std::size_t count) {
    return std::all_of(bytes, bytes + count, [](char c) { return c == 0; });
}

// Short texts live inside the object, long ones on the heap: both are wiped in place.
class SecretWipe : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SecretWipe, ClearZeroesTheBytesItHeld) {
    Secret secret(std::string(GetParam(), 'k'));
    const char* bytes = secret.Data();
    secret.Clear();
    EXPECT_TRUE(secret.Empty());
    EXPECT_EQ(secret.Data(), bytes) << "the buffer stays owned, so reading it is allowed";
    EXPECT_TRUE(AllZero(bytes, GetParam()));
}

TEST_P(SecretWipe, TakeZeroesTheSourceAndMovingEmptiesTheOrigin) {
    std::string text(GetParam(), 'p');
    const char* bytes = text.data();
    Secret taken = Secret::Take(text);
    EXPECT_EQ(taken.View(), std::string(GetParam(), 'p'));
    EXPECT_TRUE(text.empty());
    // Wipe keeps the string's capacity, so bytes still points into text's own buffer, now zeroed.
    EXPECT_TRUE(AllZero(bytes, GetParam()));
    const char* held = taken.Data();
    Secret moved(std::move(taken));
    EXPECT_EQ(moved.Size(), GetParam());
    EXPECT_TRUE(taken.Empty());  // NOLINT(bugprone-use-after-move): the origin is defined empty
    // The move constructor copies into a buffer of its own and then clears the origin, so held
    // still belongs to taken and must read as zeros.
    EXPECT_TRUE(AllZero(held, GetParam()));
}

INSTANTIATE_TEST_SUITE_P(Lengths, SecretWipe, ::testing::Values(std::size_t{8}, std::size_t{200}));

TEST(Secret, ComparesByContent) {
    EXPECT_EQ(Secret("abc"), Secret("abc"));
    EXPECT_FALSE(Secret("abc") == Secret("abd"));
    EXPECT_FALSE(Secret("abc") == Secret("abcd"));
    // Both are empty, and operator== answers true on equal size zero without calling
    // sodium_memcmp.
    EXPECT_EQ(Secret(), Secret(""));
}

}  // namespace
}  // namespace qbx::secret
