// The front of the command interface in this process, over plain HTTP: what reaches the handler,
// what the front answers itself, and a stop while clients are busy.

#include "platform/UniqueFd.h"
#include "service/HttpSev.h"

#include <gmock/gmock.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qbx::service::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class HttpFront : public ::testing::Test {
protected:
    void Start() {
        HttpSevOptions options;
        options.address.s_addr = htonl(INADDR_LOOPBACK);
        options.maxConnectionsPerAddress = 4;
        server_ = HttpSev::Start(options, [this](const HttpRequest& request) {
            std::unique_lock lock(mutex_);
            seen_.push_back(request.clientAddress + " " + request.documentPath);
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_; });
            return HttpReply{200, "OK"};
        });
    }

    void Release() {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

    void WaitForHandlers(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return seen_.size() >= count; });
    }

    platform::UniqueFd Connect(const char* from = "127.0.0.1") const {
        platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in local{};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote{};
        remote.sin_family = AF_INET;
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        remote.sin_port = htons(server_->Port());
        if (::bind(fd.Get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
            ::connect(fd.Get(), reinterpret_cast<const sockaddr*>(&remote), sizeof remote) != 0)
            return {};
        return fd;
    }

    static void Send(int fd, const std::string& bytes) {
        ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    }

    // Everything that comes until the server closes (or 10 s pass); "" when nothing came.
    static std::string ReadToEnd(int fd) {
        std::string answer;
        char buffer[4096];
        pollfd ready{fd, POLLIN, 0};
        while (::poll(&ready, 1, 10000) == 1) {
            const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            answer.append(buffer, static_cast<std::size_t>(got));
        }
        return answer;
    }

    // True once the server has closed the connection, within 10 s.
    static bool Closed(int fd) {
        pollfd ready{fd, POLLIN, 0};
        char byte = 0;
        return ::poll(&ready, 1, 10000) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
    }

    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> seen_;
    bool released_ = false;
    std::unique_ptr<HttpSev> server_;
};

// The handler sees the client's own address, not the front's socket pair.
TEST_F(HttpFront, TheHandlerSeesTheClientsAddress) {
    Release();
    Start();
    for (const char* from : {"127.0.0.1", "127.0.0.9"}) {
        const platform::UniqueFd client = Connect(from);
        ASSERT_TRUE(client);
        Send(client.Get(), "GET /AB%00 HTTP/1.1\r\nHost: a\r\n\r\n");
        const std::string answer = ReadToEnd(client.Get());
        EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK\r\n"));
        EXPECT_THAT(answer, HasSubstr("\r\n\r\nOK"));
    }
    EXPECT_THAT(seen_,
                ::testing::ElementsAre("127.0.0.1 /AB" + std::string(1, '\0'), "127.0.0.9 /AB" + std::string(1, '\0')));
}

// A head sent a byte at a time, with its body split from it, is handed on whole.
TEST_F(HttpFront, AHeadSentByteByByteIsHandedOnWhole) {
    Release();
    Start();
    const platform::UniqueFd client = Connect();
    ASSERT_TRUE(client);
    const std::string request = "\r\nPOST /CD HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nxyz";
    for (const char byte : request) Send(client.Get(), std::string(1, byte));
    EXPECT_THAT(ReadToEnd(client.Get()), StartsWith("HTTP/1.1 200 OK\r\n"));
    EXPECT_THAT(seen_, ::testing::ElementsAre("127.0.0.1 /CD"));
}

TEST_F(HttpFront, AMalformedHeadGetsOneAnswerAndNeverReachesTheHandler) {
    Release();
    Start();
    const platform::UniqueFd client = Connect();
    ASSERT_TRUE(client);
    Send(client.Get(), "GET /CD HTTP/1.1\r\nHost: a\r\nContent-Length: -1\r\n\r\n");
    const std::string answer = ReadToEnd(client.Get());
    EXPECT_THAT(answer, StartsWith("HTTP/1.1 400 Bad Request\r\nConnection: close\r\n"));
    EXPECT_EQ(answer.find("HTTP/1.", 1), std::string::npos) << answer;
    EXPECT_THAT(seen_, ::testing::IsEmpty());
}

// A stop while one request is in its handler, one head is half sent and one client has sent
// nothing: the stop waits for the handler, then every connection is closed and every thread
// joined. (Over TLS the same holds for the relays; the service's process tests stop it so.)
TEST_F(HttpFront, AStopWhileClientsAreBusyEndsEveryConnection) {
    Start();
    const platform::UniqueFd handled = Connect();
    const platform::UniqueFd halfSent = Connect();
    const platform::UniqueFd silent = Connect();
    ASSERT_TRUE(handled && halfSent && silent);
    Send(handled.Get(), "GET /EF HTTP/1.1\r\nHost: a\r\n\r\n");
    Send(halfSent.Get(), "GET /EF HTTP/1.1\r\nHo");
    WaitForHandlers(1);
    std::thread stop([this] { server_.reset(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop is under way
    Release();
    stop.join();
    const std::string answer = ReadToEnd(handled.Get());  // its answer, if the stop let it out
    EXPECT_TRUE(answer.empty() || answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(Closed(handled.Get()));
    EXPECT_TRUE(Closed(halfSent.Get()));
    EXPECT_TRUE(Closed(silent.Get()));
}

// Beyond the limit per address a connection is closed at once; another address is served.
TEST_F(HttpFront, ConnectionsBeyondThePerAddressLimitAreClosed) {
    Release();
    Start();
    std::vector<platform::UniqueFd> held;
    for (int i = 0; i < 4; ++i) held.push_back(Connect());
    const platform::UniqueFd fifth = Connect();
    ASSERT_TRUE(fifth);
    EXPECT_TRUE(Closed(fifth.Get()));
    const platform::UniqueFd other = Connect("127.0.0.2");
    Send(other.Get(), "GET /AB HTTP/1.1\r\nHost: a\r\n\r\n");
    EXPECT_THAT(ReadToEnd(other.Get()), StartsWith("HTTP/1.1 200 OK\r\n"));
}

}  // namespace
}  // namespace qbx::service::test
