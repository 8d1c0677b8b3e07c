#pragma once
// The administrator's commands for the key material, each for root only:
//   QBX_S --init-key         creates the key material of a new installation; refuses when
//                            material exists (it is never replaced)
//   QBX_S --export-key FILE  writes a backup sealed under a passphrase to FILE (mode 0600; an
//                            existing FILE is not overwritten)
//   QBX_S --import-key FILE  restores the material from such a backup and lifts the lock that
//                            LockProc set; refuses a wrong passphrase, a damaged file and
//                            different material already in place, changing nothing
// Passphrases are read as one line from standard input (on a terminal without echo; asked twice
// for an export). Each gives the program's exit code.

#include <filesystem>
#include <istream>
#include <ostream>

namespace qbx::service {

struct KeyCommandFiles {
    std::filesystem::path settings;
    std::filesystem::path keyMaterial;
};

int InitKeyCommand(const KeyCommandFiles& files, std::ostream& out, std::ostream& err);
int ExportKeyCommand(const KeyCommandFiles& files, const std::filesystem::path& backup, std::istream& input,
                     int inputFd, std::ostream& out, std::ostream& err);
int ImportKeyCommand(const KeyCommandFiles& files, const std::filesystem::path& backup, std::istream& input,
                     int inputFd, std::ostream& out, std::ostream& err);

}  // namespace qbx::service
