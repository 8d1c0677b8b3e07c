// qbxcmd: sends one command to the protection service over its command interface and prints
// the answer. For administrators and scripts on the protected server or elsewhere; `qbxcmd
// --help` says everything it takes. Part of qbxctl: `qbxctl send ...`, or qbxctl run as qbxcmd.

#include "console/cipher/HexText.h"
#include "console/cipher/KeyTexts.h"
#include "console/client/CertificateTrust.h"
#include "console/client/Qbxcmd.h"
#include "console/client/SecretInput.h"
#include "console/client/ServerPins.h"
#include "console/client/ServiceRequest.h"
#include "platform/ProgramFolder.h"
#include "platform/Profile.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using qbx::console::CommandLine;
using qbx::console::ServiceAnswer;
using qbx::console::ServiceEndpoint;

// These are the exit codes documented in the help text; scripts depend on their numbers.
enum Exit : int { Done = 0, Refused = 1, UsageError = 2, Unreachable = 3 };

constexpr const char* Help = R"(usage: qbxcmd [OPTIONS] COMMAND [LEVEL]

Sends one command to the protection service QBX_S and prints its answer.

Commands:
  CheckKeyStatus   is protection on (the data key plugged into the filter)?  OK or NO
  cSetKeyPlug      switch protection on
  cSetKeyUnplug    switch protection off: nobody may open the protected files then
  CanOutSet        allow export: the database server's export tools may create files
  CanOutClr        forbid export
  SetDebug LEVEL   set the filter's debug level (decimal, or hexadecimal after "$" or "0x")
  CheckUserPW      check the administrator password
  SetUserPW        store a new administrator password
  LockProc         emergency lock: protection off, the service locked and its key material
                   removed; only a restore from a key backup brings the data key back
  GetQBXKey        print the data key, as hexadecimal
Every command except CheckKeyStatus and CheckUserPW needs the administrator password.

Options:
  --settings FILE           settings: Conn/Server, Conn/Port, Conn/Tls (0: the service on this
                            machine speaks plain HTTP), Keys/CommandKey (default: QBX.ini
                            beside qbxcmd)
  --server HOST             the service's address (default: Conn/Server, else 127.0.0.1)
  --port PORT               its port (default: Conn/Port, else 7778)
  --password-file FILE      the administrator password is the file's first line (default: the
                            file named by QBX_PASSWORD_FILE, else asked on the terminal; never
                            taken from the command line)
  --new-password-file FILE  the same for the new password of SetUserPW
  --accept-fingerprint HEX  on first contact with a service, accept its certificate if its
                            SHA-256 fingerprint is HEX (else the terminal is asked)
  --help                    this text
  --version                 the program's name and version

The service is reached over TLS. Its certificate is pinned by its SHA-256 fingerprint (of the
whole certificate, as `QBX_S --fingerprint` on the server or `openssl x509 -noout -fingerprint
-sha256` prints it) on first contact, in section [Fingerprints] of $XDG_CONFIG_HOME/qbx/QBX.ini
(~/.config/qbx/QBX.ini); a service that later shows another certificate is refused and sent
nothing. No proxy is used; connecting may take 5 s, the whole request 30 s.

Exit status:
  0  done: the service answered "OK", or with the key
  1  refused: the service answered "NO", or with an HTTP error (its status and text are shown)
  2  usage: unknown command or option, or no password to hand
  3  unreachable: no connection or no answer in time, or a certificate that is not accepted
     or has changed
)";

// The first positional argument must be one of these words; anything else is a usage error, found
// before any settings are read.
const std::set<std::string> Commands{"CheckKeyStatus", "cSetKeyPlug", "cSetKeyUnplug", "CanOutSet", "CanOutClr",
                                     "SetDebug",       "CheckUserPW", "SetUserPW",     "LockProc",  "GetQBXKey"};

// Commands the service carries out without the administrator password.
const std::set<std::string> Unguarded{"CheckKeyStatus", "CheckUserPW"};

// named keeps the last value given for each known option; positional holds the command and, for
// SetDebug, its level.
struct Options {
    std::map<std::string, std::string> named;
    std::vector<std::string> positional;
    bool help = false;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: qbxcmd [--settings FILE] [--server HOST] [--port PORT] [--password-file FILE]\n"
                 "              [--new-password-file FILE] [--accept-fingerprint HEX] COMMAND [LEVEL]\n"
                 "       qbxcmd --help     (lists the commands and exit codes)\n");
    return UsageError;
}

// A known option counts only when a value follows it, so one left at the end of argv fails like an
// unknown "--" word. "-h" and "--help" only set a flag, so parsing goes on. Words such as "-x"
// become positional and then fail as unknown commands.
std::optional<Options> Parse(int argc, char** argv) {
    static const std::set<std::string> Known{
        "--settings", "--server", "--port", "--password-file", "--new-password-file", "--accept-fingerprint"};
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h")
            options.help = true;
        else if (Known.count(arg) != 0 && i + 1 < argc)
            options.named[arg] = argv[++i];
        else if (arg.rfind("--", 0) == 0)
            return std::nullopt;
        else
            options.positional.push_back(arg);
    }
    return options;
}

// The fallback applies only when the option is absent; an option given as "" returns the empty
// string.
std::string Named(const Options& options, const std::string& name, const std::string& fallback) {
    const auto found = options.named.find(name);
    return found == options.named.end() ? fallback : found->second;
}

// Sources are tried in order: the option, the environment variable (skipped when variable is
// null), then the terminal. A named file that cannot be read or is empty gives nothing, with no
// fallback to the terminal.
std::optional<qbx::secret::Secret> Secret(const Options& options, const std::string& option, const char* variable,
                                          const char* prompt) {
    std::string file = Named(options, option, "");
    // A variable that is set but empty counts as unset.
    if (file.empty() && variable != nullptr && std::getenv(variable) != nullptr) file = std::getenv(variable);
    if (!file.empty()) return qbx::console::ReadSecretFile(file);
    return qbx::console::AskSecret(prompt);
}

std::string Where(const ServiceEndpoint& endpoint) { return qbx::console::PinKeyOf(endpoint.host, endpoint.port); }

void SayOnStandardError(const std::string& text) { std::fprintf(stderr, "qbxcmd: %s\n", text.c_str()); }

// A status other than 200 prints the body on standard error as text and exits 1; for example
// status 500 with "'$ZZ' is not a valid integer value".
int Report(const std::string& command, const ServiceAnswer& answer) {
    if (answer.status != 200) {
        std::fprintf(stderr, "qbxcmd: the service answered with HTTP status %ld: %.*s\n", answer.status,
                     static_cast<int>(answer.body.Size()), answer.body.Data());
        return Refused;
    }
    const std::string_view body = answer.body.View();
    // For GetQBXKey, an empty body or "NO" is printed like any other answer. Any other body is
    // taken as the key: "0123456789abcdef" prints "30313233343536373839616263646566".
    if (command == "GetQBXKey" && !body.empty() && body != "NO") {
        // As hex: the raw bytes could be taken by the terminal for control sequences.
        std::string hex = qbx::cipher::BytesToHex(body);
        std::printf("%s\n", hex.c_str());
        // The flush pushes the key out of stdio's buffer now instead of leaving it there until
        // exit.
        std::fflush(stdout);
        qbx::secret::Secret::Wipe(hex);
        return Done;
    }
    std::printf("%.*s\n", static_cast<int>(body.size()), body.data());
    // Only an exact "OK" exits 0; "OK " with a trailing blank exits 1.
    return body == "OK" ? Done : Refused;
}

}  // namespace

int qbx::console::QbxcmdMain(int argc, char** argv) {
    const std::optional<Options> options = Parse(argc, argv);
    // Help wins over any other arguments, provided parsing succeeded.
    if (options && options->help) {
        std::fputs(Help, stdout);
        return Done;
    }
    if (!options || options->positional.empty() || Commands.count(options->positional[0]) == 0) return Usage();
    const std::string command = options->positional[0];
    // SetDebug needs exactly its level and every other command takes no argument. "SetDebug"
    // alone, "SetDebug 1 2" and "cSetKeyPlug 1" all give exit 2.
    if ((command == "SetDebug") != (options->positional.size() == 2) || options->positional.size() > 2) return Usage();

    // The settings file defaults to QBX.ini in the program's folder.
    const std::string settings = Named(*options, "--settings", (qbx::platform::ProgramFolder() / "QBX.ini").string());
    // The port from the settings is turned back into text, so --port and the stored value go
    // through the same parser. A value it rejects gives exit 2.
    const auto port = qbx::platform::ParseProfileInteger(
        Named(*options, "--port", std::to_string(qbx::platform::ReadProfileInteger(settings, "Conn", "Port", 7778))));
    if (!port) return Usage();
    const ServiceEndpoint endpoint{
        Named(*options, "--server", qbx::platform::ReadProfileString(settings, "Conn", "Server", "127.0.0.1")), *port,
        qbx::platform::ReadProfileInteger(settings, "Conn", "Tls", 1) != 0};
    const std::string commandKey =
        qbx::platform::ReadProfileString(settings, "Keys", "CommandKey", std::string(qbx::cipher::CommandKey));

    std::vector<CommandLine> lines;
    if (command == "SetDebug") lines.emplace_back("Level", qbx::secret::Secret(options->positional[1]));
    // CheckUserPW is unguarded, yet it still needs a password, because checking that password is
    // the command; it goes as "Password" rather than "Auth". So only CheckKeyStatus is sent
    // without one.
    if (command == "CheckUserPW" || Unguarded.count(command) == 0) {
        const auto password = Secret(*options, "--password-file", "QBX_PASSWORD_FILE", "Administrator password: ");
        if (!password) {
            std::fprintf(stderr, "qbxcmd: no administrator password (use --password-file or a terminal)\n");
            return UsageError;
        }
        lines.emplace_back(command == "CheckUserPW" ? "Password" : "Auth", std::move(*password));
    }
    if (command == "SetUserPW") {
        // The new password has no environment variable: it comes from the option or the terminal
        // only.
        const auto fresh = Secret(*options, "--new-password-file", nullptr, "New administrator password: ");
        if (!fresh) {
            std::fprintf(stderr, "qbxcmd: no new password (use --new-password-file or a terminal)\n");
            return UsageError;
        }
        lines.emplace_back("Password", std::move(*fresh));
    }

    // The text is built once, because it may be sent a second time after a first contact.
    const qbx::secret::Secret text = qbx::console::BuildCommandText(command, lines);
    const auto pins = qbx::console::UserSettingsPath();
    // Pins come from the user's own settings file, not from --settings, so each user trusts
    // services separately.
    std::string pinned = qbx::console::PinnedFingerprint(pins, endpoint.host, endpoint.port);
    ServiceAnswer answer = qbx::console::Exchange(endpoint, text.View(), commandKey, pinned);
    // The first exchange was refused in the handshake and nothing was sent. If AcceptCertificate
    // pins the fingerprint, the same text is sent again.
    if (answer.kind == ServiceAnswer::Kind::UnknownCertificate) {
        const std::string offered = Named(*options, "--accept-fingerprint", "");
        if (!qbx::console::AcceptCertificate(endpoint, answer.presented,
                                             offered.empty() ? std::nullopt : std::optional(offered),
                                             SayOnStandardError))
            return Unreachable;
        // The second exchange is checked against the fingerprint just accepted; a server that
        // showed another certificate in between comes back as CertificateChanged.
        pinned = answer.presented;
        answer = qbx::console::Exchange(endpoint, text.View(), commandKey, pinned);
    }
    switch (answer.kind) {
        case ServiceAnswer::Kind::Answered:
            return Report(command, answer);
        case ServiceAnswer::Kind::CertificateChanged:
            SayOnStandardError(qbx::console::CertificateChangedText(endpoint, pinned, answer.presented));
            return Unreachable;
        // Both fall through to the reachability message below, which shows answer.error.
        case ServiceAnswer::Kind::UnknownCertificate:
        case ServiceAnswer::Kind::Unreachable:
            break;
    }
    std::fprintf(stderr, "qbxcmd: the service at %s could not be reached: %s\n", Where(endpoint).c_str(),
                 answer.error.c_str());
    return Unreachable;
}
