#pragma once
// The filter's key state: the last key the service plugged and the two schedules built from it.
// One object per driver instance, owned by the driver core.

#include "DesBlock.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

namespace qbx {

class DataCipher {
public:
    static constexpr std::size_t KeyAreaBytes = 16;
    using KeyBytes = std::array<std::uint8_t, KeyAreaBytes>;

    // Zero key area and all-zero schedules, which are exactly the schedules of the all-zero key.
    DataCipher() noexcept = default;
    DataCipher(const DataCipher&) = delete;
    DataCipher& operator=(const DataCipher&) = delete;

    // Replaces the key area (bytes 0..7 are the DES key, 8..15 are kept and never used) and
    // rebuilds both schedules. Runs on control-message threads while I/O threads transform.
    void PlugKey(const KeyBytes& key) noexcept;

    // Zeroes the key area and both schedules: the cipher is again as at load, with the all-zero
    // key. For unload, so that no key bytes outlive the driver.
    void Clear() noexcept;

    // In place, ceil(length / 8) blocks. Safe at any time on any thread: no allocation, no lock,
    // no key work per block. Long buffers go through the bitsliced cipher.
    void EncryptBuffer(std::uint8_t* buffer, std::uint64_t length) const noexcept;
    void DecryptBuffer(std::uint8_t* buffer, std::uint64_t length) const noexcept;

    KeyBytes KeyArea() const noexcept;

private:
    using SharedSchedule = std::array<std::atomic<std::uint32_t>, 32>;

    void BuildKeySchedules() noexcept;  // from keyArea_; caller holds keyLock_
    static des::Schedule Snapshot(const SharedSchedule& shared) noexcept;
    static void Publish(SharedSchedule& shared, const des::Schedule& schedule) noexcept;

    mutable std::mutex keyLock_;  // serialises writers of the key area; readers never take it
    KeyBytes keyArea_{};
    SharedSchedule encryptSchedule_{};
    SharedSchedule decryptSchedule_{};
};

}  // namespace qbx
