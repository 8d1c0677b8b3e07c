/*
 * Turns the daemon's command line into DaemonOptions in one pass: each flag sets a field or
 * appends to a list, and a flag taking a value consumes the next argument. After the pass it
 * derives the ring thread count, fills the executable and user lists with their defaults when none
 * were given, and requires at least one folder. On failure it returns false with a one-line reason
 * in error, leaving options partly filled.
 */
#include "driver/fuse/DaemonOptions.h"

#include "driver/fuse/TrustedExecutables.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string_view>
#include <thread>

namespace qbx::fuse {

namespace {

// Accepts only text that is wholly a decimal number fitting unsigned: "12" passes, while "",
// "12x", "-1" and values beyond the type's range fail.
bool ParseCount(std::string_view text, unsigned& value) noexcept {
    const auto [end, failure] = std::from_chars(text.data(), text.data() + text.size(), value);
    return failure == std::errc() && end == text.data() + text.size();
}

}  // namespace

const char* const DaemonUsage =
    R"(usage: QBXFlt --attach DIR [--attach DIR ...] [--sqlserver-exe PATH ...] [--sqlserver-user NAME ...]
              [--stop-timeout SECONDS] [--threads N] [--direct-io] [--splice-read] [--splice-write]
              [--clone-fd] [--no-passthrough] [--ring-threads N] [--no-ring]
The protection filter: mounts itself over each folder given with --attach, keeps the first 8192
bytes of every database, log and backup file there enciphered on disk and deciphers them only for
the trusted database server. Runs as root, as the service QBXFlt, started by the service manager.
  --attach DIR          a folder to protect (repeatable)
  --sqlserver-exe PATH  a trusted database server executable (repeatable; default
                        /opt/mssql/bin/sqlservr): root-owned, writable by nobody else
  --sqlserver-user NAME a service account the database server runs as (repeatable; default
                        mssql); root is trusted only when named
  --stop-timeout SECS   at a stop, how long files still open are served (default 5)
  --threads N           worker threads per attached folder (default 16)
  --direct-io           serve every open without the page cache (protected files always are)
  --splice-read, --splice-write
                        move the data of unprotected files through pipes instead of copies
  --clone-fd            a device descriptor of its own for each worker thread
  --no-passthrough      serve files without a record through the daemon even where the kernel
                        could serve them itself (Linux 6.9 and later)
  --ring-threads N      where the kernel delivers requests through io_uring (Linux 6.14 and
                        later, fuse module parameter enable_uring=Y), the threads per CPU that
                        serve them (default: --threads divided by the CPUs, at least 1)
  --no-ring             serve every request through /dev/fuse
  --help                this text
  --version             the program's name and version
)";

bool ParseDaemonOptions(std::span<const char* const> arguments, DaemonOptions& options, std::string& error) {
    unsigned ringThreads = 0;
    bool ring = true;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view argument = arguments[i];
        // A value-taking flag at the end of the list has hasValue false, so it falls through to
        // the unknown-or-incomplete error instead of reading past the end.
        const bool hasValue = i + 1 < arguments.size();
        // Returns success at once, so nothing after --help is checked and no folder is required.
        if (argument == "--help" || argument == "-h") {
            options.help = true;
            return true;
        } else if (argument == "--attach" && hasValue) {
            // ++i consumes the next argument whatever it looks like, so in "--attach --threads"
            // the folder is "--threads".
            options.folders.emplace_back(arguments[++i]);
        } else if (argument == "--sqlserver-exe" && hasValue) {
            options.sqlServerExecutables.emplace_back(arguments[++i]);
        } else if (argument == "--sqlserver-user" && hasValue) {
            options.sqlServerUsers.emplace_back(arguments[++i]);
        } else if (argument == "--threads" && hasValue) {
            // A later --threads replaces an earlier one; 0 is refused.
            if (!ParseCount(arguments[++i], options.engine.maxThreads) || options.engine.maxThreads == 0) {
                error = "--threads wants a number above 0";
                return false;
            }
        } else if (argument == "--stop-timeout" && hasValue) {
            unsigned seconds = 0;
            // 0 is accepted and gives a grace of zero seconds.
            if (!ParseCount(arguments[++i], seconds)) {
                error = "--stop-timeout wants a number of seconds";
                return false;
            }
            options.stopGrace = std::chrono::seconds(seconds);
        } else if (argument == "--direct-io") {
            options.engine.directIo = true;
        } else if (argument == "--splice-read") {
            options.engine.spliceRead = true;
        } else if (argument == "--splice-write") {
            options.engine.spliceWrite = true;
        } else if (argument == "--clone-fd") {
            options.engine.cloneFd = true;
        } else if (argument == "--no-passthrough") {
            options.engine.passthrough = false;
        } else if (argument == "--ring-threads" && hasValue) {
            if (!ParseCount(arguments[++i], ringThreads) || ringThreads == 0) {
                error = "--ring-threads wants a number above 0";
                return false;
            }
        } else if (argument == "--no-ring") {
            // Applied only after the loop, so --no-ring wins over --ring-threads in either order.
            ring = false;
        } else {
            error = "unknown or incomplete argument: " + std::string(argument);
            return false;
        }
    }
    // Example: --threads 16 on 8 CPUs gives 2 ring threads; on 32 CPUs the quotient 0 is raised to
    // 1. The inner max turns a hardware_concurrency of 0 into 1, avoiding a division by zero.
    if (ring && ringThreads == 0)
        ringThreads = std::max(1u, options.engine.maxThreads / std::max(1u, std::thread::hardware_concurrency()));
    options.engine.ringThreads = ring ? ringThreads : 0;
    // Defaults apply only to an empty list, so any --sqlserver-exe or --sqlserver-user given
    // replaces the default instead of adding to it.
    if (options.sqlServerExecutables.empty()) options.sqlServerExecutables.emplace_back(DefaultSqlServerExecutable);
    if (options.sqlServerUsers.empty()) options.sqlServerUsers.emplace_back(DefaultSqlServerUser);
    // Checked after the loop, so --attach may come anywhere among the flags.
    if (options.folders.empty()) {
        error = "no folder to attach (--attach DIR)";
        return false;
    }
    return true;
}

}  // namespace qbx::fuse
