/*
 * Opens a nonblocking netlink connector socket, subscribes it to the kernel's process events and
 * reads them. The constructor leaves the socket closed when creating or subscribing fails. Pending
 * peeks at the queue without taking anything, and Drain hands each queued exec, user change and
 * exit event to a callback, with Lost wherever the kernel dropped some. A loss seen by Pending is
 * kept in lost_ until the next Drain reports it.
 */
#include "driver/fuse/ProcessEvents.h"

#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace qbx::fuse {

namespace {

// Binding to the CN_IDX_PROC group and then sending PROC_CN_MCAST_LISTEN to the connector starts
// delivery of process events to this socket.
bool Subscribe(int socket) noexcept {
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = CN_IDX_PROC;
    if (::bind(socket, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return false;
    // One netlink message: its header, the connector's, and the operation.
    constexpr std::size_t Length = NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op));
    // The netlink header comes first, the connector header at NLMSG_HDRLEN, and right after it the
    // operation as the connector's payload of message.len bytes.
    alignas(nlmsghdr) std::uint8_t request[Length]{};
    nlmsghdr header{};
    header.nlmsg_len = Length;
    header.nlmsg_type = NLMSG_DONE;
    cn_msg message{};
    message.id.idx = CN_IDX_PROC;
    message.id.val = CN_VAL_PROC;
    message.len = sizeof(proc_cn_mcast_op);
    const proc_cn_mcast_op operation = PROC_CN_MCAST_LISTEN;
    std::memcpy(request, &header, sizeof header);
    std::memcpy(request + NLMSG_HDRLEN, &message, sizeof message);
    std::memcpy(request + NLMSG_HDRLEN + sizeof message, &operation, sizeof operation);
    // Only a send of the full length counts as subscribed.
    return ::send(socket, request, Length, 0) == static_cast<ssize_t>(Length);
}

}  // namespace

ProcessEvents::ProcessEvents() noexcept
    : socket_(::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_CONNECTOR)) {
    // A socket that opened but could not subscribe is closed, so Available() is false.
    if (socket_ && !Subscribe(socket_.Get())) socket_.Reset();
    if (socket_) {
        // Room for bursts of process starts and ends between two requests.
        const int bytes = 4 * 1024 * 1024;
        ::setsockopt(socket_.Get(), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    }
}

bool ProcessEvents::Pending() noexcept {
    char first;
    for (;;) {
        // Peeking one byte shows whether a datagram is queued without removing it.
        if (::recv(socket_.Get(), &first, sizeof first, MSG_PEEK | MSG_DONTWAIT) >= 0) return true;
        if (errno == EINTR) continue;
        // The look took the report of dropped events: the next drain makes it.
        if (errno == ENOBUFS) lost_.store(true);
        // Other errors, such as EAGAIN for an empty queue, report something pending only if a loss
        // still waits to be told.
        return lost_.load();
    }
}

void ProcessEvents::Drain(Sink sink, void* context) noexcept {
    // exchange clears the flag as it reads it, so each loss seen by Pending is reported once.
    if (lost_.exchange(false)) sink({Kind::Lost, 0, 0}, context);
    alignas(nlmsghdr) char buffer[8192];
    for (;;) {
        const ssize_t got = ::recv(socket_.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            // ENOBUFS means the receive buffer overflowed and events were dropped; reading goes on
            // with what is still queued.
            if (errno == ENOBUFS) {
                sink({Kind::Lost, 0, 0}, context);
                continue;
            }
            return;  // nothing more queued
        }
        auto length = static_cast<unsigned>(got);
        // One datagram may hold several netlink messages; NLMSG_OK stops at the end of the bytes
        // received or at a truncated header.
        for (auto* header = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(header, length);
             header = NLMSG_NEXT(header, length)) {
            const auto* message = static_cast<const cn_msg*>(NLMSG_DATA(header));
            // A payload too short for a proc_event is skipped; the copy into a local avoids
            // reading through a misaligned pointer.
            if (message->len < sizeof(proc_event)) continue;
            proc_event event;
            std::memcpy(&event, message->data, sizeof event);
            // Only exec, user change and exit events are passed on; fork and every other kind is
            // ignored.
            switch (event.what) {
                case proc_event::PROC_EVENT_EXEC:
                    sink({Kind::Exec, event.event_data.exec.process_pid, event.event_data.exec.process_tgid}, context);
                    break;
                case proc_event::PROC_EVENT_UID:
                    sink({Kind::UserChange, event.event_data.id.process_pid, event.event_data.id.process_tgid},
                         context);
                    break;
                case proc_event::PROC_EVENT_EXIT:
                    sink({Kind::Exit, event.event_data.exit.process_pid, event.event_data.exit.process_tgid}, context);
                    break;
                default:
                    break;
            }
        }
    }
}

}  // namespace qbx::fuse
