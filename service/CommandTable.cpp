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

struct CommandRow {
    std::string_view name;
    bool guarded;  // needs the administrator password in "Auth"
    Action action;
};

constexpr std::array<CommandRow, 9> Rows{{
    {"CheckKeyStatus", false, [](const CommandContext& c, const CommandText&) { return QueryKeyStatus(c.port); }},
    {"cSetKeyPlug", true, [](const CommandContext& c, const CommandText&) { return PlugKey(c.port, c.dataKey); }},
    {"cSetKeyUnplug", true, [](const CommandContext& c, const CommandText&) { return UnplugKey(c.port); }},
    {"CanOutSet", true, [](const CommandContext& c, const CommandText&) { return AllowExport(c.port); }},
    {"CanOutClr", true, [](const CommandContext& c, const CommandText&) { return ForbidExport(c.port); }},
    {"SetDebug", true,
     [](const CommandContext& c, const CommandText& t) {
         return SetDebugLevel(c.port, static_cast<std::uint32_t>(StrToInt(t.ValueOrEmpty("Level"))));
     }},
    {"CheckUserPW", false,
     [](const CommandContext& c, const CommandText& t) {
         return CheckUserPassword(c.settings, c.keys, t.ValueOrEmpty("Password"));
     }},
    {"SetUserPW", true,
     [](const CommandContext& c, const CommandText& t) {
         return SetUserPassword(c.settings, c.keys, t.ValueOrEmpty("Password"));
     }},
    {"LockProc", true,
     [](const CommandContext& c, const CommandText&) { return EmergencyLock(c.port, c.settings, c.keyMaterial); }},
}};

constexpr std::string_view GetKeyCommand = "GetQBXKey";

bool Authorized(const CommandContext& context, const CommandText& command) {
    return CheckUserPassword(context.settings, context.keys, command.ValueOrEmpty("Auth"));
}

}  // namespace

std::string RunCommand(const CommandContext& context, std::string_view name, const CommandText& command) {
    if (name == GetKeyCommand) return Authorized(context, command) ? context.dataKey : "NO";
    const auto row = std::find_if(Rows.begin(), Rows.end(), [name](const CommandRow& r) { return r.name == name; });
    if (row == Rows.end() || (row->guarded && !Authorized(context, command))) return "NO";
    return row->action(context, command) ? "OK" : "NO";
}

}  // namespace qbx::service
