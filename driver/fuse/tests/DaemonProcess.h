#pragma once
// QBXFlt started as the service manager would start it: with a notification socket of the
// test's own, its standard error kept in a file. Killed, if still running, when destroyed.

#include "driver/fuse/tests/FuseTestSupport.h"
#include "platform/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace qbx::fuse::test {

class DaemonProcess {
public:
    explicit DaemonProcess(const std::vector<std::string>& arguments);
    DaemonProcess(const DaemonProcess&) = delete;
    DaemonProcess& operator=(const DaemonProcess&) = delete;
    ~DaemonProcess();

    pid_t Pid() const { return pid_; }
    // The next message to the notification socket, or "" when none came within limit.
    std::string NextState(std::chrono::milliseconds limit = std::chrono::seconds(10));
    void Signal(int signal) const;
    // The exit code, 128 + the signal when a signal ended it, -1 when it did not end in time.
    int WaitExit(std::chrono::milliseconds limit = std::chrono::seconds(10));
    std::string ErrorOutput() const;

private:
    TempFolder scratch_;
    platform::UniqueFd notify_;
    pid_t pid_ = -1;
};

}  // namespace qbx::fuse::test
