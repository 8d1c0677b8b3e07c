/*
 * Builds the ANSI path that the policy and the debug lines see: the volume record's name followed
 * by the file's path with its volume prefix cut off. The normalized name is tried first and the
 * opened name second. Any failed lookup or conversion returns that status and leaves fileName
 * untouched, because the buffer is cleared only after every conversion has succeeded.
 */
#include "Driver.h"

#include <algorithm>
#include <cstring>
#include <string>

namespace qbx::core {

flt::NTSTATUS Driver::GetFileName(flt::CallbackData& data, const flt::FltObjects& objects,
                                  char (&fileName)[FileNameBytes]) noexcept {
    flt::FileNameInformationPtr name;
    flt::NTSTATUS status = manager_.GetFileNameInformation(data, flt::NameOptions::Normalized, name);
    if (!flt::NT_SUCCESS(status)) status = manager_.GetFileNameInformation(data, flt::NameOptions::Opened, name);
    if (!flt::NT_SUCCESS(status)) return status;
    flt::ContextRef<VolumeContext> volume;
    status = flt::GetVolumeContext(manager_, *filter_, *objects.Volume, volume);
    if (!flt::NT_SUCCESS(status)) return status;

    std::string path;
    status = manager_.UnicodeToAnsi(volume->Name.View(), path);
    if (!flt::NT_SUCCESS(status)) return status;
    const char separator = policy_.Separator();
    // A volume name that starts with the separator collapses to the lone separator, so the path
    // begins at the root.
    if (!path.empty() && path.front() == separator) path.assign(1, separator);
    std::string volumePart;
    status = manager_.UnicodeToAnsi(name->Volume, volumePart);
    if (!flt::NT_SUCCESS(status)) return status;
    std::string full;
    status = manager_.UnicodeToAnsi(name->Name, full);
    if (!flt::NT_SUCCESS(status)) return status;
    // Clamped so that substr never starts past the end when the name is shorter than its volume
    // prefix.
    const std::size_t volumeLength = std::min(volumePart.size(), full.size());

    std::memset(fileName, 0, sizeof fileName);
    const std::string_view parts[] = {path, std::string_view(full).substr(volumeLength)};
    std::size_t used = 0;
    for (std::string_view part : parts) {
        // Caps the total at 511 bytes: a 20-byte volume part and a 600-byte rest keep 491 bytes of
        // the rest, and the memset supplies the NUL.
        const std::size_t kept = std::min(part.size(), FileNameBytes - 1 - used);
        std::memcpy(fileName + used, part.data(), kept);
        used += kept;
    }
    return status;
}

}  // namespace qbx::core
