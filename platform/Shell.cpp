/*
 * Finds the user's special folders from XDG variables, user-dirs.dirs and the passwd entry, and
 * writes or removes desktop entry files used as shortcuts. GetSpecialFolder maps folder ids to
 * paths. CreateShortcut validates the name and paths, quotes the target for Exec=, adds an icon
 * line when <target> plus ProgramIconSuffix exists, and marks the file executable.
 */
#include "platform/Shell.h"

#include "platform/FileUpdate.h"
#include "platform/Root.h"

#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace qbx::platform {
namespace {

std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

std::filesystem::path HomeFolder() {
    // An empty HOME is treated like an unset one and falls back to the passwd entry of the
    // effective user, then to "/".
    if (const std::string home = Environment("HOME"); !home.empty()) return home;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return entry.pw_dir;
    return "/";
}

// The XDG base folder of the variable, or home/fallback.
std::filesystem::path BaseFolder(const char* variable, const char* fallback) {
    const std::string value = Environment(variable);
    // Only an absolute value is used. A relative or empty one falls back, for example
    // XDG_CONFIG_HOME unset gives $HOME/.config.
    return value.starts_with('/') ? std::filesystem::path(value) : HomeFolder() / fallback;
}

// XDG_DESKTOP_DIR="$HOME/Desktop" in user-dirs.dirs; $HOME/Desktop when absent.
std::filesystem::path DesktopFolderPath() {
    const std::string dirs = ReadWholeFile(BaseFolder("XDG_CONFIG_HOME", ".config") / "user-dirs.dirs").value_or("");
    constexpr std::string_view Key = "XDG_DESKTOP_DIR=\"";
    for (std::size_t at = 0; at < dirs.size();) {
        // The last line may lack a newline; find then gives npos and min clips it to the string's
        // end.
        const std::size_t end = std::min(dirs.find('\n', at), dirs.size());
        std::string_view line(dirs.data() + at, end - at);
        at = end + 1;
        // Only a line of the form XDG_DESKTOP_DIR="..." is taken; its value lies between the key's
        // opening quote and the closing one.
        if (!line.starts_with(Key) || !line.ends_with('"')) continue;
        line = line.substr(Key.size(), line.size() - Key.size() - 1);
        // Example: "$HOME/Bureau" with home /home/u gives /home/u/Bureau. A value that is neither
        // $HOME-based nor absolute is skipped, and later lines are still searched.
        if (line.starts_with("$HOME")) return HomeFolder().string() + std::string(line.substr(5));
        if (line.starts_with('/')) return std::string(line);
    }
    return HomeFolder() / "Desktop";
}

// A string value of a desktop entry: one line, with "\" escaped.
std::string EntryString(std::string_view text) {
    std::string value;
    for (const char c : text) {
        // Only backslashes are escaped; callers keep line breaks out before calling.
        if (c == '\\')
            value += "\\\\";
        else
            value += c;
    }
    return value;
}

bool HoldsLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

Status CheckName(std::string_view name) {
    // Names become file names directly in the folder, so a slash, "." or ".." could point outside
    // it.
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos || HoldsLineBreak(name))
        return Fail("The shortcut name is invalid: " + std::string(name));
    return Status::Ok();
}

}  // namespace

std::filesystem::path GetSpecialFolder(int folder) {
    switch (folder) {
        case DesktopFolder:
        case DesktopDirectoryFolder:
            return DesktopFolderPath();
        case ProgramsFolder:
            return BaseFolder("XDG_DATA_HOME", ".local/share") / "applications";
        case AppDataFolder:
            return BaseFolder("XDG_CONFIG_HOME", ".config");
        case ProgramFilesFolder:
            return RootPath("/opt");
        default:
            // Unknown folder ids give an empty path.
            return {};
    }
}

std::string DesktopExecValue(const std::filesystem::path& target) {
    // Quoted as one argument: inside the quotes ", `, $ and \ take a backslash; "%" is
    // doubled so that it is not a field code. EntryString then escapes every backslash again.
    std::string quoted = "\"";
    for (const char c : target.string()) {
        // Example: /opt/x$y becomes "/opt/x\$y" here, and EntryString then makes it "/opt/x\\$y"
        // in the file.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
        if (c == '%') quoted += '%';
    }
    return EntryString(quoted + "\"");
}

Result<std::filesystem::path> CreateShortcut(const std::filesystem::path& folder, std::string_view name,
                                             const std::filesystem::path& target,
                                             const std::filesystem::path& workingFolder) {
    if (Status valid = CheckName(name); !valid) return Fail(valid.Error());
    // A line break in these values would start a new key in the entry.
    if (HoldsLineBreak(target.string()) || HoldsLineBreak(workingFolder.string()))
        return Fail("A shortcut cannot hold a line break");
    const std::filesystem::path file = folder / (std::string(name) + std::string(ShortcutSuffix));
    // A program's icon lies beside it as <program>.svg, as a Windows program carries its own.
    std::filesystem::path icon = target;
    icon += ProgramIconSuffix;
    std::error_code error;
    // The icon line is written only when that file exists as a regular file and its path fits on
    // one line.
    const std::string iconLine = std::filesystem::is_regular_file(icon, error) && !HoldsLineBreak(icon.string())
                                     ? "Icon=" + EntryString(icon.string()) + "\n"
                                     : std::string();
    const std::string entry = "[Desktop Entry]\nType=Application\nVersion=1.0\nName=" + EntryString(name) +
                              "\nExec=" + DesktopExecValue(target) + "\nPath=" + EntryString(workingFolder.string()) +
                              "\n" + iconLine + "Terminal=false\n";
    if (Status written = ReplaceFile(file, entry); !written) return Fail(written.Error());
    // Desktops start only entries that are marked executable.
    ::chmod(file.c_str(), 0755);
    return file;
}

Status RemoveShortcut(const std::filesystem::path& folder, std::string_view name) {
    if (Status valid = CheckName(name); !valid) return valid;
    std::error_code error;
    // A missing shortcut also fails, with no system error text appended.
    if (!std::filesystem::remove(folder / (std::string(name) + std::string(ShortcutSuffix)), error))
        return Fail("Cannot remove the shortcut " + std::string(name) + (error ? ": " + error.message() : ""));
    return Status::Ok();
}

}  // namespace qbx::platform
