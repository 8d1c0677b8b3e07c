#pragma once
// The engine's hooks of one attached folder, turned into the filter's callbacks: an open is the
// create path, reads and writes of filtered files are non-cached requests (or, where the kernel
// fills or writes back its page cache, paging requests), the last close of an open is the
// cleanup. Each callback's failure policy is the filter's; where this host cannot run the filter
// at all (it was loaded and is going away), it fails closed.
//
// The page cache of a file is shared by every process, so for a file with a record it holds
// only the stored bytes: the database server's own reads through it (a mapping, sendfile,
// splice) of the header region of a database file are refused, with the reason in the daemon's
// log, and so is writing cached pages back into that region. A file with a record that is no
// database file (the server's own scratch file) loses its record instead and is served plain.

#include "driver/fuse/CoveringRange.h"
#include "driver/fuse/Hooks.h"
#include "driver/fuse/LinuxFilterManager.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace qbx::fuse {

class LinuxVolumeHooks final : public Hooks {
public:
    LinuxVolumeHooks(LinuxFilterManager& manager, LinuxVolume& volume) noexcept : manager_(manager), volume_(volume) {}

    int Open(OpenOp& op) noexcept override;
    int Read(ReadOp& op) noexcept override;
    int Write(WriteOp& op) noexcept override;
    void Cleanup(CleanupOp& op) noexcept override;

private:
    class Request;

    int ReadRange(Request& request, LinuxFileObject& file, ReadOp& op, const ByteRange& range) noexcept;
    int WriteRange(Request& request, LinuxFileObject& file, WriteOp& op, std::uint64_t offset,
                   std::span<std::uint8_t> bytes) noexcept;
    int ReadModifyWrite(Request& request, LinuxFileObject& file, WriteOp& op, const ByteRange& range) noexcept;
    // The plain bytes of a range of the header region, as the filter deciphers them for the
    // database server; they never leave the host.
    int ReadPlain(LinuxFileObject& file, std::uint64_t offset, std::span<std::uint8_t> into, std::size_t& got) noexcept;
    // Whether the file's first bytes, as the database server reads them, are a signature.
    bool IsDatabaseFile(LinuxFileObject& file) noexcept;
    // A request through the page cache on the header region: 0 to serve it without the filter
    // (the record was dropped), else the errno that refuses it.
    int ThroughPageCache(LinuxFileObject& file, const char* what) noexcept;

    LinuxFilterManager& manager_;
    LinuxVolume& volume_;
};

}  // namespace qbx::fuse
