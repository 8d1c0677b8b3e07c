/*
 * Holds the driver's lifetime and its outside interfaces. These are the filter registration that
 * routes file operations to the callbacks, loading in a set order and releasing in reverse,
 * per-volume setup, and two communication ports. Control-port messages set the key and the
 * protection, export and debug switches, which the open and I/O paths read through atomics. The
 * exemption port records one client process that the open path does not examine. DriverEntry hands
 * out a Driver only after Load succeeds, and Unload tears it down once, whether the filter manager
 * or the destructor calls it.
 */
#include "Driver.h"

#include "wire/ControlMessage.h"

#include <algorithm>
#include <cstring>

namespace qbx::core {

// Every callback captures this, so the Driver must outlive the registered filter; Release drops
// the filter while the Driver still exists.
flt::Registration Driver::MakeRegistration() {
    flt::Registration registration;
    // Volume and stream contexts share one cleanup routine, which tells them apart by the type
    // argument.
    const auto cleanup = [this](flt::Context& context, flt::ContextType type) {
        CleanupContext(debug_, context, type);
    };
    registration.Contexts = {
        {flt::ContextType::Volume, TagVolumeContext, cleanup},
        {flt::ContextType::Stream, TagStreamContext, cleanup},
    };
    // Read and write carry a completion pointer from the pre to the post callback; cleanup and MDL
    // read register no post callback.
    registration.Operations = {
        {flt::IrpMajor::Create,
         [this](flt::CallbackData& data, const flt::FltObjects& objects, void*&) { return PreCreate(data, objects); },
         [this](flt::CallbackData& data, const flt::FltObjects& objects, void*, std::uint32_t) {
             return PostCreate(data, objects);
         }},
        {flt::IrpMajor::Cleanup,
         [this](flt::CallbackData& data, const flt::FltObjects& objects, void*&) { return PreCleanup(data, objects); },
         {}},
        {flt::IrpMajor::Read,
         [this](flt::CallbackData& data, const flt::FltObjects& objects, void*& completion) {
             return PreRead(data, objects, completion);
         },
         [this](flt::CallbackData& data, const flt::FltObjects&, void* completion, std::uint32_t flags) {
             return PostRead(data, completion, flags);
         }},
        {flt::IrpMajor::MdlRead,
         [this](flt::CallbackData& data, const flt::FltObjects& objects, void*&) { return PreMdlRead(data, objects); },
         {}},
        {flt::IrpMajor::Write,
         [this](flt::CallbackData& data, const flt::FltObjects& objects, void*& completion) {
             return PreWrite(data, objects, completion);
         },
         [this](flt::CallbackData&, const flt::FltObjects&, void* completion, std::uint32_t) {
             return PostWrite(completion);
         }},
    };
    registration.Unload = [this](std::uint32_t flags) { return Unload(flags); };
    registration.InstanceSetup = [this](const flt::FltObjects& objects, std::uint32_t, flt::DeviceType,
                                        flt::FileSystemType fileSystem) { return InstanceSetup(objects, fileSystem); };
    return registration;
}

flt::NTSTATUS Driver::DriverEntry(flt::FilterManager& manager, std::unique_ptr<Driver>& driver,
                                  PolicyConfiguration policy) {
    std::unique_ptr<Driver> made(new Driver(manager, std::move(policy)));
    const flt::NTSTATUS status = made->Load();
    if (!flt::NT_SUCCESS(status)) {
        // A failed load releases whatever part was built, and the Driver is destroyed without
        // Unload because loaded_ is still false.
        made->Release();
        return status;
    }
    // Set only here, so the destructor unloads only a Driver that loaded in full.
    made->loaded_ = true;
    driver = std::move(made);
    return flt::STATUS_SUCCESS;
}

flt::NTSTATUS Driver::Load() {
    // Registration comes first because the ports are created on filter_. Filtering starts last,
    // once the lookaside list, the image-name offset and the ports the callbacks rely on exist.
    flt::NTSTATUS status = manager_.RegisterFilter(MakeRegistration(), filter_);
    if (!flt::NT_SUCCESS(status)) return status;
    status = manager_.CreateLookasideList(sizeof(CompletionRecord), TagCompletion, completionRecords_);
    if (!flt::NT_SUCCESS(status)) return status;
    // The load runs in the System process: its object shows where image names are kept.
    imageNameOffset_ = FindImageNameOffset(manager_.ProcessObject(*manager_.CurrentProcess()));
    status = CreatePorts();
    if (!flt::NT_SUCCESS(status)) return status;
    return manager_.StartFiltering(*filter_);
}

void Driver::Release() noexcept {
    // Ports first so that no message arrives while the filter goes; the list only once the
    // filter's callbacks have drained.
    controlPort_.reset();
    exemptPort_.reset();
    filter_.reset();
    completionRecords_.reset();
}

flt::NTSTATUS Driver::CreatePort(flt::PortDefinition definition, flt::ServerPortPtr& port) {
    flt::SecurityDescriptorPtr descriptor;
    // Without a descriptor the port is left out and the load goes on.
    if (!flt::NT_SUCCESS(manager_.BuildDefaultSecurityDescriptor(flt::FLT_PORT_ALL_ACCESS, descriptor)))
        return flt::STATUS_SUCCESS;
    return manager_.CreateCommunicationPort(*filter_, *descriptor, std::move(definition), port);
}

flt::NTSTATUS Driver::CreatePorts() {
    flt::PortDefinition control;
    control.Name = wire::ControlPortName;
    control.MaxConnections = 100;
    // Each client's port is its own cookie, which Disconnect closes; up to 100 clients may be
    // connected at once.
    control.Connect = [](flt::ClientPort& client, flt::Process*, void*& cookie) {
        cookie = &client;
        return flt::STATUS_SUCCESS;
    };
    control.Disconnect = [this](void* cookie) {
        manager_.CloseClientPort(*filter_, *static_cast<flt::ClientPort*>(cookie));
    };
    control.Message = [this](void*, const void* input, std::uint32_t inputLength, void* output,
                             std::uint32_t outputLength, std::uint32_t& returned) {
        return OnMessage(input, inputLength, output, outputLength, returned);
    };
    const flt::NTSTATUS status = CreatePort(std::move(control), controlPort_);
    // A control-port failure ends the load before the exemption port is made.
    if (!flt::NT_SUCCESS(status)) return status;

    flt::PortDefinition exemption;
    exemption.Name = wire::ExemptionPortName;
    // One connection at a time, so at most one process is exempt at any moment.
    exemption.MaxConnections = 1;
    exemption.Connect = [this](flt::ClientPort& client, flt::Process* process, void*& cookie) {
        return OnExemptConnect(client, process, cookie);
    };
    exemption.Disconnect = [this](void* cookie) { OnExemptDisconnect(cookie); };
    return CreatePort(std::move(exemption), exemptPort_);
}

Driver::~Driver() {
    // Skipped when Unload already ran or the load failed.
    if (loaded_) Unload(0);
}

flt::NTSTATUS Driver::Unload(std::uint32_t) noexcept {
    if (!loaded_) return flt::STATUS_SUCCESS;
    // Clearing loaded_ first makes any later call, such as the destructor's after the filter
    // manager's unload, return at once.
    loaded_ = false;
    debug_.Always("QBXFlt Enter Unload!\n");
    Release();
    cipher_.Clear();  // no callback is left to use the key
    // Back to the unplugged state, in which ExamineUnrecorded refuses the server every file it has
    // no record of.
    keyPlugged_.store(false);
    debug_.Printf(DBG_INFO, "QBXFlt Leave Unload!\n");
    return flt::STATUS_SUCCESS;
}

void Driver::GetProcessName(char (&name)[ProcessNameBytes]) const noexcept {
    // Reads the image name from the current process's object, at the offset Load found.
    ProcessNameAt(manager_.ProcessObject(*manager_.CurrentProcess()), imageNameOffset_, name);
}

bool Driver::CurrentIsSqlServer(std::string_view processName) const noexcept {
    return policy_.IsSqlServerProcess(processName, manager_.CurrentProcess());
}

// ---- volumes

flt::NTSTATUS Driver::InstanceSetup(const flt::FltObjects& objects, flt::FileSystemType fileSystem) noexcept {
    // Raw volumes have no file system to filter.
    if (fileSystem == flt::FileSystemType::Raw) return flt::STATUS_FLT_DO_NOT_ATTACH;
    flt::ContextRef<VolumeContext> record;
    flt::NTSTATUS status = flt::AllocateContext(manager_, *filter_, flt::ContextType::Volume, record);
    if (!flt::NT_SUCCESS(status)) return status;
    flt::VolumeProperties properties;
    status = manager_.GetVolumeProperties(*objects.Volume, properties);
    if (!flt::NT_SUCCESS(status)) return status;
    // At least 512: a volume that reports 0 gets 512, and one that reports 4096 keeps 4096.
    record->SectorSize = std::max<std::uint32_t>(properties.SectorSize, 512);
    status = NameVolume(*objects.Volume, properties, record->Name);
    if (!flt::NT_SUCCESS(status)) return status;

    status = manager_.SetVolumeContext(*objects.Volume, *record);
    // A context already set on the volume is kept, and setup still succeeds.
    if (status == flt::STATUS_FLT_CONTEXT_ALREADY_DEFINED) status = flt::STATUS_SUCCESS;
    // The name is converted only when it will be printed.
    if (debug_.Enabled(DBG_INFO)) {
        std::string name;
        manager_.UnicodeToAnsi(record->Name.View(), name);
        debug_.Printf(DBG_INFO, "QBXFlt InstanceSetup Volume=%s\n", name.c_str());
    }
    return status;
}

flt::NTSTATUS Driver::NameVolume(flt::Volume& volume, const flt::VolumeProperties& properties,
                                 VolumeName& name) noexcept {
    std::uint16_t length = 0;
    // The DOS name is preferred; GetDosName fills its buffer and length directly.
    if (flt::NT_SUCCESS(manager_.GetDosName(volume, name.Buffer, length))) {
        name.Length = name.MaximumLength = length;
        return flt::STATUS_SUCCESS;
    }
    // Otherwise the real device name is used, or the file system's device name when that is empty,
    // with a colon appended.
    const std::u16string& device =
        properties.RealDeviceName.empty() ? properties.FileSystemDeviceName : properties.RealDeviceName;
    if (device.empty()) return flt::STATUS_FLT_DO_NOT_ATTACH;
    // One 16-bit unit per character plus one for the colon: a 23-character name takes 48 bytes,
    // with the colon at byte 46. The total must fit the 16-bit length fields.
    const std::size_t bytes = device.size() * sizeof(char16_t) + sizeof(char16_t);
    if (bytes > UINT16_MAX) return flt::STATUS_FLT_DO_NOT_ATTACH;
    name.Buffer = flt::AllocateAligned(manager_.NonPagedPool(), bytes, TagVolumeName);
    if (!name.Buffer) return flt::STATUS_INSUFFICIENT_RESOURCES;
    const char16_t colon = u':';
    std::memcpy(name.Buffer.get(), device.data(), bytes - sizeof colon);
    std::memcpy(name.Buffer.get() + bytes - sizeof colon, &colon, sizeof colon);
    name.Length = name.MaximumLength = static_cast<std::uint16_t>(bytes);
    return flt::STATUS_SUCCESS;
}

// ---- ports

flt::NTSTATUS Driver::ReadMessageWord(const void* input, std::size_t offset, std::uint32_t& value) noexcept {
    // The client's buffer is read through CopyGuarded, and the word is decoded little-endian
    // whatever the host's byte order.
    std::uint8_t bytes[wire::WordBytes];
    const flt::NTSTATUS status =
        manager_.CopyGuarded(bytes, static_cast<const std::uint8_t*>(input) + offset, sizeof bytes);
    value = wire::GetLe32(bytes);
    return status;
}

flt::NTSTATUS Driver::OnMessage(const void* input, std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                                std::uint32_t& returnOutputLength) noexcept {
    returnOutputLength = 0;
    const auto malformed = [this] {
        debug_.Printf(DBG_ERROR, "QBXFlt Message: error paramters!\n");
        return flt::STATUS_INVALID_PARAMETER;
    };
    // Every message must carry at least the operation word.
    if (input == nullptr || inputLength < wire::WordBytes) return malformed();
    std::uint32_t operation = 0;
    flt::NTSTATUS status = ReadMessageWord(input, wire::OperationOffset, operation);
    if (!flt::NT_SUCCESS(status)) {
        debug_.Printf(DBG_MESSAGE, "QBXFlt Message: ExceptionCode=%08X\n", static_cast<std::uint32_t>(status));
        return status;
    }
    switch (static_cast<wire::ControlOperation>(operation)) {
        case wire::ControlOperation::KeyPlugged: {
            // Only the bytes the client sent are read: a shorter message carries no whole key.
            if (inputLength < wire::DataOffset + wire::KeyAreaInMessage) return malformed();
            DataCipher::KeyBytes key{};
            status = manager_.CopyGuarded(key.data(), static_cast<const std::uint8_t*>(input) + wire::DataOffset,
                                          key.size());
            if (!flt::NT_SUCCESS(status)) return status;
            // Plugging a key also turns protection on, and keyPlugged_ stays true from here until
            // unload.
            cipher_.PlugKey(key);
            keyPlugged_.store(true);
            debug_.Printf(DBG_MESSAGE, "QBXFlt Message: KeyPlugged!\n");
            protectionOn_.store(true);
            return flt::STATUS_SUCCESS;
        }
        case wire::ControlOperation::KeyUnplugged:
            debug_.Printf(DBG_MESSAGE, "QBXFlt Message: KeyUnplugged!\n");
            // Only protection goes off; the key stays in the cipher and keyPlugged_ stays true.
            protectionOn_.store(false);
            return flt::STATUS_SUCCESS;
        case wire::ControlOperation::CheckKeyStatus: {
            debug_.Printf(DBG_MESSAGE, "QBXFlt Message: CheckKeyStauts!\n");
            if (output == nullptr || outputLength == 0) return flt::STATUS_INVALID_PARAMETER;
            // The reply is one byte: 1 when protection is on, else 0.
            const std::uint8_t on = protectionOn_.load() ? 1 : 0;
            status = manager_.CopyGuarded(output, &on, 1);
            if (!flt::NT_SUCCESS(status)) return status;
            returnOutputLength = 1;
            return flt::STATUS_SUCCESS;
        }
        case wire::ControlOperation::CanOutSet:
            debug_.Printf(DBG_MESSAGE, "QBXFlt Message: CanOutSet!\n");
            // CanOutSet allows export by clearing exportForbidden_, and CanOutClr forbids it.
            exportForbidden_.store(false);
            return flt::STATUS_SUCCESS;
        case wire::ControlOperation::CanOutClr:
            debug_.Printf(DBG_MESSAGE, "QBXFlt Message: CanOutClr!\n");
            exportForbidden_.store(true);
            return flt::STATUS_SUCCESS;
        case wire::ControlOperation::SetDebug: {
            // The level word must lie wholly within the bytes the client sent.
            if (inputLength < wire::DataOffset + wire::DebugLevelInMessage) return malformed();
            std::uint32_t level = 0;
            status = ReadMessageWord(input, wire::DataOffset, level);
            if (!flt::NT_SUCCESS(status)) return status;
            debug_.SetLevel(level);
            debug_.Printf(DBG_MESSAGE, "QBXFlt Message: set debug Level=%04X!\n", level);
            return flt::STATUS_SUCCESS;
        }
    }
    // An operation value that matches no case above falls out of the switch to here.
    debug_.Printf(DBG_ERROR, "QBXFlt Message: error operation=%d!\n", static_cast<int>(operation));
    return flt::STATUS_INVALID_PARAMETER;
}

flt::NTSTATUS Driver::OnExemptConnect(flt::ClientPort& client, flt::Process* process, void*& cookie) noexcept {
    exemptClient_.store(&client);
    // The connecting client's process becomes the one PreCreate lets through unexamined until it
    // disconnects.
    exemptProcess_.store(process);
    cookie = &client;
    return flt::STATUS_SUCCESS;
}

void Driver::OnExemptDisconnect(void* cookie) noexcept {
    manager_.CloseClientPort(*filter_, *static_cast<flt::ClientPort*>(cookie));
    // Cleared after the port closes, which ends the exemption.
    exemptClient_.store(nullptr);
    exemptProcess_.store(nullptr);
}

}  // namespace qbx::core
