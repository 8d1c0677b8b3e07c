#pragma once
// Many files through a small pool of threads: the operations window's "all" actions and qbxctl.
// Each file is handled as by the single-file routine; one guard serves the whole batch, its
// picture of open files and attached folders at most a second old. Messages reach the sink one
// at a time, in no particular order.

#include "console/FileHeader.h"

#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

namespace qbx::console {

struct BatchOptions {
    unsigned threads = 4;
    // Called after each file with the number done so far, one call at a time.
    std::function<void(std::size_t done)> progress;
};

std::vector<FileOutcome> TransformFileHeaders(const std::vector<std::filesystem::path>& files, Direction direction,
                                              const FileKeyCipher& key, MessageSink& messages,
                                              const BatchOptions& options = {});

std::vector<FileState> GetFileStates(const std::vector<std::filesystem::path>& files, const FileKeyCipher& key,
                                     MessageSink& messages, const BatchOptions& options = {});

}  // namespace qbx::console
