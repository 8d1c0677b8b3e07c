#pragma once
// The filter platform on Linux: the driver core hosted by the FUSE engine. Each attached folder
// is a volume; each open of a file through it a file object; the files' nodes are the streams
// that carry stream records. Requests arrive through the hooks of each volume (LinuxVolumeHooks),
// which turn them into the core's callback data and run the registered callbacks.

#include "driver/flt/FilterManager.h"
#include "driver/host/ContextPool.h"
#include "driver/host/ContextSlot.h"
#include "driver/host/FilterRegistry.h"
#include "driver/host/PortTable.h"
#include "driver/fuse/FileNode.h"
#include "driver/fuse/Hooks.h"
#include "driver/fuse/LinuxProcesses.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

namespace qbx::fuse {

class LinuxFilterManager;
class LinuxVolumeHooks;

class LinuxResource final : public flt::Resource {
public:
    std::mutex Lock;
};

// The node of a file while at least one open of it exists: where its stream record lives.
struct LinuxStream final : flt::SectionObjects {
    FileNode* Node = nullptr;
    host::ContextSlot StreamContext;  // with its own lock
    std::size_t Opens = 0;            // file objects of the node; guarded by the manager's stream lock
    // Requests on the header region hold it shared; a read-modify-write of part of it holds it
    // alone, so that no reader sees a half-updated block and no writer's bytes are lost.
    std::shared_mutex HeaderLock;
};

// One open through an attached folder, kept by the engine's handle of the open; the last
// open of a file gives its stream back.
class LinuxFileObject final : public flt::FileObject, public OpenState {
public:
    LinuxFileObject(LinuxFilterManager& manager, class LinuxVolume& volume, std::string path) noexcept
        : Manager(manager), Volume(volume), Path(std::move(path)) {}
    ~LinuxFileObject() override;
    LinuxFilterManager& Manager;
    LinuxVolume& Volume;
    std::string Path;               // the full path; a create's before the file exists
    FileNode* Node = nullptr;       // set once the file is open
    int Fd = -1;                    // the open's own descriptor
    LinuxStream* Stream = nullptr;  // set once the file is open
    bool Cancelled = false;         // the filter undid the open
    // The filter asked for the file's cache: it watches the file (one of a protected kind,
    // perhaps without a record for this open's process).
    bool Watched = false;
    // For the filter's own reads and writes: a second descriptor, opened on first use.
    int FilterFd() noexcept;

private:
    std::mutex lock_;
    platform::UniqueFd filterFd_;
};

class LinuxInstance final : public flt::Instance {
public:
    explicit LinuxInstance(LinuxVolume& volume) noexcept : Volume(volume) {}
    LinuxVolume& Volume;
};

// An attached folder.
class LinuxVolume final : public flt::Volume {
public:
    LinuxVolume(std::string path, std::uint32_t sectorSize) noexcept : Path(std::move(path)), SectorSize(sectorSize) {}
    const std::string Path;
    const std::uint32_t SectorSize;
    std::unique_ptr<LinuxInstance> Instance;  // set while the filter is attached; guarded by the manager's lock
    // The same for requests, read without a lock: it changes only while no callback runs.
    std::atomic<LinuxInstance*> Attached{nullptr};
    host::ContextSlot VolumeContext;
};

class LinuxFilterManager final : public flt::FilterManager {
public:
    // runDirectory: where the ports' sockets go.
    explicit LinuxFilterManager(std::string runDirectory);
    LinuxFilterManager(const LinuxFilterManager&) = delete;
    LinuxFilterManager& operator=(const LinuxFilterManager&) = delete;
    ~LinuxFilterManager() override;

    // A folder about to be attached; the filter attaches to it at once when it is filtering.
    // The hooks to mount it with live as long as the manager.
    Hooks& AddVolume(const std::string& folder);
    // Runs the filter's unload callback, as the system does on a stop request.
    flt::NTSTATUS UnloadFilter() noexcept;
    // A filter was loaded and has gone (or is going): requests fail rather than pass unfiltered.
    bool FailClosed() const noexcept { return everRegistered_.load(); }
    // Context references held at the moment (for leak checks).
    std::int64_t ContextReferences() const noexcept { return contexts_.References(); }
    LinuxProcesses& Processes() noexcept { return processes_; }
    // A file object closed: the last one of a node drops its stream with its record. Idempotent.
    void CloseStream(LinuxFileObject& file) noexcept;

    // ---- flt::FilterManager
    flt::NTSTATUS RegisterFilter(const flt::Registration& registration, flt::FilterPtr& filter) noexcept override;
    flt::NTSTATUS StartFiltering(flt::Filter& filter) noexcept override;
    void UnregisterFilter(flt::Filter* filter) noexcept override;
    flt::NTSTATUS AllocateContext(flt::Filter& filter, flt::ContextType type, std::size_t size,
                                  flt::Context* (*construct)(void* memory) noexcept,
                                  flt::Context*& context) noexcept override;
    void ReleaseContext(flt::Context& context) noexcept override;
    flt::NTSTATUS GetStreamContext(flt::Instance& instance, flt::FileObject& file,
                                   flt::ContextRef<flt::Context>& context) noexcept override;
    flt::NTSTATUS SetStreamContext(flt::Instance& instance, flt::FileObject& file, bool replace, flt::Context& context,
                                   flt::ContextRef<flt::Context>* oldContext) noexcept override;
    flt::NTSTATUS DeleteStreamContext(flt::Instance& instance, flt::FileObject& file) noexcept override;
    flt::NTSTATUS GetVolumeContext(flt::Filter& filter, flt::Volume& volume,
                                   flt::ContextRef<flt::Context>& context) noexcept override;
    flt::NTSTATUS SetVolumeContext(flt::Volume& volume, flt::Context& context) noexcept override;
    flt::NTSTATUS GetFileNameInformation(flt::CallbackData& data, flt::NameOptions options,
                                         flt::FileNameInformationPtr& name) noexcept override;
    void ReleaseFileNameInformation(const flt::FileNameInformation* name) noexcept override;
    flt::NTSTATUS GetVolumeProperties(flt::Volume& volume, flt::VolumeProperties& properties) noexcept override;
    flt::NTSTATUS GetDosName(flt::Volume& volume, flt::PoolBuffer& name, std::uint16_t& lengthBytes) noexcept override;
    flt::NTSTATUS UnicodeToAnsi(std::u16string_view text, std::string& ansi) noexcept override;
    flt::NTSTATUS QueryStandardInformation(flt::Instance& instance, flt::FileObject& file,
                                           flt::FileStandardInformation& information) noexcept override;
    std::uint32_t FileObjectId(const flt::FileObject& file) noexcept override;
    const void* FsContext(const flt::FileObject& file) noexcept override;
    flt::NTSTATUS ReadFile(flt::Instance& instance, flt::FileObject& file, std::uint64_t offset, std::uint32_t length,
                           void* buffer, std::uint32_t flags, std::uint32_t& bytesRead) noexcept override;
    flt::NTSTATUS WriteFile(flt::Instance& instance, flt::FileObject& file, std::uint64_t offset, std::uint32_t length,
                            const void* buffer, std::uint32_t flags, std::uint32_t& bytesWritten) noexcept override;
    void CancelFileOpen(flt::Instance& instance, flt::FileObject& file) noexcept override;
    void SetCallbackDataDirty(flt::CallbackData& data) noexcept override;
    flt::NTSTATUS LockUserBuffer(flt::CallbackData& data) noexcept override;
    void* MapLockedPages(flt::Mdl& mdl) noexcept override;
    flt::MdlPtr AllocateMdl(void* buffer, std::uint32_t length) noexcept override;
    void BuildMdlForNonPagedPool(flt::Mdl& mdl) noexcept override;
    void FreeMdl(flt::Mdl* mdl) noexcept override;
    void SwapWriteBuffer(flt::CallbackData& data, void* buffer, flt::MdlPtr mdl) noexcept override;
    flt::NTSTATUS CopyGuarded(void* to, const void* from, std::size_t bytes) noexcept override;
    flt::PoolAllocator& NonPagedPool() noexcept override;
    flt::PoolAllocator& AlignedPool(flt::Instance& instance) noexcept override;
    flt::NTSTATUS CreateLookasideList(std::size_t entrySize, std::uint32_t tag,
                                      std::unique_ptr<flt::LookasideList>& list) noexcept override;
    flt::NTSTATUS AllocateResource(std::uint32_t tag, flt::ResourcePtr& resource) noexcept override;
    void FreeResource(flt::Resource* resource) noexcept override;
    bool AcquireResourceExclusive(flt::Resource& resource, bool wait) noexcept override;
    void ReleaseResource(flt::Resource& resource) noexcept override;
    void EnterCriticalRegion() noexcept override {}
    void LeaveCriticalRegion() noexcept override {}
    flt::FileCacheObjects CacheObjects(flt::FileObject& file) noexcept override;
    bool HasImageSection(flt::SectionObjects&) noexcept override { return false; }
    bool HasDataSection(flt::SectionObjects&) noexcept override { return false; }
    bool HasPrivateCacheMap(flt::FileObject&) noexcept override { return false; }
    void FlushCache(flt::SectionObjects&) noexcept override {}
    bool FlushImageSection(flt::SectionObjects&) noexcept override { return true; }
    bool PurgeCacheSection(flt::SectionObjects& sections) noexcept override;
    bool UninitializeCacheMap(flt::FileObject&) noexcept override { return true; }
    bool ForceSectionClosed(flt::SectionObjects&, bool) noexcept override { return true; }
    flt::TopLevelIrp GetTopLevelIrp() noexcept override;
    void SetTopLevelIrp(flt::TopLevelIrp irp) noexcept override;
    flt::Process* CurrentProcess() noexcept override;
    flt::Process* ThreadToProcess(flt::Thread& thread) noexcept override;
    std::span<const std::uint8_t> ProcessObject(flt::Process& process) noexcept override;
    flt::NTSTATUS BuildDefaultSecurityDescriptor(std::uint32_t access,
                                                 flt::SecurityDescriptorPtr& descriptor) noexcept override;
    void FreeSecurityDescriptor(flt::SecurityDescriptor* descriptor) noexcept override;
    flt::NTSTATUS CreateCommunicationPort(flt::Filter& filter, const flt::SecurityDescriptor& descriptor,
                                          flt::PortDefinition definition, flt::ServerPortPtr& port) noexcept override;
    void CloseCommunicationPort(flt::ServerPort* port) noexcept override;
    void CloseClientPort(flt::Filter& filter, flt::ClientPort& client) noexcept override;
    void DbgPrint(std::string_view text) noexcept override;

private:
    friend class LinuxVolumeHooks;
    // A callback of the started filter, counted in flight; an empty one when none is started.
    class CallbackGuard {
    public:
        explicit CallbackGuard(LinuxFilterManager& manager) noexcept
            : filter_(manager.registry_.Filter()), entered_(filter_.Gate()) {}
        host::RegisteredFilter* Filter() const noexcept { return entered_ ? &filter_ : nullptr; }

    private:
        host::RegisteredFilter& filter_;
        host::GateEntry entered_;
    };
    // The objects of a request on file; asked only inside a callback's gate entry.
    flt::FltObjects ObjectsOf(LinuxFileObject& file) noexcept;
    void AttachInstance(LinuxVolume& volume) noexcept;
    void DetachInstance(LinuxVolume& volume) noexcept;
    // The stream of an open file; the last file object of a node drops it with its record.
    void OpenStream(LinuxFileObject& file, FileNode& node, int fd) noexcept;
    bool StreamHasContext(const LinuxStream& stream) noexcept;

    LinuxProcesses processes_;
    std::unique_ptr<flt::PoolAllocator> pool_;
    host::FilterRegistry registry_;
    host::ContextPool contexts_{*this, *pool_};  // outlives the slots of the streams and volumes below
    host::PortTable ports_;
    mutable std::mutex lock_;  // guards volumes_, volumes' instances and alignedPools_
    std::vector<std::pair<std::unique_ptr<LinuxVolume>, std::unique_ptr<LinuxVolumeHooks>>> volumes_;
    std::mutex streamLock_;  // guards streams_ and each stream's Opens
    std::map<std::pair<dev_t, ino_t>, std::unique_ptr<LinuxStream>> streams_;
    std::atomic<bool> everRegistered_{false};
    std::map<std::uint32_t, std::unique_ptr<flt::PoolAllocator>> alignedPools_;  // by sector size
};

}  // namespace qbx::fuse
