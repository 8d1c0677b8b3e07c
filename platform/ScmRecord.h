#pragma once
// What both service managers store of a service: its configuration as token lines, and the
// account its program runs as.

#include "platform/ProcessStart.h"
#include "platform/Result.h"
#include "platform/Scm.h"

#include <optional>
#include <string>
#include <string_view>

namespace qbx::platform {

struct ServiceRecord {
    std::string name;  // as created
    ServiceConfig config;
    bool markedForDeletion = false;
};

// Letters, digits and "_-.@:" only, at most 256 characters, so that a name is safe as a file
// and a unit name.
Status CheckServiceName(std::string_view name);

// The names of a service, a part of dependencies laid onto it and those dependencies.
Status CheckDependencyPart(std::string_view name, std::string_view part, const std::vector<std::string>& dependencies);

// The name as files are named after it: ASCII lower case, so that lookups ignore case.
std::string FoldedServiceName(std::string_view name);

// Each line starts with linePrefix (so that the record can live in comments of another file).
std::string SerializeRecord(const ServiceRecord& record, std::string_view linePrefix = "");
// Lines without linePrefix are skipped; nothing when the record is incomplete or malformed.
std::optional<ServiceRecord> ParseRecord(std::string_view text, std::string_view linePrefix = "");

// Nothing for the system account (root); the user's ids for any other account name.
Result<std::optional<ProcessAccount>> AccountOf(std::string_view account);

bool IsLocalSystem(std::string_view account);

// Boot, system and automatic services start with the machine.
bool StartsAtBoot(StartType type);

}  // namespace qbx::platform
