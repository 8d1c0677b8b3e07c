/*
 * Serves one communication port over a Unix SOCK_SEQPACKET socket: Start prepares the listening
 * file and a wake pipe, and the constructor starts a thread that polls the wake pipe, the listener
 * and each client in one loop. Each accepted root peer gets a port connection, and each datagram
 * it sends is one request answered by a status word and the filter's output. The destructor stops
 * the loop through the wake pipe, joins the thread and removes the file.
 */
#include "driver/host/SocketPortServer.h"

#include "wire/PortDatagram.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qbx::host {

struct SocketPortServer::Client {
    platform::UniqueFd Fd;
    CommunicationPort::ConnectionPtr Connection;
};

namespace {

bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path must hold the path and its terminating zero, so a path of sizeof sun_path bytes or
    // more is refused.
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

platform::UniqueFd SeqPacketSocket() { return platform::UniqueFd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0)); }

// True when a server already answers on the socket file.
bool SomeoneListens(const sockaddr_un& address) {
    const platform::UniqueFd probe = SeqPacketSocket();
    // Only a live listener accepts; a stale file left by a server that is gone refuses the
    // connect.
    return probe && connect(probe.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Replies never wait: a client that does not read its answers cannot hold the port up.
constexpr int ReplyFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

void SendStatus(int fd, flt::NTSTATUS status) {
    std::uint8_t word[wire::WordBytes];
    wire::PutLe32(word, static_cast<std::uint32_t>(status));
    (void)send(fd, word, sizeof word, ReplyFlags);
}

}  // namespace

flt::NTSTATUS SocketPortServer::Start(CommunicationPort& port, std::string path, PeerProcess peerProcess,
                                      std::unique_ptr<SocketPortServer>& server) {
    // The socket is bound under a name of its own and takes the port's name only once it
    // listens, so a client that finds the name is never refused.
    const std::string binding = path + ".binding";
    sockaddr_un address;
    sockaddr_un bindingAddress;
    if (!FillAddress(path, address) || !FillAddress(binding, bindingAddress)) return flt::STATUS_OBJECT_NAME_NOT_FOUND;
    if (SomeoneListens(address)) return flt::STATUS_OBJECT_NAME_COLLISION;
    for (const std::string& name : {path, binding}) {
        struct stat existing;
        if (lstat(name.c_str(), &existing) != 0) continue;
        // A file of another kind under either name is left alone and treated as taken.
        if (!S_ISSOCK(existing.st_mode)) return flt::STATUS_OBJECT_NAME_COLLISION;
        unlink(name.c_str());  // left behind by a server that is gone
    }
    platform::UniqueFd listener = SeqPacketSocket();
    if (!listener) return flt::STATUS_INSUFFICIENT_RESOURCES;
    // The socket is created 0600 so that no other user can even reach the peer check.
    const mode_t oldMask = umask(0177);
    const bool bound =
        bind(listener.Get(), reinterpret_cast<const sockaddr*>(&bindingAddress), sizeof bindingAddress) == 0;
    umask(oldMask);
    // listen comes before rename, so the name appears only for a socket that already queues
    // connections, up to 128 pending.
    const bool named = bound && listen(listener.Get(), 128) == 0 && rename(binding.c_str(), path.c_str()) == 0;
    int wake[2] = {-1, -1};
    if (!named || pipe2(wake, O_CLOEXEC) != 0) {
        const flt::NTSTATUS status = errno == EADDRINUSE ? flt::STATUS_OBJECT_NAME_COLLISION : flt::STATUS_UNSUCCESSFUL;
        // The bound file is at path once renamed, else still at the binding name; the listener
        // descriptor closes with its UniqueFd.
        if (bound) unlink((named ? path : binding).c_str());
        return status;
    }
    server.reset(new SocketPortServer(port, std::move(path), std::move(peerProcess), std::move(listener),
                                      platform::UniqueFd(wake[0]), platform::UniqueFd(wake[1])));
    return flt::STATUS_SUCCESS;
}

SocketPortServer::SocketPortServer(CommunicationPort& port, std::string path, PeerProcess peerProcess,
                                   platform::UniqueFd listener, platform::UniqueFd wakeRead,
                                   platform::UniqueFd wakeWrite)
    : port_(port),
      path_(std::move(path)),
      peerProcess_(std::move(peerProcess)),
      listener_(std::move(listener)),
      wakeRead_(std::move(wakeRead)),
      wakeWrite_(std::move(wakeWrite)),
      thread_([this] { Serve(); }) {}

SocketPortServer::~SocketPortServer() {
    // Any byte in the wake pipe makes poll return and Serve leave its loop.
    const char stop = 1;
    (void)write(wakeWrite_.Get(), &stop, 1);
    thread_.join();
    unlink(path_.c_str());
}

void SocketPortServer::Accept(std::vector<Client>& clients) {
    platform::UniqueFd fd(accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!fd) return;
    ucred peer{};
    socklen_t size = sizeof peer;
    // Only peers whose credentials show uid 0 are served; a refused peer gets one status word and
    // its descriptor closes on return.
    if (getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
        SendStatus(fd.Get(), flt::STATUS_ACCESS_DENIED);
        return;
    }
    CommunicationPort::ConnectionPtr connection;
    const flt::NTSTATUS status = port_.Connect(peerProcess_ ? peerProcess_(peer.pid) : nullptr, connection);
    SendStatus(fd.Get(), status);
    // A failed Connect still answered the peer; only successful connections are kept and polled.
    if (flt::NT_SUCCESS(status)) clients.push_back({std::move(fd), std::move(connection)});
}

bool SocketPortServer::ServeRequest(Client& client, short events, std::vector<std::uint8_t>& request) {
    const int fd = client.Fd.Get();
    // MSG_TRUNC makes recv return the datagram's full length even when it is larger than the
    // buffer.
    const ssize_t received = recv(fd, request.data(), request.size(), MSG_TRUNC | MSG_DONTWAIT);
    if (received < 0) return errno == EAGAIN || errno == EINTR;
    // An empty datagram and the end of the stream both read as 0 bytes; only the latter hangs up.
    if (received == 0 && (events & (POLLHUP | POLLRDHUP)) != 0) return false;
    const auto size = static_cast<std::size_t>(received);
    // Too short to hold the size word, or as long as the buffer or longer and so cut off; either
    // way the client stays connected.
    if (size < wire::WordBytes || size >= request.size()) {
        SendStatus(fd, flt::STATUS_INVALID_PARAMETER);
        return true;
    }
    const std::uint32_t outputSize = wire::GetLe32(request.data());
    if (outputSize > wire::MaxOutputBytes) {
        SendStatus(fd, flt::STATUS_INVALID_PARAMETER);
        return true;
    }
    // Exactly the bytes received: the filter can read nothing beyond them.
    std::vector<std::uint8_t> input(request.begin() + wire::WordBytes, request.begin() + received);
    std::vector<std::uint8_t> reply(wire::WordBytes + outputSize);
    std::uint32_t returned = 0;
    const flt::NTSTATUS status =
        port_.SendMessage(*client.Connection, input.data(), static_cast<std::uint32_t>(input.size()),
                          reply.data() + wire::WordBytes, outputSize, returned);
    wire::PutLe32(reply.data(), static_cast<std::uint32_t>(status));
    // Only the returned bytes follow the status; a failed send, such as a full peer buffer under
    // MSG_DONTWAIT, drops the client.
    return send(fd, reply.data(), wire::WordBytes + returned, ReplyFlags) >= 0;
}

void SocketPortServer::Serve() {
    std::vector<Client> clients;
    // One byte more than the largest accepted datagram, so an oversized one shows up as size >=
    // request.size().
    std::vector<std::uint8_t> request(wire::WordBytes + wire::MaxInputBytes + 1);
    for (;;) {
        // Rebuilt each pass as clients come and go: slot 0 is the wake pipe, slot 1 the listener,
        // client i is slot i + 2.
        std::vector<pollfd> watched{{wakeRead_.Get(), POLLIN, 0}, {listener_.Get(), POLLIN, 0}};
        for (const Client& client : clients) watched.push_back({client.Fd.Get(), POLLIN | POLLRDHUP, 0});
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (watched[0].revents != 0) break;
        // Walks back to front so erasing client i leaves the slots of those not yet visited in
        // place.
        for (std::size_t i = clients.size(); i-- > 0;) {
            const short events = watched[i + 2].revents;
            if (events == 0 || ServeRequest(clients[i], events, request)) continue;
            port_.Disconnect(*clients[i].Connection);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
        if ((watched[1].revents & POLLIN) != 0) Accept(clients);
    }
    for (Client& client : clients) port_.Disconnect(*client.Connection);
}

}  // namespace qbx::host
