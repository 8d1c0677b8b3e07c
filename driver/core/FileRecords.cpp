/*
 * Builds and attaches the per-stream records and tears both record kinds down when the platform
 * frees them. SetStreamContext fills a new record under its own resource inside a critical region
 * and only then publishes it, replacing whatever record the stream had. CleanupContext is the one
 * callback for volume and stream records and tells them apart by the context type.
 */
#include "FileRecords.h"

#include <algorithm>
#include <cstring>

namespace qbx::core {

void SetStreamContext(const RecordServices& services, const flt::FltObjects& objects, std::uint32_t flags,
                      std::string_view fileName) noexcept {
    flt::FilterManager& manager = services.Manager;
    flt::ContextRef<StreamContext> record;
    // If either allocation fails, the function returns before anything is attached, so the stream
    // keeps the record it had.
    if (!flt::NT_SUCCESS(flt::AllocateContext(manager, services.Filter, flt::ContextType::Stream, record))) return;
    if (!flt::NT_SUCCESS(manager.AllocateResource(TagResource, record->Resource))) return;

    manager.EnterCriticalRegion();
    manager.AcquireResourceExclusive(*record->Resource, true);
    record->stmFlags.store(flags);
    // Example: a 600-character name keeps its first 511 characters, and the NUL goes at index 511.
    const std::size_t kept = std::min(fileName.size(), FileNameBytes - 1);
    std::memcpy(record->FileName, fileName.data(), kept);
    record->FileName[kept] = '\0';
    manager.ReleaseResource(*record->Resource);
    manager.LeaveCriticalRegion();

    flt::ContextRef<flt::Context> replaced;
    // With replace set, an existing record is swapped out, and replaced receives it so that its
    // reference is dropped here.
    manager.SetStreamContext(*objects.Instance, *objects.FileObject, true, *record, &replaced);
    services.Debug.Printf(DBG_INFO, "QBXFlt SetStreamContext: FO=%08X stmFlags=%08X\n",
                          manager.FileObjectId(*objects.FileObject), flags);
    // Both references go here; a record that was not attached goes with its own.
}

void CleanupContext(DebugGate& debug, flt::Context& context, flt::ContextType type) noexcept {
    // A volume record owns only its name buffer, which is freed here and its lengths zeroed.
    if (type == flt::ContextType::Volume) {
        VolumeName& name = static_cast<VolumeContext&>(context).Name;
        name.Buffer.reset();
        name.Length = 0;
        name.MaximumLength = 0;
        return;
    }
    auto& stream = static_cast<StreamContext&>(context);
    debug.Always("StreamContext Clear! fn=%s\n", stream.FileName);
    stream.Resource.reset();
}

}  // namespace qbx::core
