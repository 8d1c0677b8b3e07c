// qbxcmd: sends one command to the protection service over its HTTP command interface and
// prints the answer. For administrators and scripts on the protected server or elsewhere.
//
//   qbxcmd [--settings QBX.ini] [--server HOST] [--port PORT] [--password-file FILE]
//          [--new-password-file FILE] COMMAND [LEVEL]
//
// COMMAND is a command name of the interface (CheckKeyStatus, cSetKeyPlug, cSetKeyUnplug,
// CanOutSet, CanOutClr, SetDebug, CheckUserPW, SetUserPW, LockProc, GetQBXKey). Server, port and
// command key come from the settings file (default: QBX.ini beside this program) unless given.
// The administrator password is read from --password-file, else from the file named by
// QBX_PASSWORD_FILE, else asked on the terminal; it is never taken from the command line.
// Exit status: 0 the service answered "OK" (or with the key), 1 it answered otherwise,
// 2 usage, 3 the service could not be reached.

#include "console/cipher/KeyTexts.h"
#include "console/client/SecretInput.h"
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

const std::set<std::string> Commands{"CheckKeyStatus", "cSetKeyPlug", "cSetKeyUnplug", "CanOutSet", "CanOutClr",
                                     "SetDebug",       "CheckUserPW", "SetUserPW",     "LockProc",  "GetQBXKey"};

// Commands the service carries out without the administrator password.
const std::set<std::string> Unguarded{"CheckKeyStatus", "CheckUserPW"};

struct Options {
    std::map<std::string, std::string> named;
    std::vector<std::string> positional;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: qbxcmd [--settings FILE] [--server HOST] [--port PORT] [--password-file FILE]\n"
                 "              [--new-password-file FILE] COMMAND [LEVEL]\n");
    return 2;
}

std::optional<Options> Parse(int argc, char** argv) {
    static const std::set<std::string> Known{"--settings", "--server", "--port", "--password-file",
                                             "--new-password-file"};
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (Known.count(arg) != 0 && i + 1 < argc) options.named[arg] = argv[++i];
        else if (arg.rfind("--", 0) == 0) return std::nullopt;
        else options.positional.push_back(arg);
    }
    return options;
}

std::string Named(const Options& options, const std::string& name, const std::string& fallback) {
    const auto found = options.named.find(name);
    return found == options.named.end() ? fallback : found->second;
}

std::optional<std::string> Secret(const Options& options, const std::string& option, const char* variable,
                                  const char* prompt) {
    std::string file = Named(options, option, "");
    if (file.empty() && variable != nullptr && std::getenv(variable) != nullptr) file = std::getenv(variable);
    if (!file.empty()) return qbx::console::ReadSecretFile(file);
    return qbx::console::AskSecret(prompt);
}

}  // namespace

int main(int argc, char** argv) {
    const std::optional<Options> options = Parse(argc, argv);
    if (!options || options->positional.empty() || Commands.count(options->positional[0]) == 0) return Usage();
    const std::string command = options->positional[0];
    if ((command == "SetDebug") != (options->positional.size() == 2) || options->positional.size() > 2) return Usage();

    const std::string settings = Named(*options, "--settings", (qbx::platform::ProgramFolder() / "QBX.ini").string());
    const std::string host = Named(*options, "--server", qbx::platform::ReadProfileString(settings, "Conn", "Server", "127.0.0.1"));
    const auto port = qbx::platform::ParseProfileInteger(
        Named(*options, "--port", std::to_string(qbx::platform::ReadProfileInteger(settings, "Conn", "Port", 7778))));
    const std::string commandKey =
        qbx::platform::ReadProfileString(settings, "Keys", "CommandKey", std::string(qbx::cipher::CommandKey));
    if (!port) return Usage();

    std::vector<CommandLine> lines;
    if (command == "SetDebug") lines.emplace_back("Level", options->positional[1]);
    if (command == "CheckUserPW" || Unguarded.count(command) == 0) {
        const auto password = Secret(*options, "--password-file", "QBX_PASSWORD_FILE", "Administrator password: ");
        if (!password) {
            std::fprintf(stderr, "qbxcmd: no administrator password (use --password-file or a terminal)\n");
            return 2;
        }
        lines.emplace_back(command == "CheckUserPW" ? "Password" : "Auth", *password);
    }
    if (command == "SetUserPW") {
        const auto fresh = Secret(*options, "--new-password-file", nullptr, "New administrator password: ");
        if (!fresh) {
            std::fprintf(stderr, "qbxcmd: no new password (use --new-password-file or a terminal)\n");
            return 2;
        }
        lines.emplace_back("Password", *fresh);
    }

    const auto reply = qbx::console::SendRequest(qbx::console::BaseUrlOf(host, *port),
                                                 qbx::console::BuildCommandText(command, lines), commandKey);
    if (!reply) {
        std::fprintf(stderr, "qbxcmd: the service at %s:%d did not answer\n", host.c_str(), *port);
        return 3;
    }
    std::printf("%s\n", reply->c_str());
    const bool keyReply = command == "GetQBXKey" && !reply->empty() && *reply != "NO";
    return *reply == "OK" || keyReply ? 0 : 1;
}
