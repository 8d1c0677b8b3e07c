// A probe installed where the filter host trusts it as the database server's executable (under
// the server's name), doing to a file what tests ask: reads and writes at any offset, and the
// reads that go through the kernel's page cache.
//
//   sqlservr pread FILE OFFSET LENGTH        bytes to standard output
//   sqlservr pwrite FILE OFFSET              standard input into FILE at OFFSET (no create)
//   sqlservr mmap FILE LENGTH [shared]       a private (or shared) mapping's bytes to standard output
//   sqlservr sendfile FILE LENGTH            sendfile() from FILE to standard output
//   sqlservr splice FILE LENGTH              splice() from FILE to standard output
//   sqlservr hold FILE ROUNDS MILLISECONDS   every round writes "PLAINTXT" at 8 (with fsync) and
//                                            reads it back, printing one line "W R" of errnos
//   sqlservr exec FILE PROGRAM ARGS...       reads 8 bytes at 0, then runs PROGRAM in place
//   sqlservr keep FILE                       opens FILE, prints "open" and waits to be ended
//   sqlservr serve FILE                      runs the commands of ServerCommand.h from standard
//                                            input on descriptors of FILE, answering each
//
// Exit status: 0 done, 1 a call failed (the reason on standard error), 2 usage, 3 a mapping's
// page could not be read.

#include "driver/fuse/tests/ExactIo.h"
#include "driver/fuse/tests/ServerCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

namespace {

using qbx::fuse::test::ReadExactly;
using qbx::fuse::test::ServerCommand;
using qbx::fuse::test::WriteExactly;

int Fail(const char* what, const char* file) {
    std::fprintf(stderr, "probe: %s %s: %s\n", what, file, std::strerror(errno));
    return 1;
}

bool Out(const void* data, std::size_t length) { return std::fwrite(data, 1, length, stdout) == length; }

int Pread(const char* file, off_t offset, std::size_t length) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    std::string buffer(length, '\0');
    const ssize_t got = ::pread(fd, buffer.data(), length, offset);
    if (got < 0) return Fail("cannot read", file);
    return Out(buffer.data(), static_cast<std::size_t>(got)) ? 0 : 1;
}

int Pwrite(const char* file, off_t offset) {
    const std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    if (::pwrite(fd, data.data(), data.size(), offset) != static_cast<ssize_t>(data.size()))
        return Fail("cannot write", file);
    return 0;
}

void PageUnreadable(int) { ::_exit(3); }

int Map(const char* file, std::size_t length, bool shared) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    void* mapped = ::mmap(nullptr, length, PROT_READ, shared ? MAP_SHARED : MAP_PRIVATE, fd, 0);
    if (mapped == MAP_FAILED) return Fail("cannot map", file);
    ::signal(SIGBUS, PageUnreadable);
    std::string copy(static_cast<const char*>(mapped), length);
    return Out(copy.data(), copy.size()) ? 0 : 1;
}

int SendFile(const char* file, std::size_t length) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    std::fflush(stdout);
    off_t offset = 0;
    while (static_cast<std::size_t>(offset) < length) {
        const ssize_t sent = ::sendfile(STDOUT_FILENO, fd, &offset, length - static_cast<std::size_t>(offset));
        if (sent < 0) return Fail("cannot sendfile", file);
        if (sent == 0) break;
    }
    return 0;
}

int Splice(const char* file, std::size_t length) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    std::fflush(stdout);
    loff_t offset = 0;
    while (static_cast<std::size_t>(offset) < length) {
        const ssize_t moved =
            ::splice(fd, &offset, STDOUT_FILENO, nullptr, length - static_cast<std::size_t>(offset), 0);
        if (moved < 0) return Fail("cannot splice", file);
        if (moved == 0) break;
    }
    return 0;
}

int Hold(const char* file, int rounds, int milliseconds) {
    const int fd = ::open(file, O_RDWR | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    for (int round = 0; round < rounds; ++round) {
        const int written = ::pwrite(fd, "PLAINTXT", 8, 8) == 8 && ::fsync(fd) == 0 ? 0 : errno;
        char back[8];
        const int read = ::pread(fd, back, 8, 8) == 8 ? 0 : errno;
        std::printf("%d %d\n", written, read);
        std::fflush(stdout);
        ::usleep(static_cast<useconds_t>(milliseconds) * 1000);
    }
    return 0;
}

int Keep(const char* file) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    std::printf("open\n");
    std::fflush(stdout);
    for (;;) ::pause();
}

// A private mapping of the pages around [offset, offset + length), copied out.
std::int64_t MapRead(int fd, std::uint64_t offset, std::uint32_t length, char* into) {
    const std::uint64_t page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const std::uint64_t start = offset / page * page;
    const std::size_t span = static_cast<std::size_t>(offset + length - start);
    void* mapped = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
    if (mapped == MAP_FAILED) return -errno;
    std::memcpy(into, static_cast<const char*>(mapped) + (offset - start), length);
    ::munmap(mapped, span);
    return length;
}

int Serve(const char* file) {
    static char* buffer = nullptr;
    if (buffer == nullptr && ::posix_memalign(reinterpret_cast<void**>(&buffer), 4096, 1 << 20) != 0) return 1;
    ServerCommand command;
    while (ReadExactly(STDIN_FILENO, &command, sizeof command)) {
        std::int64_t result = 0;
        std::uint32_t length = std::min<std::uint32_t>(command.length, 1 << 20);
        switch (command.op) {
            case 'o': {
                const int fd = ::open(file, O_RDWR | O_CLOEXEC | ((command.flags & 1) != 0 ? O_DIRECT : 0));
                result = fd >= 0 ? fd : -errno;
                break;
            }
            case 'c':
                result = ::close(command.id) == 0 ? 0 : -errno;
                break;
            case 'r': {
                const ssize_t got = ::pread(command.id, buffer, length, static_cast<off_t>(command.offset));
                result = got >= 0 ? got : -errno;
                break;
            }
            case 'w': {
                if (!ReadExactly(STDIN_FILENO, buffer, length)) return 1;
                const ssize_t put = ::pwrite(command.id, buffer, length, static_cast<off_t>(command.offset));
                result = put >= 0 ? put : -errno;
                break;
            }
            case 'm':
                result = MapRead(command.id, command.offset, length, buffer);
                break;
            default:
                result = -EINVAL;
        }
        if (!WriteExactly(STDOUT_FILENO, &result, sizeof result)) return 1;
        if ((command.op == 'r' || command.op == 'm') && result > 0 &&
            !WriteExactly(STDOUT_FILENO, buffer, static_cast<std::size_t>(result)))
            return 1;
    }
    return 0;
}

int Exec(const char* file, char** program) {
    if (Pread(file, 0, 8) != 0) return 1;
    std::fflush(stdout);
    ::execv(program[0], program);
    return Fail("cannot run", program[0]);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 2 ? argv[1] : "";
    const auto number = [&](int i) { return std::strtoull(argv[i], nullptr, 0); };
    if (verb == "pread" && argc == 5) return Pread(argv[2], static_cast<off_t>(number(3)), number(4));
    if (verb == "pwrite" && argc == 4) return Pwrite(argv[2], static_cast<off_t>(number(3)));
    if (verb == "mmap" && (argc == 4 || argc == 5))
        return Map(argv[2], number(3), argc == 5 && std::string(argv[4]) == "shared");
    if (verb == "sendfile" && argc == 4) return SendFile(argv[2], number(3));
    if (verb == "splice" && argc == 4) return Splice(argv[2], number(3));
    if (verb == "hold" && argc == 5) return Hold(argv[2], static_cast<int>(number(3)), static_cast<int>(number(4)));
    if (verb == "exec" && argc >= 4) return Exec(argv[2], argv + 3);
    if (verb == "keep" && argc == 3) return Keep(argv[2]);
    if (verb == "serve" && argc == 3) return Serve(argv[2]);
    std::fprintf(stderr, "usage: see the source\n");
    return 2;
}
