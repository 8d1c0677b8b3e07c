#include "driver/cipher/DataCipher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace qbx {
namespace {

// The service plugs the same key again while I/O threads transform: every transformation in
// flight must still see a whole, consistent schedule.
TEST(DataCipherRace, ReplugOfTheSameKeyDoesNotDisturbTransformsInFlight) {
    const DataCipher::KeyBytes key{9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
    DataCipher cipher;
    cipher.PlugKey(key);
    std::vector<std::uint8_t> expected(8192, 0xA5);
    cipher.EncryptBuffer(expected.data(), expected.size());

    std::atomic<int> mismatches{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                std::vector<std::uint8_t> buffer(8192, 0xA5);
                cipher.EncryptBuffer(buffer.data(), buffer.size());
                if (buffer != expected) ++mismatches;
                cipher.DecryptBuffer(buffer.data(), buffer.size());
                if (buffer != std::vector<std::uint8_t>(8192, 0xA5)) ++mismatches;
            }
        });
    }
    for (int i = 0; i < 2000 && mismatches == 0; ++i) cipher.PlugKey(key);
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace qbx
