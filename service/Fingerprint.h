#pragma once
// QBX_S --fingerprint: prints the SHA-256 fingerprint of the command interface's certificate,
// the value a client compares when it first connects. The certificate is made first when the
// service has none yet, as its first start would.

#include <filesystem>
#include <ostream>

namespace qbx::service {

int FingerprintCommand(const std::filesystem::path& settings, std::ostream& out, std::ostream& err);

}  // namespace qbx::service
