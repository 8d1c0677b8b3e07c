/*
 * Keeps pending file operations as one flat multi-string of source and target pairs. A "!" before
 * a target marks a move that may replace an existing file. ReadPendingRenames and Items convert
 * between that list and PendingRename records. MoveFileAtRestart appends one pair in a single
 * registry change. CarryOutPendingRenames reads the whole list, performs each operation with POSIX
 * calls, collects a text for each failure and then clears the value.
 */
#include "platform/Restart.h"

#include "platform/FileUpdate.h"
#include "platform/ProcessStart.h"
#include "platform/Registry.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace qbx::platform {
namespace {

// Items writes it only before non-empty targets, so an empty entry always means delete.
constexpr char ReplaceMark = '!';

std::string Describe(const PendingRename& operation) {
    return operation.target.empty() ? "delete " + operation.source
                                    : "move " + operation.source + " to " + operation.target;
}

// Empty on success, else why the operation failed.
std::string CarryOut(const PendingRename& operation) {
    struct stat info {};
    if (operation.target.empty()) {
        if (::lstat(operation.source.c_str(), &info) != 0) return SystemErrorText(errno);
        const int removed =
            S_ISDIR(info.st_mode) ? ::rmdir(operation.source.c_str()) : ::unlink(operation.source.c_str());
        return removed == 0 ? std::string() : SystemErrorText(errno);
    }
    if (!operation.replaceExisting && ::lstat(operation.target.c_str(), &info) == 0) return "the target exists";
    return ::rename(operation.source.c_str(), operation.target.c_str()) == 0 ? std::string() : SystemErrorText(errno);
}

// Example: "  systemctl  reboot " gives {"systemctl", "reboot"}. There is no quoting, so an
// argument cannot contain a blank.
std::vector<std::string> SplitBlanks(std::string_view text) {
    std::vector<std::string> words;
    while (!text.empty()) {
        const std::size_t start = text.find_first_not_of(" \t");
        if (start == std::string_view::npos) break;
        text.remove_prefix(start);
        const std::size_t end = text.find_first_of(" \t");
        words.emplace_back(text.substr(0, end));
        text.remove_prefix(end == std::string_view::npos ? text.size() : end);
    }
    return words;
}

// Example: {"/a", "/b", true} gives "/a" and "!/b", while {"/a", "", true} gives "/a" and "",
// since a deletion takes no mark.
std::vector<std::string> Items(const std::vector<PendingRename>& operations) {
    std::vector<std::string> items;
    for (const PendingRename& operation : operations) {
        items.push_back(operation.source);
        items.push_back((operation.replaceExisting && !operation.target.empty() ? std::string(1, ReplaceMark) : "") +
                        operation.target);
    }
    return items;
}

}  // namespace

Result<std::vector<PendingRename>> ReadPendingRenames() {
    Result<RegistryKey> key = RegistryKey::Open(SessionManagerKey);
    if (!key) return Fail(key.Error());
    Result<std::vector<std::string>> items = key->ReadMultiString(PendingRenamesValue);
    // An absent value, or one that is not a multi-string, reads as no operations.
    if (!items) return std::vector<PendingRename>();
    std::vector<PendingRename> operations;
    // i + 1 < size drops a trailing unpaired entry; for example, five entries give two operations.
    for (std::size_t i = 0; i + 1 < items->size(); i += 2) {
        std::string target = (*items)[i + 1];
        const bool replace = target.starts_with(ReplaceMark);
        // Only one "!" is removed, so "!!x" is a replacing move to "!x".
        if (replace) target.erase(0, 1);
        operations.push_back(PendingRename{(*items)[i], target, replace});
    }
    return operations;
}

Status WritePendingRenames(const std::vector<PendingRename>& operations) {
    Result<RegistryKey> key = RegistryKey::Open(SessionManagerKey);
    if (!key) return Fail(key.Error());
    if (!operations.empty()) return key->WriteMultiString(PendingRenamesValue, Items(operations));
    // An empty list deletes the value only when it reads as a multi-string; otherwise nothing is
    // done.
    if (!key->ReadMultiString(PendingRenamesValue)) return Status::Ok();
    return key->DeleteValue(PendingRenamesValue);
}

Status MoveFileAtRestart(const std::string& source, const std::string& target, bool replaceExisting) {
    if (source.empty()) return Fail("No file to move or delete");
    Result<RegistryKey> key = RegistryKey::Open(SessionManagerKey);
    if (!key) return Fail(key.Error());
    // Appending in one change, rather than reading and rewriting the list, keeps entries that
    // other processes add at the same time.
    return key->AppendMultiString(PendingRenamesValue, Items({PendingRename{source, target, replaceExisting}}));
}

std::vector<std::string> CarryOutPendingRenames() {
    Result<std::vector<PendingRename>> operations = ReadPendingRenames();
    // When the list cannot be read, its error is the only failure line and the value is left as it
    // is.
    if (!operations) return {operations.Error()};
    std::vector<std::string> failures;
    for (const PendingRename& operation : *operations) {
        if (const std::string why = CarryOut(operation); !why.empty())
            failures.push_back(Describe(operation) + ": " + why);
    }
    // The value is cleared even when some operations failed, so those are not tried again at the
    // next boot.
    if (Status cleared = WritePendingRenames({}); !cleared) failures.push_back(cleared.Error());
    return failures;
}

Status RequestRestart() {
    const char* configured = std::getenv("QBX_RESTART_COMMAND");
    // An unset variable, or one holding only blanks, leads to the default command.
    std::vector<std::string> command = SplitBlanks(configured != nullptr ? configured : "");
    if (command.empty())
        command = std::filesystem::is_directory("/run/systemd/system") ? std::vector<std::string>{"systemctl", "reboot"}
                                                                       : std::vector<std::string>{"reboot"};
    return RunCommand(command);
}

}  // namespace qbx::platform
