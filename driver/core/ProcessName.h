#pragma once
// Image names of processes, as the process objects of the system keep them.

#include <cstddef>
#include <cstdint>
#include <span>

namespace qbx::core {

inline constexpr std::size_t ProcessNameBytes = 16;  // 15 characters and a NUL
inline constexpr std::size_t ImageNameScanBytes = 0x3000;

// Where "System" starts within the first 12288 bytes of the System process's object; 0 when it
// is not there (and then every process is named "???").
std::uint32_t FindImageNameOffset(std::span<const std::uint8_t> systemProcessObject) noexcept;

// The image name kept at imageNameOffset of a process object, up to 15 characters, NUL-terminated;
// "???" when the offset was not found.
void ProcessNameAt(std::span<const std::uint8_t> processObject, std::uint32_t imageNameOffset,
                   char (&name)[ProcessNameBytes]) noexcept;

}  // namespace qbx::core
