/*
 * Sends one readiness or status datagram to the socket named by NOTIFY_SOCKET, accepting a
 * filesystem path or an "@" abstract name.
 */
#include "platform/SdNotify.h"

#include "platform/UniqueFd.h"

#include <stddef.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cstring>

namespace qbx::platform {

bool SdNotify(std::string_view state) noexcept {
    const char* socketName = ::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || socketName[0] == '\0') return true;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(socketName);
    // The name plus the family field must fit sun_path; anything not starting with "/" or "@" is
    // refused.
    if (length >= sizeof address.sun_path || (socketName[0] != '/' && socketName[0] != '@')) return false;
    std::memcpy(address.sun_path, socketName, length);
    if (socketName[0] == '@') address.sun_path[0] = '\0';  // an abstract socket
    const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return false;
    // The length omits a terminating NUL, since an abstract name is matched by its exact byte
    // length.
    const auto addressLength = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    const ssize_t sent = ::sendto(fd.Get(), state.data(), state.size(), MSG_NOSIGNAL,
                                  reinterpret_cast<const sockaddr*>(&address), addressLength);
    // Only a complete send counts as success.
    return sent == static_cast<ssize_t>(state.size());
}

}  // namespace qbx::platform
