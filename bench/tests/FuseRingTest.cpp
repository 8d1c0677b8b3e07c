// The minimal pass-through file system served over FUSE io_uring: with the kernel's ring
// enabled, a file written and read through the mount (direct, buffered and byte-granular,
// mapped) lands underneath intact and the ring delivered requests; with the ring disabled, or
// not asked for, the same holds with every request delivered through /dev/fuse.

#include "driver/fuse/tests/RingParameter.h"
#include "service/tests/ChildProcess.h"
#include "service/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using qbx::service::test::ChildProcess;
using qbx::service::test::ChildStart;
using qbx::service::test::TempFolder;

using qbx::fuse::test::RingParameter;
constexpr const char* Parameter = qbx::fuse::test::RingParameterPath;
constexpr long FuseMagic = 0x65735546;
constexpr std::size_t FileBytes = (1 << 20) + 4096 * 3;

struct Served {
    long long classic = -1;
    long long ring = -1;
};

Served ServedIn(const std::string& output) {
    std::ifstream in(output);
    std::stringstream text;
    text << in.rdbuf();
    const std::string all = text.str();
    std::smatch match;
    Served served;
    if (std::regex_search(all, match, std::regex("served: ([0-9]+) classic, ([0-9]+) ring"))) {
        served.classic = std::stoll(match[1]);
        served.ring = std::stoll(match[2]);
    }
    return served;
}

bool WaitMounted(const std::string& path) {
    for (int i = 0; i < 200; ++i) {
        struct statfs fs {};
        if (::statfs(path.c_str(), &fs) == 0 && fs.f_type == FuseMagic) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return false;
}

std::vector<char> Pattern(std::size_t size) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 4096) & 0xff);
    return bytes;
}

using Aligned = std::unique_ptr<char, decltype(&std::free)>;
Aligned AlignedCopy(const char* from, std::size_t size) {
    Aligned buffer(static_cast<char*>(std::aligned_alloc(4096, size)), &std::free);
    std::memcpy(buffer.get(), from, size);
    return buffer;
}

// Writes the pattern through the mount in several shapes and reads it back in several others.
void WriteAndReadBack(const std::string& file, const std::vector<char>& pattern) {
    {
        const int fd = ::open(file.c_str(), O_CREAT | O_RDWR | O_DIRECT, 0600);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // The first MiB direct, 4 KiB and 64 KiB at a time, in reverse; the rest buffered, unaligned.
        for (std::size_t block : {std::size_t{65536}, std::size_t{4096}}) {
            for (std::size_t at = (1 << 20) - block;; at -= block) {
                const Aligned data = AlignedCopy(pattern.data() + at, block);
                ASSERT_EQ(::pwrite(fd, data.get(), block, static_cast<off_t>(at)), static_cast<ssize_t>(block));
                if (at == 0) break;
            }
        }
        ::close(fd);
        const int buffered = ::open(file.c_str(), O_WRONLY);
        ASSERT_GE(buffered, 0);
        for (std::size_t at = 1 << 20; at < pattern.size(); at += 1000) {
            const std::size_t length = std::min<std::size_t>(1000, pattern.size() - at);
            ASSERT_EQ(::pwrite(buffered, pattern.data() + at, length, static_cast<off_t>(at)),
                      static_cast<ssize_t>(length));
        }
        ASSERT_EQ(::fsync(buffered), 0);
        ::close(buffered);
    }
    const int direct = ::open(file.c_str(), O_RDONLY | O_DIRECT);
    ASSERT_GE(direct, 0);
    Aligned read(static_cast<char*>(std::aligned_alloc(4096, 1 << 20)), &std::free);
    ASSERT_EQ(::pread(direct, read.get(), 1 << 20, 0), 1 << 20);
    EXPECT_EQ(std::memcmp(read.get(), pattern.data(), 1 << 20), 0);
    ::close(direct);
    const int plain = ::open(file.c_str(), O_RDONLY);
    ASSERT_GE(plain, 0);
    char byte = 0;
    for (std::size_t at : {std::size_t{0}, std::size_t{4095}, std::size_t{4097}, pattern.size() - 1}) {
        ASSERT_EQ(::pread(plain, &byte, 1, static_cast<off_t>(at)), 1);
        EXPECT_EQ(byte, pattern[at]) << "at " << at;
    }
    void* map = ::mmap(nullptr, pattern.size(), PROT_READ, MAP_SHARED, plain, 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(std::memcmp(map, pattern.data(), pattern.size()), 0);
    ::munmap(map, pattern.size());
    ::close(plain);
}

struct Case {
    const char* name;
    const char* parameter;
    const char* option;  // how the ring is asked for, or null
    bool ringServes;
};

TEST(FuseRing, ServesThroughTheRingWhereTheKernelOffersIt) {
    RingParameter parameter;
    if (!parameter.Present()) GTEST_SKIP() << Parameter << " is missing: this kernel has no FUSE over io_uring";
    if (!parameter.Set("Y")) GTEST_SKIP() << Parameter << " cannot be set (needs root)";
    const std::vector<char> pattern = Pattern(FileBytes);
    // One test, so that no other case changes the parameter while a mount starts.
    for (const Case& c :
         {Case{"ring", "Y", "--ring", true}, Case{"ring, four threads a CPU", "Y", "--ring=4", true},
          Case{"ring disabled", "N", "--ring", false}, Case{"ring not asked for", "Y", nullptr, false}}) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(parameter.Set(c.parameter));
        TempFolder folder;
        const std::string mount = (folder.Path() / "mount").string();
        const std::string output = (folder.Path() / "output").string();
        ASSERT_EQ(::mkdir(mount.c_str(), 0755), 0);
        ChildStart start;
        start.argv = {QBX_MINIMAL_PASSTHROUGH};
        if (c.option != nullptr) start.argv.push_back(c.option);
        start.argv.push_back(mount);
        start.output = output;
        {
            ChildProcess server(start);
            ASSERT_TRUE(WaitMounted(mount)) << "the mount did not come up";
            WriteAndReadBack(mount + "/file", pattern);
            // It ends by itself on SIGTERM (the loop reports the signal: exit code 1).
            EXPECT_NE(server.Stop(), -1);
        }
        const Served served = ServedIn(output);
        EXPECT_GT(served.classic, 0);
        if (c.ringServes) {
            EXPECT_GT(served.ring, 100);
        } else {
            EXPECT_EQ(served.ring, 0);
        }
        // Underneath, unmounted: the bytes as written.
        std::ifstream in(mount + "/file", std::ios::binary);
        const std::vector<char> stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(stored == pattern);
    }
}

}  // namespace
