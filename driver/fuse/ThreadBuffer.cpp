/*
 * Each thread keeps two aligned buffers, one per BufferUse. They grow only when a larger request
 * comes and are freed when the thread ends.
 */
#include "driver/fuse/ThreadBuffer.h"

#include <cstdlib>
#include <memory>

namespace qbx::fuse {

namespace {

constexpr std::size_t Alignment = DirectMemoryAlignment;
constexpr std::size_t FirstSize = 1024 * 1024 + Alignment;  // the largest request the kernel sends

struct FreeAligned {
    void operator()(std::uint8_t* memory) const noexcept { std::free(memory); }
};

struct Buffer {
    std::unique_ptr<std::uint8_t, FreeAligned> memory;
    std::size_t size = 0;
};

}  // namespace

std::span<std::uint8_t> ThreadBuffer(std::size_t bytes, BufferUse use) noexcept {
    thread_local Buffer buffers[2];
    Buffer& buffer = buffers[use == BufferUse::Request ? 0 : 1];
    if (buffer.size < bytes) {
        // Sizes round up to the alignment and never fall below FirstSize: asking for 5000 bytes
        // allocates 1052672, which later requests up to that size reuse.
        const std::size_t size = std::max(FirstSize, (bytes + Alignment - 1) / Alignment * Alignment);
        buffer.memory.reset(static_cast<std::uint8_t*>(std::aligned_alloc(Alignment, size)));
        // reset has already freed the old buffer, so a failed growth leaves the slot empty with
        // size 0.
        buffer.size = buffer.memory ? size : 0;
        if (!buffer.memory) return {};
    }
    return {buffer.memory.get(), bytes};
}

}  // namespace qbx::fuse
