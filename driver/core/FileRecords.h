#pragma once
// The driver's per-file state: a record per stream it has taken charge of, a record per volume
// it is attached to, and the record that carries a request from its pre- to its post-operation.

#include "DebugGate.h"
#include "driver/flt/FilterManager.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qbx::core {

inline constexpr std::uint32_t TagStreamContext = flt::PoolTag("QBsc");
inline constexpr std::uint32_t TagVolumeContext = flt::PoolTag("QBvc");
inline constexpr std::uint32_t TagResource = flt::PoolTag("QBrc");
inline constexpr std::uint32_t TagVolumeName = flt::PoolTag("QBvn");
inline constexpr std::uint32_t TagHeader = flt::PoolTag("QBhr");
inline constexpr std::uint32_t TagSwapBuffer = flt::PoolTag("QBdb");
inline constexpr std::uint32_t TagCompletion = flt::PoolTag("QBpp");

inline constexpr std::size_t FileNameBytes = 512;

struct StreamContext final : flt::Context {
    // 0, or STM_PLAIN while the header region is still plain on disk. Read without a lock.
    std::atomic<std::uint32_t> stmFlags{0};
    // Full ANSI path, NUL-terminated; for debug lines only.
    char FileName[FileNameBytes] = {};
    // Held only while a new record is filled in, before it is published.
    flt::ResourcePtr Resource;
};

// A counted UTF-16 string whose buffer comes from the pool.
struct VolumeName {
    flt::PoolBuffer Buffer;
    std::uint16_t Length = 0;  // bytes
    std::uint16_t MaximumLength = 0;
    std::u16string_view View() const noexcept {
        return {reinterpret_cast<const char16_t*>(Buffer.get()), Length / sizeof(char16_t)};
    }
};

struct VolumeContext final : flt::Context {
    VolumeName Name;               // drive letter and colon, or a device name with ":" appended
    std::uint32_t SectorSize = 0;  // at least 512
};

struct CompletionRecord {
    flt::ContextRef<StreamContext> Stream;
    flt::PoolBuffer SwapBuffer;  // writes: the enciphered copy that replaced the caller's buffer
};

// What SetStreamContext and the cleanup callback need of the driver.
struct RecordServices {
    flt::FilterManager& Manager;
    flt::Filter& Filter;
    DebugGate& Debug;
};

// Builds a fresh stream record with flags and (up to 511 characters of) fileName and attaches it
// to the stream of objects.FileObject, replacing any record it had. Reports nothing: when the
// record cannot be built or attached, the stream is left as it was.
void SetStreamContext(const RecordServices& services, const flt::FltObjects& objects, std::uint32_t flags,
                      std::string_view fileName) noexcept;

// The context cleanup callback of both record kinds.
void CleanupContext(DebugGate& debug, flt::Context& context, flt::ContextType type) noexcept;

}  // namespace qbx::core
