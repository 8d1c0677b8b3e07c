#pragma once
// The driver: one object owns everything the filter keeps from load to unload (switches, key,
// ports, the completion-record list), so that independent drivers can live side by side.

#include "AccessPolicy.h"
#include "DebugGate.h"
#include "FileRecords.h"
#include "ProcessName.h"
#include "driver/cipher/DataCipher.h"
#include "driver/flt/FilterManager.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string_view>

namespace qbx::core {

class Driver {
public:
    // Registers with the host, creates the ports and starts filtering. On failure whatever was
    // done is undone and the failing status returned.
    // policy: the host's name lists and its check of the database server's processes.
    static flt::NTSTATUS DriverEntry(flt::FilterManager& manager, std::unique_ptr<Driver>& driver,
                                     PolicyConfiguration policy = {});

    Driver(const Driver&) = delete;
    Driver& operator=(const Driver&) = delete;
    ~Driver();  // unloads a driver that is still loaded

    // Closes the ports, unregisters (waiting for callbacks in flight) and frees the list.
    flt::NTSTATUS Unload(std::uint32_t flags) noexcept;

    bool ProtectionOn() const noexcept { return protectionOn_.load(); }
    bool ExportForbidden() const noexcept { return exportForbidden_.load(); }
    DebugGate& Debug() noexcept { return debug_; }
    const DataCipher& Cipher() const noexcept { return cipher_; }
    flt::Process* ExemptProcess() const noexcept { return exemptProcess_.load(); }
    std::uint32_t ImageNameOffset() const noexcept { return imageNameOffset_; }
    // Completion records (entries the size of a CompletionRecord); only while loaded.
    flt::LookasideList& CompletionRecords() noexcept { return *completionRecords_; }
    // The current process's image name.
    void GetProcessName(char (&name)[ProcessNameBytes]) const noexcept;
    // What the stream-record routines need of this driver; only while it is loaded.
    RecordServices Records() noexcept { return {manager_, *filter_, debug_}; }
    const AccessPolicy& Policy() const noexcept { return policy_; }
    // Whether the current process is the database server.
    bool CurrentIsSqlServer(std::string_view processName) const noexcept;
    // The file's full ANSI path, at most 511 characters and a NUL.
    flt::NTSTATUS GetFileName(flt::CallbackData& data, const flt::FltObjects& objects,
                              char (&fileName)[FileNameBytes]) noexcept;

    // Operation callbacks.
    flt::PreopStatus PreCreate(flt::CallbackData& data, const flt::FltObjects& objects) noexcept;
    flt::PostopStatus PostCreate(flt::CallbackData& data, const flt::FltObjects& objects) noexcept;
    flt::PreopStatus PreCleanup(flt::CallbackData& data, const flt::FltObjects& objects) noexcept;
    flt::PreopStatus PreRead(flt::CallbackData& data, const flt::FltObjects& objects, void*& completion) noexcept;
    flt::PostopStatus PostRead(flt::CallbackData& data, void* completion, std::uint32_t flags) noexcept;
    flt::PreopStatus PreMdlRead(flt::CallbackData& data, const flt::FltObjects& objects) noexcept;
    flt::PreopStatus PreWrite(flt::CallbackData& data, const flt::FltObjects& objects, void*& completion) noexcept;
    flt::PostopStatus PostWrite(void* completion) noexcept;

private:
    Driver(flt::FilterManager& manager, PolicyConfiguration policy) noexcept
        : manager_(manager), debug_(manager), policy_(std::move(policy)) {}

    enum class OpenDecision { Stand, Cancel };
    OpenDecision ExamineOpen(flt::CallbackData& data, const flt::FltObjects& objects, const char* processName,
                             const char* fileName) noexcept;
    OpenDecision ExamineCreated(const flt::FltObjects& objects, const char* processName, const char* fileName) noexcept;
    OpenDecision ExamineRecorded(flt::CallbackData& data, const flt::FltObjects& objects, const char* processName,
                                 const char* fileName, const StreamContext& record) noexcept;
    OpenDecision ExamineUnrecorded(flt::CallbackData& data, const flt::FltObjects& objects, const char* processName,
                                   const char* fileName) noexcept;
    // Serialises the first-sector test and the in-place encipherment of one file, by its stream:
    // every name of the file (hard links) finds the same lock.
    std::mutex& HeaderLock(const flt::FileObject& file) noexcept;
    // Where the bytes of a read or write can be touched; nullptr when they cannot be mapped.
    void* SystemAddress(flt::CallbackData& data) noexcept;

    flt::NTSTATUS Load();
    void Release() noexcept;
    flt::Registration MakeRegistration();
    flt::NTSTATUS CreatePorts();
    flt::NTSTATUS CreatePort(flt::PortDefinition definition, flt::ServerPortPtr& port);

    flt::NTSTATUS InstanceSetup(const flt::FltObjects& objects, flt::FileSystemType fileSystem) noexcept;
    flt::NTSTATUS NameVolume(flt::Volume& volume, const flt::VolumeProperties& properties, VolumeName& name) noexcept;

    flt::NTSTATUS OnMessage(const void* input, std::uint32_t inputLength, void* output, std::uint32_t outputLength,
                            std::uint32_t& returnOutputLength) noexcept;
    flt::NTSTATUS ReadMessageWord(const void* input, std::size_t offset, std::uint32_t& value) noexcept;
    flt::NTSTATUS OnExemptConnect(flt::ClientPort& client, flt::Process* process, void*& cookie) noexcept;
    void OnExemptDisconnect(void* cookie) noexcept;

    flt::FilterManager& manager_;
    DebugGate debug_;
    AccessPolicy policy_;
    std::array<std::mutex, 64> headerLocks_;
    DataCipher cipher_;
    std::atomic<bool> protectionOn_{false};
    std::atomic<bool> keyPlugged_{false};  // since the load: a header can be deciphered
    std::atomic<bool> exportForbidden_{true};
    flt::FilterPtr filter_;
    std::unique_ptr<flt::LookasideList> completionRecords_;
    std::uint32_t imageNameOffset_ = 0;
    flt::ServerPortPtr controlPort_;
    flt::ServerPortPtr exemptPort_;
    std::atomic<flt::Process*> exemptProcess_{nullptr};
    std::atomic<flt::ClientPort*> exemptClient_{nullptr};
    bool loaded_ = false;
};

}  // namespace qbx::core
