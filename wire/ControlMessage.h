#pragma once
// The control port's message, as the service sends it and the driver reads it, and the names of
// the driver's two ports.

#include "wire/LittleEndian.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace qbx::wire {

inline constexpr char16_t ControlPortName[] = u"\\QBXInPort";
inline constexpr char16_t ExemptionPortName[] = u"\\QBXOuPort";

enum class ControlOperation : std::uint32_t {
    KeyPlugged = 0,
    KeyUnplugged = 1,
    CheckKeyStatus = 2,
    CanOutSet = 3,
    CanOutClr = 4,
    SetDebug = 5,
};

// Layout, little-endian: Operation (4), DataLength (4), Data (1024).
inline constexpr std::size_t OperationOffset = 0;
inline constexpr std::size_t DataLengthOffset = 4;
inline constexpr std::size_t DataOffset = 8;
inline constexpr std::size_t DataBytes = 1024;
inline constexpr std::size_t ControlMessageBytes = DataOffset + DataBytes;

// Bytes of Data that the driver reads for each operation that carries data.
inline constexpr std::size_t KeyAreaInMessage = 16;
inline constexpr std::size_t DebugLevelInMessage = WordBytes;

using ControlMessage = std::array<std::uint8_t, ControlMessageBytes>;

// A message with every byte zero but the fields given.
inline ControlMessage EncodeControlMessage(ControlOperation operation, std::uint32_t dataLength = 0,
                                           std::span<const std::uint8_t> data = {}) {
    ControlMessage message{};
    PutLe32(message.data() + OperationOffset, static_cast<std::uint32_t>(operation));
    PutLe32(message.data() + DataLengthOffset, dataLength);
    for (std::size_t i = 0; i < data.size() && i < DataBytes; ++i) message[DataOffset + i] = data[i];
    return message;
}

}  // namespace qbx::wire
