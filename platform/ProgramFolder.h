#pragma once
// The program folder: the folder of the running program file, beside which a program finds its
// settings and language files.

#include <filesystem>

namespace qbx::platform {

// The folder of /proc/self/exe, unless SetProgramFolder chose another one for this process.
std::filesystem::path ProgramFolder();

// For a process that runs a program's code from elsewhere (tests): every later ProgramFolder()
// of this process gives folder.
void SetProgramFolder(std::filesystem::path folder);

}  // namespace qbx::platform
