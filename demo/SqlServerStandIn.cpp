// sqlservr: a stand-in for the database server, installed where the filter host trusts it as
// the database server's executable, so it sees the plain header region of a protected file where
// every other program sees the stored, enciphered bytes. Writes are synchronous, as the server's.
//
//   sqlservr read FILE [OFFSET [LENGTH]]     copies bytes of FILE to standard output
//   sqlservr write FILE OFFSET               writes standard input into FILE at OFFSET
//   sqlservr read-together FILE...           opens every FILE at once, one thread each, and copies
//                                            the first 8192 bytes of each to standard output in turn
//
// Exit status: 0 done, 1 the file could not be opened, read or written (the reason on
// standard error), 2 usage.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

namespace {

int Fail(const char* what, const char* file) {
    std::fprintf(stderr, "sqlservr: %s %s: %s\n", what, file, std::strerror(errno));
    return 1;
}

int Read(const char* file, off_t offset, std::size_t length) {
    const int fd = ::open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("cannot open", file);
    std::string buffer(length, '\0');
    const ssize_t got = ::pread(fd, buffer.data(), length, offset);
    ::close(fd);
    if (got < 0) return Fail("cannot read", file);
    std::fwrite(buffer.data(), 1, static_cast<std::size_t>(got), stdout);
    return 0;
}

int Write(const char* file, off_t offset) {
    const std::string data((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    const int fd = ::open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0640);
    if (fd < 0) return Fail("cannot open", file);
    const ssize_t put = ::pwrite(fd, data.data(), data.size(), offset);
    const bool synced = ::fsync(fd) == 0;
    ::close(fd);
    if (put != static_cast<ssize_t>(data.size()) || !synced) return Fail("cannot write", file);
    return 0;
}

int ReadTogether(const std::vector<const char*>& files) {
    std::vector<std::string> headers(files.size());
    std::vector<int> results(files.size(), 0);
    std::vector<std::thread> readers;
    for (std::size_t i = 0; i < files.size(); ++i) {
        readers.emplace_back([&, i] {
            const int fd = ::open(files[i], O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                results[i] = Fail("cannot open", files[i]);
                return;
            }
            headers[i].resize(8192);
            const ssize_t got = ::pread(fd, headers[i].data(), headers[i].size(), 0);
            ::close(fd);
            if (got < 0) results[i] = Fail("cannot read", files[i]);
            headers[i].resize(got < 0 ? 0 : static_cast<std::size_t>(got));
        });
    }
    for (std::thread& reader : readers) reader.join();
    for (const std::string& header : headers) std::fwrite(header.data(), 1, header.size(), stdout);
    for (const int result : results)
        if (result != 0) return result;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string verb = argc > 2 ? argv[1] : "";
    if (verb == "read" && argc <= 5) {
        const off_t offset = argc > 3 ? std::strtoll(argv[3], nullptr, 0) : 0;
        const std::size_t length = argc > 4 ? std::strtoull(argv[4], nullptr, 0) : 8192;
        return Read(argv[2], offset, length);
    }
    if (verb == "write" && argc == 4) return Write(argv[2], std::strtoll(argv[3], nullptr, 0));
    if (verb == "read-together") return ReadTogether({argv + 2, argv + argc});
    std::fprintf(stderr,
                 "usage: sqlservr read FILE [OFFSET [LENGTH]] | sqlservr write FILE OFFSET | "
                 "sqlservr read-together FILE...\n");
    return 2;
}
