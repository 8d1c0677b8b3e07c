#pragma once
// The filter platform: everything a filter asks of the system it runs in. The driver core is
// written against this interface alone; each host (the simulator, the Linux file-system host)
// implements it.

#include "CallbackData.h"
#include "Context.h"
#include "Lookaside.h"
#include "NtStatus.h"
#include "Objects.h"
#include "Pool.h"
#include "Port.h"
#include "Registration.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace qbx::flt {

class FilterManager;
class ServerPort;

// Hands an object back to the host that gave it out: the deleter of the owning pointers below.
// Each object kind has a Release overload, defined after FilterManager.
template <class T>
class ManagerRelease {
public:
    ManagerRelease() noexcept = default;
    explicit ManagerRelease(FilterManager& manager) noexcept : manager_(&manager) {}
    void operator()(T* object) const noexcept { Release(*manager_, object); }

private:
    FilterManager* manager_ = nullptr;
};

// Unregistering the filter (see FilterManager::UnregisterFilter).
using FilterPtr = std::unique_ptr<Filter, ManagerRelease<Filter>>;

class ServerPort {
protected:
    ServerPort() = default;
    ~ServerPort() = default;
};
using ServerPortPtr = std::unique_ptr<ServerPort, ManagerRelease<ServerPort>>;

// A lock owned by the filter (an executive resource with its own memory, tag given at allocation).
using ResourcePtr = std::unique_ptr<Resource, ManagerRelease<Resource>>;

// The default security descriptor of a port: only the system and administrators may connect.
class SecurityDescriptor {
protected:
    SecurityDescriptor() = default;
    ~SecurityDescriptor() = default;
};
using SecurityDescriptorPtr = std::unique_ptr<SecurityDescriptor, ManagerRelease<SecurityDescriptor>>;

// Name of a file as the filter platform gives it, already split into its volume part.
struct FileNameInformation {
    std::u16string Name;    // for example u"\\Device\\HarddiskVolume1\\data\\a.mdf"
    std::u16string Volume;  // u"\\Device\\HarddiskVolume1"
};
enum class NameOptions : std::uint32_t { Normalized = 0x01, Opened = 0x02 };
using FileNameInformationPtr = std::unique_ptr<const FileNameInformation, ManagerRelease<const FileNameInformation>>;

// The 24-byte standard information of a file.
struct FileStandardInformation {
    std::int64_t AllocationSize = 0;
    std::int64_t EndOfFile = 0;
    std::uint32_t NumberOfLinks = 0;
    bool DeletePending = false;
    bool Directory = false;
};

struct VolumeProperties {
    ::qbx::flt::DeviceType DeviceType = ::qbx::flt::DeviceType::Disk;
    std::uint32_t SectorSize = 512;
    std::u16string RealDeviceName;        // for example u"\\Device\\HarddiskVolume1"
    std::u16string FileSystemDeviceName;  // for example u"\\Ntfs"
};

// The file system's state of an open file that a cache purge works on. Any pointer is null
// when the file system keeps no such structure for the file.
struct FileCacheObjects {
    Resource* MainResource = nullptr;
    Resource* PagingIoResource = nullptr;
    SectionObjects* Sections = nullptr;
};

// Flags of filter-issued reads and writes.
inline constexpr std::uint32_t FLTFL_IO_OPERATION_NON_CACHED = 0x00000001;
inline constexpr std::uint32_t FLTFL_IO_OPERATION_DO_NOT_UPDATE_BYTE_OFFSET = 0x00000004;

// Values of the thread's top-level IRP slot.
using TopLevelIrp = std::uintptr_t;
inline constexpr TopLevelIrp NO_TOP_LEVEL_IRP = 0;
inline constexpr TopLevelIrp FSRTL_FSP_TOP_LEVEL_IRP = 1;

class FilterManager : public ContextReleaser, public MdlOwner {
public:
    virtual ~FilterManager() = default;

    // Registration and lifecycle. Unregistering (the FilterPtr's destruction) stops new
    // callbacks, waits for those in flight, detaches every instance and drops every context.
    virtual NTSTATUS RegisterFilter(const Registration& registration, FilterPtr& filter) noexcept = 0;
    virtual NTSTATUS StartFiltering(Filter& filter) noexcept = 0;
    virtual void UnregisterFilter(Filter* filter) noexcept = 0;

    // Contexts. Allocation takes memory of the registered pool tag and constructs the record
    // with construct; the new record holds one reference.
    virtual NTSTATUS AllocateContext(Filter& filter, ContextType type, std::size_t size,
                                     Context* (*construct)(void* memory) noexcept, Context*& context) noexcept = 0;
    virtual NTSTATUS GetStreamContext(Instance& instance, FileObject& file, ContextRef<Context>& context) noexcept = 0;
    // Attaches context to the file's stream. With replace, an existing record is replaced and
    // handed back in oldContext; without it, STATUS_FLT_CONTEXT_ALREADY_DEFINED and the existing
    // one in oldContext.
    virtual NTSTATUS SetStreamContext(Instance& instance, FileObject& file, bool replace, Context& context,
                                      ContextRef<Context>* oldContext) noexcept = 0;
    virtual NTSTATUS DeleteStreamContext(Instance& instance, FileObject& file) noexcept = 0;
    virtual NTSTATUS GetVolumeContext(Filter& filter, Volume& volume, ContextRef<Context>& context) noexcept = 0;
    // Keeps an existing record: STATUS_FLT_CONTEXT_ALREADY_DEFINED.
    virtual NTSTATUS SetVolumeContext(Volume& volume, Context& context) noexcept = 0;

    // Names and information.
    virtual NTSTATUS GetFileNameInformation(CallbackData& data, NameOptions options,
                                            FileNameInformationPtr& name) noexcept = 0;
    virtual NTSTATUS GetVolumeProperties(Volume& volume, VolumeProperties& properties) noexcept = 0;
    // The volume's drive letter and colon; the buffer comes from the host's pool.
    virtual NTSTATUS GetDosName(Volume& volume, PoolBuffer& name, std::uint16_t& lengthBytes) noexcept = 0;
    // In the system's current ANSI code page.
    virtual NTSTATUS UnicodeToAnsi(std::u16string_view text, std::string& ansi) noexcept = 0;
    // Synchronous query issued from the filter's instance, below its own callbacks.
    virtual NTSTATUS QueryStandardInformation(Instance& instance, FileObject& file,
                                              FileStandardInformation& information) noexcept = 0;
    // For debug lines: a 32-bit identity of a file object.
    virtual std::uint32_t FileObjectId(const FileObject& file) noexcept = 0;
    // The identity of the file's stream (the file object's FsContext): the same for every open of
    // one file, whichever of its names it was opened by, for as long as one of them is open.
    virtual const void* FsContext(const FileObject& file) noexcept = 0;

    // Reads and writes issued from the filter's instance: they do not pass through the filter's
    // own callbacks. flags: FLTFL_IO_OPERATION_*.
    virtual NTSTATUS ReadFile(Instance& instance, FileObject& file, std::uint64_t offset, std::uint32_t length,
                              void* buffer, std::uint32_t flags, std::uint32_t& bytesRead) noexcept = 0;
    virtual NTSTATUS WriteFile(Instance& instance, FileObject& file, std::uint64_t offset, std::uint32_t length,
                               const void* buffer, std::uint32_t flags, std::uint32_t& bytesWritten) noexcept = 0;
    // Undoes an open that the file system has completed (from a post-create callback).
    virtual void CancelFileOpen(Instance& instance, FileObject& file) noexcept = 0;

    // Buffers of an operation.
    virtual void SetCallbackDataDirty(CallbackData& data) noexcept = 0;
    // Builds an MDL for a user buffer of a read or write; STATUS_SUCCESS with MdlAddress set.
    virtual NTSTATUS LockUserBuffer(CallbackData& data) noexcept = 0;
    // System address of the MDL's memory, mapping it when needed; nullptr when it cannot be mapped.
    virtual void* MapLockedPages(Mdl& mdl) noexcept = 0;
    virtual MdlPtr AllocateMdl(void* buffer, std::uint32_t length) noexcept = 0;
    virtual void BuildMdlForNonPagedPool(Mdl& mdl) noexcept = 0;
    // Puts buffer and mdl in place of a write's buffer (mdl may be empty for a fast-I/O write);
    // the operation owns the MDL from then on. Takes effect once the data is marked dirty.
    virtual void SwapWriteBuffer(CallbackData& data, void* buffer, MdlPtr mdl) noexcept = 0;
    // Copies caller memory, catching a fault: STATUS_SUCCESS, or the fault's code.
    virtual NTSTATUS CopyGuarded(void* to, const void* from, std::size_t bytes) noexcept = 0;

    // Memory.
    virtual PoolAllocator& NonPagedPool() noexcept = 0;
    // Memory aligned for non-cached I/O on the instance's volume.
    virtual PoolAllocator& AlignedPool(Instance& instance) noexcept = 0;
    virtual NTSTATUS CreateLookasideList(std::size_t entrySize, std::uint32_t tag,
                                         std::unique_ptr<LookasideList>& list) noexcept = 0;

    // Locks: filter-owned resources and those of the file system.
    virtual NTSTATUS AllocateResource(std::uint32_t tag, ResourcePtr& resource) noexcept = 0;
    virtual void FreeResource(Resource* resource) noexcept = 0;
    virtual bool AcquireResourceExclusive(Resource& resource, bool wait) noexcept = 0;
    virtual void ReleaseResource(Resource& resource) noexcept = 0;
    virtual void EnterCriticalRegion() noexcept = 0;
    virtual void LeaveCriticalRegion() noexcept = 0;

    // Cache and sections of an open file.
    virtual FileCacheObjects CacheObjects(FileObject& file) noexcept = 0;
    virtual bool HasImageSection(SectionObjects& sections) noexcept = 0;
    virtual bool HasDataSection(SectionObjects& sections) noexcept = 0;
    virtual bool HasPrivateCacheMap(FileObject& file) noexcept = 0;
    // Writes every dirty cached byte of the file back (paging writes).
    virtual void FlushCache(SectionObjects& sections) noexcept = 0;
    // Flushes the image section for write; false when it is in use.
    virtual bool FlushImageSection(SectionObjects& sections) noexcept = 0;
    // Drops the cached pages of the whole file, leaving cache maps in place.
    virtual bool PurgeCacheSection(SectionObjects& sections) noexcept = 0;
    virtual bool UninitializeCacheMap(FileObject& file) noexcept = 0;
    virtual bool ForceSectionClosed(SectionObjects& sections, bool deleteSection) noexcept = 0;
    virtual TopLevelIrp GetTopLevelIrp() noexcept = 0;
    virtual void SetTopLevelIrp(TopLevelIrp irp) noexcept = 0;

    // Processes.
    virtual Process* CurrentProcess() noexcept = 0;
    virtual Process* ThreadToProcess(Thread& thread) noexcept = 0;
    // The bytes of a process's kernel object, in which its image name lies somewhere.
    virtual std::span<const std::uint8_t> ProcessObject(Process& process) noexcept = 0;

    // Communication ports.
    virtual NTSTATUS BuildDefaultSecurityDescriptor(std::uint32_t access,
                                                    SecurityDescriptorPtr& descriptor) noexcept = 0;
    virtual void FreeSecurityDescriptor(SecurityDescriptor* descriptor) noexcept = 0;
    virtual NTSTATUS CreateCommunicationPort(Filter& filter, const SecurityDescriptor& descriptor,
                                             PortDefinition definition, ServerPortPtr& port) noexcept = 0;
    // Closes the server port: no new connections; every connection is disconnected and no
    // callback of the port runs after it returns.
    virtual void CloseCommunicationPort(ServerPort* port) noexcept = 0;
    // Closes one client's connection from the server side.
    virtual void CloseClientPort(Filter& filter, ClientPort& client) noexcept = 0;

    // Debug output: one piece of a line as the caller formatted it.
    virtual void DbgPrint(std::string_view text) noexcept = 0;

    virtual void ReleaseFileNameInformation(const FileNameInformation* name) noexcept = 0;
};

inline void Release(FilterManager& manager, Filter* filter) noexcept { manager.UnregisterFilter(filter); }
inline void Release(FilterManager& manager, ServerPort* port) noexcept { manager.CloseCommunicationPort(port); }
inline void Release(FilterManager& manager, Resource* resource) noexcept { manager.FreeResource(resource); }
inline void Release(FilterManager& manager, SecurityDescriptor* descriptor) noexcept {
    manager.FreeSecurityDescriptor(descriptor);
}
inline void Release(FilterManager& manager, const FileNameInformation* name) noexcept {
    manager.ReleaseFileNameInformation(name);
}

// A new record of the filter's type T, holding one reference; empty when the host refuses.
template <class T>
NTSTATUS AllocateContext(FilterManager& manager, Filter& filter, ContextType type, ContextRef<T>& context) noexcept {
    static_assert(std::is_base_of_v<Context, T> && std::is_nothrow_default_constructible_v<T>);
    Context* made = nullptr;
    const NTSTATUS status = manager.AllocateContext(
        filter, type, sizeof(T), [](void* memory) noexcept -> Context* { return ::new (memory) T(); }, made);
    context = ContextRef<T>(NT_SUCCESS(status) ? static_cast<T*>(made) : nullptr);
    return status;
}

// Lookups of the filter's own record types.
template <class T>
NTSTATUS GetStreamContext(FilterManager& manager, Instance& instance, FileObject& file,
                          ContextRef<T>& context) noexcept {
    ContextRef<Context> found;
    const NTSTATUS status = manager.GetStreamContext(instance, file, found);
    context = std::move(found).template StaticCast<T>();
    return status;
}
template <class T>
NTSTATUS GetVolumeContext(FilterManager& manager, Filter& filter, Volume& volume, ContextRef<T>& context) noexcept {
    ContextRef<Context> found;
    const NTSTATUS status = manager.GetVolumeContext(filter, volume, found);
    context = std::move(found).template StaticCast<T>();
    return status;
}

}  // namespace qbx::flt
