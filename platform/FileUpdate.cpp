/*
 * UpdateFileLocked opens and flocks the file, checks that the lock still guards the name, reads
 * the content and applies the change. ReplaceWith then writes a temporary sibling and renames it
 * over the name. ReadAll and WriteAll loop over short or interrupted transfers, so callers see
 * either whole content or a failure.
 */
#include "platform/FileUpdate.h"

#include "platform/UniqueFd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qbx::platform {
namespace {

// Reads until end of file, retrying on EINTR. Any other error discards what was already read.
std::optional<std::string> ReadAll(int fd) {
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got == 0) return content;
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

// write may take fewer bytes than asked, so done advances by each count until all of content is
// written.
bool WriteAll(int fd, const std::string& content) {
    std::size_t done = 0;
    while (done < content.size()) {
        const ssize_t put = ::write(fd, content.data() + done, content.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(put);
    }
    return true;
}

Failure FailWithErrno(const std::string& what, const std::filesystem::path& file) {
    return Fail(what + " " + file.string() + ": " + SystemErrorText(errno));
}

// Writes content to a fresh temporary file beside `file`, gives it the mode and owner of
// `like`, and renames it over `file`.
Status ReplaceWith(const std::filesystem::path& file, const std::string& content, const struct stat& like) {
    std::string tempName = TemporaryTemplateBeside(file);
    UniqueFd temp(::mkostemp(tempName.data(), O_CLOEXEC));
    if (!temp) return FailWithErrno("cannot create a temporary file for", file);
    // The mask keeps the permission, setuid, setgid and sticky bits of the locked file.
    bool written = ::fchmod(temp.Get(), like.st_mode & 07777) == 0;
    // Only root can give a file to another owner. For any other user, the temporary file keeps its
    // own owner.
    if (written && ::geteuid() == 0) written = ::fchown(temp.Get(), like.st_uid, like.st_gid) == 0;
    // fsync before the rename puts the content on disk before the name points to it.
    written = written && WriteAll(temp.Get(), content) && ::fsync(temp.Get()) == 0;
    if (!written || ::rename(tempName.c_str(), file.c_str()) != 0) {
        // errno is saved because unlink may overwrite it before the message is built.
        const int error = errno;
        ::unlink(tempName.c_str());
        errno = error;
        return FailWithErrno("cannot replace", file);
    }
    return Status::Ok();
}

bool SameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// For /etc/app.conf this gives /etc/.app.conf.XXXXXX, which mkostemp fills in.
std::string TemporaryTemplateBeside(const std::filesystem::path& file) {
    std::filesystem::path hidden(".");
    hidden += file.filename();
    hidden += ".XXXXXX";
    return (file.parent_path() / hidden).string();
}

std::optional<std::string> ReadWholeFile(const std::filesystem::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return std::nullopt;
    return ReadAll(fd.Get());
}

std::string SystemErrorText(int error) { return std::strerror(error); }

Status UpdateFileLocked(const std::filesystem::path& file, const FileChange& change) {
    for (;;) {
        // O_CREAT lets a missing file be locked too. Its empty content reaches change as "".
        UniqueFd fd(::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666));
        if (!fd) return FailWithErrno("cannot open", file);
        while (::flock(fd.Get(), LOCK_EX) != 0) {
            if (errno != EINTR) return FailWithErrno("cannot lock", file);
        }
        struct stat locked {};
        struct stat current {};
        if (::fstat(fd.Get(), &locked) != 0) return FailWithErrno("cannot examine", file);
        // Another writer may have renamed a new file into place while we waited for the lock of
        // the old one; its lock guards nothing any more.
        if (::stat(file.c_str(), &current) != 0 || !SameFile(locked, current)) continue;
        const std::optional<std::string> old = ReadAll(fd.Get());
        if (!old) return FailWithErrno("cannot read", file);
        Result<std::string> next = change(*old);
        if (!next) return Fail(next.Error());
        // ReplaceWith runs before fd leaves scope, so the rename happens under the lock.
        return ReplaceWith(file, *next, locked);
    }
}

Status ReplaceFile(const std::filesystem::path& file, const std::string& content) {
    // The change ignores the current content, so the lock only orders this write among the others.
    return UpdateFileLocked(file, [&](const std::string&) -> Result<std::string> { return content; });
}

}  // namespace qbx::platform
