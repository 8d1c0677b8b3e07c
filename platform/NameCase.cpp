/*
 * Resolves a name in a folder, preferring the exact spelling and otherwise scanning the folder for
 * a case-blind match.
 */
#include "platform/NameCase.h"

#include "platform/AsciiCase.h"

#include <optional>
#include <string>
#include <system_error>

namespace qbx::platform {

std::filesystem::path FindIgnoringCase(const std::filesystem::path& folder, std::string_view name) {
    const std::filesystem::path exact = folder / name;
    std::error_code error;
    // symlink_status counts a dangling link as existing. An empty name or an exact hit skips the
    // scan; an unreadable folder ends it at once.
    if (name.empty() || std::filesystem::exists(std::filesystem::symlink_status(exact, error))) return exact;
    std::optional<std::string> match;
    for (std::filesystem::directory_iterator entry(folder, error), end; !error && entry != end;
         entry.increment(error)) {
        const std::string entryName = entry->path().filename().string();
        // Keeping the smallest name makes the pick independent of directory order.
        if (SameIgnoringCase(entryName, name) && (!match || entryName < *match)) match = entryName;
    }
    return match ? folder / *match : exact;
}

}  // namespace qbx::platform
