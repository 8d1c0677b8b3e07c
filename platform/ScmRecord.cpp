/*
 * Converts a service's stored record to and from text lines, checks service names, and resolves
 * the account a service runs as. Four fixed tables pair each enum value with its word, and the
 * helpers below look the words up in either direction. SerializeRecord writes eight fixed lines
 * through EncodeLine, then "after" and "before" lines when those lists are non-empty. ParseRecord
 * reads lines back through DecodeLine and rebuilds the record only when all eight fixed fields
 * were seen. AccountOf turns an account name into user, group and supplementary group ids using
 * the system user and group databases.
 */
#include "platform/ScmRecord.h"

#include "platform/AsciiCase.h"
#include "platform/Tokens.h"

#include <algorithm>
#include <array>
#include <grp.h>
#include <pwd.h>
#include <utility>

namespace qbx::platform {
namespace {

// The words here are exactly what SerializeRecord writes and ParseRecord accepts, so renaming an
// entry makes records written before the change unreadable.
constexpr std::array<std::pair<ServiceType, std::string_view>, 2> TypeNames = {
    {{ServiceType::OwnProcess, "own"}, {ServiceType::KernelDriver, "kernel"}}};
constexpr std::array<std::pair<StartType, std::string_view>, 5> StartNames = {{{StartType::Boot, "boot"},
                                                                               {StartType::System, "system"},
                                                                               {StartType::Automatic, "auto"},
                                                                               {StartType::Demand, "demand"},
                                                                               {StartType::Disabled, "disabled"}}};
constexpr std::array<std::pair<ErrorControl, std::string_view>, 4> ErrorNames = {
    {{ErrorControl::Ignore, "ignore"},
     {ErrorControl::Normal, "normal"},
     {ErrorControl::Severe, "severe"},
     {ErrorControl::Critical, "critical"}}};
constexpr std::array<std::pair<ServiceState, std::string_view>, 4> StateNames = {
    {{ServiceState::Stopped, "STOPPED"},
     {ServiceState::StartPending, "START_PENDING"},
     {ServiceState::StopPending, "STOP_PENDING"},
     {ServiceState::Running, "RUNNING"}}};

// Scans the table in order and returns the word of the first row whose enum matches; a value
// missing from the table gives an empty view.
template <class Table, class Enum>
std::string_view NameIn(const Table& table, Enum value) {
    const auto found = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.first == value; });
    return found == table.end() ? std::string_view() : found->second;
}

// The match is exact and case-sensitive, so "Auto" or "auto " find no row and give nothing.
template <class Enum, class Table>
std::optional<Enum> ValueIn(const Table& table, std::string_view text) {
    const auto found = std::find_if(table.begin(), table.end(), [&](const auto& row) { return row.second == text; });
    return found == table.end() ? std::nullopt : std::optional<Enum>(found->first);
}

// Leaves target unchanged when parsing failed and returns that failure, which lets ParseRecord set
// the field and judge the line in one expression.
template <class Enum>
bool Assign(Enum& target, std::optional<Enum> parsed) {
    if (parsed) target = *parsed;
    return parsed.has_value();
}

}  // namespace

std::string_view ToText(ServiceType type) { return NameIn(TypeNames, type); }
std::string_view ToText(StartType type) { return NameIn(StartNames, type); }
std::string_view ToText(ErrorControl control) { return NameIn(ErrorNames, control); }
std::string_view ToText(ServiceState state) { return NameIn(StateNames, state); }

template <>
std::optional<ServiceType> FromText<ServiceType>(std::string_view text) {
    return ValueIn<ServiceType>(TypeNames, text);
}
template <>
std::optional<StartType> FromText<StartType>(std::string_view text) {
    return ValueIn<StartType>(StartNames, text);
}
template <>
std::optional<ErrorControl> FromText<ErrorControl>(std::string_view text) {
    return ValueIn<ErrorControl>(ErrorNames, text);
}

Status CheckServiceName(std::string_view name) {
    // Example: "web-1@host" passes, while "my service" fails on the space and "../x" fails on the
    // slash; "." and ".." are refused even though each character is allowed.
    const bool valid = !name.empty() && name.size() <= 256 && name != "." && name != ".." &&
                       std::all_of(name.begin(), name.end(), [](char c) {
                           return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                                  std::string_view("_-.@:").find(c) != std::string_view::npos;
                       });
    if (!valid) return Fail("The name is invalid: " + std::string(name));
    return Status::Ok();
}

// The service name is checked first, then the part, then each dependency in order; the first
// invalid name decides the error that is returned.
Status CheckDependencyPart(std::string_view name, std::string_view part, const std::vector<std::string>& dependencies) {
    for (const std::string_view checked : {name, part})
        if (Status valid = CheckServiceName(checked); !valid) return valid;
    for (const std::string& needed : dependencies)
        if (Status valid = CheckServiceName(needed); !valid) return valid;
    return Status::Ok();
}

std::string FoldedServiceName(std::string_view name) { return LowerAscii(name); }

// The command tokens follow the word "command" on one line. For example, {"/usr/bin/x", "-v"}
// becomes the tokens command, /usr/bin/x, -v.
std::string SerializeRecord(const ServiceRecord& record, std::string_view linePrefix) {
    const ServiceConfig& config = record.config;
    std::vector<std::string> command = {"command"};
    command.insert(command.end(), config.command.begin(), config.command.end());
    const std::vector<std::vector<std::string>> lines = {
        {"name", record.name},
        {"display", config.displayName},
        {"type", std::string(ToText(config.type))},
        {"start", std::string(ToText(config.startType))},
        {"error", std::string(ToText(config.errorControl))},
        {"account", config.account},
        command,
        {"deleted", record.markedForDeletion ? "1" : "0"},
    };
    std::string text;
    for (const std::vector<std::string>& line : lines) text += std::string(linePrefix) + EncodeLine(line) + "\n";
    // The ordering lines only when there is an ordering, so that records of services without
    // one read the same as before they existed.
    for (const auto& [field, names] : {std::pair{"after", &config.dependencies}, {"before", &config.startBefore}}) {
        if (names->empty()) continue;
        std::vector<std::string> line = {field};
        line.insert(line.end(), names->begin(), names->end());
        text += std::string(linePrefix) + EncodeLine(line) + "\n";
    }
    return text;
}

std::optional<ServiceRecord> ParseRecord(std::string_view text, std::string_view linePrefix) {
    ServiceRecord record;
    // Counts accepted lines of the eight fixed fields, not the "after" or "before" lines. A record
    // holding each fixed field once ends with 8, while a repeated field pushes the count past 8.
    int seen = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // On the last line find gives npos, so substr has already taken the rest and the whole
        // remainder is dropped here, which ends the loop.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.starts_with(linePrefix)) continue;
        line.remove_prefix(linePrefix.size());
        const std::optional<std::vector<std::string>> tokens = DecodeLine(line);
        if (!tokens || tokens->empty()) return std::nullopt;
        const std::string& field = tokens->front();
        if (field == "command") {
            record.config.command.assign(tokens->begin() + 1, tokens->end());
            ++seen;
            continue;
        }
        // Any number of names is allowed here, including none, and a later line for the same word
        // replaces the earlier list.
        if (field == "after" || field == "before") {
            (field == "after" ? record.config.dependencies : record.config.startBefore)
                .assign(tokens->begin() + 1, tokens->end());
            continue;
        }
        // Every other field takes exactly one value; "name" with no value or with two values makes
        // the whole record invalid.
        if (tokens->size() != 2) return std::nullopt;
        const std::string& value = (*tokens)[1];
        bool known = true;
        if (field == "name")
            record.name = value;
        else if (field == "display")
            record.config.displayName = value;
        else if (field == "account")
            record.config.account = value;
        else if (field == "deleted")
            record.markedForDeletion = value == "1";
        else if (field == "type")
            known = Assign(record.config.type, FromText<ServiceType>(value));
        else if (field == "start")
            known = Assign(record.config.startType, FromText<StartType>(value));
        else if (field == "error")
            known = Assign(record.config.errorControl, FromText<ErrorControl>(value));
        else
            known = false;
        if (!known) return std::nullopt;
        ++seen;
    }
    // A record with no command, or whose name would not pass CreateService's check, is refused
    // even when every line parsed.
    if (seen != 8 || record.config.command.empty() || !CheckServiceName(record.name)) return std::nullopt;
    return record;
}

bool StartsAtBoot(StartType type) {
    return type == StartType::Boot || type == StartType::System || type == StartType::Automatic;
}

bool IsLocalSystem(std::string_view account) { return SameIgnoringCase(account, LocalSystemAccount); }

Result<std::optional<ProcessAccount>> AccountOf(std::string_view account) {
    // Success with no ids means the service runs as the system account.
    if (IsLocalSystem(account)) return std::optional<ProcessAccount>();
    const std::string name(account);
    struct passwd entry {};
    struct passwd* found = nullptr;
    // getpwnam_r stores the entry's strings in this caller-owned buffer, so entry stays valid only
    // as long as buffer does.
    std::vector<char> buffer(16384);
    if (::getpwnam_r(name.c_str(), &entry, buffer.data(), buffer.size(), &found) != 0 || found == nullptr)
        return Fail("The account name is invalid or does not exist: " + name);
    ProcessAccount user{entry.pw_uid, entry.pw_gid, {}};
    int count = 64;
    user.groups.resize(static_cast<std::size_t>(count));
    // When the user is in more groups than the array holds, getgrouplist returns -1 and sets count
    // to the number needed. The array is then grown and the call repeated.
    if (::getgrouplist(name.c_str(), entry.pw_gid, user.groups.data(), &count) < 0) {
        user.groups.resize(static_cast<std::size_t>(count));
        ::getgrouplist(name.c_str(), entry.pw_gid, user.groups.data(), &count);
    }
    // Trims the array to the number of groups actually written. For example, 3 groups shrink it
    // from 64 to 3.
    user.groups.resize(static_cast<std::size_t>(count));
    return std::optional<ProcessAccount>(user);
}

}  // namespace qbx::platform
