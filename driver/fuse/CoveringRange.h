#pragma once
// The range the driver core is given for a request on a file with a record. The core transforms
// whole cipher blocks from the start of a request's buffer, as the requests the system gives a
// filter allow: inside the header region each one covers whole sectors. A request that starts or
// ends inside a sector of the header region is widened to those sectors; one that lies entirely
// beyond the header region stays as it is.

#include "driver/fileform/FileForm.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace qbx::fuse {

struct ByteRange {
    std::uint64_t offset = 0;
    std::size_t length = 0;
    std::uint64_t End() const noexcept { return offset + length; }
    bool operator==(const ByteRange&) const = default;
};

// Whether the range touches the header region.
inline bool InHeaderRegion(const ByteRange& range) noexcept {
    return range.length != 0 && range.offset < fileform::HEADER_BYTES;
}

// sector: the volume's sector size, a power of two (taken as 512 to 8192).
inline ByteRange CoveringRange(const ByteRange& asked, std::uint32_t sector) noexcept {
    if (!InHeaderRegion(asked)) return asked;
    const std::uint64_t unit = std::clamp<std::uint32_t>(sector, 512, fileform::HEADER_BYTES);
    const std::uint64_t start = asked.offset / unit * unit;
    const std::uint64_t end =
        asked.End() <= fileform::HEADER_BYTES ? (asked.End() + unit - 1) / unit * unit : asked.End();
    return {start, static_cast<std::size_t>(end - start)};
}

}  // namespace qbx::fuse
