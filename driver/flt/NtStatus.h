#pragma once
// Status codes of the filter platform, with the values the host kernel would return.

#include <cstdint>

namespace qbx::flt {

using NTSTATUS = std::int32_t;

constexpr NTSTATUS Status(std::uint32_t code) noexcept { return static_cast<NTSTATUS>(code); }
constexpr bool NT_SUCCESS(NTSTATUS status) noexcept { return status >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = Status(0x00000000);
inline constexpr NTSTATUS STATUS_END_OF_FILE = Status(0xC0000011);
inline constexpr NTSTATUS STATUS_NO_MEMORY = Status(0xC0000017);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = Status(0xC0000022);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);

}  // namespace qbx::flt
