#include "service/SecretInput.h"

#include <termios.h>
#include <unistd.h>

#include <string>

namespace qbx::service {
namespace {

// Turns a terminal's echo off for its lifetime; does nothing on anything else.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd) {
        active_ = ::isatty(fd_) == 1 && ::tcgetattr(fd_, &saved_) == 0;
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(fd_, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

    bool Active() const noexcept { return active_; }

private:
    int fd_;
    termios saved_{};
    bool active_ = false;
};

std::optional<secret::Secret> ReadLine(std::istream& input, const EchoOff& echoOff, std::ostream& err,
                                       std::string_view prompt) {
    if (echoOff.Active()) err << prompt << std::flush;
    std::string line;
    const bool read = static_cast<bool>(std::getline(input, line));
    if (echoOff.Active()) err << '\n';
    if (line.ends_with('\r')) line.pop_back();
    secret::Secret taken = secret::Secret::Take(line);
    if (!read) return std::nullopt;
    return taken;
}

}  // namespace

std::optional<secret::Secret> ReadSecretLine(std::istream& input, int inputFd, std::ostream& err,
                                             std::string_view prompt, bool confirm) {
    const EchoOff echoOff(inputFd);
    std::optional<secret::Secret> first = ReadLine(input, echoOff, err, prompt);
    if (!first || !confirm || !echoOff.Active()) return first;
    const std::optional<secret::Secret> again = ReadLine(input, echoOff, err, "Again: ");
    if (again && *again == *first) return first;
    err << "QBX_S: the two entries differ\n";
    return std::nullopt;
}

}  // namespace qbx::service
