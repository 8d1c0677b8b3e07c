#pragma once
// Starting programs: always with an argument vector handed to the program unchanged, never
// through a shell. A program name without "/" is looked up in PATH.

#include "platform/Result.h"

#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qbx::platform {

// Who a started program runs as, when not as the caller.
struct ProcessAccount {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

struct DetachedStart {
    std::vector<std::string> environment;         // "NAME=value" entries added to the caller's
    std::optional<std::string> workingDirectory;  // the caller's when not given
    std::optional<ProcessAccount> account;
    // Standard output and error appended to this file (created 0600 by the caller's account)
    // instead of going to /dev/null.
    std::optional<std::string> outputLog;
};

// The path exec would run for a program name: the name itself when it holds a "/", otherwise
// the first executable file of that name in PATH; nothing when there is none.
std::optional<std::string> FindProgram(const std::string& name);

// Starts the program detached from the caller: in a session of its own, standard streams on
// /dev/null (or output and errors to outputLog), no descriptor of the caller, and reparented so that it outlives the
// caller and is never the caller's child to reap. Succeeds once the program is running (its exec succeeded) and gives
// its process id.
Result<pid_t> StartDetached(const std::vector<std::string>& argv, const DetachedStart& how = {});

// The start of a program in the manner of WinExec: detached, as above; the result is above 31
// on success, otherwise a Windows error code: 2 program not found, 3 path not found, 5 access
// denied, 11 not an executable, 0 anything else.
unsigned WinExec(const std::vector<std::string>& argv);

struct ProcessOutput {
    int exitCode = -1;   // -1 when the program did not exit normally
    std::string output;  // standard output and standard error together
};

// Runs a program to its end, capturing what it prints; input is its standard input (a short
// text: it must fit the pipe, as it is written before the output is read).
Result<ProcessOutput> RunProcess(const std::vector<std::string>& argv, std::string_view input = {});

// Runs a program to its end; fails unless it exits with status 0, saying what it printed.
Status RunCommand(const std::vector<std::string>& argv);

}  // namespace qbx::platform
