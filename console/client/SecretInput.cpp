#include "SecretInput.h"

#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <fstream>

namespace qbx::console {
namespace {

std::string WithoutLineEnd(std::string line) {
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return line;
}

// Restores the terminal's modes when it goes out of scope.
class EchoOff {
public:
    explicit EchoOff(int fd) : fd_(fd), saved_(), active_(::tcgetattr(fd, &saved_) == 0) {
        if (!active_) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        active_ = ::tcsetattr(fd_, TCSAFLUSH, &quiet) == 0;
    }
    ~EchoOff() {
        if (active_) ::tcsetattr(fd_, TCSAFLUSH, &saved_);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;
    bool Active() const { return active_; }

private:
    int fd_;
    termios saved_;
    bool active_;
};

std::optional<std::string> AskTerminal(std::string_view prompt, bool quiet) {
    const platform::UniqueFd terminal(::open("/dev/tty", O_RDWR | O_CLOEXEC));
    if (!terminal) return std::nullopt;
    std::optional<EchoOff> echoOff;
    if (quiet && !echoOff.emplace(terminal.Get()).Active()) return std::nullopt;
    if (::write(terminal.Get(), prompt.data(), prompt.size()) < 0) return std::nullopt;
    std::string line;
    char c = 0;
    while (::read(terminal.Get(), &c, 1) == 1 && c != '\n') line += c;
    if (quiet) {
        [[maybe_unused]] const auto ended = ::write(terminal.Get(), "\n", 1);  // the typed line end was not shown
    }
    return WithoutLineEnd(line);
}

}  // namespace

std::optional<std::string> ReadSecretFile(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return WithoutLineEnd(line);
}

std::optional<std::string> AskSecret(std::string_view prompt) { return AskTerminal(prompt, true); }

std::optional<std::string> AskLine(std::string_view prompt) { return AskTerminal(prompt, false); }

}  // namespace qbx::console
