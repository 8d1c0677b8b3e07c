#pragma once
// A program's journal and its audit records. A daemon's journal is its standard error, which the
// service manager keeps (the systemd journal, or <root>/var/log/qbx/<service>.log under the
// built-in one); each line goes out in one write, so lines from several threads never
// interleave. A command that an administrator runs by hand writes its audit records to the system
// log instead, since its standard error is a terminal. Audit records begin with a stable
// "QBX_EVENT=" word and never hold a secret.

#include <string>
#include <string_view>

namespace qbx::platform {

// Writes line + "\n" to standard error.
void WriteJournalLine(std::string_view line);

// Writes line to the system log (facility authpriv, level notice) under identifier, with the pid.
void WriteSystemLogLine(const char* identifier, std::string_view line);

// line with its control characters written as \xHH: a name from outside in a line (a debug line
// naming a file) cannot start a line of its own, which could pass for an audit record.
std::string JournalText(std::string_view line);

// A value of a record's NAME=VALUE field as it is written: a name chosen by someone else (a file,
// a program) can neither end the line nor pass for another field, since spaces, control
// characters and backslashes are written as \xHH.
std::string JournalValue(std::string_view value);

}  // namespace qbx::platform
