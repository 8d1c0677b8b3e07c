#pragma once
// QBX_S --set-password: root stores a first or a new administrator password, read as one line
// from standard input (not echoed on a terminal). The password appears nowhere but in its
// stored form.

#include <filesystem>
#include <istream>
#include <ostream>

namespace qbx::service {

// input is read from the descriptor inputFd; a terminal gets a prompt on err and no echo.
// Gives the program's exit code.
int SetPasswordCommand(const std::filesystem::path& settings, std::istream& input, int inputFd, std::ostream& out,
                       std::ostream& err);

}  // namespace qbx::service
