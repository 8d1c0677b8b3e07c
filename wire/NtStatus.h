/*
 * Builds each status from its unsigned hex value into a signed 32-bit NTSTATUS, so codes with the
 * top bit set become negative and NT_SUCCESS can test the sign alone. The inline namespace makes
 * the names reachable both as qbx::wire::X and as qbx::wire::ntstatus::X.
 */
#pragma once
// Status codes of the filter, with the values the host kernel would return. They travel in the
// ports' connect and reply datagrams, so both ends share them.

#include <cstdint>

namespace qbx::wire {
inline namespace ntstatus {

using NTSTATUS = std::int32_t;

// The conversion wraps modulo 2^32, so 0xC0000001 becomes -1073741823.
constexpr NTSTATUS Status(std::uint32_t code) noexcept { return static_cast<NTSTATUS>(code); }
// Zero and positive codes such as STATUS_REPARSE (0x104) count as success; every 0xC... code here
// is negative and fails.
constexpr bool NT_SUCCESS(NTSTATUS status) noexcept { return status >= 0; }

inline constexpr NTSTATUS STATUS_SUCCESS = Status(0x00000000);
inline constexpr NTSTATUS STATUS_REPARSE = Status(0x00000104);
inline constexpr NTSTATUS STATUS_UNSUCCESSFUL = Status(0xC0000001);
inline constexpr NTSTATUS STATUS_ACCESS_VIOLATION = Status(0xC0000005);
inline constexpr NTSTATUS STATUS_INVALID_PARAMETER = Status(0xC000000D);
inline constexpr NTSTATUS STATUS_INVALID_DEVICE_REQUEST = Status(0xC0000010);
inline constexpr NTSTATUS STATUS_END_OF_FILE = Status(0xC0000011);
inline constexpr NTSTATUS STATUS_NO_MEMORY = Status(0xC0000017);
inline constexpr NTSTATUS STATUS_ACCESS_DENIED = Status(0xC0000022);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_INVALID = Status(0xC0000033);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_NOT_FOUND = Status(0xC0000034);
inline constexpr NTSTATUS STATUS_OBJECT_NAME_COLLISION = Status(0xC0000035);
inline constexpr NTSTATUS STATUS_SHARING_VIOLATION = Status(0xC0000043);
inline constexpr NTSTATUS STATUS_INSUFFICIENT_RESOURCES = Status(0xC000009A);
inline constexpr NTSTATUS STATUS_FILE_IS_A_DIRECTORY = Status(0xC00000BA);
inline constexpr NTSTATUS STATUS_NOT_SUPPORTED = Status(0xC00000BB);
inline constexpr NTSTATUS STATUS_NOT_A_DIRECTORY = Status(0xC0000103);
inline constexpr NTSTATUS STATUS_FILE_CLOSED = Status(0xC0000128);
inline constexpr NTSTATUS STATUS_NOT_FOUND = Status(0xC0000225);
inline constexpr NTSTATUS STATUS_CONNECTION_COUNT_LIMIT = Status(0xC0000246);
inline constexpr NTSTATUS STATUS_PORT_DISCONNECTED = Status(0xC0000037);
inline constexpr NTSTATUS STATUS_FLT_CONTEXT_ALREADY_DEFINED = Status(0xC01C0002);
inline constexpr NTSTATUS STATUS_FLT_DO_NOT_ATTACH = Status(0xC01C000F);
inline constexpr NTSTATUS STATUS_FLT_DELETING_OBJECT = Status(0xC01C000B);

}  // namespace ntstatus
}  // namespace qbx::wire
