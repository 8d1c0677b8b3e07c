#pragma once
// Trust in a service's certificate on first contact, the way ssh trusts a host key: its
// fingerprint is shown, accepted by the fingerprint the user gave or by "yes" on the terminal,
// and then pinned in the user's settings. Used by every command-line client.

#include "console/client/ServiceRequest.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qbx::console {

// Where the client tells its user something (standard error, or a list of messages).
using Say = std::function<void(const std::string& text)>;

// True once presented is pinned for endpoint. offered: the fingerprint given on the command
// line (--accept-fingerprint), if any.
bool AcceptCertificate(const ServiceEndpoint& endpoint, const std::string& presented,
                       const std::optional<std::string>& offered, const Say& say);

// Why nothing was sent to a service whose certificate differs from the pinned one.
std::string CertificateChangedText(const ServiceEndpoint& endpoint, std::string_view pinned,
                                   std::string_view presented);

}  // namespace qbx::console
