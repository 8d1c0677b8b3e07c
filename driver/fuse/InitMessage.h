#pragma once
// Where the INIT request and its answer hold their flags in the kernel's FUSE protocol, for the
// flags this libfuse cannot ask for itself: the answer is amended on its way to the device
// (DeviceIo.h, and the benchmarks' minimal pass-through).

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace qbx::fuse::init {

constexpr std::uint32_t Opcode = 26;
constexpr std::size_t InHeaderBytes = 40;
constexpr std::size_t InFlags = InHeaderBytes + 12;
constexpr std::size_t InFlags2 = InHeaderBytes + 16;
constexpr std::size_t OutFlags = 12;  // after major, minor and max_readahead
constexpr std::size_t OutFlags2 = 32;
constexpr std::uint32_t Ext = 1u << 30;  // flags2 is used (7.36)
// 7.42: requests may be served through io_uring (bit 41, the tenth of flags2; FuseRing.h).
constexpr std::uint32_t OverIoUring = 1u << (41 - 32);

inline std::uint32_t Field(const void* bytes, std::size_t at) noexcept {
    std::uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(bytes) + at, sizeof value);
    return value;
}

inline void AddFlag(void* bytes, std::size_t at, std::uint32_t flag) noexcept {
    const std::uint32_t value = Field(bytes, at) | flag;
    std::memcpy(static_cast<unsigned char*>(bytes) + at, &value, sizeof value);
}

// Whether request, length bytes read from the device, is an INIT that offers flag2 (of flags2).
inline bool Offers(const void* request, std::size_t length, std::uint32_t flag2) noexcept {
    return length >= InFlags2 + sizeof(std::uint32_t) && Field(request, 4) == Opcode &&
           (Field(request, InFlags) & Ext) != 0 && (Field(request, InFlags2) & flag2) != 0;
}

}  // namespace qbx::fuse::init
