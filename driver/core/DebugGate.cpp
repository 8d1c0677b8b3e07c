/*
 * Both print entry points share one formatting routine. Printf tests the level bit before reading
 * its arguments, and Always prints unconditionally.
 */
#include "DebugGate.h"

#include <cstdarg>
#include <cstdio>

namespace qbx::core {
namespace {

// Formats into a fixed buffer: printing allocates nothing, whatever level it runs at.
void PrintFormatted(flt::FilterManager& manager, const char* format, va_list arguments) noexcept {
    char line[2048];
    // vsnprintf reports the untruncated length, so a 3000-character line is cut to the 2047 bytes
    // the buffer holds; an empty result or a format error prints nothing.
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    if (length > 0)
        manager.DbgPrint(
            std::string_view(line, std::min<std::size_t>(static_cast<std::size_t>(length), sizeof line - 1)));
}

}  // namespace

void DebugGate::Printf(std::uint32_t bit, const char* format, ...) noexcept {
    if (!Enabled(bit)) return;
    va_list arguments;
    va_start(arguments, format);
    PrintFormatted(manager_, format, arguments);
    va_end(arguments);
}

void DebugGate::Always(const char* format, ...) noexcept {
    va_list arguments;
    va_start(arguments, format);
    PrintFormatted(manager_, format, arguments);
    va_end(arguments);
}

}  // namespace qbx::core
