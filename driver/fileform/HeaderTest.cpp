/*
 * Holds the two header operations a filter host runs on a file it has just opened: GetFileHeader,
 * which decides from the first sector whether the file is of a protected kind, and DoEncryptFile,
 * which enciphers the header region in place. Both read from offset zero through HeaderFile into
 * an aligned pool buffer that carries the same tag and is released by PoolBuffer on every return.
 * Failed reads and writes are reported through DebugSink at DBG_ERROR. Nothing else is formatted
 * or printed.
 */
#include "HeaderTest.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace qbx::fileform {
namespace {

const std::uint32_t HeaderBufferTag = flt::PoolTag("QBhr");

void DebugLine(DebugSink& debug, std::uint32_t level, const char* format, ...) noexcept
    __attribute__((format(printf, 3, 4)));

// The level is checked before any formatting, so a disabled level costs one call. Lines longer
// than 511 characters are cut off by vsnprintf.
void DebugLine(DebugSink& debug, std::uint32_t level, const char* format, ...) noexcept {
    if (!debug.Enabled(level)) return;
    char line[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    debug.Print(line);
}

// Reinterprets the signed status as unsigned so %08X prints its full bit pattern, for example
// C0000022 in the tests.
std::uint32_t Hex(flt::NTSTATUS status) noexcept { return static_cast<std::uint32_t>(status); }

}  // namespace

bool GetFileHeader(HeaderFile& file, const DataCipher& cipher, std::uint32_t* stmFlags, std::string_view fileName,
                   DebugSink& debug) {
    std::uint32_t sectorSize = 0;
    // A volume without a record, or one that reports a sector size of zero, gives no unit for the
    // test and counts as no protected kind.
    if (!file.SectorSize(sectorSize) || sectorSize == 0) return false;

    std::uint64_t endOfFile = 0;
    bool directory = false;
    if (!flt::NT_SUCCESS(file.QueryStandardInfo(endOfFile, directory))) return false;
    // Only a file of whole sectors can qualify. With 512-byte sectors, 8193 leaves 1 and 8200
    // leaves 8, so both are refused before any read. An empty file passes this check (0 % 512 ==
    // 0), and its read is what fails.
    if (endOfFile % sectorSize != 0) return false;

    flt::PoolBuffer sector = flt::AllocateAligned(file.Pool(), sectorSize, HeaderBufferTag);
    if (!sector) return false;

    std::uint32_t bytesRead = 0;
    const flt::NTSTATUS status = file.ReadAtZero(sector.get(), sectorSize, bytesRead);
    if (!flt::NT_SUCCESS(status)) {
        const std::string name(fileName);
        DebugLine(debug, DBG_ERROR, "QBXFlt GetFileHeader: %s FltReadFile False! status=%08X fn=%s\n",
                  file.ProcessName().c_str(), Hex(status), name.c_str());
        return false;
    }
    // A short read, for example 511 of 512 bytes, is refused without a debug line.
    if (bytesRead < sectorSize) return false;

    // A plain signature means the header is stored plain: STM_PLAIN is added to the caller's
    // flags, with the other bits kept.
    if (IsSignature(sector.get())) {
        if (stmFlags != nullptr) *stmFlags |= STM_PLAIN;
        return true;
    }
    // Only the first 8 bytes are deciphered, in place, because the signature test reads no more. A
    // header enciphered under another key deciphers to no signature and gives false with the flags
    // unchanged.
    cipher.DecryptBuffer(sector.get(), 8);
    return IsSignature(sector.get());
}

flt::NTSTATUS DoEncryptFile(HeaderFile& file, const DataCipher& cipher, DebugSink& debug) {
    flt::PoolBuffer header = flt::AllocateAligned(file.Pool(), HEADER_BYTES, HeaderBufferTag);
    if (!header) return flt::STATUS_NO_MEMORY;

    std::uint32_t bytesRead = 0;
    flt::NTSTATUS status = file.ReadAtZero(header.get(), HEADER_BYTES, bytesRead);
    if (!flt::NT_SUCCESS(status)) {
        DebugLine(debug, DBG_ERROR, "QBXFlt DoEncryptFile: FltReadFile Error! status=%08X FO=%08X\n", Hex(status),
                  file.FileObjectId());
        return status;
    }

    // bytesRead can be less than HEADER_BYTES for a short file, for example 512 for a one-sector
    // file. Only that many bytes are enciphered and written back, so the file's size does not
    // change.
    cipher.EncryptBuffer(header.get(), bytesRead);
    std::uint32_t bytesWritten = 0;
    status = file.WriteAtZero(header.get(), bytesRead, bytesWritten);
    if (!flt::NT_SUCCESS(status)) {
        // The Len field always shows HEADER_BYTES (00002000), whatever bytesRead was.
        DebugLine(debug, DBG_ERROR, "QBXFlt DoEncryptFile: FltWriteFile Error! status=%08X FO=%08X Len=%08X\n",
                  Hex(status), file.FileObjectId(), HEADER_BYTES);
    }
    // Success or failure, the result is the write's status.
    return status;
}

}  // namespace qbx::fileform
