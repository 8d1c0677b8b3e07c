/*
 * Builds the localized warning texts of the offline file operations from the message table, and
 * maps each file state to the key of its text.
 */
#include "console/FileMessages.h"

#include "localization/LangStrings.h"
#include "localization/MessageKeys.h"

namespace qbx::console {
namespace {

namespace key = localization::key;
using localization::GetLangString;

std::string Named(const std::filesystem::path& file, std::string_view reasonKey) {
    return GetLangString(key::OpenFile) + "[ " + file.string() + " ]" + GetLangString(reasonKey);
}

}  // namespace

std::string OpenFailureText(const std::filesystem::path& file) { return Named(file, key::OpenFal); }

std::string InUseText(const std::filesystem::path& file, const std::vector<pid_t>& holders) {
    std::string text = Named(file, key::InUseFal);
    // The holder pids follow the reason, each after a space: holders 12 and 34 add " 12 34".
    for (const pid_t pid : holders) text.append(" ").append(std::to_string(pid));
    return text;
}

std::string InUseUnknownText(const std::filesystem::path& file) { return Named(file, key::InUseUnk); }

std::string AttachedText(const std::filesystem::path& file) { return Named(file, key::FltDirFal); }

std::string_view StateKey(FileState state) {
    switch (state) {
        case FileState::Plain:
            return key::idde;
        case FileState::Enciphered:
            return key::iden;
        case FileState::Unrecognised:
            // Unrecognised, and any value outside the enum, falls through to the idoh key.
            break;
    }
    return key::idoh;
}

}  // namespace qbx::console
