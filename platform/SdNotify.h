#pragma once
// Tells the service manager about the daemon's state (a unit of Type=notify): one datagram to
// the socket named by NOTIFY_SOCKET. Without that variable there is nobody to tell.

#include <string_view>

namespace qbx::platform {

// state: newline-separated assignments such as "READY=1". False when the variable is set and
// the message could not be sent.
bool SdNotify(std::string_view state) noexcept;

}  // namespace qbx::platform
