#pragma once
// The driver: one object owns everything the filter keeps from load to unload (switches, key,
// ports, the completion-record list), so that independent drivers can live side by side.

#include "DebugGate.h"
#include "FileRecords.h"
#include "ProcessName.h"
#include "driver/cipher/DataCipher.h"
#include "driver/flt/FilterManager.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace qbx::core {

class Driver {
public:
    // Registers with the host, creates the ports and starts filtering. On failure whatever was
    // done is undone and the failing status returned.
    static flt::NTSTATUS DriverEntry(flt::FilterManager& manager, std::unique_ptr<Driver>& driver);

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

private:
    explicit Driver(flt::FilterManager& manager) noexcept : manager_(manager), debug_(manager) {}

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
    DataCipher cipher_;
    std::atomic<bool> protectionOn_{false};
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
