#pragma once
// The service's journal: standard error, which the service manager keeps. Each line goes out
// in one write, so lines from request threads never interleave. Audit records begin with a stable
// "QBX_EVENT=" word and never hold a secret.

#include <string_view>

namespace qbx::service {

// Writes line + "\n" to standard error.
void WriteJournalLine(std::string_view line);

// An audit record of an administrator's command run by hand (key material created, exported,
// imported): to the system log, where the journal keeps it, since standard error is the
// administrator's terminal.
void WriteAdministratorEvent(std::string_view line);

}  // namespace qbx::service
