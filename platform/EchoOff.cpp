/*
 * Clears ECHO on a copy of the saved terminal settings. The destructor restores them only when
 * that change succeeded.
 */
#include "platform/EchoOff.h"

#include <unistd.h>

namespace qbx::platform {

EchoOff::EchoOff(int fd) : fd_(fd) {
    if (::isatty(fd_) != 1 || ::tcgetattr(fd_, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
}

EchoOff::~EchoOff() {
    if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
}

}  // namespace qbx::platform
