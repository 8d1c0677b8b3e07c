#pragma once
// The first-sector test of a file that has no stream record yet, and the in-place encipherment
// of a plain file's header region.

#include "FileForm.h"
#include "HeaderFile.h"
#include "driver/cipher/DataCipher.h"

#include <cstdint>
#include <string_view>

namespace qbx::fileform {

// True when the file is of a protected kind: plain (STM_PLAIN set in *stmFlags when given) or
// enciphered under the key in force (flags left as passed). False on anything else, including
// every failure on the way.
bool GetFileHeader(HeaderFile& file, const DataCipher& cipher, std::uint32_t* stmFlags, std::string_view fileName,
                   DebugSink& debug);

// Enciphers the header region of a plain file in place; the write is the last step, so a
// failure leaves the file as it was.
flt::NTSTATUS DoEncryptFile(HeaderFile& file, const DataCipher& cipher, DebugSink& debug);

}  // namespace qbx::fileform
