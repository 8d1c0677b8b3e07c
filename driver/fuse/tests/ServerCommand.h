#pragma once
// One command to the probe serving a file ("sqlservr serve FILE"): open ('o', flags bit 0 for
// O_DIRECT), close ('c'), pread ('r'), pwrite ('w', followed by length bytes) and a read through
// a private mapping ('m'). The answer is a 64-bit result (a descriptor, a byte count or minus an
// errno), followed by the bytes of a read.

#include <cstdint>

namespace qbx::fuse::test {

struct ServerCommand {
    char op = 0;
    std::uint8_t pad[3]{};
    std::int32_t id = -1;
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
    std::uint32_t flags = 0;
};

}  // namespace qbx::fuse::test
