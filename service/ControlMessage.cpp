/*
 * Builds the driver's fixed-size control messages: a zeroed array with the operation code and any
 * fields written little-endian at their offsets.
 */
#include "service/ControlMessage.h"

#include <algorithm>

namespace qbx::service {
namespace {

void PutWord(std::uint8_t* to, std::uint32_t value) {
    // Least significant byte first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) to[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

}  // namespace

ControlMessage BuildControlMessage(ControlOperation operation) {
    ControlMessage message{};
    // Every operation fits in one byte, and the other three bytes of the word stay zero.
    message[0] = static_cast<std::uint8_t>(operation);
    return message;
}

ControlMessage BuildKeyPluggedMessage(std::string_view key) {
    ControlMessage message = BuildControlMessage(ControlOperation::KeyPlugged);
    // A key longer than 1024 bytes is cut, and DataLength records the cut length.
    const std::size_t length = std::min(key.size(), ControlDataSize);
    PutWord(&message[4], static_cast<std::uint32_t>(length));
    std::copy_n(key.begin(), length, message.begin() + ControlDataOffset);
    return message;
}

ControlMessage BuildSetDebugMessage(std::uint32_t level) {
    ControlMessage message = BuildControlMessage(ControlOperation::SetDebug);
    PutWord(&message[ControlDataOffset], level);
    return message;
}

}  // namespace qbx::service
