/*
 * Purges a file's cached pages after taking the file system's main and paging-I/O resources
 * exclusively without waiting. Under those resources it flushes, purges and then tears down the
 * cache map. A lock that cannot be had at once makes it give up and report success, so the caller
 * never blocks.
 */
#include "ClearCache.h"

namespace qbx::core {
namespace {

// The purge proper, with both of the file system's resources held.
bool Purge(flt::FilterManager& manager, flt::FileObject& file, flt::SectionObjects& sections) noexcept {
    // Flushing first writes dirty pages back, so the purge that follows loses no data.
    manager.FlushCache(sections);
    const flt::TopLevelIrp previous = manager.GetTopLevelIrp();
    manager.SetTopLevelIrp(flt::FSRTL_FSP_TOP_LEVEL_IRP);
    bool result = true;
    // An image section that will not flush is still mapped, so the purge is abandoned and reported
    // failed.
    if (manager.HasImageSection(sections) && !manager.FlushImageSection(sections)) {
        result = false;
    } else {
        if (manager.HasDataSection(sections)) result = manager.PurgeCacheSection(sections);
        if (result && manager.HasPrivateCacheMap(file)) result = manager.UninitializeCacheMap(file);
    }
    // Runs even after a failed step, so a data section is closed whenever one exists.
    if (manager.HasDataSection(sections)) manager.ForceSectionClosed(sections, true);
    manager.SetTopLevelIrp(previous);
    return result;
}

}  // namespace

bool ClearCache(flt::FilterManager& manager, flt::FileObject& file) noexcept {
    const flt::FileCacheObjects objects = manager.CacheObjects(file);
    if (objects.MainResource == nullptr || objects.PagingIoResource == nullptr || objects.Sections == nullptr)
        return true;
    manager.EnterCriticalRegion();
    // The main resource is taken before the paging-I/O resource and released after it; if either
    // is refused, the call returns true.
    if (!manager.AcquireResourceExclusive(*objects.MainResource, false)) {
        manager.LeaveCriticalRegion();
        return true;
    }
    if (!manager.AcquireResourceExclusive(*objects.PagingIoResource, false)) {
        manager.ReleaseResource(*objects.MainResource);
        manager.LeaveCriticalRegion();
        return true;
    }
    const bool result = Purge(manager, file, *objects.Sections);
    manager.ReleaseResource(*objects.PagingIoResource);
    manager.ReleaseResource(*objects.MainResource);
    manager.LeaveCriticalRegion();
    return result;
}

}  // namespace qbx::core
