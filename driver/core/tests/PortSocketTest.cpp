// The driver's ports over real local sockets, through the port client the service uses.

#include "DriverFixture.h"
#include "SocketRoot.h"
#include "wire/PortDatagram.h"
#include "platform/portclient/PortClient.h"

#include <grp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qbx::core::testing {
namespace {

using platform::E_ACCESSDENIED;
using platform::FilterConnectCommunicationPort;
using platform::FilterSendMessage;
using platform::HResultFromNt;
using platform::HResultFromWin32;
using platform::PortHandle;
using platform::S_OK;

// Waits (bounded) until a condition holds, for what the server's thread does after a client leaves.
template <class Condition>
bool Eventually(Condition condition) {
    // At most 400 tries 5 ms apart, about two seconds, followed by one final check.
    for (int i = 0; i < 400; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// TemporaryRoot is listed first, so root_ exists before DriverFixture is built from
// SocketOptions(root_); base classes are constructed in declaration order.
class PortSocketTest : protected TemporaryRoot, public DriverFixture {
protected:
    PortSocketTest() : DriverFixture(SocketOptions(root_)) {}

    void SetUp() override {
        // Skipped rather than failed when not root, because every connect would be refused.
        if (geteuid() != 0) GTEST_SKIP() << "the ports admit root peers only; run as root";
        ASSERT_EQ(Load(), flt::STATUS_SUCCESS);
        sim.ClearDebugLines();
    }

    // One message on its own connection, as the service sends it.
    platform::HRESULT Message(const wire::ControlMessage& message, void* output = nullptr, std::uint32_t outputSize = 0,
                              std::uint32_t* returned = nullptr) {
        PortHandle port;
        const platform::HRESULT connected =
            FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port);
        // A failed connect returns its HRESULT and sends nothing.
        if (connected != S_OK) return connected;
        return FilterSendMessage(port, message.data(), static_cast<std::uint32_t>(message.size()), output, outputSize,
                                 returned);
    }

    int SocketKeyStatus() {
        // Preset to 0xEE; the result is -1 unless the send succeeds and exactly one byte comes
        // back.
        std::uint8_t answer = 0xEE;
        std::uint32_t returned = 0;
        const auto result =
            Message(wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus), &answer, 1, &returned);
        return result == S_OK && returned == 1 ? answer : -1;
    }

    std::string SocketPath(const char16_t* port) const {
        return RunDirectory(root_) + "/" + wire::SocketFileName(port);
    }

    // A raw connection past the client's checks; the connect verdict is read.
    int RawConnect() {
        // SOCK_SEQPACKET keeps datagram boundaries, so each send is one request and each recv is
        // one reply.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = SocketPath(wire::ControlPortName);
        // Copies the terminator too, so the path has to be shorter than sun_path.
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        std::uint8_t verdict[4];
        EXPECT_EQ(recv(fd, verdict, sizeof verdict, 0), 4);
        // The server's first datagram is a 4-byte little-endian verdict, and zero means the
        // connection was admitted.
        EXPECT_EQ(wire::GetLe32(verdict), 0u);
        return fd;
    }

    // The status of the reply to one raw datagram.
    std::uint32_t RawRequest(int fd, const std::vector<std::uint8_t>& datagram) {
        // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
        EXPECT_EQ(send(fd, datagram.data(), datagram.size(), MSG_NOSIGNAL), static_cast<ssize_t>(datagram.size()));
        std::uint8_t reply[16];
        EXPECT_GE(recv(fd, reply, sizeof reply, 0), 4);
        // The status is the first four reply bytes, read little-endian.
        return wire::GetLe32(reply);
    }
};

TEST_F(PortSocketTest, EveryOperationWorksOverTheSocket) {
    // No key is plugged after a plain Load, so the status starts at 0.
    EXPECT_EQ(SocketKeyStatus(), 0);
    const std::vector<std::uint8_t> key(16, 'q');
    EXPECT_EQ(Message(wire::EncodeControlMessage(wire::ControlOperation::KeyPlugged, 16, key)), S_OK);
    EXPECT_EQ(SocketKeyStatus(), 1);
    EXPECT_EQ(Message(wire::EncodeControlMessage(wire::ControlOperation::KeyUnplugged)), S_OK);
    EXPECT_EQ(SocketKeyStatus(), 0);
    EXPECT_EQ(Message(wire::EncodeControlMessage(wire::ControlOperation::CanOutSet)), S_OK);
    // CanOutSet clears the export ban and CanOutClr sets it.
    EXPECT_FALSE(driver->ExportForbidden());
    EXPECT_EQ(Message(wire::EncodeControlMessage(wire::ControlOperation::CanOutClr)), S_OK);
    EXPECT_TRUE(driver->ExportForbidden());
    EXPECT_EQ(Message(wire::EncodeControlMessage(wire::ControlOperation::SetDebug, 0,
                                                 std::vector<std::uint8_t>{0x40, 0, 0, 0})),
              S_OK);
    // The four payload bytes are little-endian, so 0x40, 0, 0, 0 gives level 0x40.
    EXPECT_EQ(driver->Debug().Level(), 0x40u);
    // Operation 6 lies outside the handled set and is refused with INVALID_PARAMETER, mapped to an
    // HRESULT.
    EXPECT_EQ(Message(wire::EncodeControlMessage(static_cast<wire::ControlOperation>(6))),
              HResultFromNt(flt::STATUS_INVALID_PARAMETER));
    // CheckKeyStatus sent without room for its answer is refused.
    EXPECT_EQ(Message(wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus)),
              HResultFromNt(flt::STATUS_INVALID_PARAMETER));
}

TEST_F(PortSocketTest, MalformedDatagramsAreAnsweredAndTheConnectionStays) {
    const int fd = RawConnect();
    const auto invalid = static_cast<std::uint32_t>(flt::STATUS_INVALID_PARAMETER);
    // Each raw datagram is a 4-byte output size followed by the message; the empty one and the
    // 3-byte one are shorter than that prefix.
    EXPECT_EQ(RawRequest(fd, {}), invalid);
    EXPECT_EQ(RawRequest(fd, {0, 0, 0}), invalid);
    EXPECT_EQ(RawRequest(fd, {0, 0, 0, 0, 0, 0, 0}), invalid);  // 3 bytes of message
    std::vector<std::uint8_t> shortKey(4 + 23, 0);              // KeyPlugged one byte short of its key
    EXPECT_EQ(RawRequest(fd, shortKey), invalid);
    std::vector<std::uint8_t> oversized(4 + wire::MaxInputBytes + 1, 0);
    EXPECT_EQ(RawRequest(fd, oversized), invalid);
    // An output size of 0xFFFFFFFF with CheckKeyStatus is refused.
    std::vector<std::uint8_t> hugeOutput = {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0};
    EXPECT_EQ(RawRequest(fd, hugeOutput), invalid);
    // None of the refused datagrams changed state: protection is still off and the key area is
    // still all zero bytes.
    EXPECT_FALSE(driver->ProtectionOn());
    EXPECT_EQ(driver->Cipher().KeyArea(), DataCipher::KeyBytes{});
    std::vector<std::uint8_t> status = {1, 0, 0, 0, 2, 0, 0, 0};  // CheckKeyStatus, 1-byte answer
    // The same connection still answers a valid request after six refusals.
    EXPECT_EQ(RawRequest(fd, status), 0u);
    close(fd);
    EXPECT_THAT(Lines(), ::testing::Contains("QBXFlt Message: error paramters!"));
}

TEST_F(PortSocketTest, APeerThatIsNotRootIsRefused) {
    for (bool socketOpenToAll : {false, true}) {
        // With the socket open to everyone, the peer check itself refuses.
        if (socketOpenToAll) {
            // Once the socket mode no longer keeps other users out, only the peer credential check
            // can refuse the child.
            ASSERT_EQ(chmod(SocketPath(wire::ControlPortName).c_str(), 0666), 0);
        }
        const pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child drops to uid and gid 65534 and exits 2 if that fails, 0 if the connect is
            // denied, and 1 otherwise; _exit keeps the test framework's exit handlers from running
            // in the child.
            if (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
            PortHandle port;
            const auto result = FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port);
            _exit(result == E_ACCESSDENIED ? 0 : 1);
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0) << (socketOpenToAll ? "peer check" : "socket mode");
    }
}

TEST_F(PortSocketTest, AHundredControlConnectionsAndNoMore) {
    // The first 100 control connections are all admitted.
    std::vector<PortHandle> ports(100);
    for (auto& port : ports)
        ASSERT_EQ(FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port), S_OK);
    PortHandle extra;
    EXPECT_EQ(FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, extra),
              HResultFromNt(flt::STATUS_CONNECTION_COUNT_LIMIT));
    const wire::ControlMessage unplug = wire::EncodeControlMessage(wire::ControlOperation::KeyUnplugged);
    // The hundredth connection still carries messages at the limit.
    EXPECT_EQ(FilterSendMessage(ports[99], unplug.data(), unplug.size(), nullptr, 0, nullptr), S_OK);
    ports[0].Close();
    // The server frees a slot only after it notices the close, which happens asynchronously, so
    // the reconnect is polled.
    EXPECT_TRUE(Eventually(
        [&] { return FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, extra) == S_OK; }));
}

TEST_F(PortSocketTest, ASecondExemptionClientIsRefused) {
    PortHandle first, second;
    ASSERT_EQ(FilterConnectCommunicationPort(wire::ExemptionPortName, 0, nullptr, 0, nullptr, first), S_OK);
    // The exemption client's process is recorded while it stays connected.
    ASSERT_NE(driver->ExemptProcess(), nullptr);
    EXPECT_EQ(FilterConnectCommunicationPort(wire::ExemptionPortName, 0, nullptr, 0, nullptr, second),
              HResultFromNt(flt::STATUS_CONNECTION_COUNT_LIMIT));
    first.Close();
    // The record is cleared on its own thread after the close, hence the polling.
    EXPECT_TRUE(Eventually([&] { return driver->ExemptProcess() == nullptr; }));
    EXPECT_EQ(FilterConnectCommunicationPort(wire::ExemptionPortName, 0, nullptr, 0, nullptr, second), S_OK);
}

TEST_F(PortSocketTest, TheExemptProcessIsThePeer) {
    PortHandle exempt;
    ASSERT_EQ(FilterConnectCommunicationPort(wire::ExemptionPortName, 0, nullptr, 0, nullptr, exempt), S_OK);
    char name[ProcessNameBytes];
    // Reads the process name from the process object at the driver's image-name offset.
    ProcessNameAt(sim.ProcessObject(*driver->ExemptProcess()), driver->ImageNameOffset(), name);
    EXPECT_STREQ(name, "qbx_driver_port");  // this test program, cut to 15 characters
}

TEST_F(PortSocketTest, TwoClientsDisconnectInEitherOrder) {
    // Both close orders are tried, and each time the remaining connection must still answer with a
    // key status of 0, since no key was plugged.
    for (bool firstGoesFirst : {true, false}) {
        PortHandle first, second;
        ASSERT_EQ(FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, first), S_OK);
        ASSERT_EQ(FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, second), S_OK);
        (firstGoesFirst ? first : second).Close();
        PortHandle& staying = firstGoesFirst ? second : first;
        std::uint8_t answer = 0xEE;
        std::uint32_t returned = 0;
        const wire::ControlMessage check = wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus);
        EXPECT_EQ(FilterSendMessage(staying, check.data(), check.size(), &answer, 1, &returned), S_OK);
        EXPECT_EQ(returned, 1u);
        EXPECT_EQ(answer, 0);
    }
}

TEST_F(PortSocketTest, WithoutTheDriverThePortIsNotFound) {
    ASSERT_EQ(sim.UnloadFilter(), flt::STATUS_SUCCESS);
    // Unloading removes the socket file, so a connect fails with file-not-found and leaves the
    // handle closed.
    EXPECT_FALSE(std::filesystem::exists(SocketPath(wire::ControlPortName)));
    PortHandle port;
    EXPECT_EQ(FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port),
              HResultFromWin32(platform::ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(PortSocketTest, UnloadCutsConnectedClientsOff) {
    PortHandle port;
    ASSERT_EQ(FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port), S_OK);
    ASSERT_EQ(sim.UnloadFilter(), flt::STATUS_SUCCESS);
    const wire::ControlMessage unplug = wire::EncodeControlMessage(wire::ControlOperation::KeyUnplugged);
    // A handle kept across the unload gets pipe-not-connected on its next send.
    EXPECT_EQ(FilterSendMessage(port, unplug.data(), unplug.size(), nullptr, 0, nullptr),
              HResultFromWin32(platform::ERROR_PIPE_NOT_CONNECTED));
}

TEST(QBXFltSimTest, ServesThePortsUntilSigterm) {
    if (geteuid() != 0) GTEST_SKIP() << "the ports admit root peers only; run as root";
    TemporaryRoot temporary;
    const std::string& root = temporary.root_;
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Exit code 127 tells a failed exec apart from the program's own exits.
        execl(QBXFLTSIM_PATH, "QBXFltSim", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Should an assertion end the test early, the program still goes.
    struct Reaper {
        pid_t pid;
        ~Reaper() {
            // Kills and reaps the child only if pid is still positive, which covers a test ended
            // early by an assertion.
            if (pid > 0 && kill(pid, SIGKILL) == 0) waitpid(pid, nullptr, 0);
        }
    } reaper{child};
    const std::string socket = RunDirectory(root) + "/QBXInPort";
    // Waits for the program to create its control socket before connecting.
    EXPECT_TRUE(Eventually([&] { return std::filesystem::exists(socket); }));
    PortHandle port;
    ASSERT_EQ(FilterConnectCommunicationPort(wire::ControlPortName, 0, nullptr, 0, nullptr, port), S_OK);
    const wire::ControlMessage plug =
        wire::EncodeControlMessage(wire::ControlOperation::KeyPlugged, 16, std::vector<std::uint8_t>(16, 'k'));
    EXPECT_EQ(FilterSendMessage(port, plug.data(), plug.size(), nullptr, 0, nullptr), S_OK);
    const wire::ControlMessage check = wire::EncodeControlMessage(wire::ControlOperation::CheckKeyStatus);
    std::uint8_t answer = 0;
    std::uint32_t returned = 0;
    EXPECT_EQ(FilterSendMessage(port, check.data(), check.size(), &answer, 1, &returned), S_OK);
    // The plug sent over the socket is seen by the next connection's status check.
    EXPECT_EQ(answer, 1);
    port.Close();

    ASSERT_EQ(kill(child, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // Zeroed once the child is reaped, so the destructor does not signal a reused pid.
    reaper.pid = 0;
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // A clean SIGTERM exit removes the socket file.
    EXPECT_FALSE(std::filesystem::exists(socket));
}

}  // namespace
}  // namespace qbx::core::testing
