#pragma once
// One file operation as the filter sees it, with the codes of the host's I/O system.

#include "NtStatus.h"
#include "Objects.h"

#include <cstdint>
#include <memory>

namespace qbx::flt {

enum class IrpMajor : std::uint8_t {
    Create = 0x00,
    Read = 0x03,
    Write = 0x04,
    QueryInformation = 0x05,
    Cleanup = 0x12,
    Close = 0x02,
    MdlRead = 0xF1,  // the fast-I/O MDL read
};

// Flags of the callback data.
inline constexpr std::uint32_t FLTFL_CALLBACK_DATA_IRP_OPERATION = 0x00000001;
inline constexpr std::uint32_t FLTFL_CALLBACK_DATA_FAST_IO_OPERATION = 0x00000002;
inline constexpr std::uint32_t FLTFL_CALLBACK_DATA_SYSTEM_BUFFER = 0x00000008;
inline constexpr std::uint32_t FLTFL_CALLBACK_DATA_DIRTY = 0x80000000;

// IRP flags.
inline constexpr std::uint32_t IRP_NOCACHE = 0x00000001;
inline constexpr std::uint32_t IRP_PAGING_IO = 0x00000002;
inline constexpr std::uint32_t IRP_SYNCHRONOUS_API = 0x00000004;
inline constexpr std::uint32_t IRP_SYNCHRONOUS_PAGING_IO = 0x00000040;

// Create options (low 24 bits of CreateParameters::Options) and dispositions (high 8 bits).
inline constexpr std::uint32_t FILE_DIRECTORY_FILE = 0x00000001;
inline constexpr std::uint32_t FILE_NO_INTERMEDIATE_BUFFERING = 0x00000008;
inline constexpr std::uint32_t FILE_NON_DIRECTORY_FILE = 0x00000040;
inline constexpr std::uint32_t FILE_SUPERSEDE = 0;
inline constexpr std::uint32_t FILE_OPEN = 1;
inline constexpr std::uint32_t FILE_CREATE = 2;
inline constexpr std::uint32_t FILE_OPEN_IF = 3;
inline constexpr std::uint32_t FILE_OVERWRITE = 4;
inline constexpr std::uint32_t FILE_OVERWRITE_IF = 5;
constexpr std::uint32_t CreateOptions(std::uint32_t disposition, std::uint32_t options) noexcept {
    return disposition << 24 | (options & 0x00FFFFFF);
}

// What a completed open reports in its information.
inline constexpr std::uint64_t FILE_SUPERSEDED = 0;
inline constexpr std::uint64_t FILE_OPENED = 1;
inline constexpr std::uint64_t FILE_CREATED = 2;
inline constexpr std::uint64_t FILE_OVERWRITTEN = 3;

// Access rights.
inline constexpr std::uint32_t FILE_READ_DATA = 0x00000001;
inline constexpr std::uint32_t FILE_WRITE_DATA = 0x00000002;
inline constexpr std::uint32_t DELETE = 0x00010000;
inline constexpr std::uint32_t READ_CONTROL = 0x00020000;
inline constexpr std::uint32_t SYNCHRONIZE = 0x00100000;

// MDL flags.
inline constexpr std::uint16_t MDL_MAPPED_TO_SYSTEM_VA = 0x0001;
inline constexpr std::uint16_t MDL_SOURCE_IS_NONPAGED_POOL = 0x0004;

// Describes the memory of an I/O buffer. StartVa is where the host keeps the bytes; a filter
// may touch them only through MappedSystemVa, which is set once the MDL is mapped.
struct Mdl {
    std::uint16_t MdlFlags = 0;
    void* MappedSystemVa = nullptr;
    void* StartVa = nullptr;
    std::uint32_t ByteCount = 0;
};

class MdlOwner {
public:
    virtual void FreeMdl(Mdl* mdl) noexcept = 0;

protected:
    ~MdlOwner() = default;
};

class MdlFree {
public:
    MdlFree() noexcept = default;
    explicit MdlFree(MdlOwner& owner) noexcept : owner_(&owner) {}
    void operator()(Mdl* mdl) const noexcept { owner_->FreeMdl(mdl); }

private:
    MdlOwner* owner_ = nullptr;
};

using MdlPtr = std::unique_ptr<Mdl, MdlFree>;

struct IoStatusBlock {
    NTSTATUS Status = STATUS_SUCCESS;
    std::uint64_t Information = 0;
};

struct CreateParameters {
    std::uint32_t Options = 0;  // disposition << 24 | create options
    std::uint32_t DesiredAccess = 0;
    std::uint32_t OriginalDesiredAccess = 0;  // of the open's access state
};

struct ReadWriteParameters {
    std::uint32_t Length = 0;
    std::uint64_t ByteOffset = 0;
    void* Buffer = nullptr;  // the caller's buffer; with an MDL, use the MDL instead
    Mdl* MdlAddress = nullptr;
};

struct IoParameterBlock {
    IrpMajor MajorFunction = IrpMajor::Create;
    std::uint32_t IrpFlags = 0;
    Instance* TargetInstance = nullptr;
    FileObject* TargetFileObject = nullptr;
    CreateParameters Create;
    ReadWriteParameters ReadWrite;  // reads, MDL reads and writes
};

struct CallbackData {
    std::uint32_t Flags = 0;
    Thread* RequestorThread = nullptr;
    IoParameterBlock Iopb;
    IoStatusBlock IoStatus;
};

// What a pre-operation callback returns.
enum class PreopStatus : std::uint32_t {
    SuccessWithCallback = 0,
    SuccessNoCallback = 1,
    Pending = 2,
    DisallowFastIo = 3,
    Complete = 4,
};

enum class PostopStatus : std::uint32_t { FinishedProcessing = 0 };

inline constexpr std::uint32_t FLTFL_POST_OPERATION_DRAINING = 0x00000001;

}  // namespace qbx::flt
