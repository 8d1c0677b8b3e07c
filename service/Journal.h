#pragma once
// The service's journal: standard error, which the service manager keeps. Each line goes out
// in one write, so lines from request threads never interleave.

#include <string_view>

namespace qbx::service {

// Writes "QBX_S: " + line + "\n".
void WriteJournalLine(std::string_view line);

}  // namespace qbx::service
