/*
 * Implements the flt:: filter manager on top of FUSE, so that a filter written against that
 * interface runs on folders attached to this daemon. AddVolume and StartFiltering attach one
 * instance per folder once a filter is registered, and UnregisterFilter releases the stream
 * records before detaching them again. Each open file object joins a stream shared by every open
 * of the same device and inode; the stream holds the filter's record and switches the node's
 * filtered state on and off. The filter's own reads and writes go through a second descriptor that
 * each file object opens lazily. Memory descriptors only name daemon memory, and names are
 * converted between the file system's UTF-8 and the interface's UTF-16.
 */
#include "driver/fuse/LinuxFilterManager.h"

#include "driver/fuse/LinuxCallbackData.h"
#include "driver/fuse/LinuxVolumeHooks.h"
#include "driver/fuse/PositionalIo.h"
#include "driver/fuse/SectorSize.h"
#include "driver/fuse/ThreadBuffer.h"
#include "platform/Journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace qbx::fuse {

namespace {

// Each thread has its own top-level IRP, starting as NO_TOP_LEVEL_IRP; GetTopLevelIrp and
// SetTopLevelIrp read and write only the calling thread's value.
thread_local flt::TopLevelIrp topLevelIrp = flt::NO_TOP_LEVEL_IRP;

// Pool memory: plain aligned allocations, counted per tag so that leaks show.
class LinuxPool final : public flt::PoolAllocator {
public:
    // alignment_ applies to blocks under 512 bytes; larger blocks get at least
    // DirectMemoryAlignment.
    explicit LinuxPool(std::size_t alignment) noexcept : alignment_(alignment) {}
    // The tag is not used here. Rounding the size up to the alignment keeps it a multiple of the
    // alignment, as std::aligned_alloc expects.
    void* AllocateAligned(std::size_t bytes, std::uint32_t) noexcept override {
        // A sector or more may be written with O_DIRECT straight from where it lies (the
        // enciphered copy of a header write).
        const std::size_t alignment = bytes >= 512 ? std::max(alignment_, DirectMemoryAlignment) : alignment_;
        // Example with alignment 16: 20 bytes round to 32, and 0 bytes give 16, so a size of zero
        // never reaches aligned_alloc.
        const std::size_t rounded = std::max<std::size_t>((bytes + alignment - 1) / alignment * alignment, alignment);
        return std::aligned_alloc(alignment, rounded);
    }
    // std::free matches std::aligned_alloc; the tag is again ignored.
    void FreeAligned(void* memory, std::uint32_t) noexcept override { std::free(memory); }

private:
    std::size_t alignment_;
};

// Keeps no free entries of its own: every Allocate is a fresh pool allocation of entrySize with
// the list's tag, and every Free returns it to the pool at once.
class LinuxLookaside final : public flt::LookasideList {
public:
    LinuxLookaside(flt::PoolAllocator& pool, std::size_t entrySize, std::uint32_t tag) noexcept
        : pool_(pool), entrySize_(entrySize), tag_(tag) {}
    void* Allocate() noexcept override { return pool_.AllocateAligned(entrySize_, tag_); }
    void Free(void* entry) noexcept override { pool_.FreeAligned(entry, tag_); }

private:
    flt::PoolAllocator& pool_;
    std::size_t entrySize_;
    std::uint32_t tag_;
};

// Carries no data; it exists so the port interface has a descriptor object to own and release.
class LinuxSecurityDescriptor final : public flt::SecurityDescriptor {};

// Only these errnos have a status of their own; any other nonzero errno becomes
// STATUS_UNSUCCESSFUL, and 0 becomes success.
flt::NTSTATUS StatusOfErrno(int error) noexcept {
    switch (error) {
        case 0:
            return flt::STATUS_SUCCESS;
        case EACCES:
        case EPERM:
            return flt::STATUS_ACCESS_DENIED;
        case ENOENT:
            return flt::STATUS_OBJECT_NAME_NOT_FOUND;
        case ENOMEM:
            return flt::STATUS_INSUFFICIENT_RESOURCES;
        case EINVAL:
            return flt::STATUS_INVALID_PARAMETER;
        default:
            return flt::STATUS_UNSUCCESSFUL;
    }
}

// UTF-16 from the file system's UTF-8 names; bytes that are not UTF-8 stand for themselves.
std::u16string Utf16Of(std::string_view text) {
    std::u16string wide;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length. Example: "é" is C3 A9, and C3 >> 5 is 6, so the
        // length is 2. A stray continuation byte or an invalid lead gives 0.
        const std::size_t length = lead < 0x80           ? 1
                                   : (lead >> 5) == 0x6  ? 2
                                   : (lead >> 4) == 0xE  ? 3
                                   : (lead >> 3) == 0x1E ? 4
                                                         : 0;
        // A sequence cut off by the end of the text is invalid as well, so the loop never reads
        // past the end.
        bool valid = length != 0 && i + length <= text.size();
        std::uint32_t code = length == 1   ? lead
                             : length == 2 ? lead & 0x1Fu
                             : length == 3 ? lead & 0x0Fu
                                           : lead & 0x07u;
        // Each continuation byte adds 6 bits. For C3 A9 the code starts at 0x03 and becomes 0x03
        // << 6 | 0x29 = 0xE9.
        for (std::size_t k = 1; valid && k < length; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            valid = (next & 0xC0) == 0x80;
            code = code << 6 | (next & 0x3Fu);
        }
        // Only the lead byte is emitted as is; the bytes after it are decoded again one by one
        // from the next position.
        if (!valid) {
            wide.push_back(lead);
            ++i;
            continue;
        }
        // Code points above the BMP become a surrogate pair. Example: 0x1F600 minus 0x10000 is
        // 0xF600, which gives the high unit D800 + 0x3D = D83D and the low unit DC00 + 0x200 =
        // DE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            wide.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            wide.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            wide.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return wide;
}

}  // namespace

// Gives up this file object's share of its stream; the last file object of a stream drops the
// stream and its record.
LinuxFileObject::~LinuxFileObject() { Manager.CloseStream(*this); }

// Opens a second descriptor under lock_ by reopening the node's path descriptor through
// /proc/self/fd. This gives a new open of the file with its own flags. Later calls return the
// cached descriptor. ReadFile and WriteFile treat a negative result as failure and report errno.
int LinuxFileObject::FilterFd() noexcept {
    std::lock_guard guard(lock_);
    if (!filterFd_ && Node != nullptr) {
        // 40 bytes hold "/proc/self/fd/" (14 characters), any int in decimal (at most 11
        // characters) and the terminating null.
        char path[40];
        std::snprintf(path, sizeof path, "/proc/self/fd/%d", Node->PathFd());
        filterFd_ = platform::UniqueFd(::open(path, O_RDWR | O_CLOEXEC));
        // A file that cannot be written still lets the filter read it.
        if (!filterFd_) filterFd_ = platform::UniqueFd(::open(path, O_RDONLY | O_CLOEXEC));
    }
    return filterFd_.Get();
}

// ports_ maps each peer's pid to that process's record in processes_, so messages from a port
// carry the sending process.
LinuxFilterManager::LinuxFilterManager(std::string runDirectory)
    : pool_(std::make_unique<LinuxPool>(alignof(std::max_align_t))),
      ports_(std::move(runDirectory), [this](pid_t pid) { return &processes_.Peer(pid); }) {}

// The ports are closed before the filter is unregistered, so no client message reaches the filter
// while it is being taken down.
LinuxFilterManager::~LinuxFilterManager() {
    ports_.CloseAll();
    if (registry_.Registered()) UnregisterFilter(&registry_.Filter());
    // The volumes' hooks go last: the engine may still call them until its folders are detached.
}

// The volume records the sector size of the folder's underlying file system. If no filter is
// registered yet, AttachInstance does nothing, and StartFiltering attaches the volume later.
Hooks& LinuxFilterManager::AddVolume(const std::string& folder) {
    auto volume = std::make_unique<LinuxVolume>(folder, UnderlyingSectorSize(folder));
    auto hooks = std::make_unique<LinuxVolumeHooks>(*this, *volume);
    // Both references are taken before the unique_ptrs move into volumes_. They stay valid because
    // volumes_ owns the objects until the manager is destroyed.
    LinuxVolume& added = *volume;
    Hooks& volumeHooks = *hooks;
    {
        std::lock_guard guard(lock_);
        volumes_.emplace_back(std::move(volume), std::move(hooks));
    }
    AttachInstance(added);
    return volumeHooks;
}

// ---- registration and instances

flt::NTSTATUS LinuxFilterManager::RegisterFilter(const flt::Registration& registration,
                                                 flt::FilterPtr& filter) noexcept {
    const flt::NTSTATUS status = registry_.Register(registration, *this, filter);
    // everRegistered_ stays true after a later unregister.
    if (flt::NT_SUCCESS(status)) everRegistered_.store(true);
    return status;
}

flt::NTSTATUS LinuxFilterManager::StartFiltering(flt::Filter& filter) noexcept {
    if (const flt::NTSTATUS status = registry_.Start(filter); !flt::NT_SUCCESS(status)) return status;
    // The volume list is copied under lock_ and attached outside it, because AttachInstance takes
    // lock_ itself and calls into the filter.
    std::vector<LinuxVolume*> volumes;
    {
        std::lock_guard guard(lock_);
        for (auto& volume : volumes_) volumes.push_back(volume.first.get());
    }
    for (LinuxVolume* volume : volumes) AttachInstance(*volume);
    return flt::STATUS_SUCCESS;
}

// The instance is built before the gate is entered. A volume that already has an instance is left
// as it is, so AddVolume and StartFiltering may both attach the same volume without doubling it.
void LinuxFilterManager::AttachInstance(LinuxVolume& volume) noexcept {
    auto instance = std::make_unique<LinuxInstance>(volume);
    CallbackGuard callback(*this);
    host::RegisteredFilter* filter = callback.Filter();
    if (filter == nullptr) return;
    {
        std::lock_guard guard(lock_);
        if (volume.Instance != nullptr) return;
    }
    flt::NTSTATUS status = flt::STATUS_SUCCESS;
    // InstanceSetup runs without lock_. A registration with no InstanceSetup attaches
    // unconditionally.
    if (filter->Registration().InstanceSetup) {
        const flt::FltObjects objects{filter, instance.get(), &volume, nullptr};
        status = filter->Registration().InstanceSetup(objects, 1, flt::DeviceType::Disk, flt::FileSystemType::Unknown);
    }
    if (!flt::NT_SUCCESS(status)) {
        // A refused attach drops whatever volume context the setup may have set. The reference
        // taken here releases it when the function returns.
        const flt::ContextRef<flt::Context> orphan = volume.VolumeContext.Take();
        return;
    }
    std::lock_guard guard(lock_);
    volume.Instance = std::move(instance);
    // The release store pairs with the acquire load in ObjectsOf, so a thread that sees the
    // instance also sees it fully built.
    volume.Attached.store(volume.Instance.get(), std::memory_order_release);
}

// Attached is cleared first, so new callbacks see no instance. The instance is destroyed after
// lock_ is released, when the local unique_ptr leaves scope, and the volume context is released
// last.
void LinuxFilterManager::DetachInstance(LinuxVolume& volume) noexcept {
    std::unique_ptr<LinuxInstance> instance;
    {
        std::lock_guard guard(lock_);
        volume.Attached.store(nullptr, std::memory_order_release);
        instance = std::move(volume.Instance);
    }
    const flt::ContextRef<flt::Context> record = volume.VolumeContext.Take();
}

void LinuxFilterManager::UnregisterFilter(flt::Filter* filter) noexcept {
    // BeginUnregister decides whether this call does the work; if it refuses, nothing is detached.
    if (!registry_.BeginUnregister(filter)) return;
    std::vector<LinuxVolume*> volumes;
    {
        std::lock_guard guard(lock_);
        for (auto& volume : volumes_) volumes.push_back(volume.first.get());
    }
    // The files stay filtered: with no filter left to take their requests, every read and
    // write of a file that had a record fails until its last open is closed or cut off.
    std::vector<flt::ContextRef<flt::Context>> records;
    {
        std::lock_guard guard(streamLock_);
        // Taking the records without a callback leaves each node's filtered state set, which is
        // why those files keep failing as the comment above describes.
        for (auto& [key, stream] : streams_) records.push_back(stream->StreamContext.Take());
    }
    // The records are released here, after streamLock_ has been dropped, not while the lock is
    // held.
    records.clear();
    for (LinuxVolume* volume : volumes) DetachInstance(*volume);
    registry_.FinishUnregister();
}

// A registration without an unload callback unloads with success; otherwise the callback's status
// is returned, called with flags 0.
flt::NTSTATUS LinuxFilterManager::UnloadFilter() noexcept {
    flt::FilterUnloadCallback unload;
    if (const flt::NTSTATUS status = registry_.UnloadCallback(unload); !flt::NT_SUCCESS(status)) return status;
    return unload ? unload(0) : flt::STATUS_SUCCESS;
}

flt::FltObjects LinuxFilterManager::ObjectsOf(LinuxFileObject& file) noexcept {
    // Asked by callbacks only, which the gate keeps the instance and the registration for.
    LinuxInstance* instance = file.Volume.Attached.load(std::memory_order_acquire);
    // With no instance attached, the filter is reported as null as well.
    return {instance != nullptr ? &registry_.Filter() : nullptr, instance, &file.Volume, &file};
}

// ---- contexts

flt::NTSTATUS LinuxFilterManager::AllocateContext(flt::Filter& filter, flt::ContextType type, std::size_t size,
                                                  flt::Context* (*construct)(void* memory) noexcept,
                                                  flt::Context*& context) noexcept {
    // The registry is passed along so the context store can check the filter and the context type.
    return contexts_.Allocate(registry_, filter, type, size, construct, context);
}

void LinuxFilterManager::ReleaseContext(flt::Context& context) noexcept { contexts_.Release(context); }

// Streams are keyed by device and inode, so every name and every open of one file share a stream.
// Opens counts the file objects bound to it. The first open creates the stream and records the
// node.
void LinuxFilterManager::OpenStream(LinuxFileObject& file, FileNode& node, int fd) noexcept {
    std::lock_guard guard(streamLock_);
    auto& stream = streams_[{node.Device(), node.Inode()}];
    if (stream == nullptr) {
        stream = std::make_unique<LinuxStream>();
        stream->Node = &node;
    }
    ++stream->Opens;
    file.Node = &node;
    file.Fd = fd;
    file.Stream = stream.get();
}

// A file object that never joined a stream has nothing to release.
void LinuxFilterManager::CloseStream(LinuxFileObject& file) noexcept {
    if (file.Stream == nullptr) return;
    flt::ContextRef<flt::Context> record;
    {
        std::lock_guard guard(streamLock_);
        // Clearing file.Stream first makes a second CloseStream of the same object a no-op.
        LinuxStream* stream = std::exchange(file.Stream, nullptr);
        // Other opens remain, so the stream, its record and the node's filtered state all stay.
        if (--stream->Opens != 0) return;
        // On the last open the record is taken, the node is unfiltered and the map entry is
        // destroyed. The record itself is released when the function returns, after streamLock_ is
        // released.
        record = stream->StreamContext.Take([stream] { stream->Node->SetFiltered(false); });
        streams_.erase({stream->Node->Device(), stream->Node->Inode()});
    }
}

bool LinuxFilterManager::StreamHasContext(const LinuxStream& stream) noexcept { return !stream.StreamContext.Empty(); }

flt::NTSTATUS LinuxFilterManager::GetStreamContext(flt::Instance&, flt::FileObject& file,
                                                   flt::ContextRef<flt::Context>& context) noexcept {
    // The output is emptied first, so every failure leaves it null.
    context.Reset();
    LinuxStream* stream = static_cast<LinuxFileObject&>(file).Stream;
    // A file object with no stream cannot carry a stream context; the same check guards Set and
    // Delete.
    if (stream == nullptr) return flt::STATUS_NOT_SUPPORTED;
    return stream->StreamContext.Get(contexts_, context);
}

flt::NTSTATUS LinuxFilterManager::SetStreamContext(flt::Instance&, flt::FileObject& file, bool replace,
                                                   flt::Context& context,
                                                   flt::ContextRef<flt::Context>* oldContext) noexcept {
    LinuxStream* stream = static_cast<LinuxFileObject&>(file).Stream;
    if (stream == nullptr) return flt::STATUS_NOT_SUPPORTED;
    // From now on every read and write of the file reaches the filter.
    return stream->StreamContext.Set(contexts_, context, replace, oldContext,
                                     [stream] { stream->Node->SetFiltered(true); });
}

flt::NTSTATUS LinuxFilterManager::DeleteStreamContext(flt::Instance&, flt::FileObject& file) noexcept {
    LinuxStream* stream = static_cast<LinuxFileObject&>(file).Stream;
    if (stream == nullptr) return flt::STATUS_NOT_SUPPORTED;
    const flt::ContextRef<flt::Context> removed =
        stream->StreamContext.Take([stream] { stream->Node->SetFiltered(false); });
    // Deleting a stream that had no context reports STATUS_NOT_FOUND; otherwise the node is
    // unfiltered and the removed context is released on return.
    return removed ? flt::STATUS_SUCCESS : flt::STATUS_NOT_FOUND;
}

flt::NTSTATUS LinuxFilterManager::GetVolumeContext(flt::Filter&, flt::Volume& volume,
                                                   flt::ContextRef<flt::Context>& context) noexcept {
    return static_cast<LinuxVolume&>(volume).VolumeContext.Get(contexts_, context);
}

flt::NTSTATUS LinuxFilterManager::SetVolumeContext(flt::Volume& volume, flt::Context& context) noexcept {
    // replace is false and no old context is returned, so an existing volume context is not
    // overwritten here.
    return static_cast<LinuxVolume&>(volume).VolumeContext.Set(contexts_, context, false, nullptr);
}

// ---- names and information

flt::NTSTATUS LinuxFilterManager::GetFileNameInformation(flt::CallbackData& data, flt::NameOptions,
                                                         flt::FileNameInformationPtr& name) noexcept {
    auto* file = static_cast<LinuxFileObject*>(data.Iopb.TargetFileObject);
    if (file == nullptr) return flt::STATUS_INVALID_PARAMETER;
    // A bound node gives its current path; otherwise the Path stored on the file object is used.
    // When both are empty, the name is reported not found.
    const std::string path = file->Node != nullptr ? file->Node->Path() : file->Path;
    if (path.empty()) return flt::STATUS_OBJECT_NAME_NOT_FOUND;
    auto* made = new (std::nothrow) flt::FileNameInformation{Utf16Of(path), Utf16Of(file->Volume.Path)};
    if (made == nullptr) return flt::STATUS_INSUFFICIENT_RESOURCES;
    // The deleter hands the object back to this manager, and ReleaseFileNameInformation deletes
    // it.
    name = flt::FileNameInformationPtr(made, flt::ManagerRelease<const flt::FileNameInformation>(*this));
    return flt::STATUS_SUCCESS;
}

void LinuxFilterManager::ReleaseFileNameInformation(const flt::FileNameInformation* name) noexcept { delete name; }

flt::NTSTATUS LinuxFilterManager::GetVolumeProperties(flt::Volume& volume, flt::VolumeProperties& properties) noexcept {
    const auto& linuxVolume = static_cast<LinuxVolume&>(volume);
    properties.DeviceType = flt::DeviceType::Disk;
    // SectorSize is the one that UnderlyingSectorSize found when the volume was added.
    properties.SectorSize = linuxVolume.SectorSize;
    properties.RealDeviceName = Utf16Of(linuxVolume.Path);
    properties.FileSystemDeviceName = u"QBXFlt";
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS LinuxFilterManager::GetDosName(flt::Volume& volume, flt::PoolBuffer& name,
                                             std::uint16_t& lengthBytes) noexcept {
    // Folders have no drive letters: the name users know a volume by is the folder's path.
    const std::u16string path = Utf16Of(static_cast<LinuxVolume&>(volume).Path);
    const std::size_t bytes = path.size() * sizeof(char16_t);
    // The length must fit a 16-bit byte count. Example: a 40-character path is 80 bytes. A path
    // over 32767 UTF-16 units, or an empty one, is reported not found.
    if (bytes == 0 || bytes > UINT16_MAX) return flt::STATUS_NOT_FOUND;
    name = flt::AllocateAligned(*pool_, bytes, flt::PoolTag("QBdn"));
    if (!name) return flt::STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(name.get(), path.data(), bytes);
    lengthBytes = static_cast<std::uint16_t>(bytes);
    return flt::STATUS_SUCCESS;
}

// Only a high surrogate followed by a low one is combined. A lone surrogate is encoded as a
// three-byte sequence of its own value, so the call never fails.
flt::NTSTATUS LinuxFilterManager::UnicodeToAnsi(std::u16string_view text, std::string& ansi) noexcept {
    // The code page here is UTF-8.
    ansi.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        std::uint32_t code = text[i];
        if (code >= 0xD800 && code < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            code = 0x10000 + ((code - 0xD800) << 10) + (text[++i] - 0xDC00u);
        if (code < 0x80) {
            ansi.push_back(static_cast<char>(code));
        } else if (code < 0x800) {
            ansi.push_back(static_cast<char>(0xC0 | code >> 6));
            ansi.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else if (code < 0x10000) {
            ansi.push_back(static_cast<char>(0xE0 | code >> 12));
            ansi.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
            ansi.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        } else {
            ansi.push_back(static_cast<char>(0xF0 | code >> 18));
            ansi.push_back(static_cast<char>(0x80 | (code >> 12 & 0x3F)));
            ansi.push_back(static_cast<char>(0x80 | (code >> 6 & 0x3F)));
            ansi.push_back(static_cast<char>(0x80 | (code & 0x3F)));
        }
    }
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS LinuxFilterManager::QueryStandardInformation(flt::Instance&, flt::FileObject& file,
                                                           flt::FileStandardInformation& information) noexcept {
    const auto& linuxFile = static_cast<LinuxFileObject&>(file);
    if (linuxFile.Node == nullptr) return flt::STATUS_INVALID_PARAMETER;
    struct stat attributes {};
    // fstat on the node's path descriptor reflects the file as it is now, not as it was when this
    // open was made.
    if (::fstat(linuxFile.Node->PathFd(), &attributes) != 0) return StatusOfErrno(errno);
    // st_blocks counts 512-byte units whatever the file system's block size.
    information.AllocationSize = static_cast<std::int64_t>(attributes.st_blocks) * 512;
    information.EndOfFile = attributes.st_size;
    information.NumberOfLinks = static_cast<std::uint32_t>(attributes.st_nlink);
    // DeletePending is true once no name is left, while an open still keeps the file alive.
    information.DeletePending = attributes.st_nlink == 0;
    information.Directory = S_ISDIR(attributes.st_mode);
    return flt::STATUS_SUCCESS;
}

std::uint32_t LinuxFilterManager::FileObjectId(const flt::FileObject& file) noexcept {
    // The id is the low 32 bits of the object's address.
    return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&file));
}

const void* LinuxFilterManager::FsContext(const flt::FileObject& file) noexcept {
    // One stream per device and inode: every name of a file shares it.
    return static_cast<const LinuxFileObject&>(file).Stream;
}

// ---- the filter's own I/O, on a descriptor of its own that never passes through the hooks

flt::NTSTATUS LinuxFilterManager::ReadFile(flt::Instance&, flt::FileObject& file, std::uint64_t offset,
                                           std::uint32_t length, void* buffer, std::uint32_t,
                                           std::uint32_t& bytesRead) noexcept {
    bytesRead = 0;
    // FilterFd is used instead of the open's own descriptor, so the filter's reads and writes do
    // not go through the hooks.
    const int fd = static_cast<LinuxFileObject&>(file).FilterFd();
    if (fd < 0) return StatusOfErrno(errno);
    std::size_t done = 0;
    const int error = ReadAt(fd, static_cast<std::uint8_t*>(buffer), length, static_cast<off_t>(offset), done);
    if (error != 0) return StatusOfErrno(error);
    bytesRead = static_cast<std::uint32_t>(done);
    // Example: a read of 4096 bytes at or past the end of the file reads 0 bytes and reports
    // STATUS_END_OF_FILE. A read of length 0 reports success.
    return done == 0 && length != 0 ? flt::STATUS_END_OF_FILE : flt::STATUS_SUCCESS;
}

flt::NTSTATUS LinuxFilterManager::WriteFile(flt::Instance&, flt::FileObject& file, std::uint64_t offset,
                                            std::uint32_t length, const void* buffer, std::uint32_t,
                                            std::uint32_t& bytesWritten) noexcept {
    bytesWritten = 0;
    const int fd = static_cast<LinuxFileObject&>(file).FilterFd();
    if (fd < 0) return StatusOfErrno(errno);
    std::size_t done = 0;
    const int error = WriteAt(fd, static_cast<const std::uint8_t*>(buffer), length, static_cast<off_t>(offset), done);
    if (error != 0) return StatusOfErrno(error);
    // bytesWritten is the count that WriteAt reports.
    bytesWritten = static_cast<std::uint32_t>(done);
    return flt::STATUS_SUCCESS;
}

void LinuxFilterManager::CancelFileOpen(flt::Instance&, flt::FileObject& file) noexcept {
    // Only marks the file object; the open's handling is decided wherever Cancelled is checked.
    static_cast<LinuxFileObject&>(file).Cancelled = true;
}

// ---- buffers

void LinuxFilterManager::SetCallbackDataDirty(flt::CallbackData& data) noexcept {
    data.Flags |= flt::FLTFL_CALLBACK_DATA_DIRTY;
}

flt::NTSTATUS LinuxFilterManager::LockUserBuffer(flt::CallbackData& data) noexcept {
    auto& request = static_cast<LinuxCallbackData&>(data);
    flt::ReadWriteParameters& io = data.Iopb.ReadWrite;
    // A request that already has an MDL keeps it. Otherwise the new one only describes Buffer and
    // Length, is owned by the request, and is made the request's MDL.
    if (io.MdlAddress != nullptr) return flt::STATUS_SUCCESS;
    request.LockedMdl = AllocateMdl(io.Buffer, io.Length);
    if (!request.LockedMdl) return flt::STATUS_INSUFFICIENT_RESOURCES;
    io.MdlAddress = request.LockedMdl.get();
    return flt::STATUS_SUCCESS;
}

void* LinuxFilterManager::MapLockedPages(flt::Mdl& mdl) noexcept {
    // The daemon's buffers are its own memory: mapping them is naming them.
    mdl.MappedSystemVa = mdl.StartVa;
    mdl.MdlFlags |= flt::MDL_MAPPED_TO_SYSTEM_VA;
    return mdl.MappedSystemVa;
}

flt::MdlPtr LinuxFilterManager::AllocateMdl(void* buffer, std::uint32_t length) noexcept {
    // When the allocation fails, the returned pointer is empty, which LockUserBuffer reports as
    // insufficient resources.
    auto* mdl = new (std::nothrow) flt::Mdl{0, nullptr, buffer, length};
    return flt::MdlPtr(mdl, flt::MdlFree(*this));
}

void LinuxFilterManager::BuildMdlForNonPagedPool(flt::Mdl& mdl) noexcept {
    mdl.MdlFlags |= flt::MDL_SOURCE_IS_NONPAGED_POOL;
    MapLockedPages(mdl);
}

void LinuxFilterManager::FreeMdl(flt::Mdl* mdl) noexcept { delete mdl; }

// The new buffer and its MDL replace the request's. Ownership of the MDL moves to the request, and
// Swapped marks that the write's buffer was replaced.
void LinuxFilterManager::SwapWriteBuffer(flt::CallbackData& data, void* buffer, flt::MdlPtr mdl) noexcept {
    auto& request = static_cast<LinuxCallbackData&>(data);
    data.Iopb.ReadWrite.Buffer = buffer;
    data.Iopb.ReadWrite.MdlAddress = mdl.get();
    request.SwappedMdl = std::move(mdl);
    request.Swapped = true;
}

flt::NTSTATUS LinuxFilterManager::CopyGuarded(void* to, const void* from, std::size_t bytes) noexcept {
    // Port messages are copied into the daemon before the filter sees them: no copy can fault.
    if (bytes != 0 && (to == nullptr || from == nullptr)) return flt::STATUS_ACCESS_VIOLATION;
    if (bytes != 0) std::memcpy(to, from, bytes);
    return flt::STATUS_SUCCESS;
}

// ---- memory and locks

flt::PoolAllocator& LinuxFilterManager::NonPagedPool() noexcept { return *pool_; }

flt::PoolAllocator& LinuxFilterManager::AlignedPool(flt::Instance& instance) noexcept {
    // One pool per sector size, never less than 512. Example: a volume reporting 0 or 512 shares
    // the 512 pool, and one reporting 4096 gets a 4096-aligned pool. Pools are created on first
    // use and kept for the manager's lifetime, so the returned reference stays valid.
    const std::uint32_t sector = std::max<std::uint32_t>(static_cast<LinuxInstance&>(instance).Volume.SectorSize, 512);
    std::lock_guard guard(lock_);
    auto& pool = alignedPools_[sector];
    if (pool == nullptr) pool = std::make_unique<LinuxPool>(sector);
    return *pool;
}

flt::NTSTATUS LinuxFilterManager::CreateLookasideList(std::size_t entrySize, std::uint32_t tag,
                                                      std::unique_ptr<flt::LookasideList>& list) noexcept {
    // Lookaside entries come from the non-paged pool whatever the volume.
    list = std::make_unique<LinuxLookaside>(*pool_, entrySize, tag);
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS LinuxFilterManager::AllocateResource(std::uint32_t, flt::ResourcePtr& resource) noexcept {
    resource = flt::ResourcePtr(new (std::nothrow) LinuxResource, flt::ManagerRelease<flt::Resource>(*this));
    return resource ? flt::STATUS_SUCCESS : flt::STATUS_INSUFFICIENT_RESOURCES;
}

void LinuxFilterManager::FreeResource(flt::Resource* resource) noexcept {
    delete static_cast<LinuxResource*>(resource);
}

bool LinuxFilterManager::AcquireResourceExclusive(flt::Resource& resource, bool wait) noexcept {
    auto& lock = static_cast<LinuxResource&>(resource).Lock;
    // Without wait, a lock held elsewhere makes the call return false at once instead of blocking.
    if (!wait) return lock.try_lock();
    lock.lock();
    return true;
}

void LinuxFilterManager::ReleaseResource(flt::Resource& resource) noexcept {
    static_cast<LinuxResource&>(resource).Lock.unlock();
}

// ---- cache

flt::FileCacheObjects LinuxFilterManager::CacheObjects(flt::FileObject& file) noexcept {
    // No purge from within a request: invalidating the kernel's pages of a file waits for page
    // locks that reads in flight hold, whose replies may need the very thread that waits. The
    // kernel drops a file's cached pages at each open already (no keep_cache), and files with a
    // record are opened with direct I/O, so the purge is reported done without touching them.
    static_cast<LinuxFileObject&>(file).Watched = true;
    // Watched marks that the filter asked about this file's cache; the returned cache objects are
    // empty.
    return {};
}

// Reports every purge as done, for the reasons given at CacheObjects.
bool LinuxFilterManager::PurgeCacheSection(flt::SectionObjects&) noexcept { return true; }

flt::TopLevelIrp LinuxFilterManager::GetTopLevelIrp() noexcept { return topLevelIrp; }

void LinuxFilterManager::SetTopLevelIrp(flt::TopLevelIrp irp) noexcept { topLevelIrp = irp; }

// ---- processes

flt::Process* LinuxFilterManager::CurrentProcess() noexcept { return &processes_.Current(); }

flt::Process* LinuxFilterManager::ThreadToProcess(flt::Thread& thread) noexcept {
    // The thread record knows its process, so the lookup is direct.
    return &static_cast<LinuxThread&>(thread).Process();
}

std::span<const std::uint8_t> LinuxFilterManager::ProcessObject(flt::Process& process) noexcept {
    return static_cast<LinuxProcess&>(process).Object;
}

// ---- ports

flt::NTSTATUS LinuxFilterManager::BuildDefaultSecurityDescriptor(std::uint32_t,
                                                                 flt::SecurityDescriptorPtr& descriptor) noexcept {
    // Only root peers may connect: the socket server checks each peer's credentials.
    descriptor = flt::SecurityDescriptorPtr(new (std::nothrow) LinuxSecurityDescriptor,
                                            flt::ManagerRelease<flt::SecurityDescriptor>(*this));
    // A failed allocation leaves the pointer empty and reports insufficient resources.
    return descriptor ? flt::STATUS_SUCCESS : flt::STATUS_INSUFFICIENT_RESOURCES;
}

void LinuxFilterManager::FreeSecurityDescriptor(flt::SecurityDescriptor* descriptor) noexcept {
    delete static_cast<LinuxSecurityDescriptor*>(descriptor);
}

flt::NTSTATUS LinuxFilterManager::CreateCommunicationPort(flt::Filter&, const flt::SecurityDescriptor&,
                                                          flt::PortDefinition definition,
                                                          flt::ServerPortPtr& port) noexcept {
    return ports_.Create(*this, std::move(definition), port);
}

void LinuxFilterManager::CloseCommunicationPort(flt::ServerPort* port) noexcept { ports_.Close(port); }

void LinuxFilterManager::CloseClientPort(flt::Filter&, flt::ClientPort& client) noexcept {
    // Client ports are closed through CommunicationPort directly; the filter argument is not used.
    host::CommunicationPort::CloseClient(client);
}

void LinuxFilterManager::DbgPrint(std::string_view text) noexcept {
    // Debug lines name files and programs: a name that holds a line break must not start a line
    // of its own in the journal.
    const bool ended = text.ends_with('\n');
    // Building the line can throw, since it allocates, while DbgPrint is noexcept; the catch keeps
    // an allocation failure from ending the process.
    try {
        const std::string line =
            platform::JournalText(ended ? text.substr(0, text.size() - 1) : text) + (ended ? "\n" : "");
        std::fwrite(line.data(), 1, line.size(), stderr);
    } catch (...) {
        // Out of memory: the debug line is lost.
    }
}

}  // namespace qbx::fuse
