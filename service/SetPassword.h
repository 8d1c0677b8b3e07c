#pragma once
// QBX_S --set-password: root stores a first or a new administrator password, read as one line
// from standard input (on a terminal without echo, asked twice). The password appears nowhere
// but in its stored form, a hash. The empty password is refused.

#include <filesystem>
#include <istream>
#include <ostream>

namespace qbx::service {

// input is read from the descriptor inputFd. Gives the program's exit code.
int SetPasswordCommand(const std::filesystem::path& settings, std::istream& input, int inputFd, std::ostream& out,
                       std::ostream& err);

}  // namespace qbx::service
