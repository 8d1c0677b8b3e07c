// The port client's own checks and results, without a filter behind the port.

#include "platform/portclient/PortClient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

namespace qbx::platform {
namespace {

// Each test gets its own temporary root with a run/qbx folder and exports it as QBX_ROOT. The
// listeners bind their sockets there, and the tests expect the client to find them in that folder.
class PortClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/qbx-client-XXXXXX";
        // mkdtemp fills in the XXXXXX in place; the result is copied into root_ before pattern
        // goes out of scope.
        root_ = mkdtemp(pattern);
        std::filesystem::create_directories(root_ + "/run/qbx");
        setenv("QBX_ROOT", root_.c_str(), 1);
    }
    // Removes the whole tree, socket files included.
    void TearDown() override { std::filesystem::remove_all(root_); }

    // A listening socket that answers each connection with verdict and each request with reply.
    int Listen(const char* name) {
        // The socket file takes the port name without its leading backslash, as the successful
        // connects below show. The caller owns and closes the returned descriptor.
        const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = root_ + "/run/qbx/" + name;
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(fd, 4), 0);
        return fd;
    }

    std::string root_;
};

// Each call must fail before any connect is tried: nonzero options, a context, security
// attributes, a name without the leading backslash, or a name with a ".." part.
TEST_F(PortClientTest, OptionsContextsAndSecurityAttributesAreRefused) {
    PortHandle port;
    const int context = 0;
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\QBXInPort", 1, nullptr, 0, nullptr, port), E_INVALIDARG);
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\QBXInPort", 0, &context, 4, nullptr, port), E_INVALIDARG);
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\QBXInPort", 0, nullptr, 0, &context, port), E_INVALIDARG);
    EXPECT_EQ(FilterConnectCommunicationPort(u"QBXInPort", 0, nullptr, 0, nullptr, port), E_INVALIDARG);
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\..\\x", 0, nullptr, 0, nullptr, port), E_INVALIDARG);
    // A refused connect leaves the handle closed.
    EXPECT_FALSE(port.IsOpen());
}

TEST_F(PortClientTest, APortNobodyServesIsNotFound) {
    PortHandle port;
    // No socket file exists, so connect fails with ENOENT, which is reported as file not found.
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\QBXInPort", 0, nullptr, 0, nullptr, port),
              HResultFromWin32(ERROR_FILE_NOT_FOUND));
    std::uint8_t byte = 0;
    // A closed handle is refused with E_INVALIDARG before anything is sent.
    EXPECT_EQ(FilterSendMessage(port, &byte, 1, nullptr, 0, nullptr), E_INVALIDARG);
}

TEST_F(PortClientTest, TheFiltersVerdictAndStatusBecomeResults) {
    const int listener = Listen("QBXInPort");
    // The server serves three connections in the same order as the client's three connects below,
    // so the expected results line up with them.
    std::thread server([&] {
        const auto answer = [](int fd, std::uint32_t status, std::size_t extra) {
            // The status goes out little-endian, followed by extra bytes taken from 1, 2, 3, 4.
            std::uint8_t reply[8] = {static_cast<std::uint8_t>(status),
                                     static_cast<std::uint8_t>(status >> 8),
                                     static_cast<std::uint8_t>(status >> 16),
                                     static_cast<std::uint8_t>(status >> 24),
                                     1,
                                     2,
                                     3,
                                     4};
            send(fd, reply, 4 + extra, MSG_NOSIGNAL);
        };
        const int refused = accept(listener, nullptr, nullptr);
        // This verdict is the one the first connect below must report as E_ACCESSDENIED.
        answer(refused, 0xC0000022, 0);
        close(refused);
        const int full = accept(listener, nullptr, nullptr);
        // Any other failing verdict is handed through HResultFromNt, which gives 0xD0000246 here.
        answer(full, 0xC0000246, 0);
        close(full);
        const int accepted = accept(listener, nullptr, nullptr);
        answer(accepted, 0, 0);
        std::uint8_t request[64];
        // 4 bytes of output size word plus the 3 message bytes.
        EXPECT_EQ(recv(accepted, request, sizeof request, 0), 4 + 3);
        EXPECT_EQ(request[0], 2);  // the client's output buffer size
        // Four reply bytes are offered where the client has room for 2, so only 1 and 2 arrive.
        answer(accepted, 0, 4);
        // An empty message is just the size word.
        EXPECT_EQ(recv(accepted, request, sizeof request, 0), 4);
        // A failing status on a message comes back as HResultFromNt of it, here 0xD000000D.
        answer(accepted, 0xC000000D, 0);
        close(accepted);
    });
    PortHandle port;
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\QBXInPort", 0, nullptr, 0, nullptr, port), E_ACCESSDENIED);
    EXPECT_EQ(FilterConnectCommunicationPort(u"\\QBXInPort", 0, nullptr, 0, nullptr, port),
              HResultFromNt(static_cast<std::int32_t>(0xC0000246)));
    EXPECT_EQ(HResultFromNt(static_cast<std::int32_t>(0xC0000246)), HResult(0xD0000246));
    ASSERT_EQ(FilterConnectCommunicationPort(u"\\QBXInPort", 0, nullptr, 0, nullptr, port), S_OK);
    const std::uint8_t message[3] = {7, 8, 9};
    std::uint8_t output[2] = {0, 0};
    std::uint32_t returned = 0;
    EXPECT_EQ(FilterSendMessage(port, message, 3, output, 2, &returned), S_OK);
    EXPECT_EQ(returned, 2u);  // never more than the buffer holds
    EXPECT_EQ(output[0], 1);
    EXPECT_EQ(output[1], 2);
    EXPECT_EQ(FilterSendMessage(port, nullptr, 0, nullptr, 0, &returned), HResult(0xD000000D));
    server.join();
    // The server has closed its end, so either the send fails or the receive gets 0 bytes. Both
    // paths give pipe not connected.
    EXPECT_EQ(FilterSendMessage(port, message, 3, nullptr, 0, nullptr), HResultFromWin32(ERROR_PIPE_NOT_CONNECTED));
    close(listener);
}

}  // namespace
}  // namespace qbx::platform
