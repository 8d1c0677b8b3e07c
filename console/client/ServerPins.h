#pragma once
// The fingerprints of the services' certificates this user has accepted, one per server and
// port, in section "Fingerprints" of the user's own settings file. A pin is written once, on
// the user's word; it is never replaced silently (a changed certificate is refused until the
// user removes the old pin).

#include "platform/Result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace qbx::console {

// $XDG_CONFIG_HOME/qbx/QBX.ini (~/.config/qbx/QBX.ini when the variable is unset).
std::filesystem::path UserSettingsPath();

// "host:port", the key of a server's pin.
std::string PinKeyOf(std::string_view host, int port);

// The accepted fingerprint, empty when there is none.
std::string PinnedFingerprint(const std::filesystem::path& settings, std::string_view host, int port);

// Stores the first pin of a server. The folder is created 0700 and the file 0600 when they do
// not exist; a server that already has a pin keeps it (that is a failure), even when two
// clients store one at the same moment.
platform::Status StorePin(const std::filesystem::path& settings, std::string_view host, int port,
                          std::string_view fingerprint);

}  // namespace qbx::console
