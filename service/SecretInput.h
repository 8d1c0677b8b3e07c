#pragma once
// A password or passphrase read as one line from standard input: on a terminal after a prompt,
// without echo; otherwise the first line as it is. A trailing CR is dropped.

#include "secret/Secret.h"

#include <istream>
#include <optional>
#include <ostream>
#include <string_view>

namespace qbx::service {

// input is read from the descriptor inputFd. Nothing when no line came. On a terminal with
// confirm set, the line is asked a second time and nothing is returned (with a message on err)
// when the two differ.
std::optional<secret::Secret> ReadSecretLine(std::istream& input, int inputFd, std::ostream& err,
                                             std::string_view prompt, bool confirm);

}  // namespace qbx::service
