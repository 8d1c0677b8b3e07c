#pragma once
// Special folders and shortcuts of the desktop shell. A shortcut is a freedesktop desktop
// entry, "<name>.desktop", that starts its target in its working folder, shown with the
// program's icon when one lies beside it (<target>.svg).

#include "platform/Result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qbx::platform {

// The shell's special-folder identifiers that the programs ask for.
enum SpecialFolder : int {
    DesktopFolder = 0x00,           // the desktop
    ProgramsFolder = 0x02,          // the programs menu: $XDG_DATA_HOME/applications
    DesktopDirectoryFolder = 0x10,  // the desktop's folder: XDG_DESKTOP_DIR
    AppDataFolder = 0x1A,           // the user's own settings: $XDG_CONFIG_HOME (~/.config)
    ProgramFilesFolder = 0x26,      // <root>/opt
};

// Empty for an identifier not listed above.
std::filesystem::path GetSpecialFolder(int folder);

inline constexpr std::string_view ShortcutSuffix = ".desktop";
inline constexpr std::string_view ProgramIconSuffix = ".svg";

// Writes (or overwrites) folder/<name>.desktop. The name may not hold "/" or a line break.
Result<std::filesystem::path> CreateShortcut(const std::filesystem::path& folder, std::string_view name,
                                             const std::filesystem::path& target,
                                             const std::filesystem::path& workingFolder);

Status RemoveShortcut(const std::filesystem::path& folder, std::string_view name);

// The Exec= value that starts target with no arguments, quoted as desktop entries require.
std::string DesktopExecValue(const std::filesystem::path& target);

}  // namespace qbx::platform
