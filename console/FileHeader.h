#pragma once
// Offline recognition and encipherment of database, log and backup files, in the very form the
// filter keeps on disk: the first 8192 bytes DES-ECB under the first 8 bytes of the data key
// text, the rest untouched. Part of the console's U_Func.

#include "console/FileGuard.h"
#include "console/MessageSink.h"
#include "driver/cipher/DataCipher.h"

#include <filesystem>
#include <string_view>

namespace qbx::console {

enum class FileState : int { Plain = 0, Enciphered = 1, Unrecognised = 2 };

// The data cipher under a key text (FileKey): its first 16 bytes, NUL-padded, of which the
// first 8 are the DES key. The key is wiped when the object goes.
class FileKeyCipher {
public:
    explicit FileKeyCipher(std::string_view keyText) noexcept;
    ~FileKeyCipher();
    FileKeyCipher(const FileKeyCipher&) = delete;
    FileKeyCipher& operator=(const FileKeyCipher&) = delete;

    const DataCipher& Cipher() const noexcept { return cipher_; }

private:
    DataCipher cipher_;
};

// Why a file was or was not changed.
enum class FileOutcome {
    Done,
    OpenFailed,    // opening, reading or locking failed (open-failure message shown)
    TooShort,      // fewer than 8192 bytes (no message: the caller reports it)
    WrongState,    // not plain (encipher) or not enciphered under this key (decipher); no message
    InUse,         // another process holds the file open (message shown)
    InUseUnknown,  // whether another process holds it open cannot be told without root (message)
    Attached,      // it lies in a folder the filter is attached to (message shown)
    WriteFailed,   // the write-back or its flush failed (open-failure message shown)
};

enum class Direction { Encipher, Decipher };

// Opens the file for reading with no sharing; 0 also for an empty file and for one that cannot
// be opened (the open-failure message then goes to messages); 2 for a file of 1 to 7 bytes.
FileState GetFileState(const std::filesystem::path& file, const FileKeyCipher& key, MessageSink& messages);

// True when the first 8192 bytes were read, transformed and written back.
bool EncipherFileHeader(const std::filesystem::path& file, const FileKeyCipher& key, MessageSink& messages);
bool DecipherFileHeader(const std::filesystem::path& file, const FileKeyCipher& key, MessageSink& messages);

// The two above with the reason, and the guard's picture of open files and attached folders
// (a batch shares one guard).
FileOutcome TransformFileHeader(const std::filesystem::path& file, Direction direction, const FileKeyCipher& key,
                                FileGuard& guard, MessageSink& messages);

}  // namespace qbx::console
