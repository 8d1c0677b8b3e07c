/*
 * Carries out the HTTP interface's commands. A fixed table gives each name whether it needs the
 * administrator password, its audit word and its driver or settings action; CheckUserPW and
 * GetQBXKey are handled beside the table. RunCommand resolves the name, checks "Auth" through
 * PasswordMatches, which consults the shared throttle and journals refusals, then runs the action
 * and journals the outcome of guarded commands.
 */
#include "service/CommandTable.h"

#include "service/DriverLink.h"
#include "service/EmergencyLock.h"
#include "service/IntegerText.h"
#include "service/PasswordStore.h"

#include <algorithm>
#include <array>

namespace qbx::service {
namespace {

using Action = bool (*)(const CommandContext&, const CommandText&);

// Capture-free lambdas convert to Action pointers, which lets the table be constexpr.
struct CommandRow {
    std::string_view name;
    bool guarded;            // needs the administrator password in "Auth"
    std::string_view event;  // the audit record's word (QBX_EVENT=) of a guarded command
    Action action;
};

// find_if takes the first row of a name, so a duplicate name would never be reached. Only
// CheckKeyStatus is unguarded, and its empty event word is never journaled.
constexpr std::array<CommandRow, 8> Rows{{
    {"CheckKeyStatus", false, "", [](const CommandContext& c, const CommandText&) { return QueryKeyStatus(c.port); }},
    {"cSetKeyPlug", true, "protection-on",
     [](const CommandContext& c, const CommandText&) { return PlugKey(c.port, c.dataKey.View()); }},
    {"cSetKeyUnplug", true, "protection-off",
     [](const CommandContext& c, const CommandText&) { return UnplugKey(c.port); }},
    {"CanOutSet", true, "export-allowed",
     [](const CommandContext& c, const CommandText&) { return AllowExport(c.port); }},
    {"CanOutClr", true, "export-forbidden",
     [](const CommandContext& c, const CommandText&) { return ForbidExport(c.port); }},
    {"SetDebug", true, "debug-level",
     [](const CommandContext& c, const CommandText& t) {
         // The integer is converted to 32 bits unsigned, so a negative value wraps: -1 is sent as
         // 4294967295.
         return SetDebugLevel(c.port, static_cast<std::uint32_t>(StrToInt(t.ValueOrEmpty("Level"))));
     }},
    {"SetUserPW", true, "password-changed",
     [](const CommandContext& c, const CommandText& t) {
         // The new password comes from the "Password" line; the current one was already checked
         // from "Auth".
         return SetUserPassword(c.settings, t.ValueOrEmpty("Password"));
     }},
    {"LockProc", true, "lock",
     [](const CommandContext& c, const CommandText&) { return EmergencyLock(c.port, c.settings, c.keyMaterial); }},
}};

// These two names are absent from Rows: one answers a password check, the other replies with the
// key instead of OK.
constexpr std::string_view CheckPasswordCommand = "CheckUserPW";
constexpr std::string_view GetKeyCommand = "GetQBXKey";

// One audit record: a stable event word first, then who asked for what; never a secret.
void Journal(const CommandContext& context, std::string_view event, std::string_view client, std::string_view name,
             std::string_view what) {
    // For example "QBX_EVENT=lock client=c1 command=LockProc password accepted, answered OK".
    std::string line = "QBX_EVENT=";
    line.append(event).append(" client=").append(client).append(" command=").append(name).append(" ").append(what);
    context.journal(line);
}

// The empty password is no guess: it never matches and is neither throttled nor journaled.
bool PasswordMatches(const CommandContext& context, std::string_view name, std::string_view password,
                     std::string_view client) {
    // Returning before the throttle means an empty password costs the client no delay and leaves
    // its record unchanged.
    if (password.empty()) return false;
    // The delay is read before the check and waited out on the request's thread, so a throttled
    // client hears even a right answer late.
    const std::chrono::milliseconds delay = context.throttle.Delay(client);
    if (delay.count() > 0) context.wait(delay);
    if (CheckUserPassword(context.settings, context.keys, password)) {
        context.throttle.Succeeded(client);
        return true;
    }
    context.throttle.Failed(client);
    // The note records the wait, e.g. a 500 ms delay gives "wrong password (answered after 500
    // ms)".
    Journal(context, "auth-refused", client, name,
            delay.count() > 0 ? "wrong password (answered after " + std::to_string(delay.count()) + " ms)"
                              : std::string("wrong password"));
    return false;
}

}  // namespace

std::string RunCommand(const CommandContext& context, std::string_view name, const CommandText& command,
                       std::string_view client) {
    // A refusal is journaled inside PasswordMatches; only the accepted case is journaled here.
    if (name == CheckPasswordCommand) {
        const bool matches = PasswordMatches(context, name, command.ValueOrEmpty("Password"), client);
        if (matches) Journal(context, "login", client, name, "password accepted");
        return matches ? "OK" : "NO";
    }
    // GetQBXKey has no row, so for it row is Rows.end() and guarded comes from its name alone.
    const auto row = std::find_if(Rows.begin(), Rows.end(), [name](const CommandRow& r) { return r.name == name; });
    const bool guarded = name == GetKeyCommand || (row != Rows.end() && row->guarded);
    // An unknown name answers NO with no password check and no journal record.
    if (!guarded && row == Rows.end()) return "NO";
    // A missing or wrong Auth stops a guarded command before any action runs.
    if (guarded && !PasswordMatches(context, name, command.ValueOrEmpty("Auth"), client)) return "NO";
    if (name == GetKeyCommand) {
        Journal(context, "key-handed-out", client, name, "password accepted, the data key handed out");
        return std::string(context.dataKey.View());
    }
    // row is valid here: the only guarded name without a row returned above.
    const bool done = row->action(context, command);
    // The record follows the action, so an action that throws leaves no record of its own.
    if (guarded)
        Journal(context, row->event, client, name,
                done ? "password accepted, answered OK" : "password accepted, answered NO");
    return done ? "OK" : "NO";
}

}  // namespace qbx::service
