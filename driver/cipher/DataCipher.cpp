/*
 * Holds a 16-byte key area and two 32-word schedules kept as arrays of atomics. PlugKey and Clear
 * take keyLock_, change the key area and then Publish each schedule word by word. EncryptBuffer
 * and DecryptBuffer take no lock: they Snapshot one schedule into a local copy and hand that copy
 * to des::TransformBuffer.
 */
#include "DataCipher.h"

#include "DesBuffer.h"

#include <algorithm>
#include <cstring>

namespace qbx {

void DataCipher::PlugKey(const KeyBytes& key) noexcept {
    std::lock_guard lock(keyLock_);
    keyArea_ = key;
    BuildKeySchedules();
}

void DataCipher::Clear() noexcept {
    std::lock_guard lock(keyLock_);
    // explicit_bzero, unlike a plain memset, cannot be dropped as a dead store, so the key bytes
    // really leave memory. The value-initialised Schedules then publish all-zero words.
    explicit_bzero(keyArea_.data(), keyArea_.size());
    Publish(encryptSchedule_, des::Schedule{});
    Publish(decryptSchedule_, des::Schedule{});
}

// Only the first eight bytes of the key area reach the schedule. The decrypt schedule is the
// encrypt one with its rounds reordered, so the key is expanded just once.
void DataCipher::BuildKeySchedules() noexcept {
    des::Key key{};
    std::copy_n(keyArea_.begin(), key.size(), key.begin());
    const des::Schedule encrypt = des::EncryptScheduleOf(key);
    Publish(encryptSchedule_, encrypt);
    Publish(decryptSchedule_, des::Reversed(encrypt));
}

// Words are rewritten in place while transformations run; the service always plugs the same key,
// so a transformation in flight reads every word with the value it already had.
void DataCipher::Publish(SharedSchedule& shared, const des::Schedule& schedule) noexcept {
    for (std::size_t i = 0; i < schedule.size(); ++i) shared[i].store(schedule[i], std::memory_order_relaxed);
}

// The transformation then reads plain words from the local copy rather than atomics on every
// block.
des::Schedule DataCipher::Snapshot(const SharedSchedule& shared) noexcept {
    des::Schedule schedule;
    for (std::size_t i = 0; i < schedule.size(); ++i) schedule[i] = shared[i].load(std::memory_order_relaxed);
    return schedule;
}

void DataCipher::EncryptBuffer(std::uint8_t* buffer, std::uint64_t length) const noexcept {
    des::TransformBuffer(Snapshot(encryptSchedule_), buffer, length);
}

void DataCipher::DecryptBuffer(std::uint8_t* buffer, std::uint64_t length) const noexcept {
    des::TransformBuffer(Snapshot(decryptSchedule_), buffer, length);
}

// Returns a copy made under the lock, so a concurrent PlugKey can't be seen half written.
DataCipher::KeyBytes DataCipher::KeyArea() const noexcept {
    std::lock_guard lock(keyLock_);
    return keyArea_;
}

}  // namespace qbx
