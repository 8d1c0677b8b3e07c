#pragma once
// What a filter registers with its host: its records, its callbacks per operation, and the
// lifecycle callbacks. Filled in one place by the filter.

#include "CallbackData.h"
#include "Context.h"
#include "Objects.h"

#include <cstdint>
#include <functional>
#include <vector>

namespace qbx::flt {

// completionContext is handed unchanged from a pre-operation callback that returns
// SuccessWithCallback to the post-operation callback of the same operation.
using PreOperationCallback =
    std::function<PreopStatus(CallbackData& data, const FltObjects& objects, void*& completionContext)>;
using PostOperationCallback = std::function<PostopStatus(CallbackData& data, const FltObjects& objects,
                                                         void* completionContext, std::uint32_t flags)>;

// The callbacks a request runs. An operation missing from the table runs none. Otherwise the
// pre-operation, when there is one, runs before the file system sees the request, and the
// post-operation runs once the request is done: when the pre-operation returned
// SuccessWithCallback, and on every request when no pre-operation is registered (an absent
// pre-operation always asks for its post-operation).
struct OperationRegistration {
    IrpMajor MajorFunction;
    PreOperationCallback PreOperation;    // empty: none
    PostOperationCallback PostOperation;  // empty: none
};

// Called once when the last reference to a record goes, before the host destroys it.
using ContextCleanupCallback = std::function<void(Context& context, ContextType type)>;

struct ContextRegistration {
    ContextType Type;
    std::uint32_t PoolTag;
    ContextCleanupCallback Cleanup;
};

enum class FileSystemType : std::uint32_t { Unknown = 0, Raw = 1, Ntfs = 2, Fat = 3, Network = 4 };
enum class DeviceType : std::uint32_t { Disk = 0x07, NetworkFileSystem = 0x14, CdRom = 0x03 };

// Returns STATUS_SUCCESS to attach to the volume, a failure status not to.
using InstanceSetupCallback = std::function<NTSTATUS(const FltObjects& objects, std::uint32_t flags,
                                                     DeviceType volumeDeviceType, FileSystemType volumeFileSystemType)>;
using FilterUnloadCallback = std::function<NTSTATUS(std::uint32_t flags)>;

struct Registration {
    std::vector<ContextRegistration> Contexts;
    std::vector<OperationRegistration> Operations;
    FilterUnloadCallback Unload;
    InstanceSetupCallback InstanceSetup;
};

}  // namespace qbx::flt
