#pragma once
// A terminal's echo turned off for the lifetime of the object, for typing secrets. On anything
// that is not a terminal it does nothing and is not Active().

#include <termios.h>

namespace qbx::platform {

class EchoOff {
public:
    explicit EchoOff(int fd);
    ~EchoOff();
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool Active() const noexcept { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

}  // namespace qbx::platform
