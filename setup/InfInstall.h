#pragma once
// Carrying out a section of an INF file through the service manager, as the INF tool (qbxinf)
// does for "DefaultInstall" and "DefaultUninstall" of QBXFlt.inf.
//
// Directives of an install or uninstall section:
//   AddService=NAME,SECTION   registers service NAME as SECTION describes it (an existing service
//                             of that name is left as it is)
//   DelService=NAME           stops service NAME, waiting for it to end, and deletes it
// Keys of a service section: DisplayName, ServiceType (own|kernel), StartType
// (boot|system|auto|demand|disabled), ErrorControl (ignore|normal|severe|critical), ServiceBinary,
// Argument (one per argument, in order), Dependencies (services it needs, started first) and
// StartBefore (services that start after it). In values, %01% is the INF's own folder and
// %ROOT% the root prefix of system paths (empty for "/").
#include "platform/Result.h"
#include "platform/Scm.h"
#include "setup/InfFile.h"

#include <filesystem>
#include <string_view>

namespace qbx::setup {

// The configuration that a service section describes, its values substituted.
platform::Result<platform::ServiceConfig> ServiceConfigOf(const InfSection& section,
                                                          const std::filesystem::path& infFolder);

platform::Status InstallHinfSection(const std::filesystem::path& inf, std::string_view section,
                                    platform::ServiceManager& manager);

}  // namespace qbx::setup
