/*
 * Sends lines either to standard error or to the system log, and escapes outside text before it
 * goes into a line. JournalText and JournalValue share one Escape loop and differ only in which
 * bytes they rewrite as \xHH.
 */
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
    // Copied so that syslog gets a terminated string. Opening and closing the log around each line
    // keeps identifier in effect for this line only.
    const std::string text(line);
    ::openlog(identifier, LOG_PID, LOG_AUTHPRIV);
    ::syslog(LOG_NOTICE, "%s", text.c_str());
    ::closelog();
}

namespace {

template <class Escaped>
std::string Escape(std::string_view text, Escaped escaped) {
    std::string written;
    written.reserve(text.size());
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (escaped(byte)) {
            char code[5];
            // Four characters plus the terminator, so the byte 0x1b becomes the text \x1b.
            std::snprintf(code, sizeof code, "\\x%02x", byte);
            written += code;
        } else {
            written += c;
        }
    }
    return written;
}

}  // namespace

std::string JournalText(std::string_view line) {
    return Escape(line, [](unsigned char byte) { return byte < ' ' || byte == 0x7f; });
}

std::string JournalValue(std::string_view value) {
    return Escape(value, [](unsigned char byte) { return byte <= ' ' || byte == 0x7f || byte == '\\'; });
}

}  // namespace qbx::platform
