/*
 * Sends single lines to standard error, and audit events to the system log under the ident QBX_S
 * with the process id, the authpriv facility and notice level.
 */
#include "service/Journal.h"

#include <syslog.h>
#include <unistd.h>

#include <string>

namespace qbx::service {

void WriteJournalLine(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void WriteAdministratorEvent(std::string_view line) {
    const std::string text(line);
    ::openlog("QBX_S", LOG_PID, LOG_AUTHPRIV);
    ::syslog(LOG_NOTICE, "%s", text.c_str());
    ::closelog();
}

}  // namespace qbx::service
