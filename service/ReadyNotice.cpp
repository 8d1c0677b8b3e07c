/*
 * Sends the readiness notice in turn: first ReportServiceRunning, whose result is ignored, then a
 * single "READY=1" datagram to the socket named in NOTIFY_SOCKET. Every failure is dropped
 * silently, so these noexcept calls never throw.
 */
#include "service/ReadyNotice.h"

#include "platform/Scm.h"
#include "platform/UniqueFd.h"

#include <sys/socket.h>
#include <sys/un.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace qbx::service {
namespace {

void NotifySystemd() noexcept {
    const char* socketName = std::getenv("NOTIFY_SOCKET");
    if (socketName == nullptr) return;
    const std::string_view name(socketName);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // Only absolute paths, and abstract names starting with "@", that fit in sun_path are used.
    // Any other value is ignored.
    if (name.empty() || name.size() >= sizeof address.sun_path || (name.front() != '/' && name.front() != '@')) return;
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name.front() == '@') address.sun_path[0] = '\0';  // an abstract socket
    const platform::UniqueFd fd(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return;
    constexpr std::string_view Ready = "READY=1";
    // The length counts exactly the name's bytes, so an abstract name is not padded with trailing
    // zeros that would change it.
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
    (void)::sendto(fd.Get(), Ready.data(), Ready.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address),
                   length);
}

}  // namespace

void ReportRunning() noexcept {
    (void)platform::ReportServiceRunning();
    NotifySystemd();
}

}  // namespace qbx::service
