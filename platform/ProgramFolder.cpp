/*
 * Gives the program folder: the folder set by SetProgramFolder, read under a mutex, else the
 * parent of the /proc/self/exe link, else the current directory when that link cannot be read.
 */
#include "platform/ProgramFolder.h"

#include <mutex>
#include <optional>
#include <system_error>

namespace qbx::platform {
namespace {

std::mutex chosenLock;
std::optional<std::filesystem::path> chosen;

}  // namespace

std::filesystem::path ProgramFolder() {
    {
        const std::lock_guard<std::mutex> hold(chosenLock);
        if (chosen) return *chosen;
    }
    std::error_code error;
    const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
    // If current_path also fails, error is set again and an empty path is returned.
    return error ? std::filesystem::current_path(error) : program.parent_path();
}

void SetProgramFolder(std::filesystem::path folder) {
    const std::lock_guard<std::mutex> hold(chosenLock);
    chosen = std::move(folder);
}

}  // namespace qbx::platform
