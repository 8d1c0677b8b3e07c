/*
 * Listens on a kernel-chosen loopback port. On its own thread it takes one connection at a time,
 * dials the target port on loopback and copies bytes both ways, appending each chunk to recorded_
 * under mutex_ before forwarding it. The destructor sets stopping_ and joins. It can wait up to
 * 100 ms in Serve, or up to ten seconds while Pump waits on an idle connection.
 */
#include "Relay.h"

#include "HttpClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <stdexcept>

namespace qbx::service::test {
Relay::Relay(std::uint16_t port) : target_(port), listener_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address = Loopback(0);
    socklen_t length = sizeof address;
    if (!listener_ || ::bind(listener_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.Get(), 16) != 0 ||
        ::getsockname(listener_.Get(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the relay cannot listen");
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { Serve(); });
}

Relay::~Relay() {
    stopping_ = true;
    thread_.join();
}

std::string Relay::Recorded() const {
    std::lock_guard lock(mutex_);
    return recorded_;
}

void Relay::Serve() {
    pollfd ready{listener_.Get(), POLLIN, 0};
    while (!stopping_) {
        // A timeout or error just loops, so stopping_ is checked at least every 100 ms.
        if (::poll(&ready, 1, 100) != 1) continue;
        platform::UniqueFd client(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
        platform::UniqueFd server(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        const sockaddr_in address = Loopback(target_);
        // On any failure both descriptors close at the end of the iteration, and the accepted
        // client is dropped unanswered.
        if (!client || !server ||
            ::connect(server.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            continue;
        Pump(client.Get(), server.Get());
    }
}

// One connection at a time, until either side closes or nothing moves for ten seconds.
void Relay::Pump(int client, int server) {
    pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    char buffer[16384];
    while (!stopping_ && ::poll(ends, 2, 10000) > 0) {
        for (int i = 0; i < 2; ++i) {
            // POLLHUP and POLLERR are taken too, so a closed or broken end reaches recv, which
            // returns 0 or -1 and ends the pump.
            if ((ends[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
            const ssize_t got = ::recv(ends[i].fd, buffer, sizeof buffer, 0);
            if (got <= 0) return;
            {
                std::lock_guard lock(mutex_);
                recorded_.append(buffer, static_cast<std::size_t>(got));
            }
            // A short send ends the connection. MSG_NOSIGNAL turns a write to a closed peer into
            // an error instead of SIGPIPE.
            if (::send(ends[1 - i].fd, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL) != got) return;
        }
    }
}

}  // namespace qbx::service::test
