#include "platform/Journal.h"

#include <syslog.h>
#include <unistd.h>

#include <cstdio>

namespace qbx::platform {

void WriteJournalLine(std::string_view line) {
    const std::string text = std::string(line) + "\n";
    (void)!::write(STDERR_FILENO, text.data(), text.size());
}

void WriteSystemLogLine(const char* identifier, std::string_view line) {
    const std::string text(line);
    ::openlog(identifier, LOG_PID, LOG_AUTHPRIV);
    ::syslog(LOG_NOTICE, "%s", text.c_str());
    ::closelog();
}

std::string JournalValue(std::string_view value) {
    std::string written;
    written.reserve(value.size());
    for (const char c : value) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || byte == '\\') {
            char escaped[5];
            std::snprintf(escaped, sizeof escaped, "\\x%02x", byte);
            written += escaped;
        } else {
            written += c;
        }
    }
    return written;
}

}  // namespace qbx::platform
