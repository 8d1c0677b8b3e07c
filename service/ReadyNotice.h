#pragma once
// Tells the service manager that the service is running: the built-in manager through its state
// file, systemd through the notification socket it names in NOTIFY_SOCKET ("READY=1"). Nothing
// happens where neither is present.

namespace qbx::service {

void ReportRunning() noexcept;

}  // namespace qbx::service
