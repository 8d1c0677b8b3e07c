/*
 * Opens the data module from --settings or the default settings and points it at the chosen
 * server, or marks the session unconfigured. Requests build on each other: Reach settles the
 * certificate, Login adds the administrator password, and FetchFileKey adds the data key. Each
 * returns the first exit code that is not Done. Failed turns dm_.LastAnswer into that exit code
 * and a warning.
 */
#include "console/qbxctl/CtlSession.h"

#include "console/U_Func.h"
#include "console/client/CertificateTrust.h"
#include "console/client/SecretInput.h"
#include "console/client/ServerPins.h"
#include "localization/LangStrings.h"
#include "localization/MessageKeys.h"
#include "platform/Profile.h"

#include <unistd.h>

#include <iostream>

namespace qbx::console::ctl {
namespace {

namespace key = localization::key;

// One line of standard input, shared by every secret read from it (current, then new).
std::optional<secret::Secret> StandardInputLine() {
    std::string line;
    if (!std::getline(std::cin, line)) return std::nullopt;
    // A trailing carriage return is dropped so CRLF input gives the same password. End of input
    // gives nothing.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return secret::Secret::Take(line);
}

std::string Where(const ServiceEndpoint& endpoint) { return PinKeyOf(endpoint.host, endpoint.port); }

}  // namespace

std::string Text(std::string_view key) {
    std::string text = localization::GetLangString(key);
    return text.empty() ? std::string(key) : text;
}

Session::Session(const CtlOptions& options, Output& output)
    : options_(options),
      output_(output),
      dm_(options.settings ? TDM::DataModuleCreate(*options.settings) : TDM::DataModuleCreate()) {
    std::string host = options.server.value_or(dm_.ServerHost);
    if (host.empty()) host = "127.0.0.1";
    const auto port = options.port ? platform::ParseProfileInteger(*options.port) : dm_.ServerPort;
    // The port must parse and lie in 1..65535; "0" or "70000" leaves the session unconfigured and
    // the server unset.
    if (!port || *port < 1 || *port > 65535) {
        output_.Warning("--port takes a port number");
        configured_ = false;
        return;
    }
    dm_.UseServer(host, *port);
}

bool Session::LocalAndStopped() { return dm_.LocalService && !ServiceRunning(); }

int Session::Failed(std::string_view failureKey) {
    // Answered means the service replied and refused (exit 1). A changed certificate is shown with
    // the pinned and the presented fingerprint (exit 3). An unknown certificate or no connection
    // falls through to the host:port message with dm_.LastError (exit 3).
    switch (dm_.LastAnswer) {
        case ServiceAnswer::Kind::Answered:
            output_.Warning(Text(failureKey));
            return Refused;
        case ServiceAnswer::Kind::CertificateChanged:
            output_.Warning(CertificateChangedText(dm_.Endpoint, dm_.PinnedFingerprint(), dm_.LastPresented));
            return Unreachable;
        case ServiceAnswer::Kind::UnknownCertificate:
        case ServiceAnswer::Kind::Unreachable:
            break;
    }
    output_.Warning(Text(key::SvcUnreach) + Where(dm_.Endpoint) + ": " + dm_.LastError);
    return Unreachable;
}

int Session::PasswordFailed(bool local, std::string_view failureKey) {
    // A local stopped service was sent no request, so LastAnswer says nothing about it and the
    // failure is a plain refusal.
    if (!local) return Failed(failureKey);
    output_.Warning(Text(failureKey));
    return Refused;
}

int Session::SettleCertificate() {
    // Any answer, even a refusal, proves the connection and certificate. Only an unknown
    // certificate leads to the trust decision.
    if (SendCommand(dm_, "CheckKeyStatus") || dm_.LastAnswer == ServiceAnswer::Kind::Answered) return Done;
    if (dm_.LastAnswer != ServiceAnswer::Kind::UnknownCertificate) return Failed(key::GetSevDataFal);
    if (!AcceptCertificate(dm_.Endpoint, dm_.LastPresented, options_.acceptFingerprint,
                           [this](const std::string& text) { output_.Warning(text); }))
        return Unreachable;
    // Asked once more after the certificate is accepted, and that answer decides.
    SendCommand(dm_, "CheckKeyStatus");
    return dm_.LastAnswer == ServiceAnswer::Kind::Answered ? Done : Failed(key::GetSevDataFal);
}

int Session::Reach() { return LocalAndStopped() ? Done : SettleCertificate(); }

int Session::Login() {
    if (const int reached = Reach(); reached != Done) return reached;
    // Read only after Reach succeeds, so nobody is prompted for a service that cannot be reached.
    const auto password = ReadPassword();
    if (!password) {
        output_.Warning(Text(key::NoPassword));
        return UsageError;
    }
    // Taken before the check, so PasswordFailed judges by the state the check ran under.
    const bool local = LocalAndStopped();
    if (CheckPassword(dm_, password->View())) return Done;
    return PasswordFailed(local, key::PWError);
}

int Session::FetchFileKey() {
    if (const int loggedIn = Login(); loggedIn != Done) return loggedIn;
    if (!GetFileKey(dm_).Empty()) return Done;
    return Failed(key::GetSevDataFal);
}

std::optional<secret::Secret> Session::ReadSecret(const std::optional<std::string>& file, const char* prompt,
                                                  bool confirm) {
    // A named file other than "-" goes to ReadSecretFile. "-", or no option while standard input
    // is not a terminal, reads one line. Otherwise the terminal is asked, twice when confirming,
    // and a mismatch gives a warning and nothing.
    if (file && *file != "-") return ReadSecretFile(*file);
    if (file || !::isatty(STDIN_FILENO)) return StandardInputLine();
    auto text = AskSecret(prompt);
    if (!text || !confirm) return text;
    if (const auto again = AskSecret("Again: "); !again || !(*again == *text)) {
        output_.Warning(Text(key::SetNewPWErr));
        return std::nullopt;
    }
    return text;
}

std::optional<secret::Secret> Session::ReadPassword() {
    return ReadSecret(options_.passwordFile, "Administrator password: ", false);
}

std::optional<secret::Secret> Session::ReadNewPassword() {
    return ReadSecret(options_.newPasswordFile, "New administrator password: ", true);
}

}  // namespace qbx::console::ctl
