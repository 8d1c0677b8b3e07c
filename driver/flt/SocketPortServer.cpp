/*
 * Serves a CommunicationPort over a local SOCK_SEQPACKET socket. Start checks and binds the socket
 * file, the constructor launches one thread running Serve, and the destructor stops that thread
 * through a pipe. Serve polls the wake pipe, the listener and every client. Each accepted root
 * peer is connected to the port, and each well-formed datagram becomes one SendMessage whose
 * status word and output go back in one reply. Clients leave the port through Disconnect when they
 * hang up, when a reply cannot be sent, or when the server stops.
 */
#include "SocketPortServer.h"

#include "PortWire.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace qbx::flt {
namespace {

// One connected peer: its socket and the port connection it was given, which Serve releases
// together.
struct SocketClient {
    int fd;
    CommunicationPort::ConnectionPtr connection;
};

// Refuses an empty path and one that would not fit in sun_path with its terminating zero, so the
// copy below always includes the terminator.
bool FillAddress(const std::string& path, sockaddr_un& address) {
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// True when a server already answers on the socket file.
bool SomeoneListens(const sockaddr_un& address) {
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    // Only a successful connect means a listener is bound; any failure, including a missing file
    // or a refused connect to a stale one, counts as nobody listening.
    const bool listens = connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return listens;
}

// Replies never wait: a client that does not read its answers cannot hold the port up.
constexpr int ReplyFlags = MSG_NOSIGNAL | MSG_DONTWAIT;

// Sends one word as its own datagram; the result is ignored, so a client whose receive queue is
// full simply misses it.
void SendWord(int fd, std::uint32_t value) {
    std::uint8_t word[wire::WordBytes];
    wire::PutWord(word, value);
    (void)send(fd, word, sizeof word, ReplyFlags);
}

void SendStatus(int fd, NTSTATUS status) { SendWord(fd, static_cast<std::uint32_t>(status)); }

}  // namespace

// The probe connect runs before any stale file is unlinked, so a live server's socket file is
// never removed; lstat does not follow a symlink, so a link or any non-socket file at the path is
// refused.
NTSTATUS SocketPortServer::Start(CommunicationPort& port, std::string path, PeerProcess peerProcess,
                                 std::unique_ptr<SocketPortServer>& server) {
    sockaddr_un address;
    if (!FillAddress(path, address)) return STATUS_OBJECT_NAME_NOT_FOUND;
    if (SomeoneListens(address)) return STATUS_OBJECT_NAME_COLLISION;
    struct stat existing;
    if (lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) return STATUS_OBJECT_NAME_COLLISION;
        unlink(path.c_str());  // left behind by a server that is gone
    }
    const int listener = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (listener < 0) return STATUS_INSUFFICIENT_RESOURCES;
    int wake[2] = {-1, -1};
    // The socket is created 0600 so that no other user can even reach the peer check.
    const mode_t oldMask = umask(0177);
    const bool bound = bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    umask(oldMask);
    if (!bound || listen(listener, 128) != 0 || pipe2(wake, O_CLOEXEC) != 0) {
        const NTSTATUS status = errno == EADDRINUSE ? STATUS_OBJECT_NAME_COLLISION : STATUS_UNSUCCESSFUL;
        // The socket file exists only once bind has succeeded, so only then is it removed.
        if (bound) unlink(path.c_str());
        close(listener);
        return status;
    }
    // The constructor starts the serving thread, so the server is already accepting when Start
    // returns success.
    server.reset(new SocketPortServer(port, std::move(path), std::move(peerProcess), listener, wake[0], wake[1]));
    return STATUS_SUCCESS;
}

SocketPortServer::SocketPortServer(CommunicationPort& port, std::string path, PeerProcess peerProcess, int listener,
                                   int wakeRead, int wakeWrite)
    : port_(port), path_(std::move(path)), peerProcess_(std::move(peerProcess)), listener_(listener),
      wakeRead_(wakeRead), wakeWrite_(wakeWrite), thread_([this] { Serve(); }) {}

// The byte on the wake pipe makes Serve's poll return and leave its loop; joining before the
// closes keeps the thread from using descriptors that are already closed.
SocketPortServer::~SocketPortServer() {
    const char stop = 1;
    (void)write(wakeWrite_, &stop, 1);
    thread_.join();
    unlink(path_.c_str());
    close(listener_);
    close(wakeRead_);
    close(wakeWrite_);
}

void SocketPortServer::Serve() {
    std::vector<SocketClient> clients;
    // One byte longer than the largest valid request, so that with MSG_TRUNC a too-long datagram
    // is told apart from one of exactly the maximum size.
    std::vector<std::uint8_t> request(wire::WordBytes + wire::MaxInputBytes + 1);

    const auto accept = [&] {
        const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        ucred peer{};
        socklen_t size = sizeof peer;
        // SO_PEERCRED gives the peer's credentials from its connect; any uid but 0 gets
        // ACCESS_DENIED and is closed without reaching the port.
        if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || peer.uid != 0) {
            SendStatus(fd, STATUS_ACCESS_DENIED);
            close(fd);
            return;
        }
        CommunicationPort::ConnectionPtr connection;
        // Without a PeerProcess the port gets a null process; the client hears the port's status
        // first and is kept only on success.
        const NTSTATUS status = port_.Connect(peerProcess_ ? peerProcess_(peer.pid) : nullptr, connection);
        SendStatus(fd, status);
        if (!NT_SUCCESS(status)) {
            close(fd);
            return;
        }
        clients.push_back({fd, std::move(connection)});
    };

    // One request of a client; false when the client has gone.
    const auto serve = [&](SocketClient& client, short events) {
        // MSG_TRUNC makes recv return the datagram's full length even when it exceeds the buffer,
        // which the size check below relies on.
        const ssize_t received = recv(client.fd, request.data(), request.size(), MSG_TRUNC | MSG_DONTWAIT);
        // EAGAIN and EINTR keep the client; any other receive error drops it.
        if (received < 0) return errno == EAGAIN || errno == EINTR;
        // An empty datagram and the end of the stream both read as 0 bytes; only the latter hangs up.
        if (received == 0 && (events & (POLLHUP | POLLRDHUP)) != 0) return false;
        const auto size = static_cast<std::size_t>(received);
        // A datagram shorter than the output-size word, or of request.size() bytes or more (that
        // is, beyond WordBytes + MaxInputBytes), gets INVALID_PARAMETER and the client stays
        // connected.
        if (size < wire::WordBytes || size >= request.size()) {
            SendStatus(client.fd, STATUS_INVALID_PARAMETER);
            return true;
        }
        // The leading word is how many output bytes the client will accept; the rest of the
        // datagram is the input.
        const std::uint32_t outputSize = wire::GetWord(request.data());
        if (outputSize > wire::MaxOutputBytes) {
            SendStatus(client.fd, STATUS_INVALID_PARAMETER);
            return true;
        }
        // Exactly the bytes received: the filter can read nothing beyond them.
        std::vector<std::uint8_t> input(request.begin() + wire::WordBytes, request.begin() + received);
        // The status word goes first and the port writes its output straight after it.
        std::vector<std::uint8_t> reply(wire::WordBytes + outputSize);
        std::uint32_t returned = 0;
        const NTSTATUS status =
            port_.SendMessage(*client.connection, input.data(), static_cast<std::uint32_t>(input.size()),
                              reply.data() + wire::WordBytes, outputSize, returned);
        wire::PutWord(reply.data(), static_cast<std::uint32_t>(status));
        // Only the status word and the returned bytes are sent; a send that fails, including one
        // that would block, ends the client.
        return send(client.fd, reply.data(), wire::WordBytes + returned, ReplyFlags) >= 0;
    };

    for (;;) {
        // Rebuilt each round because clients come and go: index 0 is the wake pipe, 1 the
        // listener, and client i sits at i + 2.
        std::vector<pollfd> watched{{wakeRead_, POLLIN, 0}, {listener_, POLLIN, 0}};
        for (const SocketClient& client : clients) watched.push_back({client.fd, POLLIN | POLLRDHUP, 0});
        if (poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Any event on the wake pipe stops the server before this round's requests are served.
        if (watched[0].revents != 0) break;
        // Walks backwards so erasing a client leaves the indices of those not yet visited, and
        // their pollfd entries at i + 2, in step.
        for (std::size_t i = clients.size(); i-- > 0;) {
            const short events = watched[i + 2].revents;
            if (events == 0) continue;
            if (serve(clients[i], events)) continue;
            port_.Disconnect(*clients[i].connection);
            close(clients[i].fd);
            clients.erase(clients.begin() + static_cast<std::ptrdiff_t>(i));
        }
        // Accepting after the client loop keeps the new client out of this round, whose pollfd
        // list does not contain it.
        if ((watched[1].revents & POLLIN) != 0) accept();
    }
    // On stop each remaining client is disconnected from the port before its socket closes.
    for (SocketClient& client : clients) {
        port_.Disconnect(*client.connection);
        close(client.fd);
    }
}

}  // namespace qbx::flt
