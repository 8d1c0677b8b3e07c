#pragma once
// The buffer routine of the data cipher and the console's DES strings: DES-ECB in place over
// ceil(length / 8) blocks, bitsliced where the buffer is long enough for that to pay (the same
// bytes as the table-driven cipher, in constant time), the table-driven cipher below that.

#include "DesBlock.h"

#include <cstdint>

namespace qbx::des {

void TransformBuffer(const Schedule& schedule, std::uint8_t* buffer, std::uint64_t length) noexcept;

}  // namespace qbx::des
