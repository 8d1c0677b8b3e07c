// qbxctl: every action of the console's windows from a terminal or a script, over the same
// routines. `qbxctl --help` and `qbxctl COMMAND --help` say everything it takes.

#include "console/client/Qbxcmd.h"
#include "console/qbxctl/CtlCommands.h"
#include "localization/LangStrings.h"
#include "platform/ProgramVersion.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

using namespace qbx::console::ctl;

// Ends both the program's help and each command's help.
constexpr const char* Options = R"(Options:
  --server HOST             the service's address (default: Conn/Server of the settings, else
                            127.0.0.1)
  --port PORT               its port (default: Conn/Port, else 7778)
  --settings FILE           the shared settings (default: QBX.ini beside qbxctl)
  --password-file FILE      the administrator password is the file's first line ("-": standard
                            input); without it the terminal is asked, or standard input read
                            when it is no terminal. Never taken from the command line or the
                            environment.
  --new-password-file FILE  the same for the new password of passwd
  --accept-fingerprint HEX  on first contact, trust the service's certificate if its SHA-256
                            fingerprint is HEX (else the terminal is asked)
  --yes                     lock without asking
  --threads N               files handled at once by state, encipher and decipher (default 4)
  --json                    one JSON object on standard output: the command's results, "exit"
                            and "messages"
  --help                    this text, or a command's with the command
  --version                 the program's name and version

Exit status:
  0  done
  1  refused: by the service (a wrong password, "NO"), or a file was left as it was
  2  usage: unknown command or option, or no password to hand
  3  the service could not be reached, or its certificate is not trusted or has changed
)";

void ProgramHelp() {
    std::printf(
        "usage: qbxctl [OPTIONS] COMMAND [ARGUMENTS]\n\n"
        "The console of the protection system for a terminal or a script.\n\nCommands:\n");
    for (const auto& command : Commands()) {
        const std::string head = std::string(command.name) + " " + std::string(command.synopsis);
        const std::string_view help = command.help;
        // The precision stops at the first newline, so the list shows only the first line of each
        // command's help, after the name and synopsis padded to 22 columns.
        std::printf("  %-22s %.*s\n", head.c_str(), static_cast<int>(help.find('\n')), help.data());
    }
    // send is not among Commands(); main hands it to QbxcmdMain before options are parsed.
    std::printf("  %-22s %s\n", "send COMMAND [LEVEL]", "One command of the service's interface, as qbxcmd sends it.");
    std::printf("  %-22s %s\n", "", "qbxctl send --help lists them; its options follow the word send.");
    std::printf("\n%s", Options);
}

void CommandHelp(const CtlCommand& command) {
    std::printf("usage: qbxctl [OPTIONS] %.*s %.*s\n\n%.*s\n\n%s", static_cast<int>(command.name.size()),
                command.name.data(), static_cast<int>(command.synopsis.size()), command.synopsis.data(),
                static_cast<int>(command.help.size()), command.help.data(), Options);
}

// Prints the reason and a short usage line on standard error and returns exit code 2.
int Usage(const std::string& why) {
    std::fprintf(stderr, "qbxctl: %s\nusage: qbxctl [OPTIONS] COMMAND [ARGUMENTS]   (qbxctl --help lists them)\n",
                 why.c_str());
    return UsageError;
}

}  // namespace

int main(int argc, char** argv) {
    // Ignored so that writing to a closed pipe, as with "qbxctl ... | head", fails as a write
    // error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    // Started under the name qbxcmd, it is the one-command client.
    const bool qbxcmd = std::filesystem::path(argv[0]).filename() == "qbxcmd";
    // --version is answered before anything else, under whichever name the program was started.
    if (qbx::platform::AnswerVersionOption(argc, argv, qbxcmd ? "qbxcmd" : "qbxctl")) return Done;
    if (qbxcmd) return qbx::console::QbxcmdMain(argc, argv);
    // Only as the first word: argv shifts by one, so "qbxctl send X" reaches QbxcmdMain as "send
    // X" with send as its program name. With options written before it, send is an ordinary
    // command word for ParseOptions.
    if (argc > 1 && std::string_view(argv[1]) == "send") return qbx::console::QbxcmdMain(argc - 1, argv + 1);
    std::string error;
    const auto options = ParseOptions(argc, argv, error);
    if (!options) return Usage(error);
    // Looked up before the help check, so "qbxctl COMMAND --help" shows that command's help, while
    // --help with no command or an unknown one shows the program's.
    const CtlCommand* command = FindCommand(options->command);
    if (options->help) {
        command != nullptr ? CommandHelp(*command) : ProgramHelp();
        return Done;
    }
    if (command == nullptr)
        return Usage(options->command.empty() ? "no command" : "unknown command " + options->command);
    const std::size_t count = options->arguments.size();
    // The argument count is checked against the command's bounds before anything is loaded or
    // contacted.
    if (count < command->minArguments || count > command->maxArguments)
        return Usage("wrong arguments for " + options->command);

    // Loaded only after the usage checks, whose messages are fixed English text.
    qbx::localization::LoadLangStrings();
    Output output(options->json);
    // "command" is the first member of the JSON result, ahead of what the command adds.
    output.Result().Add("command", command->name);
    Session session(*options, output);
    // An unusable --server or --port was already warned about by Session, and the command is not
    // run.
    const int exitCode = session.Configured() ? command->run(session) : UsageError;
    // Prints the JSON object only in JSON mode; otherwise the exit code alone reports the outcome.
    output.Finish(exitCode);
    return exitCode;
}
