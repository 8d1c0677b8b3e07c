#include "console/cipher/HexChain.h"
#include "console/client/ServiceRequest.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace qbx::console {
namespace {

// Answers exactly one HTTP request on 127.0.0.1 with a fixed status and body, and keeps the
// request line it was sent.
class OneShotServer {
public:
    OneShotServer(int status, std::string body) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            throw std::runtime_error("cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, status, body = std::move(body)] { Serve(status, body); });
    }
    ~OneShotServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    int Port() const { return port_; }
    const std::string& RequestLine() const { return requestLine_; }

private:
    void Serve(int status, const std::string& body) {
        const int peer = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (peer < 0) return;
        std::string request;
        char buffer[4096];
        while (request.find("\r\n\r\n") == std::string::npos) {
            const ssize_t got = ::recv(peer, buffer, sizeof buffer, 0);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        requestLine_ = request.substr(0, request.find("\r\n"));
        const std::string answer = "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Type: text/html\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
        [[maybe_unused]] const auto sent = ::send(peer, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(peer);
    }

    int listener_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::string requestLine_;
};

TEST(BuildCommandText, EndsEveryLineWithCrLfAndKeepsValuesAsTyped) {
    EXPECT_EQ(BuildCommandText("cSetKeyPlug", {}), "aFlag=cSetKeyPlug\r\n");
    EXPECT_EQ(BuildCommandText("SetUserPW", {{"Auth", " old=pw "}, {"Password", "a b=c"}}),
              "aFlag=SetUserPW\r\nAuth= old=pw \r\nPassword=a b=c\r\n");
}

TEST(SendRequest, SendsOneGetOfTheEncodedCommandTextAndReturnsTheBody) {
    OneShotServer server(200, "OK");
    const std::string text = BuildCommandText("CheckKeyStatus", {});
    const auto reply = SendRequest(BaseUrlOf("127.0.0.1", server.Port()), text, "qptkm");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(*reply, "OK");

    const std::string& line = server.RequestLine();
    ASSERT_EQ(line.rfind("GET /", 0), 0u) << line;
    const std::string path = line.substr(5, line.find(' ', 5) - 5);
    EXPECT_EQ(path.size(), 2 + 2 * text.size());
    EXPECT_EQ(cipher::HexChainDecode(path, "qptkm"), text);
}

struct ReplyCase {
    int status;
    std::string body;
    std::optional<std::string> reply;
};

class Replies : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(Replies, OnlyStatus200CountsAsReceived) {
    OneShotServer server(GetParam().status, GetParam().body);
    EXPECT_EQ(SendRequest(BaseUrlOf("127.0.0.1", server.Port()), "aFlag=x\r\n", "k"), GetParam().reply);
}

INSTANTIATE_TEST_SUITE_P(Cases, Replies,
                         ::testing::Values(ReplyCase{200, "NO", "NO"}, ReplyCase{200, "", ""},
                                           ReplyCase{200, "OK \r\n", "OK \r\n"},
                                           ReplyCase{500, "'$ZZ' is not a valid integer value", std::nullopt},
                                           ReplyCase{404, "", std::nullopt}));

TEST(SendRequest, UnreachableServiceGivesNothing) {
    int port = 0;
    {
        OneShotServer closed(200, "OK");  // a port that was free a moment ago
        port = closed.Port();
        SendRequest(BaseUrlOf("127.0.0.1", port), "aFlag=x\r\n", "k");
    }
    EXPECT_EQ(SendRequest(BaseUrlOf("127.0.0.1", port), "aFlag=x\r\n", "k"), std::nullopt);
}

}  // namespace
}  // namespace qbx::console
