// SendCommand, GetProtectionStatus, GetFileKey and the password routines of U_Func.

#include "console/U_Func.h"

#include "console/client/ServiceRequest.h"
#include "localization/LangStrings.h"
#include "localization/MessageKeys.h"
#include "service/PasswordStore.h"
#include "service/ServiceError.h"
#include "service/ServiceSettings.h"

#include <optional>
#include <vector>

namespace qbx::console {
namespace {

// Commands the service carries out without the administrator password.
bool Guarded(std::string_view command) { return command != "CheckKeyStatus" && command != "CheckUserPW"; }

// The reply text, or nothing when none came.
std::optional<secret::Secret> Request(TDM& dm, std::string_view command, std::vector<CommandLine> lines) {
    // The Auth line goes first, and only for guarded commands while the session holds a password;
    // before a successful CheckPassword, none is sent.
    if (Guarded(command) && !dm.Password.Empty()) lines.insert(lines.begin(), CommandLine{"Auth", dm.Password});
    const secret::Secret text = BuildCommandText(command, lines);
    ServiceAnswer answer = Exchange(dm.Endpoint, text.View(), dm.CommandKey, dm.PinnedFingerprint());
    // The outcome is recorded before the status check, so a failed request also leaves its kind,
    // its presented fingerprint and its error in dm.
    dm.LastAnswer = answer.kind;
    dm.LastPresented = answer.presented;
    dm.LastError = answer.error;
    // Anything but an answered exchange with status 200 counts as no reply.
    if (answer.kind != ServiceAnswer::Kind::Answered || answer.status != 200) return std::nullopt;
    return std::move(answer.body);
}

// Only a reply of exactly OK counts as success; no reply is a failure.
bool IsOk(const std::optional<secret::Secret>& reply) { return reply && reply->View() == "OK"; }

// An installed local service that is not running cannot answer, so the password routines work on
// the settings file directly.
bool UseLocalHalf(const TDM& dm) { return dm.LocalService && !ServiceRunning(); }

bool CheckPasswordRemote(TDM& dm, std::string_view password) {
    return IsOk(Request(dm, "CheckUserPW", {{"Password", secret::Secret(password)}}));
}

bool SetPasswordRemote(TDM& dm, std::string_view password) {
    return IsOk(Request(dm, "SetUserPW", {{"Password", secret::Secret(password)}}));
}

// The service's own check; an older stored form that cannot be replaced by its hash is a failure.
bool CheckPasswordLocal(const TDM& dm, std::string_view password) {
    try {
        return service::CheckUserPassword(dm.SettingsPath, service::ReadKeyTexts(dm.SettingsPath), password);
    } catch (const service::ServiceError&) {
        return false;
    }
}

// The empty password is never stored; a refused write is a failure.
bool SetPasswordLocal(const TDM& dm, std::string_view password) {
    try {
        return service::SetUserPassword(dm.SettingsPath, password);
    } catch (const service::ServiceError&) {
        return false;
    }
}

}  // namespace

bool SendCommand(TDM& dm, std::string_view command) { return IsOk(Request(dm, command, {})); }

bool CheckPassword(TDM& dm, std::string_view password) {
    const bool checked = UseLocalHalf(dm) ? CheckPasswordLocal(dm, password) : CheckPasswordRemote(dm, password);
    // The password is kept only on success, so a wrong password never replaces the one that
    // guarded commands carry.
    if (checked) dm.Password = secret::Secret(password);
    return checked;
}

bool SetPassword(TDM& dm, std::string_view password) {
    const bool stored = UseLocalHalf(dm) ? SetPasswordLocal(dm, password) : SetPasswordRemote(dm, password);
    if (stored) dm.Password = secret::Secret(password);
    return stored;
}

std::string GetProtectionStatus(TDM& dm) {
    namespace key = localization::key;
    // A local service that is not running is reported as NotRun without any request; a remote
    // service is always asked.
    if ((!dm.LocalService || ServiceRunning()) && SendCommand(dm, "CheckKeyStatus"))
        return localization::GetLangString(key::HasRun);
    return localization::GetLangString(key::NotRun);
}

secret::Secret GetFileKey(TDM& dm) {
    // FileKey is cleared first, so a failed request or a reply that is not FileKeyBytes long
    // leaves it empty.
    dm.FileKey.Clear();
    std::optional<secret::Secret> reply = Request(dm, "GetQBXKey", {});
    if (reply && reply->Size() == FileKeyBytes) dm.FileKey = std::move(*reply);
    return dm.FileKey;
}

}  // namespace qbx::console
