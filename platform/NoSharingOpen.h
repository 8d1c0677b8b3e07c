#pragma once
// Opening a file with no sharing allowed: the open plus a non-blocking open-file-description
// lock over the whole file, exclusive for a writer and shared for a reader. A process that holds
// such a lock keeps this open away; one that never locks is not stopped by it. Only regular
// files are opened: a device, a pipe or a folder is refused, and the open never waits for a
// pipe's other end.

#include "platform/Result.h"
#include "platform/UniqueFd.h"

#include <filesystem>

namespace qbx::platform {

enum class FileAccess { Read, ReadWrite };

// Fails with the system's text when the file cannot be opened or another open holds a lock
// that conflicts.
Result<UniqueFd> OpenNoSharing(const std::filesystem::path& file, FileAccess access);

}  // namespace qbx::platform
