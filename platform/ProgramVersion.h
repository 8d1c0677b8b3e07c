#pragma once
// `--version` of every program: the program's name and the version of the project it was built
// from (the version of the top CMakeLists), answered before anything else starts, so that a
// windowed program answers it without a display.

#include <string_view>

namespace qbx::platform {

// The project's version, "MAJOR.MINOR.PATCH".
std::string_view ProjectVersion() noexcept;

// When the first argument is "--version": prints "<program> <version>" on standard output and
// returns true (the program then ends with status 0).
bool AnswerVersionOption(int argc, const char* const* argv, std::string_view program);

}  // namespace qbx::platform
