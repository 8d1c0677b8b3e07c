#pragma once
// The published DES vectors of des_vectors.txt, run through one implementation both ways.

#include "driver/cipher/DesBlock.h"
#include "testing/VectorFile.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qbx::testing {

// transform(schedule, buffer, length) transforms the buffer in place.
template <class Transform>
void CheckKnownAnswers(Transform transform) {
    const auto records = ReadVectorFile("des_vectors.txt");
    ASSERT_EQ(records.size(), 142u);
    for (const auto& record : records) {
        des::Key key{};
        std::copy_n(record.at("Key").begin(), key.size(), key.begin());
        const des::Schedule encrypt = des::EncryptScheduleOf(key);
        Bytes block = record.at("In");
        transform(encrypt, block.data(), block.size());
        EXPECT_EQ(ToHex(block), ToHex(record.at("Out"))) << "key " << ToHex(record.at("Key"));
        transform(des::Reversed(encrypt), block.data(), block.size());
        EXPECT_EQ(block, record.at("In"));
    }
}

}  // namespace qbx::testing
