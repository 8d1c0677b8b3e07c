#pragma once
// An in-process model of the host system's I/O path that hosts a filter through the filter
// platform: volumes with files in memory, processes and threads, opens with their dispositions,
// file objects sharing one stream per file, a cache that moves data to and from the disk with
// paging I/O that passes through the filter, non-cached and fast I/O, MDLs, sections and the
// file system's resources, communication ports, injectable faults, and accounting of every
// allocation and context reference so that a test can assert that nothing leaked.

#include "SimDisk.h"
#include "SimPool.h"
#include "driver/flt/FilterManager.h"
#include "driver/host/CommunicationPort.h"
#include "driver/host/ContextPool.h"
#include "driver/host/ContextSlot.h"
#include "driver/host/FilterRegistry.h"
#include "driver/host/PortTable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qbx::sim {

inline constexpr std::uint32_t PageBytes = 4096;

// Tags of what the simulated system allocates on a filter's behalf.
inline constexpr std::uint32_t TagMdl = flt::PoolTag("Mdl ");
inline constexpr std::uint32_t TagFileName = flt::PoolTag("FMfn");
inline constexpr std::uint32_t TagSecurity = flt::PoolTag("SeSd");
inline constexpr std::uint32_t TagDosName = flt::PoolTag("DosN");
inline constexpr std::uint32_t TagLookasideList = flt::PoolTag("FMla");

class Simulator;
class SimVolume;

class SimProcess final : public flt::Process {
public:
    SimProcess(std::uint32_t id, std::vector<std::uint8_t> object) : Id(id), Object(std::move(object)) {}
    const std::uint32_t Id;
    const std::vector<std::uint8_t> Object;  // the kernel's process object
};

class SimThread final : public flt::Thread {
public:
    explicit SimThread(SimProcess& process) : Owner(process) {}
    SimProcess& Owner;
    std::atomic<flt::TopLevelIrp> TopLevel{flt::NO_TOP_LEVEL_IRP};
    std::atomic<int> CriticalRegions{0};
};

// An exclusive lock that another (imagined) thread of the system may hold.
class SimResource final : public flt::Resource {
public:
    bool Acquire(bool wait);
    void Release();
    void HoldElsewhere(bool held);
    bool Owned() const;

private:
    mutable std::mutex lock_;
    std::condition_variable free_;
    bool owned_ = false;
    bool elsewhere_ = false;
};

struct VolumeSpec {
    std::u16string DeviceName = u"\\Device\\HarddiskVolume1";
    std::optional<char> DriveLetter = 'C';
    flt::FileSystemType FileSystem = flt::FileSystemType::Ntfs;
    flt::DeviceType DeviceType = flt::DeviceType::Disk;
    std::uint32_t SectorSize = 512;
    std::u16string FileSystemDeviceName = u"\\Ntfs";
    // The file system keeps a common header with both resources and section object pointers.
    bool FileSystemStructures = true;
};

class SimInstance final : public flt::Instance {
public:
    explicit SimInstance(SimVolume& volume) : Volume(volume) {}
    SimVolume& Volume;
};

class SimStream;
class SimSections final : public flt::SectionObjects {
public:
    explicit SimSections(SimStream& stream) : Stream(stream) {}
    SimStream& Stream;
};

struct CachePage {
    std::vector<std::uint8_t> Bytes;
    bool Dirty = false;
};

// A file on a volume: its bytes on disk and what the file system, cache and memory manager keep
// of its one data stream. Fields below Lock are guarded by it.
class SimStream {
public:
    SimStream(SimVolume& volume, std::string path, bool directory)
        : Volume(volume), Path(std::move(path)), Directory(directory) {}
    SimVolume& Volume;
    const std::string Path;  // within the volume, for example "\\data\\a.mdf"
    const bool Directory;
    SimResource MainResource;
    SimResource PagingIoResource;
    SimSections Sections{*this};

    mutable std::mutex Lock;
    SimDisk Disk;
    std::uint64_t FileSize = 0;                // what was never written reads as zeros
    std::map<std::uint64_t, CachePage> Cache;  // by page offset
    bool DataSection = false;
    bool ImageSection = false;
    bool ImageInUse = false;  // an image view is mapped: flushing it for write fails
    int UserMappedViews = 0;  // views of the data section: purging fails
    bool PurgeFails = false;
    bool UninitializeFails = false;
    host::ContextSlot StreamContext;  // with its own lock
    int OpenFileObjects = 0;
    std::unique_ptr<class SimFileObject> CacheFile;  // the file object of the cache's paging I/O
};

class SimFileObject final : public flt::FileObject {
public:
    SimFileObject(std::uint32_t id, SimVolume& volume) : Id(id), Volume(volume) {}
    const std::uint32_t Id;
    SimVolume& Volume;
    SimStream* Stream = nullptr;
    std::string Name;  // the path it was opened by; empty for the cache's own file object
    bool NonCached = false;
    bool Cancelled = false;
    bool PrivateCacheMap = false;         // guarded by the stream's lock
    std::uint64_t CurrentByteOffset = 0;  // guarded by the stream's lock
};

class SimVolume final : public flt::Volume {
public:
    explicit SimVolume(VolumeSpec spec) : Spec(std::move(spec)) {}
    const VolumeSpec Spec;
    std::mutex Lock;                                          // guards Files
    std::map<std::string, std::shared_ptr<SimStream>> Files;  // by upper-cased path; links share a stream
    std::unique_ptr<SimInstance> Instance;                    // guarded by the simulator's lock
    host::ContextSlot VolumeContext;
};

// An open handle; cleanup and close go through the filter when it is closed or destroyed.
class SimHandle {
public:
    SimHandle() = default;
    SimHandle(SimHandle&& other) noexcept;
    SimHandle& operator=(SimHandle&& other) noexcept;
    ~SimHandle();
    void Close();                   // by the thread that opened it
    void Close(SimThread& thread);  // the last handle closed by another thread
    SimFileObject* File() const noexcept { return file_.get(); }
    explicit operator bool() const noexcept { return file_ != nullptr; }

private:
    friend class Simulator;
    Simulator* simulator_ = nullptr;
    SimThread* thread_ = nullptr;
    std::unique_ptr<SimFileObject> file_;
};

struct OpenSpec {
    std::uint32_t Disposition = flt::FILE_OPEN;
    std::uint32_t Options = flt::FILE_NON_DIRECTORY_FILE;
    std::uint32_t DesiredAccess = flt::FILE_READ_DATA | flt::READ_CONTROL | flt::SYNCHRONIZE;
    std::optional<std::uint32_t> OriginalDesiredAccess;  // default: DesiredAccess
    flt::NTSTATUS FailWith = flt::STATUS_SUCCESS;        // the file system fails the open
    bool Reparse = false;                                // the file system answers STATUS_REPARSE
    bool FromFileSystem = false;                         // issued with a top-level IRP set
};

struct OpenResult {
    flt::NTSTATUS Status = flt::STATUS_SUCCESS;
    std::uint64_t Information = 0;
    SimHandle Handle;
};

enum class IoKind {
    Cached,       // IRP through the cache (non-cached when the file was opened so)
    NonCached,    // IRP_NOCACHE
    Paging,       // paging I/O, as a mapped view's fault or the mapped page writer issues it
    FastIo,       // the cached fast path
    FastMdlRead,  // the fast MDL read (reads only)
};
enum class BufferKind { User, System, MappedMdl, UnmappedMdl };

struct IoSpec {
    IoKind Kind = IoKind::Cached;
    BufferKind Buffer = BufferKind::User;
    bool PostAtDispatch = false;    // completion runs at dispatch level: no locking of buffers
    std::uint32_t PagingFlags = 0;  // paging I/O: its IRP flags when not the usual ones
};

struct IoResult {
    flt::NTSTATUS Status = flt::STATUS_SUCCESS;
    std::uint64_t Information = 0;
};

struct SimOptions {
    std::uint32_t ImageNameOffset = 0x174;  // where process objects keep the image name
    bool SystemNameInObject = true;         // false: the System object lacks its name
    std::string RunDirectory;               // non-empty: ports are served on sockets here
    bool EchoDebug = false;                 // copy debug output to standard error
};

struct SimFaults {
    std::atomic<bool> LookasideExhausted{false};
    std::atomic<int> GuardedCopyFault{0};  // n > 0: the n-th guarded copy from now raises
    std::atomic<flt::NTSTATUS> GuardedCopyCode{flt::STATUS_ACCESS_VIOLATION};
    std::atomic<bool> MapFails{false};
    std::atomic<flt::NTSTATUS> RegisterFilter{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> StartFiltering{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> SecurityDescriptor{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> NormalizedName{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> OpenedName{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> StandardInformation{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> FilterRead{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> FilterWrite{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> SetStreamContext{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> VolumeProperties{flt::STATUS_SUCCESS};
    std::atomic<flt::NTSTATUS> LockUserBuffer{flt::STATUS_SUCCESS};
    // Runs on the calling thread as each filter-issued read or write begins (a test holds one
    // there to line requests up). Set only while no request runs.
    std::function<void(SimThread& thread, bool write)> FilterIoBegins;
};

// A client of a port inside the process (the socket clients are served separately).
class SimPortClient {
public:
    SimPortClient() = default;
    SimPortClient(SimPortClient&&) noexcept = default;
    SimPortClient& operator=(SimPortClient&&) noexcept;
    ~SimPortClient();
    // The input is handed to the filter in a buffer of exactly its size.
    flt::NTSTATUS Send(std::span<const std::uint8_t> input, std::span<std::uint8_t> output, std::uint32_t& returned);
    flt::NTSTATUS Send(std::span<const std::uint8_t> input);
    void Disconnect();
    explicit operator bool() const noexcept { return connection_ != nullptr; }

private:
    friend class Simulator;
    std::shared_ptr<host::CommunicationPort> port_;
    host::CommunicationPort::ConnectionPtr connection_;
};

class Simulator final : public flt::FilterManager {
public:
    explicit Simulator(SimOptions options = {});
    ~Simulator() override;
    Simulator(const Simulator&) = delete;
    Simulator& operator=(const Simulator&) = delete;

    SimFaults Faults;
    PoolAccounting& Pool() noexcept { return accounting_; }

    // Processes and threads. The image name is stored in the process object, 15 characters at most.
    SimProcess& AddProcess(std::string_view imageName);
    SimProcess& AddProcessWithObject(std::vector<std::uint8_t> object);
    SimThread& AddThread(SimProcess& process);
    SimProcess& SystemProcess() noexcept { return *systemProcess_; }
    SimThread& SystemThread() noexcept { return *systemThread_; }
    std::vector<std::uint8_t> ProcessObjectWithName(std::string_view imageName) const;

    // Makes thread the current thread of the calling OS thread until the binding ends.
    class Binding {
    public:
        Binding(const Simulator& simulator, SimThread& thread);
        ~Binding();
        Binding(const Binding&) = delete;
        Binding& operator=(const Binding&) = delete;

    private:
        const Simulator* previousSimulator_;
        SimThread* previousThread_;
    };
    Binding Bind(SimThread& thread) const { return Binding(*this, thread); }
    SimThread& CurrentThread() const noexcept;

    // Volumes and files.
    SimVolume& AddVolume(VolumeSpec spec);
    void DismountVolume(SimVolume& volume);
    bool Attached(SimVolume& volume);
    SimStream& PutFile(SimVolume& volume, std::string_view path, std::vector<std::uint8_t> bytes);
    SimStream& PutDirectory(SimVolume& volume, std::string_view path);
    // A second name (hard link) of the file at existing: both open the one stream.
    SimStream& LinkFile(SimVolume& volume, std::string_view existing, std::string_view link);
    SimStream* FindFile(SimVolume& volume, std::string_view path);
    std::vector<std::uint8_t> DiskBytes(SimStream& stream);  // the whole file as stored
    std::vector<std::uint8_t> DiskBytes(SimStream& stream, std::uint64_t offset, std::size_t count);
    // Sets the end of file without writing: a large file costs nothing until written.
    void SetFileSize(SimStream& stream, std::uint64_t size);
    std::size_t DirtyPages(SimStream& stream);
    std::size_t CachedPages(SimStream& stream);

    // The I/O path.
    OpenResult Open(SimThread& thread, SimVolume& volume, std::string_view path, const OpenSpec& spec = {});
    IoResult Read(SimThread& thread, SimHandle& handle, std::uint64_t offset, std::span<std::uint8_t> buffer,
                  const IoSpec& spec = {});
    IoResult Write(SimThread& thread, SimHandle& handle, std::uint64_t offset, std::span<const std::uint8_t> data,
                   const IoSpec& spec = {});
    // The lazy writer: every dirty cached page goes to disk with paging writes from the System process.
    void RunLazyWriter();
    // The memory manager lets go of the file's data section; with no open left the stream goes.
    void ReleaseSections(SimStream& stream);
    void MapImage(SimStream& stream, bool inUse);
    void MapView(SimStream& stream);
    void UnmapView(SimStream& stream);

    // The objects the filter would see for an operation on the handle's file.
    flt::FltObjects ObjectsOf(SimHandle& handle);

    // The system unloads the filter: its unload callback runs.
    flt::NTSTATUS UnloadFilter();
    bool FilterRegistered() const;

    // Ports, in-process.
    flt::NTSTATUS ConnectPort(SimThread& thread, std::u16string_view name, SimPortClient& client);
    bool PortExists(std::u16string_view name) const;
    void FailPortCreation(std::u16string_view name, flt::NTSTATUS status);

    // Accounting: empty when nothing is outstanding.
    std::string Leaks() const;
    std::vector<std::string> Violations() const;
    std::int64_t ContextReferences() const noexcept { return contexts_.References(); }
    std::int64_t LiveContexts() const;
    std::vector<std::string> DebugLines() const;
    void ClearDebugLines();

    // flt::FilterManager
    flt::NTSTATUS RegisterFilter(const flt::Registration& registration, flt::FilterPtr& filter) noexcept override;
    flt::NTSTATUS StartFiltering(flt::Filter& filter) noexcept override;
    void UnregisterFilter(flt::Filter* filter) noexcept override;
    flt::NTSTATUS AllocateContext(flt::Filter& filter, flt::ContextType type, std::size_t size,
                                  flt::Context* (*construct)(void* memory) noexcept,
                                  flt::Context*& context) noexcept override;
    flt::NTSTATUS GetStreamContext(flt::Instance& instance, flt::FileObject& file,
                                   flt::ContextRef<flt::Context>& context) noexcept override;
    flt::NTSTATUS SetStreamContext(flt::Instance& instance, flt::FileObject& file, bool replace, flt::Context& context,
                                   flt::ContextRef<flt::Context>* oldContext) noexcept override;
    flt::NTSTATUS DeleteStreamContext(flt::Instance& instance, flt::FileObject& file) noexcept override;
    flt::NTSTATUS GetVolumeContext(flt::Filter& filter, flt::Volume& volume,
                                   flt::ContextRef<flt::Context>& context) noexcept override;
    flt::NTSTATUS SetVolumeContext(flt::Volume& volume, flt::Context& context) noexcept override;
    void ReleaseContext(flt::Context& context) noexcept override;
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
    flt::PoolAllocator& NonPagedPool() noexcept override { return nonPaged_; }
    flt::PoolAllocator& AlignedPool(flt::Instance& instance) noexcept override;
    flt::NTSTATUS CreateLookasideList(std::size_t entrySize, std::uint32_t tag,
                                      std::unique_ptr<flt::LookasideList>& list) noexcept override;
    flt::NTSTATUS AllocateResource(std::uint32_t tag, flt::ResourcePtr& resource) noexcept override;
    void FreeResource(flt::Resource* resource) noexcept override;
    bool AcquireResourceExclusive(flt::Resource& resource, bool wait) noexcept override;
    void ReleaseResource(flt::Resource& resource) noexcept override;
    void EnterCriticalRegion() noexcept override;
    void LeaveCriticalRegion() noexcept override;
    flt::FileCacheObjects CacheObjects(flt::FileObject& file) noexcept override;
    bool HasImageSection(flt::SectionObjects& sections) noexcept override;
    bool HasDataSection(flt::SectionObjects& sections) noexcept override;
    bool HasPrivateCacheMap(flt::FileObject& file) noexcept override;
    void FlushCache(flt::SectionObjects& sections) noexcept override;
    bool FlushImageSection(flt::SectionObjects& sections) noexcept override;
    bool PurgeCacheSection(flt::SectionObjects& sections) noexcept override;
    bool UninitializeCacheMap(flt::FileObject& file) noexcept override;
    bool ForceSectionClosed(flt::SectionObjects& sections, bool deleteSection) noexcept override;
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
    friend class SimHandle;
    struct Request;
    struct Invocation;

    void Violation(std::string what);
    SimStream& AddStream(SimVolume& volume, std::string_view path, bool directory);
    void AttachInstance(SimVolume& volume);
    void DetachInstance(SimVolume& volume);
    void TearDownStream(SimStream& stream);

    // Filter callbacks around one operation.
    flt::PreopStatus CallPre(Request& request, SimVolume& volume, Invocation& invocation);
    void CallPost(Request& request, SimVolume& volume, Invocation& invocation);

    // The file system below the filter.
    void FileSystemCreate(Request& request, SimVolume& volume, std::string_view path, const OpenSpec& spec);
    void Cleanup(SimThread& thread, SimFileObject& file);
    void CloseFileObject(SimFileObject& file);
    IoResult Transfer(SimThread& thread, SimFileObject& file, bool write, std::uint64_t offset, std::uint8_t* buffer,
                      std::uint32_t length, const IoSpec& spec);
    void FileSystemTransfer(Request& request, SimFileObject& file, bool write, IoKind kind);
    void CachedTransfer(Request& request, SimFileObject& file, bool write, std::uint8_t* bytes);
    void DiskTransfer(Request& request, SimStream& stream, bool write, bool paging, std::uint8_t* bytes);
    void FlushDirty(SimStream& stream, SimThread& thread, std::uint64_t from, std::uint64_t to, std::uint32_t irpFlags);
    bool FaultInPage(SimStream& stream, SimFileObject& file, std::uint64_t pageOffset);
    IoResult PagingIo(SimThread& thread, SimFileObject& file, bool write, std::uint64_t offset, std::uint8_t* bytes,
                      std::uint32_t length, std::uint32_t irpFlags);
    SimFileObject& CacheFileObject(SimStream& stream);  // caller holds the stream's lock
    SimProcess& PeerProcess(int pid);
    std::uint8_t* RequestBytes(Request& request) const;

    SimOptions options_;
    PoolAccounting accounting_;
    SimPool nonPaged_;
    std::map<std::uint32_t, std::unique_ptr<SimPool>> aligned_;  // by sector size, guarded by lock_
    host::FilterRegistry registry_;
    host::ContextPool contexts_{*this, nonPaged_};  // outlives the slots of the volumes below
    host::PortTable ports_;

    mutable std::mutex lock_;  // guards the members below it
    std::deque<std::unique_ptr<SimProcess>> processes_;
    std::deque<std::unique_ptr<SimThread>> threads_;
    std::map<int, std::pair<std::string, SimProcess*>> peers_;  // by pid, with the image name
    SimProcess* systemProcess_ = nullptr;
    SimThread* systemThread_ = nullptr;
    std::deque<std::unique_ptr<SimVolume>> volumes_;
    std::map<std::u16string, flt::NTSTATUS> portFaults_;
    std::map<const flt::Resource*, std::uint32_t> resourceTags_;
    std::vector<std::string> violations_;
    std::vector<std::string> debugLines_;
    std::string debugPartial_;
    std::uint32_t nextProcessId_ = 4;
    std::atomic<std::uint32_t> nextFileObjectId_{0x81000000};
    std::atomic<std::int64_t> nameInformations_{0};
};

}  // namespace qbx::sim
