// The hosted driver under load and across a crash of the daemon: readers and writers in several
// processes and threads while the service flips the switches, and a kill -9 in the middle of
// the database server's writes.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/FilterHostSupport.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

using wire::ControlOperation;

constexpr std::size_t FileBytes = 64 * 1024;
constexpr std::size_t BlockBytes = 4096;
constexpr std::size_t WriterThreads = 3;
constexpr int Rounds = 200;
constexpr int ProcessRounds = 20;  // each round starts processes

// Thread t owns the blocks t, t + WriterThreads, ... after the header region.
std::uint64_t BlockOffset(std::size_t thread, std::size_t index) {
    return fileform::HEADER_BYTES + (thread + index * WriterThreads) * BlockBytes;
}
constexpr std::size_t BlocksPerThread = (FileBytes - fileform::HEADER_BYTES) / BlockBytes / WriterThreads;

TEST(FilterHostStress, MixedReadsAndWritesStayConsistentWhileTheSwitchesChange) {
    QBX_REQUIRE_FUSE();
    FilterHost host;
    ASSERT_TRUE(host.Start()) << host.Daemon().ErrorOutput();
    ASSERT_EQ(host.PlugKey(), 0);
    const std::string path = host.Mounted("stress.mdf");
    std::string expected = WithSignature(fileform::SigPageA, Pattern(FileBytes, 11));
    ASSERT_EQ(host.Write(host.TrustedSqlServer(), path, expected).exitCode, 0);

    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    // The database server rewrites and rereads its header region from processes of its own.
    const std::string header = expected.substr(0, fileform::HEADER_BYTES);
    workers.emplace_back([&] {
        for (int round = 0; round < ProcessRounds; ++round) {
            if (host.Write(host.TrustedSqlServer(), path, header).exitCode != 0) ++failures;
            if (host.Read(host.TrustedSqlServer(), path, 0, fileform::HEADER_BYTES).output != header) ++failures;
        }
    });
    // Any other program sees the header region enciphered at every moment.
    const std::string storedHeader = StoredForm(expected).substr(0, fileform::HEADER_BYTES);
    workers.emplace_back([&] {
        for (int round = 0; round < ProcessRounds; ++round)
            if (host.Read(host.UntrustedSqlServer(), path, 0, fileform::HEADER_BYTES).output != storedHeader)
                ++failures;
    });
    // Other programs write and read back blocks after the header region, each its own.
    std::vector<std::string> lastBlocks(WriterThreads * BlocksPerThread);
    for (std::size_t t = 0; t < WriterThreads; ++t) {
        workers.emplace_back([&, t] {
            const platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
            if (!fd) {
                ++failures;
                return;
            }
            for (int round = 0; round < Rounds; ++round) {
                const std::size_t index = static_cast<std::size_t>(round) % BlocksPerThread;
                const std::string block =
                    Pattern(BlockBytes, static_cast<unsigned>(100 + t * 1000 + static_cast<unsigned>(round)));
                std::string back(BlockBytes, '\0');
                const auto offset = static_cast<off_t>(BlockOffset(t, index));
                if (::pwrite(fd.Get(), block.data(), BlockBytes, offset) != static_cast<ssize_t>(BlockBytes) ||
                    ::pread(fd.Get(), back.data(), BlockBytes, offset) != static_cast<ssize_t>(BlockBytes) ||
                    back != block)
                    ++failures;
                lastBlocks[t * BlocksPerThread + index] = block;
            }
        });
    }
    // The service flips the export switch and plugs the same key again meanwhile.
    workers.emplace_back([&] {
        for (int round = 0; round < Rounds; ++round) {
            const wire::ControlOperation flip =
                round % 2 == 0 ? wire::ControlOperation::CanOutSet : wire::ControlOperation::CanOutClr;
            if (host.Send(flip) != 0 || host.PlugKey() != 0) ++failures;
        }
    });
    for (std::thread& worker : workers) worker.join();
    EXPECT_EQ(failures.load(), 0);

    for (std::size_t t = 0; t < WriterThreads; ++t)
        for (std::size_t index = 0; index < BlocksPerThread; ++index)
            if (const std::string& block = lastBlocks[t * BlocksPerThread + index]; !block.empty())
                expected.replace(BlockOffset(t, index), BlockBytes, block);
    EXPECT_EQ(host.Read(host.TrustedSqlServer(), path, 0, FileBytes).output, expected);
    ASSERT_EQ(host.Stop(), 0);
    EXPECT_EQ(ReadFile(path), StoredForm(expected));
}

TEST(FilterHostStress, AKilledDaemonNeverLeavesAPlainHeaderOverAnEncipheredFile) {
    QBX_REQUIRE_FUSE();
    FilterHost host;
    ASSERT_TRUE(host.Start()) << host.Daemon().ErrorOutput();
    ASSERT_EQ(host.PlugKey(), 0);
    const std::string path = host.Mounted("crash.mdf");
    const std::string plain = WithSignature(fileform::SigPageA, Pattern(4 * fileform::HEADER_BYTES, 12));
    ASSERT_EQ(host.Write(host.TrustedSqlServer(), path, plain).exitCode, 0);

    std::atomic<int> written{0};
    std::thread server([&] {
        // Bounded: the daemon is killed after a few rounds, and then every write fails.
        for (int round = 0; round < 200; ++round) {
            if (host.Write(host.TrustedSqlServer(), path, plain).exitCode != 0) break;
            ++written;
        }
    });
    while (written.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    host.Daemon().Signal(SIGKILL);
    EXPECT_EQ(host.Daemon().WaitExit(), 128 + SIGKILL);
    server.join();

    // What an administrator does: unmount the dead folder, start the daemon again.
    ASSERT_TRUE(UnmountWithRetries(host.Folder()));
    const std::string stored = ReadFile(path);
    ASSERT_EQ(stored.size(), plain.size());
    EXPECT_EQ(stored.substr(0, fileform::HEADER_BYTES), StoredForm(plain).substr(0, fileform::HEADER_BYTES));
    EXPECT_FALSE(fileform::IsSignature(reinterpret_cast<const std::uint8_t*>(stored.data())));
    ASSERT_TRUE(host.Start()) << host.Daemon().ErrorOutput();
    ASSERT_EQ(host.PlugKey(), 0);
    EXPECT_EQ(host.Read(host.TrustedSqlServer(), path, 0, plain.size()).output, plain);
}

}  // namespace
}  // namespace qbx::fuse::test
