// Random sequences of opens, reads and writes of every size and offset (unaligned, across the
// end of the header region, with and without O_DIRECT, through mappings), closes and control
// messages, by the database server (the probe, trusted) and by another process (this one),
// on a real mount with real descriptors; after every step the file underneath is checked against
// the DES-ECB encipherment (OpenSSL) of the model's plain bytes, and every read against the model.

#include "driver/fileform/FileForm.h"
#include "driver/fuse/tests/ExactIo.h"
#include "driver/fuse/tests/FilterHostSupport.h"
#include "driver/fuse/tests/RingParameter.h"
#include "driver/fuse/tests/ServerCommand.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

namespace qbx::fuse::test {
namespace {

using fileform::HEADER_BYTES;
using wire::ControlOperation;

constexpr std::size_t FileBytes = 24576;
constexpr int Steps = 600;

// The probe serving one file, driven through its standard input and output.
class ServerSession {
public:
    ServerSession(const std::string& probe, const std::string& file) {
        int in[2];
        int out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], STDIN_FILENO);
            ::dup2(out[1], STDOUT_FILENO);
            ::execl(probe.c_str(), probe.c_str(), "serve", file.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        commands_ = platform::UniqueFd(in[1]);
        answers_ = platform::UniqueFd(out[0]);
    }
    ServerSession(const ServerSession&) = delete;
    ServerSession& operator=(const ServerSession&) = delete;
    ~ServerSession() {
        commands_.Reset();
        if (pid_ > 0 && WaitExited(pid_, std::chrono::seconds(5)) < 0) {
            ::kill(pid_, SIGKILL);
            WaitExited(pid_, std::chrono::seconds(5));
        }
    }

    // The result (a descriptor, a byte count or minus an errno); the bytes of a read in data.
    std::int64_t Run(char op, std::int32_t id, std::uint64_t offset, std::uint32_t length, std::uint32_t flags = 0,
                     const std::string& payload = {}, std::string* data = nullptr) {
        ServerCommand command;
        command.op = op;
        command.id = id;
        command.offset = offset;
        command.length = length;
        command.flags = flags;
        std::int64_t result = -EPIPE;
        if (!WriteExactly(commands_.Get(), &command, sizeof command) ||
            !WriteExactly(commands_.Get(), payload.data(), payload.size()) ||
            !ReadExactly(answers_.Get(), &result, sizeof result))
            return -EPIPE;
        if ((op == 'r' || op == 'm') && result > 0 && data != nullptr) {
            data->resize(static_cast<std::size_t>(result));
            if (!ReadExactly(answers_.Get(), data->data(), data->size())) return -EPIPE;
        }
        return result;
    }

private:
    pid_t pid_ = -1;
    platform::UniqueFd commands_;
    platform::UniqueFd answers_;
};

class MountedModelTest : public ::testing::TestWithParam<unsigned> {
protected:
    void SetUp() override {
        QBX_REQUIRE_FUSE();
        // A probe that died shows as a failed command, not as the end of this process.
        ::signal(SIGPIPE, SIG_IGN);
        // QBX_TEST_FUSE_RING=1: the kernel delivers the run's requests through io_uring.
        if (const char* ring = std::getenv("QBX_TEST_FUSE_RING"); ring != nullptr && *ring == '1') {
            ring_ = std::make_unique<RingParameter>();
            if (!ring_->Present() || !ring_->Set("Y")) GTEST_SKIP() << RingParameterPath << " cannot be set";
        }
        host_ = std::make_unique<FilterHost>();
        // The folder underneath, reached before the mount covers it.
        under_ = platform::UniqueFd(::open(host_->Folder().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(under_);
        ASSERT_TRUE(host_->Start()) << host_->Daemon().ErrorOutput();
        ASSERT_EQ(host_->PlugKey(), 0);
        path_ = host_->Mounted("model.mdf");
        logical_ = WithSignature(fileform::SigPageA, Pattern(FileBytes, GetParam()));
        ASSERT_EQ(host_->Write(host_->TrustedSqlServer(), path_, logical_).exitCode, 0);
        server_ = std::make_unique<ServerSession>(host_->Probe(), path_);
    }
    void TearDown() override {
        for (int id : serverFds_) server_->Run('c', id, 0, 0);
        server_.reset();
        otherFds_.clear();
        if (host_ != nullptr) {
            EXPECT_EQ(host_->Stop(), 0);
            // The run went through the ring, not past it.
            if (ring_ != nullptr) {
                EXPECT_GT(RingServed(host_->Daemon().ErrorOutput()), 0);
            }
        }
        host_.reset();
        ring_.reset();
    }

    std::size_t Pick(std::size_t count) { return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_); }
    bool Chance(int percent) { return static_cast<int>(Pick(100)) < percent; }

    // Any range inside the file, often on or around the header region's sectors and its end.
    std::pair<std::uint64_t, std::size_t> Range() {
        static constexpr std::uint64_t Near[] = {0,    7,    8,    100,  511,  512,  4095,
                                                 4096, 8184, 8190, 8191, 8192, 8200, 12288};
        const std::uint64_t offset = Chance(40) ? Near[Pick(std::size(Near))] : Pick(FileBytes - 1);
        const std::size_t most = FileBytes - offset;
        static constexpr std::size_t Sizes[] = {1, 5, 8, 16, 100, 512, 4095, 4096, 8192};
        const std::size_t length =
            Chance(50) ? std::min(Sizes[Pick(std::size(Sizes))], most) : 1 + Pick(std::min<std::size_t>(most, 12288));
        return {offset, length};
    }
    // Data for a write: the first 8 bytes keep their signature.
    std::string Data(std::uint64_t offset, std::size_t length) {
        std::string data(length, '\0');
        for (char& byte : data) byte = static_cast<char>(Pick(256));
        for (std::uint64_t i = offset; i < 8 && i < offset + length; ++i) data[i - offset] = logical_[i];
        return data;
    }
    // Whether the filter widens the write into a read-modify-write of the header region's sectors,
    // which needs the plain bytes around it (refused while protection is off).
    static bool ReadModifyWrite(std::uint64_t offset, std::size_t length) {
        if (offset >= HEADER_BYTES) return false;
        const std::uint64_t end = offset + length;
        return offset % 512 != 0 || (end < HEADER_BYTES && end % 512 != 0);
    }
    bool Recorded() const { return recorded_; }
    void Closed() {
        if (serverFds_.empty() && otherFds_.empty()) recorded_ = false;
    }
    std::string Stored() const { return StoredForm(logical_); }

    void Step();
    void Check();

    std::mt19937 random_{GetParam()};
    std::unique_ptr<RingParameter> ring_;  // before host_: put back after the daemon's end
    std::unique_ptr<FilterHost> host_;
    platform::UniqueFd under_;
    std::string path_;
    std::string logical_;
    std::unique_ptr<ServerSession> server_;
    std::vector<int> serverFds_;
    std::vector<platform::UniqueFd> otherFds_;
    bool recorded_ = false;
    bool protectionOn_ = true;
    std::string trace_;
};

void MountedModelTest::Step() {
    switch (Pick(13)) {
        case 0: {  // the server opens
            const std::uint32_t direct = Chance(50) ? 1 : 0;
            trace_ += " open" + std::string(direct != 0 ? "-direct" : "");
            const std::int64_t fd = server_->Run('o', 0, 0, 0, direct);
            if (!protectionOn_) {
                ASSERT_EQ(fd, -EACCES);
                return;
            }
            ASSERT_GE(fd, 0);
            serverFds_.push_back(static_cast<int>(fd));
            recorded_ = true;
            return;
        }
        case 1: {  // the other process opens
            if (otherFds_.size() >= 2) return;
            const bool direct = Chance(50);
            trace_ += " other-open";
            platform::UniqueFd fd(::open(path_.c_str(), O_RDWR | O_CLOEXEC | (direct ? O_DIRECT : 0)));
            if (!protectionOn_) {
                ASSERT_FALSE(fd);
                ASSERT_EQ(errno, EACCES);
                return;
            }
            ASSERT_TRUE(fd) << std::strerror(errno) << trace_;
            otherFds_.push_back(std::move(fd));
            return;
        }
        case 2:
        case 3: {  // the server reads, with pread or through a mapping beyond the header region
            if (serverFds_.empty()) return;
            auto [offset, length] = Range();
            // With protection off a mapping's page cannot be read: the server would get SIGBUS.
            const bool mapped = protectionOn_ && Chance(25);
            if (mapped && offset < HEADER_BYTES) offset = HEADER_BYTES + Pick(FileBytes - HEADER_BYTES - 1);
            length = std::min<std::size_t>(length, FileBytes - offset);
            trace_ += (mapped ? " map@" : " read@") + std::to_string(offset) + "+" + std::to_string(length);
            std::string data;
            const std::int64_t got = server_->Run(mapped ? 'm' : 'r', serverFds_[Pick(serverFds_.size())], offset,
                                                  static_cast<std::uint32_t>(length), 0, {}, &data);
            if (!protectionOn_ && !mapped) {
                ASSERT_EQ(got, -EACCES);
                return;
            }
            ASSERT_EQ(got, static_cast<std::int64_t>(length)) << trace_;
            ASSERT_EQ(data, logical_.substr(offset, length)) << trace_;
            return;
        }
        case 4:
        case 5:
        case 6: {  // the server writes
            if (serverFds_.empty()) return;
            const auto [offset, length] = Range();
            const std::string data = Data(offset, length);
            trace_ += " write@" + std::to_string(offset) + "+" + std::to_string(length);
            const std::int64_t put = server_->Run('w', serverFds_[Pick(serverFds_.size())], offset,
                                                  static_cast<std::uint32_t>(length), 0, data);
            if (!protectionOn_ && ReadModifyWrite(offset, length)) {
                ASSERT_EQ(put, -EACCES) << trace_;
                return;
            }
            ASSERT_EQ(put, static_cast<std::int64_t>(length)) << trace_;
            logical_.replace(offset, length, data);
            return;
        }
        case 7: {  // the other process reads the stored bytes, with pread or through a mapping
            if (otherFds_.empty()) return;
            const auto [offset, length] = Range();
            const bool mapped = Chance(30);
            trace_ += (mapped ? " other-map@" : " other-read@") + std::to_string(offset) + "+" + std::to_string(length);
            std::string data(length, '\0');
            if (mapped) {
                // A fresh open: a mapping's pages come from the kernel's cache, dropped at each mapping.
                const platform::UniqueFd fd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
                if (!protectionOn_) {
                    ASSERT_FALSE(fd);
                    ASSERT_EQ(errno, EACCES);
                    return;
                }
                ASSERT_TRUE(fd) << std::strerror(errno) << trace_;
                const std::uint64_t start = offset / 4096 * 4096;
                const std::size_t span = offset + length - start;
                void* map = ::mmap(nullptr, span, PROT_READ, MAP_PRIVATE, fd.Get(), static_cast<off_t>(start));
                ASSERT_NE(map, MAP_FAILED);
                std::memcpy(data.data(), static_cast<const char*>(map) + (offset - start), length);
                ::munmap(map, span);
            } else {
                const ssize_t got =
                    ::pread(otherFds_[Pick(otherFds_.size())].Get(), data.data(), length, static_cast<off_t>(offset));
                if (!protectionOn_ && Recorded()) {
                    ASSERT_EQ(got, -1);
                    ASSERT_EQ(errno, EACCES);
                    return;
                }
                ASSERT_EQ(got, static_cast<ssize_t>(length)) << trace_ << " " << std::strerror(errno);
            }
            ASSERT_EQ(data, Stored().substr(offset, length)) << trace_;
            return;
        }
        case 8: {  // the other process writes into the file while it has its record
            if (otherFds_.empty() || !Recorded()) return;
            const auto [offset, length] = Range();
            const std::string data = Data(offset, length);
            trace_ += " other-write@" + std::to_string(offset) + "+" + std::to_string(length);
            const ssize_t put =
                ::pwrite(otherFds_[Pick(otherFds_.size())].Get(), data.data(), length, static_cast<off_t>(offset));
            if (!protectionOn_ && ReadModifyWrite(offset, length)) {
                ASSERT_EQ(put, -1);
                ASSERT_EQ(errno, EACCES);
                return;
            }
            ASSERT_EQ(put, static_cast<ssize_t>(length)) << trace_ << " " << std::strerror(errno);
            logical_.replace(offset, length, data);
            return;
        }
        case 9:
        case 10: {  // a descriptor is closed
            if (!otherFds_.empty() && Chance(50)) {
                trace_ += " other-close";
                otherFds_.erase(otherFds_.begin() + static_cast<std::ptrdiff_t>(Pick(otherFds_.size())));
            } else if (!serverFds_.empty()) {
                trace_ += " close";
                const std::size_t which = Pick(serverFds_.size());
                ASSERT_EQ(server_->Run('c', serverFds_[which], 0, 0), 0);
                serverFds_.erase(serverFds_.begin() + static_cast<std::ptrdiff_t>(which));
            }
            Closed();
            return;
        }
        case 11: {
            trace_ += protectionOn_ ? " unplug" : " plug";
            ASSERT_EQ(protectionOn_ ? host_->Send(ControlOperation::KeyUnplugged) : host_->PlugKey(), 0);
            protectionOn_ = !protectionOn_;
            return;
        }
        default: {  // the export switch: nothing of this file changes
            trace_ += " export";
            ASSERT_EQ(host_->Send(Chance(50) ? ControlOperation::CanOutSet : ControlOperation::CanOutClr), 0);
            return;
        }
    }
}

void MountedModelTest::Check() {
    const platform::UniqueFd fd(::openat(under_.Get(), "model.mdf", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    std::string stored(FileBytes + 1, '\0');
    const ssize_t got = ::pread(fd.Get(), stored.data(), stored.size(), 0);
    ASSERT_EQ(got, static_cast<ssize_t>(FileBytes)) << trace_;
    stored.resize(FileBytes);
    const std::string expected = Stored();
    const auto differ = std::mismatch(stored.begin(), stored.end(), expected.begin());
    ASSERT_EQ(differ.first, stored.end())
        << "underneath, first wrong byte at " << (differ.first - stored.begin()) << ", after" << trace_;
}

TEST_P(MountedModelTest, EveryStepKeepsTheStoredFormAndEveryReadMatchesTheModel) {
    for (int step = 0; step < Steps; ++step) {
        ASSERT_NO_FATAL_FAILURE(Step());
        ASSERT_NO_FATAL_FAILURE(Check());
    }
}

INSTANTIATE_TEST_SUITE_P(Seeds, MountedModelTest, ::testing::Values(1u, 2u, 3u, 4u, 5u));

}  // namespace
}  // namespace qbx::fuse::test
