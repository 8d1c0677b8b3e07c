#include "service/SetPassword.h"

#include "service/PasswordStore.h"

#include <termios.h>
#include <unistd.h>

#include <exception>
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

}  // namespace

int SetPasswordCommand(const std::filesystem::path& settings, std::istream& input, int inputFd, std::ostream& out,
                       std::ostream& err) {
    if (::geteuid() != 0) {
        err << "QBX_S: only root may set the administrator password\n";
        return 1;
    }
    std::string password;
    {
        const EchoOff echoOff(inputFd);
        if (echoOff.Active()) err << "New administrator password: " << std::flush;
        const bool read = static_cast<bool>(std::getline(input, password));
        if (echoOff.Active()) err << '\n';
        if (!read) {
            err << "QBX_S: no password on standard input\n";
            return 1;
        }
    }
    if (password.ends_with('\r')) password.pop_back();
    try {
        SetUserPassword(settings, ReadKeyTexts(settings), password);
    } catch (const std::exception& error) {
        err << "QBX_S: " << error.what() << '\n';
        return 1;
    }
    out << "The administrator password is stored in " << settings.string() << '\n';
    return 0;
}

}  // namespace qbx::service
