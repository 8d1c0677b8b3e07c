/*
 * Decides whether to trust a service certificate that is not pinned yet and, when accepted, stores
 * its fingerprint under the host and port in the user's settings. It also builds the text shown
 * when a pinned fingerprint no longer matches.
 */
#include "console/client/CertificateTrust.h"

#include "console/client/SecretInput.h"
#include "console/client/ServerPins.h"

namespace qbx::console {

bool AcceptCertificate(const ServiceEndpoint& endpoint, const std::string& presented,
                       const std::optional<std::string>& offered, const Say& say) {
    const std::string where = PinKeyOf(endpoint.host, endpoint.port);
    say("the service at " + where + " is not known yet. Its certificate's SHA-256 fingerprint is\n  " + presented);
    bool accepted = false;
    if (offered) {
        // The offered text counts only if FingerprintText turns it into exactly the presented
        // fingerprint.
        accepted = FingerprintText(*offered) == presented;
        if (!accepted) say("that is not the fingerprint given with --accept-fingerprint (" + *offered + ")");
    } else if (const auto answer = AskLine("Accept it and trust this certificate from now on (yes/no)? ")) {
        // Only the exact answer "yes" accepts. When AskLine gives no line, the user is told how to
        // accept with --accept-fingerprint instead.
        accepted = *answer == "yes";
    } else {
        say("compare it with the fingerprint of the service's certificate (on the server, as root: "
            "QBX_S --fingerprint) and accept it with --accept-fingerprint");
    }
    if (!accepted) return false;
    const auto settings = UserSettingsPath();
    // A failed store is reported and counts as not accepted.
    if (const auto stored = StorePin(settings, endpoint.host, endpoint.port, presented); !stored) {
        say(stored.Error());
        return false;
    }
    say("fingerprint stored in " + settings.string());
    return true;
}

std::string CertificateChangedText(const ServiceEndpoint& endpoint, std::string_view pinned,
                                   std::string_view presented) {
    const std::string where = PinKeyOf(endpoint.host, endpoint.port);
    return "the certificate of the service at " + where + " has changed; nothing was sent.\n" +
           "  accepted fingerprint:  " + FingerprintText(pinned).value_or(std::string(pinned)) + "\n" +
           "  presented fingerprint: " + std::string(presented) + "\n" +
           "If the service's certificate was replaced on purpose, remove the line for " + where +
           " from section\n[Fingerprints] of " + UserSettingsPath().string() + " and connect again.";
}

}  // namespace qbx::console
