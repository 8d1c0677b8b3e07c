#include "console/FileHeader.h"

#include "console/FileMessages.h"
#include "driver/fileform/FileForm.h"
#include "platform/NoSharingOpen.h"

#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

namespace qbx::console {
namespace {

using fileform::HEADER_BYTES;
using platform::FileAccess;

// A header region, wiped when done: a deciphered one is what the filter keeps from every other
// process.
struct HeaderBuffer {
    std::array<std::uint8_t, HEADER_BYTES> bytes{};
    ~HeaderBuffer() { ::explicit_bzero(bytes.data(), bytes.size()); }
};

// Up to length bytes from offset 0; false on a failed read.
bool ReadAtStart(int fd, std::uint8_t* buffer, std::size_t length, std::size_t& got) {
    got = 0;
    while (got < length) {
        const ssize_t now = ::pread(fd, buffer + got, length - got, static_cast<off_t>(got));
        if (now == 0) break;
        if (now < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(now);
    }
    return true;
}

// All length bytes at offset 0; put tells how many reached the file. A write that stores
// nothing fails.
bool WriteAtStart(int fd, const std::uint8_t* buffer, std::size_t length, std::size_t& put) {
    put = 0;
    while (put < length) {
        const ssize_t now = ::pwrite(fd, buffer + put, length - put, static_cast<off_t>(put));
        if (now <= 0) {
            if (now < 0 && errno == EINTR) continue;
            return false;
        }
        put += static_cast<std::size_t>(now);
    }
    return true;
}

void Transform(const FileKeyCipher& key, Direction direction, std::uint8_t* buffer, std::size_t length) {
    if (direction == Direction::Encipher)
        key.Cipher().EncryptBuffer(buffer, length);
    else
        key.Cipher().DecryptBuffer(buffer, length);
}

Direction Inverse(Direction direction) {
    return direction == Direction::Encipher ? Direction::Decipher : Direction::Encipher;
}

// The transformed header onto the disk. When that fails, what reached the file is put back as it
// was (as far as the file takes it), so that no header is left half transformed.
bool WriteBack(int fd, HeaderBuffer& header, const FileKeyCipher& key, Direction direction) {
    std::size_t put = 0;
    if (WriteAtStart(fd, header.bytes.data(), header.bytes.size(), put) && ::fdatasync(fd) == 0) return true;
    Transform(key, Inverse(direction), header.bytes.data(), header.bytes.size());
    std::size_t restored = 0;
    if (WriteAtStart(fd, header.bytes.data(), put, restored)) static_cast<void>(::fdatasync(fd));
    return false;
}

FileState StateOf(const std::uint8_t* first, std::size_t got, const FileKeyCipher& key) {
    if (got == 0) return FileState::Plain;
    if (got < 8) return FileState::Unrecognised;  // cannot hold a signature
    if (fileform::IsSignature(first)) return FileState::Plain;
    std::array<std::uint8_t, 8> block{};
    std::copy_n(first, block.size(), block.begin());
    key.Cipher().DecryptBuffer(block.data(), block.size());
    return fileform::IsSignature(block.data()) ? FileState::Enciphered : FileState::Unrecognised;
}

FileOutcome Refuse(FileOutcome outcome, std::string text, MessageSink& messages) {
    messages.Warning(text);
    return outcome;
}

}  // namespace

FileKeyCipher::FileKeyCipher(std::string_view keyText) noexcept {
    DataCipher::KeyBytes area{};
    std::copy_n(keyText.begin(), std::min(keyText.size(), area.size()), area.begin());
    cipher_.PlugKey(area);
    ::explicit_bzero(area.data(), area.size());
}

// Key area and schedules hold nothing of the data key once the cipher is done.
FileKeyCipher::~FileKeyCipher() { cipher_.Clear(); }

FileState GetFileState(const std::filesystem::path& file, const FileKeyCipher& key, MessageSink& messages) {
    const auto fd = platform::OpenNoSharing(file, FileAccess::Read);
    std::array<std::uint8_t, 8> first{};
    std::size_t got = 0;
    if (!fd || !ReadAtStart(fd->Get(), first.data(), first.size(), got)) {
        messages.Warning(OpenFailureText(file));
        return FileState::Plain;
    }
    return StateOf(first.data(), got, key);
}

FileOutcome TransformFileHeader(const std::filesystem::path& file, Direction direction, const FileKeyCipher& key,
                                FileGuard& guard, MessageSink& messages) {
    struct stat about {};
    if (::stat(file.c_str(), &about) == 0 && guard.Attached(about.st_dev))
        return Refuse(FileOutcome::Attached, AttachedText(file), messages);
    const auto fd = platform::OpenNoSharing(file, FileAccess::ReadWrite);
    if (!fd || ::fstat(fd->Get(), &about) != 0) return Refuse(FileOutcome::OpenFailed, OpenFailureText(file), messages);
    if (guard.Attached(about.st_dev)) return Refuse(FileOutcome::Attached, AttachedText(file), messages);
    bool complete = false;
    if (const auto holders = guard.HoldersOf(about.st_dev, about.st_ino, complete); !holders.empty())
        return Refuse(FileOutcome::InUse, InUseText(file, holders), messages);
    if (!complete) return Refuse(FileOutcome::InUseUnknown, InUseUnknownText(file), messages);

    HeaderBuffer header;
    std::size_t got = 0;
    if (!ReadAtStart(fd->Get(), header.bytes.data(), header.bytes.size(), got))
        return Refuse(FileOutcome::OpenFailed, OpenFailureText(file), messages);
    if (got < header.bytes.size()) return FileOutcome::TooShort;
    // Tested again under the lock: a file must never be enciphered twice or deciphered under a
    // key it was not enciphered with.
    const FileState expected = direction == Direction::Encipher ? FileState::Plain : FileState::Enciphered;
    if (StateOf(header.bytes.data(), got, key) != expected) return FileOutcome::WrongState;
    Transform(key, direction, header.bytes.data(), header.bytes.size());
    if (!WriteBack(fd->Get(), header, key, direction))
        return Refuse(FileOutcome::WriteFailed, OpenFailureText(file), messages);
    return FileOutcome::Done;
}

bool EncipherFileHeader(const std::filesystem::path& file, const FileKeyCipher& key, MessageSink& messages) {
    FileGuard guard;
    return TransformFileHeader(file, Direction::Encipher, key, guard, messages) == FileOutcome::Done;
}

bool DecipherFileHeader(const std::filesystem::path& file, const FileKeyCipher& key, MessageSink& messages) {
    FileGuard guard;
    return TransformFileHeader(file, Direction::Decipher, key, guard, messages) == FileOutcome::Done;
}

}  // namespace qbx::console
