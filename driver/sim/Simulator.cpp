/*
 * Implements the simulated kernel and filter-manager services that a filter calls, plus the
 * helpers a test uses to build processes, volumes, files and ports and to read back what leaked or
 * was misused. Many services first check a matching entry in Faults and return any failing status
 * it holds. Shared state is guarded by lock_, or by a volume's or stream's own lock. Filter
 * callbacks run outside lock_ and are bound to the system thread. Memory given to the filter is
 * charged to a pool tag in accounting_ and returned by the matching release, so Leaks can name
 * whatever is left.
 */
#include "SimInternal.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace qbx::sim {
namespace {

struct Current {
    // Compared against this in CurrentThread, so a binding made for one simulator does not leak
    // into another on the same OS thread.
    const Simulator* simulator = nullptr;
    SimThread* thread = nullptr;
};
// The simulated thread that the calling OS thread stands for.
thread_local Current current;

std::string Upper(std::string_view text) {
    std::string upper(text);
    // ASCII case folding through the C locale. File maps are keyed by this, which makes paths
    // case-insensitive.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

std::u16string Widen(std::string_view text) {
    std::u16string wide;
    // Each byte becomes one code unit with the same value. UTF-8 is not decoded, so a multi-byte
    // character becomes several code units.
    for (char c : text) wide.push_back(static_cast<char16_t>(static_cast<unsigned char>(c)));
    return wide;
}

// The image name of a real process: its executable's file name, else its command name.
std::string RealImageName(int pid) {
    char target[4096];
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    // readlink writes no terminator, so only the returned length is used.
    const ssize_t length = readlink(exe.c_str(), target, sizeof target - 1);
    std::string name;
    if (length > 0) {
        name.assign(target, static_cast<std::size_t>(length));
        // If there is no '/', find_last_of gives npos and npos + 1 wraps to 0, which keeps the
        // whole target.
        name = name.substr(name.find_last_of('/') + 1);
    } else {
        std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
        std::getline(comm, name);
    }
    // Cut to 15 characters to fit the 16-byte, zero-terminated name field that
    // ProcessObjectWithName writes.
    return name.substr(0, 15);
}

struct SimSecurityDescriptor final : flt::SecurityDescriptor {};

class CountedLookaside final : public SimLookaside {
public:
    CountedLookaside(PoolAccounting& accounting, SimPool& pool, std::size_t entrySize, std::uint32_t tag,
                     const std::atomic<bool>& exhausted)
        : SimLookaside(pool, entrySize, tag, exhausted), accounting_(accounting) {}
    // Returns the TagLookasideList charge that CreateLookasideList took for this list. Entries
    // keep their own tag through SimLookaside.
    ~CountedLookaside() override { accounting_.Give(TagLookasideList); }

private:
    PoolAccounting& accounting_;
};

}  // namespace

// ---- resources

bool SimResource::Acquire(bool wait) {
    std::unique_lock guard(lock_);
    if (!wait) {
        // A try-acquire fails while this resource is held here or by the simulated outside holder.
        // It is not reentrant: a second acquire without a Release waits or fails.
        if (owned_ || elsewhere_) return false;
    } else {
        free_.wait(guard, [&] { return !owned_ && !elsewhere_; });
    }
    owned_ = true;
    return true;
}

void SimResource::Release() {
    std::lock_guard guard(lock_);
    owned_ = false;
    // Wakes every waiter; each one rechecks both flags under the lock.
    free_.notify_all();
}

void SimResource::HoldElsewhere(bool held) {
    std::lock_guard guard(lock_);
    // Lets a test simulate contention: while held is true, every Acquire waits or fails even
    // though no caller owns the resource.
    elsewhere_ = held;
    free_.notify_all();
}

bool SimResource::Owned() const {
    std::lock_guard guard(lock_);
    return owned_;
}

// ---- handles and port clients

SimHandle::SimHandle(SimHandle&& other) noexcept
    : simulator_(other.simulator_), thread_(other.thread_), file_(std::move(other.file_)) {}

SimHandle& SimHandle::operator=(SimHandle&& other) noexcept {
    if (this != &other) {
        // Closes this handle's own file before taking over the other's, so the old file object
        // still gets its cleanup and close.
        Close();
        simulator_ = other.simulator_;
        thread_ = other.thread_;
        file_ = std::move(other.file_);
    }
    return *this;
}

SimHandle::~SimHandle() { Close(); }

void SimHandle::Close() {
    // Closes on the thread recorded with the handle. A moved-from handle has no file and does
    // nothing.
    if (file_ != nullptr) Close(*thread_);
}

void SimHandle::Close(SimThread& thread) {
    if (file_ == nullptr) return;
    // The file is moved out first, so a re-entrant Close during cleanup finds nothing left to
    // close.
    std::unique_ptr<SimFileObject> file = std::move(file_);
    // Cleanup comes before the close, as two separate steps on the file object.
    simulator_->Cleanup(thread, *file);
    simulator_->CloseFileObject(*file);
}

SimPortClient& SimPortClient::operator=(SimPortClient&& other) noexcept {
    if (this != &other) {
        // Drops this client's current connection before taking over the other's.
        Disconnect();
        port_ = std::move(other.port_);
        connection_ = std::move(other.connection_);
    }
    return *this;
}

SimPortClient::~SimPortClient() { Disconnect(); }

flt::NTSTATUS SimPortClient::Send(std::span<const std::uint8_t> input, std::span<std::uint8_t> output,
                                  std::uint32_t& returned) {
    // Exactly the bytes sent, so that a read beyond them is caught.
    std::unique_ptr<std::uint8_t[]> exact(input.empty() ? nullptr : new std::uint8_t[input.size()]);
    // An empty input sends a null pointer with length 0.
    if (!input.empty()) std::memcpy(exact.get(), input.data(), input.size());
    // The output is bound by the caller's span size; returned receives how many bytes were
    // written.
    return port_->SendMessage(*connection_, exact.get(), static_cast<std::uint32_t>(input.size()), output.data(),
                              static_cast<std::uint32_t>(output.size()), returned);
}

flt::NTSTATUS SimPortClient::Send(std::span<const std::uint8_t> input) {
    std::uint32_t returned = 0;
    return Send(input, {}, returned);
}

void SimPortClient::Disconnect() {
    // Calling this again after the reset does nothing, which lets the destructor and ConnectPort
    // call it freely.
    if (connection_ != nullptr) port_->Disconnect(*connection_);
    connection_.reset();
    port_.reset();
}

// ---- the simulator

Simulator::Simulator(SimOptions options)
    : options_(std::move(options)),
      nonPaged_(accounting_, alignof(std::max_align_t)),
      ports_(options_.RunDirectory, [this](pid_t pid) { return &PeerProcess(pid); }) {
    // When SystemNameInObject is off, the system process object holds only filler and no name at
    // the image name offset.
    std::vector<std::uint8_t> systemObject = ProcessObjectWithName(options_.SystemNameInObject ? "System" : "");
    // The system process and thread are made first and serve as the current thread whenever no
    // Binding is active.
    systemProcess_ = &AddProcessWithObject(std::move(systemObject));
    systemThread_ = &AddThread(*systemProcess_);
}

Simulator::~Simulator() {
    // Ports close first so no client message arrives while the filter is being torn down.
    ports_.CloseAll();
    // A filter still registered here is gone with its driver: no callback may run.
    registry_.Filter().Gate().CloseAndWait();
    // Detaching releases every volume and stream context the filter still holds, after the gate
    // has stopped callbacks.
    for (auto& volume : volumes_) DetachInstance(*volume);
}

std::vector<std::uint8_t> Simulator::ProcessObjectWithName(std::string_view imageName) const {
    // The object is bigger than any field it is given here; only the name field at ImageNameOffset
    // is written.
    std::vector<std::uint8_t> object(0x3000 + 0x40);
    // Filler with the high bit set can never spell a name.
    for (std::size_t i = 0; i < object.size(); ++i) object[i] = static_cast<std::uint8_t>(0x80 | (i * 37));
    if (!imageName.empty()) {
        const std::size_t at = options_.ImageNameOffset;
        // Grows the object when the field would run past its end. For example, an offset of 0x3038
        // needs 0x3048 bytes, which is more than the 0x3040 default.
        if (object.size() < at + 16) object.resize(at + 16);
        std::fill_n(object.begin() + static_cast<std::ptrdiff_t>(at), 16, std::uint8_t{0});
        // At most 15 characters are copied into the zeroed field, so the name is always
        // zero-terminated.
        std::memcpy(object.data() + at, imageName.data(), std::min<std::size_t>(imageName.size(), 15));
    }
    return object;
}

SimProcess& Simulator::AddProcess(std::string_view imageName) {
    return AddProcessWithObject(ProcessObjectWithName(imageName));
}

SimProcess& Simulator::AddProcessWithObject(std::vector<std::uint8_t> object) {
    std::lock_guard guard(lock_);
    processes_.push_back(std::make_unique<SimProcess>(nextProcessId_, std::move(object)));
    // Process ids start at nextProcessId_ and step by 4.
    nextProcessId_ += 4;
    return *processes_.back();
}

SimThread& Simulator::AddThread(SimProcess& process) {
    std::lock_guard guard(lock_);
    threads_.push_back(std::make_unique<SimThread>(process));
    return *threads_.back();
}

SimProcess& Simulator::PeerProcess(int pid) {
    // A pid seen before stands for the same process while its image name stays the same.
    const std::string name = RealImageName(pid);
    {
        // The lock is dropped before AddProcess, which takes lock_ itself; std::mutex cannot be
        // locked twice by one thread.
        std::lock_guard guard(lock_);
        if (auto found = peers_.find(pid); found != peers_.end() && found->second.first == name)
            return *found->second.second;
    }
    // A pid whose image name changed, such as a reused pid, gets a new simulated process that
    // replaces the cached one.
    SimProcess& process = AddProcess(name);
    std::lock_guard guard(lock_);
    peers_[pid] = {name, &process};
    return process;
}

Simulator::Binding::Binding(const Simulator& simulator, SimThread& thread)
    : previousSimulator_(current.simulator), previousThread_(current.thread) {
    // The previous binding is saved so that nested Bindings restore it in reverse order when they
    // are destroyed.
    current = {&simulator, &thread};
}

Simulator::Binding::~Binding() { current = {previousSimulator_, previousThread_}; }

SimThread& Simulator::CurrentThread() const noexcept {
    // Without a binding for this simulator, services act as the system thread.
    return current.simulator == this ? *current.thread : *systemThread_;
}

void Simulator::Violation(std::string what) {
    std::lock_guard guard(lock_);
    // Violations are collected rather than raised, so a test can check them after the run through
    // Violations().
    violations_.push_back(std::move(what));
}

// ---- volumes and files

SimVolume& Simulator::AddVolume(VolumeSpec spec) {
    SimVolume* volume = nullptr;
    {
        std::lock_guard guard(lock_);
        volumes_.push_back(std::make_unique<SimVolume>(std::move(spec)));
        volume = volumes_.back().get();
    }
    // Attaching runs outside lock_ because AttachInstance takes it and calls the filter's
    // InstanceSetup.
    AttachInstance(*volume);
    return *volume;
}

void Simulator::DismountVolume(SimVolume& volume) { DetachInstance(volume); }

bool Simulator::Attached(SimVolume& volume) {
    std::lock_guard guard(lock_);
    return volume.Instance != nullptr;
}

SimStream& Simulator::AddStream(SimVolume& volume, std::string_view path, bool directory) {
    std::lock_guard guard(volume.Lock);
    // An existing stream is returned unchanged, keeping its directory flag. A new one keeps the
    // path in its original case.
    auto& slot = volume.Files[Upper(path)];
    if (slot == nullptr) slot = std::make_shared<SimStream>(volume, std::string(path), directory);
    return *slot;
}

SimStream& Simulator::PutFile(SimVolume& volume, std::string_view path, std::vector<std::uint8_t> bytes) {
    SimStream& stream = AddStream(volume, path, false);
    std::lock_guard guard(stream.Lock);
    stream.FileSize = bytes.size();
    // Replaces the whole contents and clears cached pages, so stale pages are not served after the
    // rewrite.
    stream.Disk.Clear();
    stream.Disk.Write(0, bytes.data(), bytes.size());
    stream.Cache.clear();
    return stream;
}

SimStream& Simulator::PutDirectory(SimVolume& volume, std::string_view path) { return AddStream(volume, path, true); }

SimStream& Simulator::LinkFile(SimVolume& volume, std::string_view existing, std::string_view link) {
    std::lock_guard guard(volume.Lock);
    // at() throws std::out_of_range when the existing name is absent. The link name then shares
    // one stream, contexts included, and replaces any stream already held under that name.
    const std::shared_ptr<SimStream> stream = volume.Files.at(Upper(existing));
    volume.Files[Upper(link)] = stream;
    return *stream;
}

SimStream* Simulator::FindFile(SimVolume& volume, std::string_view path) {
    std::lock_guard guard(volume.Lock);
    auto found = volume.Files.find(Upper(path));
    // The pointer stays valid while the volume's map still holds the stream.
    return found == volume.Files.end() ? nullptr : found->second.get();
}

std::vector<std::uint8_t> Simulator::DiskBytes(SimStream& stream) {
    std::lock_guard guard(stream.Lock);
    std::vector<std::uint8_t> bytes(stream.FileSize);
    // Reads only the disk copy, up to FileSize. Dirty pages still in Cache are not included.
    stream.Disk.Read(0, bytes.data(), bytes.size());
    return bytes;
}

std::vector<std::uint8_t> Simulator::DiskBytes(SimStream& stream, std::uint64_t offset, std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    std::lock_guard guard(stream.Lock);
    stream.Disk.Read(offset, bytes.data(), count);
    return bytes;
}

void Simulator::SetFileSize(SimStream& stream, std::uint64_t size) {
    std::lock_guard guard(stream.Lock);
    // Only the logical size changes; disk bytes and cached pages are left as they are.
    stream.FileSize = size;
}

std::size_t Simulator::DirtyPages(SimStream& stream) {
    std::lock_guard guard(stream.Lock);
    return static_cast<std::size_t>(
        std::count_if(stream.Cache.begin(), stream.Cache.end(), [](const auto& page) { return page.second.Dirty; }));
}

std::size_t Simulator::CachedPages(SimStream& stream) {
    std::lock_guard guard(stream.Lock);
    return stream.Cache.size();
}

void Simulator::MapImage(SimStream& stream, bool inUse) {
    std::lock_guard guard(stream.Lock);
    stream.ImageSection = true;
    stream.ImageInUse = inUse;
}

void Simulator::MapView(SimStream& stream) {
    std::lock_guard guard(stream.Lock);
    // DataSection stays set after the last UnmapView; only the view count goes back down.
    stream.DataSection = true;
    ++stream.UserMappedViews;
}

void Simulator::UnmapView(SimStream& stream) {
    std::lock_guard guard(stream.Lock);
    --stream.UserMappedViews;
}

void Simulator::TearDownStream(SimStream& stream) {
    // The reference is taken before the lock and destroyed after it is released, because locals
    // are destroyed in reverse order. The context is therefore released outside the stream lock.
    const flt::ContextRef<flt::Context> record = stream.StreamContext.Take();
    std::lock_guard guard(stream.Lock);
    stream.CacheFile.reset();
}

// ---- filter registration and instances

flt::NTSTATUS Simulator::RegisterFilter(const flt::Registration& registration, flt::FilterPtr& filter) noexcept {
    if (const flt::NTSTATUS fault = Faults.RegisterFilter.load(); !flt::NT_SUCCESS(fault)) return fault;
    return registry_.Register(registration, *this, filter);
}

flt::NTSTATUS Simulator::StartFiltering(flt::Filter& filter) noexcept {
    if (const flt::NTSTATUS fault = Faults.StartFiltering.load(); !flt::NT_SUCCESS(fault)) return fault;
    if (const flt::NTSTATUS status = registry_.Start(filter); !flt::NT_SUCCESS(status)) return status;
    // The volumes are copied under lock_ and attached outside it. A volume that already has an
    // instance is skipped by AttachInstance.
    std::vector<SimVolume*> volumes;
    {
        std::lock_guard guard(lock_);
        for (auto& volume : volumes_) volumes.push_back(volume.get());
    }
    for (SimVolume* volume : volumes) AttachInstance(*volume);
    return flt::STATUS_SUCCESS;
}

void Simulator::AttachInstance(SimVolume& volume) {
    auto instance = std::make_unique<SimInstance>(volume);
    host::RegisteredFilter& filter = registry_.Filter();
    const host::GateEntry entered(filter.Gate());
    // The gate refuses entry once it is closed, during unregistering or destruction. No instance
    // is attached then.
    if (!entered) return;
    {
        std::lock_guard guard(lock_);
        // A volume that already has an instance is left alone, so attaching twice does nothing.
        if (volume.Instance != nullptr) return;
        if (!filter.Registration().InstanceSetup) {
            volume.Instance = std::move(instance);
            return;
        }
    }
    // InstanceSetup runs as the system thread and outside lock_, so it may call back into the
    // simulator.
    auto bound = Bind(*systemThread_);
    const flt::FltObjects objects{&filter, instance.get(), &volume, nullptr};
    const flt::NTSTATUS status =
        filter.Registration().InstanceSetup(objects, 1, volume.Spec.DeviceType, volume.Spec.FileSystem);
    if (!flt::NT_SUCCESS(status)) {
        // When setup fails, any volume context the filter set during setup is taken and released
        // here, and the volume stays without an instance.
        const flt::ContextRef<flt::Context> orphan = volume.VolumeContext.Take();
        return;
    }
    std::lock_guard guard(lock_);
    volume.Instance = std::move(instance);
}

void Simulator::DetachInstance(SimVolume& volume) {
    std::unique_ptr<SimInstance> instance;
    {
        std::lock_guard guard(lock_);
        instance = std::move(volume.Instance);
    }
    // records is declared before the volume lock, so the contexts are released after that lock is
    // dropped. The instance is destroyed last.
    std::vector<flt::ContextRef<flt::Context>> records;
    records.push_back(volume.VolumeContext.Take());
    std::lock_guard files(volume.Lock);
    for (auto& [name, stream] : volume.Files) records.push_back(stream->StreamContext.Take());
}

void Simulator::UnregisterFilter(flt::Filter* filter) noexcept {
    // Returns early when BeginUnregister refuses the filter, leaving every instance in place.
    if (!registry_.BeginUnregister(filter)) return;
    std::vector<SimVolume*> volumes;
    {
        std::lock_guard guard(lock_);
        for (auto& volume : volumes_) volumes.push_back(volume.get());
    }
    for (SimVolume* volume : volumes) DetachInstance(*volume);
    registry_.FinishUnregister();
}

flt::NTSTATUS Simulator::UnloadFilter() {
    flt::FilterUnloadCallback unload;
    if (const flt::NTSTATUS status = registry_.UnloadCallback(unload); !flt::NT_SUCCESS(status)) return status;
    auto bound = Bind(*systemThread_);
    // The unload callback runs as the system thread with flags 0. A filter without one unloads
    // with success.
    return unload ? unload(0) : flt::STATUS_SUCCESS;
}

flt::FltObjects Simulator::ObjectsOf(SimHandle& handle) {
    SimFileObject* file = handle.File();
    // The filter is null when none is registered; the instance is null when the volume is
    // detached.
    flt::Filter* filter = registry_.Registered() ? &registry_.Filter() : nullptr;
    std::lock_guard guard(lock_);
    return {filter, file->Volume.Instance.get(), &file->Volume, file};
}

bool Simulator::FilterRegistered() const { return registry_.Registered(); }

// ---- contexts

flt::NTSTATUS Simulator::AllocateContext(flt::Filter& filter, flt::ContextType type, std::size_t size,
                                         flt::Context* (*construct)(void* memory) noexcept,
                                         flt::Context*& context) noexcept {
    return contexts_.Allocate(registry_, filter, type, size, construct, context);
}

void Simulator::ReleaseContext(flt::Context& context) noexcept { contexts_.Release(context); }

flt::NTSTATUS Simulator::GetStreamContext(flt::Instance&, flt::FileObject& file,
                                          flt::ContextRef<flt::Context>& context) noexcept {
    // Resets the output first, so on any failure the caller holds no context.
    context.Reset();
    SimStream* stream = static_cast<SimFileObject&>(file).Stream;
    // A file object without a stream is refused with STATUS_NOT_SUPPORTED.
    if (stream == nullptr) return flt::STATUS_NOT_SUPPORTED;
    return stream->StreamContext.Get(contexts_, context);
}

flt::NTSTATUS Simulator::SetStreamContext(flt::Instance&, flt::FileObject& file, bool replace, flt::Context& context,
                                          flt::ContextRef<flt::Context>* oldContext) noexcept {
    if (const flt::NTSTATUS fault = Faults.SetStreamContext.load(); !flt::NT_SUCCESS(fault)) return fault;
    SimStream* stream = static_cast<SimFileObject&>(file).Stream;
    if (stream == nullptr) return flt::STATUS_NOT_SUPPORTED;
    return stream->StreamContext.Set(contexts_, context, replace, oldContext);
}

flt::NTSTATUS Simulator::DeleteStreamContext(flt::Instance&, flt::FileObject& file) noexcept {
    SimStream* stream = static_cast<SimFileObject&>(file).Stream;
    if (stream == nullptr) return flt::STATUS_NOT_SUPPORTED;
    // The taken reference is released at the end of this statement; STATUS_NOT_FOUND means no
    // context was set.
    return stream->StreamContext.Take() ? flt::STATUS_SUCCESS : flt::STATUS_NOT_FOUND;
}

flt::NTSTATUS Simulator::GetVolumeContext(flt::Filter&, flt::Volume& volume,
                                          flt::ContextRef<flt::Context>& context) noexcept {
    return static_cast<SimVolume&>(volume).VolumeContext.Get(contexts_, context);
}

flt::NTSTATUS Simulator::SetVolumeContext(flt::Volume& volume, flt::Context& context) noexcept {
    return static_cast<SimVolume&>(volume).VolumeContext.Set(contexts_, context, false, nullptr);
}

std::int64_t Simulator::LiveContexts() const { return contexts_.Live(); }

// ---- names and information

flt::NTSTATUS Simulator::GetFileNameInformation(flt::CallbackData& data, flt::NameOptions options,
                                                flt::FileNameInformationPtr& name) noexcept {
    // Normalized and opened names each have their own fault.
    const flt::NTSTATUS fault =
        options == flt::NameOptions::Normalized ? Faults.NormalizedName.load() : Faults.OpenedName.load();
    if (!flt::NT_SUCCESS(fault)) return fault;
    auto* file = static_cast<SimFileObject*>(data.Iopb.TargetFileObject);
    if (file == nullptr || file->Stream == nullptr) return flt::STATUS_OBJECT_NAME_NOT_FOUND;
    // Each name information is charged to TagFileName and counted in nameInformations_.
    // ReleaseFileNameInformation undoes both when the pointer's deleter runs.
    if (!accounting_.Take(TagFileName)) return flt::STATUS_INSUFFICIENT_RESOURCES;
    const std::u16string& device = file->Volume.Spec.DeviceName;
    // The name the file was opened by wins over the stream's path, so a file opened through a link
    // reports the link's name.
    const std::string& path = file->Name.empty() ? file->Stream->Path : file->Name;
    // The full name is the device name followed by the widened path; the second field holds the
    // device name alone.
    auto* information = new flt::FileNameInformation{device + Widen(path), device};
    ++nameInformations_;
    name = flt::FileNameInformationPtr(information, flt::ManagerRelease<const flt::FileNameInformation>(*this));
    return flt::STATUS_SUCCESS;
}

void Simulator::ReleaseFileNameInformation(const flt::FileNameInformation* name) noexcept {
    delete name;
    --nameInformations_;
    accounting_.Give(TagFileName);
}

flt::NTSTATUS Simulator::GetVolumeProperties(flt::Volume& volume, flt::VolumeProperties& properties) noexcept {
    if (const flt::NTSTATUS fault = Faults.VolumeProperties.load(); !flt::NT_SUCCESS(fault)) return fault;
    const VolumeSpec& spec = static_cast<SimVolume&>(volume).Spec;
    properties.DeviceType = spec.DeviceType;
    properties.SectorSize = spec.SectorSize;
    properties.RealDeviceName = spec.DeviceName;
    properties.FileSystemDeviceName = spec.FileSystemDeviceName;
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS Simulator::GetDosName(flt::Volume& volume, flt::PoolBuffer& name, std::uint16_t& lengthBytes) noexcept {
    const VolumeSpec& spec = static_cast<SimVolume&>(volume).Spec;
    // A network volume has no disk device; a volume without a letter has no DOS name.
    if (spec.DeviceType == flt::DeviceType::NetworkFileSystem) return flt::STATUS_INVALID_DEVICE_REQUEST;
    if (!spec.DriveLetter) return flt::STATUS_NOT_FOUND;
    // The name is the drive letter and a colon with no terminator, so lengthBytes is 4.
    const char16_t text[2] = {static_cast<char16_t>(*spec.DriveLetter), u':'};
    // Charged to TagDosName in nonpaged pool; the caller's PoolBuffer frees it.
    name = flt::AllocateAligned(nonPaged_, sizeof text, TagDosName);
    if (!name) return flt::STATUS_INSUFFICIENT_RESOURCES;
    std::memcpy(name.get(), text, sizeof text);
    lengthBytes = sizeof text;
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS Simulator::UnicodeToAnsi(std::u16string_view text, std::string& ansi) noexcept {
    // The simulated code page is plain ASCII: anything else becomes '?'.
    ansi.clear();
    for (char16_t c : text) ansi.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS Simulator::QueryStandardInformation(flt::Instance&, flt::FileObject& file,
                                                  flt::FileStandardInformation& information) noexcept {
    if (const flt::NTSTATUS fault = Faults.StandardInformation.load(); !flt::NT_SUCCESS(fault)) return fault;
    SimStream* stream = static_cast<SimFileObject&>(file).Stream;
    if (stream == nullptr) return flt::STATUS_FILE_CLOSED;
    std::lock_guard guard(stream->Lock);
    information.EndOfFile = static_cast<std::int64_t>(stream->FileSize);
    // AllocationSize is FileSize rounded up to PageBytes; a 1-byte file reports one page.
    information.AllocationSize = static_cast<std::int64_t>(RoundUp(stream->FileSize, PageBytes));
    information.NumberOfLinks = 1;
    information.DeletePending = false;
    information.Directory = stream->Directory;
    return flt::STATUS_SUCCESS;
}

std::uint32_t Simulator::FileObjectId(const flt::FileObject& file) noexcept {
    return static_cast<const SimFileObject&>(file).Id;
}

const void* Simulator::FsContext(const flt::FileObject& file) noexcept {
    // The stream pointer identifies the file, so every file object on one stream, linked names
    // included, reports the same value.
    return static_cast<const SimFileObject&>(file).Stream;
}

// ---- buffers

void Simulator::SetCallbackDataDirty(flt::CallbackData& data) noexcept { data.Flags |= flt::FLTFL_CALLBACK_DATA_DIRTY; }

flt::NTSTATUS Simulator::LockUserBuffer(flt::CallbackData& data) noexcept {
    auto& request = static_cast<Request&>(data);
    if (request.AtDispatch) {
        // Records the violation and also fails the call, so the filter sees the failure.
        Violation("a buffer was locked at dispatch level");
        return flt::STATUS_UNSUCCESSFUL;
    }
    if (const flt::NTSTATUS fault = Faults.LockUserBuffer.load(); !flt::NT_SUCCESS(fault)) return fault;
    flt::ReadWriteParameters& parameters = request.Iopb.ReadWrite;
    // A request that already has an MDL is left unchanged, so locking twice allocates nothing.
    if (parameters.MdlAddress != nullptr) return flt::STATUS_SUCCESS;
    flt::MdlPtr mdl = AllocateMdl(parameters.Buffer, parameters.Length);
    if (!mdl) return flt::STATUS_INSUFFICIENT_RESOURCES;
    parameters.MdlAddress = mdl.get();
    request.Issued.MdlAddress = mdl.get();  // locking does not change what the request describes
    // The request owns the MDL, so it is freed with the request and not by the filter.
    request.OwnedMdls.push_back(std::move(mdl));
    return flt::STATUS_SUCCESS;
}

void* Simulator::MapLockedPages(flt::Mdl& mdl) noexcept {
    // An MDL already mapped, or one built for nonpaged pool, returns its existing address and
    // ignores MapFails.
    if ((mdl.MdlFlags & (flt::MDL_MAPPED_TO_SYSTEM_VA | flt::MDL_SOURCE_IS_NONPAGED_POOL)) != 0)
        return mdl.MappedSystemVa;
    if (Faults.MapFails.load()) return nullptr;
    // Mapping just uses the buffer address as the system address and marks the MDL mapped.
    mdl.MappedSystemVa = mdl.StartVa;
    mdl.MdlFlags |= flt::MDL_MAPPED_TO_SYSTEM_VA;
    return mdl.MappedSystemVa;
}

flt::MdlPtr Simulator::AllocateMdl(void* buffer, std::uint32_t length) noexcept {
    // A refused charge returns an empty pointer that still carries the deleter.
    if (!accounting_.Take(TagMdl)) return flt::MdlPtr(nullptr, flt::MdlFree(*this));
    // The MDL starts with no flags and records the buffer and length. It is charged to TagMdl
    // until FreeMdl.
    return flt::MdlPtr(new flt::Mdl{0, nullptr, buffer, length}, flt::MdlFree(*this));
}

void Simulator::BuildMdlForNonPagedPool(flt::Mdl& mdl) noexcept {
    mdl.MdlFlags |= flt::MDL_SOURCE_IS_NONPAGED_POOL;
    mdl.MappedSystemVa = mdl.StartVa;
}

void Simulator::FreeMdl(flt::Mdl* mdl) noexcept {
    if (mdl == nullptr) return;
    delete mdl;
    accounting_.Give(TagMdl);
}

void Simulator::SwapWriteBuffer(flt::CallbackData& data, void* buffer, flt::MdlPtr mdl) noexcept {
    auto& request = static_cast<Request&>(data);
    request.Iopb.ReadWrite.Buffer = buffer;
    // A null MDL clears MdlAddress. A non-null one is kept alive by the request, so the filter
    // gives up ownership.
    request.Iopb.ReadWrite.MdlAddress = mdl.get();
    if (mdl) request.OwnedMdls.push_back(std::move(mdl));
}

flt::NTSTATUS Simulator::CopyGuarded(void* to, const void* from, std::size_t bytes) noexcept {
    // GuardedCopyFault counts down across calls: a value of N makes the Nth call fail. For 3,
    // calls one and two lower it to 2 and then 1, the third sees 1, stores 0 and returns
    // GuardedCopyCode, and later calls copy normally.
    for (int countdown = Faults.GuardedCopyFault.load(); countdown > 0;) {
        // A failed exchange reloads countdown and the loop retries, so concurrent copies each take
        // one step of the count.
        if (Faults.GuardedCopyFault.compare_exchange_weak(countdown, countdown - 1)) {
            if (countdown == 1) return Faults.GuardedCopyCode.load();
            break;
        }
    }
    if (bytes != 0) std::memcpy(to, from, bytes);
    return flt::STATUS_SUCCESS;
}

// ---- memory and locks

flt::PoolAllocator& Simulator::AlignedPool(flt::Instance& instance) noexcept {
    const std::uint32_t sector =
        std::max<std::uint32_t>(static_cast<SimInstance&>(instance).Volume.Spec.SectorSize, 512);
    std::lock_guard guard(lock_);
    auto& pool = aligned_[sector];
    // One pool per alignment is created on first use and kept until the simulator is destroyed.
    if (pool == nullptr) pool = std::make_unique<SimPool>(accounting_, sector);
    return *pool;
}

flt::NTSTATUS Simulator::CreateLookasideList(std::size_t entrySize, std::uint32_t tag,
                                             std::unique_ptr<flt::LookasideList>& list) noexcept {
    // The list itself is charged to TagLookasideList; its entries are charged to the caller's tag.
    if (!accounting_.Take(TagLookasideList)) return flt::STATUS_INSUFFICIENT_RESOURCES;
    // The exhausted flag is passed by reference, so toggling LookasideExhausted affects lists that
    // already exist.
    list = std::make_unique<CountedLookaside>(accounting_, nonPaged_, entrySize, tag, Faults.LookasideExhausted);
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS Simulator::AllocateResource(std::uint32_t tag, flt::ResourcePtr& resource) noexcept {
    void* memory = nonPaged_.AllocateAligned(sizeof(SimResource), tag);
    if (memory == nullptr) return flt::STATUS_INSUFFICIENT_RESOURCES;
    // The resource is constructed in tagged pool memory, so it is counted under the caller's tag.
    auto* made = ::new (memory) SimResource();
    {
        std::lock_guard guard(lock_);
        // The tag is remembered because FreeAligned must give back the same tag it took.
        resourceTags_[made] = tag;
    }
    resource = flt::ResourcePtr(made, flt::ManagerRelease<flt::Resource>(*this));
    return flt::STATUS_SUCCESS;
}

void Simulator::FreeResource(flt::Resource* resource) noexcept {
    if (resource == nullptr) return;
    auto* simResource = static_cast<SimResource*>(resource);
    if (simResource->Owned()) Violation("a resource was freed while held");
    std::uint32_t tag = 0;
    {
        std::lock_guard guard(lock_);
        // A resource with no recorded tag reads as 0, and the entry that operator[] inserts is
        // erased on the next line.
        tag = resourceTags_[resource];
        resourceTags_.erase(resource);
    }
    // The destructor is called explicitly because the object was built with placement new.
    simResource->~SimResource();
    nonPaged_.FreeAligned(simResource, tag);
}

bool Simulator::AcquireResourceExclusive(flt::Resource& resource, bool wait) noexcept {
    // The violation is recorded, but the acquire still goes ahead.
    if (CurrentThread().CriticalRegions.load() == 0) Violation("a resource was acquired outside a critical region");
    return static_cast<SimResource&>(resource).Acquire(wait);
}

void Simulator::ReleaseResource(flt::Resource& resource) noexcept { static_cast<SimResource&>(resource).Release(); }

// Counts nest per simulated thread; Leaks reports any thread whose count is not back at zero.
void Simulator::EnterCriticalRegion() noexcept { ++CurrentThread().CriticalRegions; }

void Simulator::LeaveCriticalRegion() noexcept { --CurrentThread().CriticalRegions; }

flt::TopLevelIrp Simulator::GetTopLevelIrp() noexcept { return CurrentThread().TopLevel.load(); }

void Simulator::SetTopLevelIrp(flt::TopLevelIrp irp) noexcept { CurrentThread().TopLevel.store(irp); }

// ---- processes

flt::Process* Simulator::CurrentProcess() noexcept { return &CurrentThread().Owner; }

flt::Process* Simulator::ThreadToProcess(flt::Thread& thread) noexcept {
    return &static_cast<SimThread&>(thread).Owner;
}

std::span<const std::uint8_t> Simulator::ProcessObject(flt::Process& process) noexcept {
    return static_cast<SimProcess&>(process).Object;
}

// ---- ports

flt::NTSTATUS Simulator::BuildDefaultSecurityDescriptor(std::uint32_t,
                                                        flt::SecurityDescriptorPtr& descriptor) noexcept {
    // The first argument, the access mask, is not used.
    if (const flt::NTSTATUS fault = Faults.SecurityDescriptor.load(); !flt::NT_SUCCESS(fault)) return fault;
    if (!accounting_.Take(TagSecurity)) return flt::STATUS_INSUFFICIENT_RESOURCES;
    descriptor =
        flt::SecurityDescriptorPtr(new SimSecurityDescriptor, flt::ManagerRelease<flt::SecurityDescriptor>(*this));
    return flt::STATUS_SUCCESS;
}

void Simulator::FreeSecurityDescriptor(flt::SecurityDescriptor* descriptor) noexcept {
    if (descriptor == nullptr) return;
    delete static_cast<SimSecurityDescriptor*>(descriptor);
    accounting_.Give(TagSecurity);
}

void Simulator::FailPortCreation(std::u16string_view name, flt::NTSTATUS status) {
    std::lock_guard guard(lock_);
    // A fault stays in force for that exact port name until another status replaces it.
    portFaults_[std::u16string(name)] = status;
}

flt::NTSTATUS Simulator::CreateCommunicationPort(flt::Filter&, const flt::SecurityDescriptor&,
                                                 flt::PortDefinition definition, flt::ServerPortPtr& port) noexcept {
    {
        std::lock_guard guard(lock_);
        // A faulted name fails before the port table is consulted.
        if (auto fault = portFaults_.find(definition.Name); fault != portFaults_.end()) return fault->second;
    }
    return ports_.Create(*this, std::move(definition), port);
}

void Simulator::CloseCommunicationPort(flt::ServerPort* port) noexcept { ports_.Close(port); }

void Simulator::CloseClientPort(flt::Filter&, flt::ClientPort& client) noexcept {
    host::CommunicationPort::CloseClient(client);
}

flt::NTSTATUS Simulator::ConnectPort(SimThread& thread, std::u16string_view name, SimPortClient& client) {
    std::shared_ptr<host::CommunicationPort> port = ports_.Find(name);
    if (port == nullptr) return flt::STATUS_OBJECT_NAME_NOT_FOUND;
    // The connection is made while bound to the connecting thread, so the filter's connect
    // callback sees that thread's process as current.
    auto bound = Bind(thread);
    host::CommunicationPort::ConnectionPtr connection;
    const flt::NTSTATUS status = port->Connect(&thread.Owner, connection);
    if (!flt::NT_SUCCESS(status)) return status;
    // The old connection is dropped only after the new one succeeds, so a failed connect leaves
    // the client as it was.
    client.Disconnect();
    client.port_ = std::move(port);
    client.connection_ = std::move(connection);
    return flt::STATUS_SUCCESS;
}

bool Simulator::PortExists(std::u16string_view name) const { return ports_.Find(name) != nullptr; }

// ---- debug output and accounting

void Simulator::DbgPrint(std::string_view text) noexcept {
    // The echo is written before taking the lock and does not depend on line breaks.
    if (options_.EchoDebug) std::fwrite(text.data(), 1, text.size(), stderr);
    std::lock_guard guard(lock_);
    debugPartial_.append(text);
    // Only complete lines are stored; text after the last newline waits for a later call. "a\nb"
    // stores "a" and keeps "b".
    for (std::size_t end; (end = debugPartial_.find('\n')) != std::string::npos;) {
        debugLines_.push_back(debugPartial_.substr(0, end));
        debugPartial_.erase(0, end + 1);
    }
}

std::vector<std::string> Simulator::DebugLines() const {
    std::lock_guard guard(lock_);
    return debugLines_;
}

void Simulator::ClearDebugLines() {
    std::lock_guard guard(lock_);
    debugLines_.clear();
}

std::vector<std::string> Simulator::Violations() const {
    std::lock_guard guard(lock_);
    return violations_;
}

// Returns an empty string when nothing is outstanding; otherwise each kind of leak is followed by
// "; ".
std::string Simulator::Leaks() const {
    std::ostringstream leaks;
    for (const auto& [tag, count] : accounting_.Outstanding())
        leaks << "pool '" << TagName(tag) << "': " << count << "; ";
    if (const auto references = contexts_.References(); references != 0)
        leaks << "context references: " << references << "; ";
    if (const auto names = nameInformations_.load(); names != 0) leaks << "name informations: " << names << "; ";
    std::lock_guard guard(lock_);
    // Critical region counts are read under lock_ because threads_ may be growing.
    for (const auto& thread : threads_)
        if (const int regions = thread->CriticalRegions.load(); regions != 0)
            leaks << "critical regions: " << regions << "; ";
    return leaks.str();
}

}  // namespace qbx::sim
