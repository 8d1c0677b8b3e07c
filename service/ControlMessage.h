#pragma once
// The control message the service sends to the driver's control port: 1032 bytes, all zero but
// for the fields an operation writes. Operation and DataLength are 32-bit little-endian words at
// offsets 0 and 4; Data, 1024 bytes, starts at offset 8.

#include <array>
#include <cstdint>
#include <string_view>

namespace qbx::service {

enum class ControlOperation : std::uint8_t {
    KeyPlugged = 0,
    KeyUnplugged = 1,
    CheckKeyStatus = 2,
    CanOutSet = 3,
    CanOutClr = 4,
    SetDebug = 5,
};

inline constexpr std::size_t ControlMessageSize = 1032;
inline constexpr std::size_t ControlDataOffset = 8;
inline constexpr std::size_t ControlDataSize = ControlMessageSize - ControlDataOffset;

using ControlMessage = std::array<std::uint8_t, ControlMessageSize>;

// A message that carries nothing but the operation code.
ControlMessage BuildControlMessage(ControlOperation operation);

// KeyPlugged: DataLength is the key's length in bytes and Data starts with its bytes (at most
// ControlDataSize of them).
ControlMessage BuildKeyPluggedMessage(std::string_view key);

// SetDebug: the level as a 32-bit little-endian word at the start of Data; DataLength stays 0.
ControlMessage BuildSetDebugMessage(std::uint32_t level);

}  // namespace qbx::service
