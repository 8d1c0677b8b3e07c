#pragma once
// The one gate every debug line of the driver passes: a line is printed only when its bit is set
// in DebugLevel, except the few lines that are always printed.

#include "driver/fileform/FileForm.h"
#include "driver/fileform/HeaderFile.h"
#include "driver/flt/FilterManager.h"

#include <atomic>
#include <cstdint>
#include <string_view>

namespace qbx::core {

inline constexpr std::uint32_t DBG_CREATE = 0x1;
inline constexpr std::uint32_t DBG_READ = 0x2;
inline constexpr std::uint32_t DBG_WRITE = 0x4;
inline constexpr std::uint32_t DBG_CLEANUP = 0x8;
inline constexpr std::uint32_t DBG_MESSAGE = 0x40;
inline constexpr std::uint32_t DBG_ERROR = fileform::DBG_ERROR;
inline constexpr std::uint32_t DBG_INFO = 0x200;
inline constexpr std::uint32_t DebugLevelAtLoad = 0x34F;

class DebugGate final : public fileform::DebugSink {
public:
    explicit DebugGate(flt::FilterManager& manager) noexcept : manager_(manager) {}

    std::uint32_t Level() const noexcept { return level_.load(std::memory_order_relaxed); }
    void SetLevel(std::uint32_t level) noexcept { level_.store(level, std::memory_order_relaxed); }

    bool Enabled(std::uint32_t bit) const noexcept override { return (Level() & bit) != 0; }
    void Print(std::string_view text) noexcept override { manager_.DbgPrint(text); }

    // printf-formatted text, when bit is set.
    [[gnu::format(printf, 3, 4)]] void Printf(std::uint32_t bit, const char* format, ...) noexcept;
    // printf-formatted text, whatever the level.
    [[gnu::format(printf, 2, 3)]] void Always(const char* format, ...) noexcept;

private:
    flt::FilterManager& manager_;
    std::atomic<std::uint32_t> level_{DebugLevelAtLoad};
};

}  // namespace qbx::core
