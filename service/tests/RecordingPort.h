#pragma once
// A control port that records every message instead of reaching a driver, and answers as told.

#include "service/ControlPort.h"

#include <functional>
#include <mutex>
#include <vector>

namespace qbx::service::test {

// The 32-bit little-endian word at offset of a message.
inline std::uint32_t WordAt(const ControlMessage& message, std::size_t offset) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(message[offset + i]) << (8 * i);
    return value;
}

class RecordingPort : public ControlPort {
public:
    bool Send(const ControlMessage& message, std::span<std::uint8_t> output) noexcept override {
        std::lock_guard lock(mutex_);
        if (onSend) onSend(message);
        messages_.push_back(message);
        if (!output.empty()) output[0] = keyPlugged ? 1 : 0;
        return accepts;
    }

    std::vector<ControlMessage> Messages() const {
        std::lock_guard lock(mutex_);
        return messages_;
    }

    void ClearMessages() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

    bool accepts = true;
    bool keyPlugged = false;
    std::function<void(const ControlMessage&)> onSend;  // runs before the message counts as sent

private:
    mutable std::mutex mutex_;
    std::vector<ControlMessage> messages_;
};

}  // namespace qbx::service::test
