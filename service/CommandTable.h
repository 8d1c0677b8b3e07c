#pragma once
// The commands of the HTTP interface, by their exact (case-sensitive) names.

#include "service/CommandContext.h"
#include "service/CommandText.h"

#include <string>
#include <string_view>

namespace qbx::service {

// Carries out the command `name` sent from client (an address) and gives the reply: "OK" or
// "NO", or the data key for GetQBXKey. Every command but CheckKeyStatus and CheckUserPW first
// needs a line "Auth=" with the current administrator password; without it the reply is "NO"
// and nothing is done. A name of no command answers "NO". Password checks are throttled per
// client; every failed check and every accepted password goes to the journal (never the
// password itself). Errors (a Level that is no integer, a refused settings write) throw.
std::string RunCommand(const CommandContext& context, std::string_view name, const CommandText& command,
                       std::string_view client);

}  // namespace qbx::service
