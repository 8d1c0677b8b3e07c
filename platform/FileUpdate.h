#pragma once
// Whole-file reads and locked, atomic whole-file replacement: the ground of every store of the
// platform layer (profiles, registry, service records).

#include "platform/Result.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace qbx::platform {

// The whole content, or nothing when the file cannot be read (a missing file included).
std::optional<std::string> ReadWholeFile(const std::filesystem::path& file);

// Text of the last system error, e.g. "Permission denied".
std::string SystemErrorText(int error);

// Read-modify-write of one file by any number of threads and processes at once. Holds an
// exclusive lock on the file while change() turns the current content ("" when the file did not
// exist) into the new one; a failed change leaves the file as it was. The new content goes to a
// temporary file beside it, which then replaces the file by a rename: a reader sees the old or
// the new content, never a part, and no writer's change is lost. The file keeps its mode and owner.
using FileChange = std::function<Result<std::string>(const std::string& current)>;
Status UpdateFileLocked(const std::filesystem::path& file, const FileChange& change);

// The same replacement without a reader's part: content becomes the whole file.
Status ReplaceFile(const std::filesystem::path& file, const std::string& content);

// A mkstemp template for a hidden temporary file beside `file`, so that a rename or link puts
// it in place on the same file system.
std::string TemporaryTemplateBeside(const std::filesystem::path& file);

}  // namespace qbx::platform
