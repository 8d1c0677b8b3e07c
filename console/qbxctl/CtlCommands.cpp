/*
 * Implements the qbxctl subcommands as handlers over a Session that return an exit code. Each
 * handler writes text through Out().Say and Warning and a JSON result through Result().Add. Most
 * handlers first call Reach, Login or FetchFileKey and return that code unless it is Done, then
 * send a service command or work through the file arguments. Commands builds the static table of
 * name, argument usage, help text, handler and the minimum and maximum number of arguments.
 * FindCommand looks a name up in that table.
 */
#include "console/qbxctl/CtlCommands.h"

#include "console/FileMessages.h"
#include "console/U_Func.h"
#include "console/client/SecretInput.h"
#include "localization/MessageKeys.h"

#include <unistd.h>

#include <atomic>

namespace qbx::console::ctl {
namespace {

namespace key = localization::key;
// The largest size_t, used as the maximum argument count of the file commands.
constexpr auto Unlimited = static_cast<std::size_t>(-1);

std::string ServerText(Session& session) {
    return session.Dm().Endpoint.host + ":" + std::to_string(session.Dm().Endpoint.port);
}

int Status(Session& session) {
    TDM& dm = session.Dm();
    const bool localStopped = session.LocalAndStopped();
    // Any code from Reach other than Done ends the command with that code.
    if (const int reached = session.Reach(); reached != Done) return reached;
    const std::string text = GetProtectionStatus(dm);
    // With the local service stopped, a missing answer is not an error; protection is then simply
    // off.
    if (!localStopped && dm.LastAnswer != ServiceAnswer::Kind::Answered) return session.Failed(key::GetSevDataFal);
    // Protection is on only when the status text equals the HasRun text and the local service is
    // not stopped.
    const bool on = text == Text(key::HasRun) && !localStopped;
    session.Out().Say(text);
    session.Out()
        .Result()
        .Add("protection", on ? "on" : "off")
        .Add("text", text)
        .Add("server", ServerText(session))
        .Add("localService", dm.LocalService)
        .Add("localServiceRunning", dm.LocalService && !localStopped);
    return Done;
}

// A guarded command after a login; success shows successKey's text.
int Guarded(Session& session, std::string_view command, std::string_view successKey, std::string_view failureKey) {
    // SendCommand is reached only after a successful login; a failed send reports failureKey
    // through session.Failed.
    if (const int loggedIn = session.Login(); loggedIn != Done) return loggedIn;
    if (!SendCommand(session.Dm(), command)) return session.Failed(failureKey);
    session.Out().Say(Text(successKey));
    session.Out().Result().Add("text", Text(successKey));
    return Done;
}

// A stopped local service is started, which plugs the key by itself.
int On(Session& session) {
    // A running local service or a remote one gets the cSetKeyPlug command like any guarded
    // command.
    if (!session.LocalAndStopped()) return Guarded(session, "cSetKeyPlug", key::HasRun, key::RunRSvcFal);
    if (const int loggedIn = session.Login(); loggedIn != Done) return loggedIn;
    // Starting the service needs a login first; a failed start is a warning and Refused.
    if (!StartLocalService()) {
        session.Out().Warning(Text(key::RunLSvcFal));
        return Refused;
    }
    session.Out().Say(Text(key::HasRun));
    session.Out().Result().Add("text", Text(key::HasRun));
    return Done;
}

int Off(Session& session) { return Guarded(session, "cSetKeyUnplug", key::NotRun, key::StopSvcFal); }

int Export(Session& session) {
    // The table gives export exactly one argument.
    const std::string& how = session.Options().arguments[0];
    if (how != "allow" && how != "forbid") {
        session.Out().Warning("export takes allow or forbid");
        return UsageError;
    }
    // The requested choice goes into the result before the guarded command runs.
    session.Out().Result().Add("export", how == "allow" ? "allowed" : "forbidden");
    // allow sends CanOutSet and reports KitExport; forbid sends CanOutClr and reports LetExport.
    return how == "allow" ? Guarded(session, "CanOutSet", key::KitExport, key::LetExportFal)
                          : Guarded(session, "CanOutClr", key::LetExport, key::KitExportFal);
}

int Lock(Session& session) {
    if (!session.Options().yes) {
        const bool terminal = ::isatty(STDIN_FILENO) != 0;
        // The confirmation is asked only on a terminal. Without one, and without --yes, the
        // command stops with a warning and UsageError.
        const auto answer = terminal ? AskLine(Text(key::DisableQBX) + " (yes/no) ") : std::nullopt;
        if (!answer) {
            session.Out().Warning(Text(key::LockConfirm));
            return UsageError;
        }
        // Only "yes" or "y" goes on; any other answer is Refused before any login.
        if (*answer != "yes" && *answer != "y") return Refused;
    }
    if (const int loggedIn = session.Login(); loggedIn != Done) return loggedIn;
    if (!SendCommand(session.Dm(), "LockProc")) return session.Failed(key::DisableFal);
    session.Out().Say(Text(key::DisableSuc));
    session.Out().Result().Add("text", Text(key::DisableSuc));
    return Done;
}

int Passwd(Session& session) {
    if (const int reached = session.Reach(); reached != Done) return reached;
    const auto current = session.ReadPassword();
    // The new password is read only once the current one was read.
    const auto fresh = current ? session.ReadNewPassword() : std::nullopt;
    if (!current || !fresh) {
        session.Out().Warning(Text(key::NoPassword));
        return UsageError;
    }
    // An unchanged password is refused before the service is asked anything.
    if (*current == *fresh) {
        session.Out().Warning(Text(key::EqualPWErr));
        return Refused;
    }
    // Tells PasswordFailed whether the local service is stopped, to choose its report.
    const bool local = session.LocalAndStopped();
    if (!CheckPassword(session.Dm(), current->View())) return session.PasswordFailed(local, key::OldPWErr);
    if (!SetPassword(session.Dm(), fresh->View())) return session.PasswordFailed(local, key::SetNewPWErr);
    session.Out().Say(Text(key::SetNewPWSuc));
    session.Out().Result().Add("text", Text(key::SetNewPWSuc));
    return Done;
}

std::vector<std::filesystem::path> Files(const Session& session) {
    // Each command-line argument becomes one file path, in order.
    return {session.Options().arguments.begin(), session.Options().arguments.end()};
}

// Counts the warnings that pass, so that a file that could not be looked at is a refusal.
class CountingSink : public MessageSink {
public:
    explicit CountingSink(MessageSink& inner) : inner_(inner) {}
    // Counts each warning and passes it on unchanged.
    void Warning(std::string_view text) override {
        ++count;
        inner_.Warning(text);
    }
    // Atomic, so that warnings arriving from more than one thread are all counted.
    std::atomic<std::size_t> count{0};

private:
    MessageSink& inner_;
};

// The progress callback holds session by reference, so these options must not outlive it.
BatchOptions Batch(Session& session, std::size_t total) {
    session.Out().StartProgress(total);
    BatchOptions options;
    options.threads = session.Options().threads;
    options.progress = [&session](std::size_t done) { session.Out().Progress(done); };
    return options;
}

int State(Session& session) {
    // The file key must be fetched before any file is examined.
    if (const int fetched = session.FetchFileKey(); fetched != Done) return fetched;
    const FileKeyCipher key(session.Dm().FileKey.View());
    const auto files = Files(session);
    CountingSink counting(session.Out());
    // States come back in the same order as files, so index i matches file i.
    const auto states = GetFileStates(files, key, counting, Batch(session, files.size()));
    session.Out().EndProgress();
    std::vector<JsonObject> shown;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::string text = Text(StateKey(states[i]));
        session.Out().Say(text + "\t" + files[i].string());
        shown.push_back(JsonObject()
                            .Add("path", files[i].string())
                            .Add("state", static_cast<long long>(states[i]))
                            .Add("text", text));
    }
    session.Out().Result().Add("files", shown);
    // Any warning makes the exit Refused, even though every file's line is still printed: one
    // unopenable file among ten gives Refused.
    return counting.count == 0 ? Done : Refused;
}

// These words go into the JSON result and into warnings. A value outside the enum gives "".
std::string_view OutcomeWord(FileOutcome outcome) {
    switch (outcome) {
        case FileOutcome::Done:
            return "done";
        case FileOutcome::OpenFailed:
            return "cannot-open";
        case FileOutcome::TooShort:
            return "too-short";
        case FileOutcome::WrongState:
            return "wrong-state";
        case FileOutcome::InUse:
            return "in-use";
        case FileOutcome::InUseUnknown:
            return "in-use-unknown";
        case FileOutcome::Attached:
            return "attached-folder";
        case FileOutcome::WriteFailed:
            return "write-failed";
    }
    return "";
}

int Transform(Session& session, Direction direction) {
    const bool encipher = direction == Direction::Encipher;
    if (const int fetched = session.FetchFileKey(); fetched != Done) return fetched;
    const FileKeyCipher key(session.Dm().FileKey.View());
    const auto files = Files(session);
    // Messages go straight to session output, unlike State, which counts them.
    const auto outcomes = TransformFileHeaders(files, direction, key, session.Out(), Batch(session, files.size()));
    session.Out().EndProgress();
    std::size_t done = 0;
    std::vector<JsonObject> shown;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const FileOutcome outcome = outcomes[i];
        if (outcome == FileOutcome::Done) {
            ++done;
            session.Out().Say(Text(encipher ? key::iden : key::idde) + "\t" + files[i].string());
        } else if (outcome == FileOutcome::TooShort || outcome == FileOutcome::WrongState) {
            // The routines leave these two to their caller.
            session.Out().Warning(Text(encipher ? key::EnFileFal : key::DeFileFal) + " [ " + files[i].string() +
                                  " ] (" + std::string(OutcomeWord(outcome)) + ")");
        }
        // Every file gets a JSON entry whatever its outcome.
        shown.push_back(JsonObject().Add("path", files[i].string()).Add("result", OutcomeWord(outcome)));
    }
    // The summary states how many files were done.
    session.Out().Say(Text(encipher ? key::EnList : key::DeList) + "[\u3000" + std::to_string(done) + " ]" +
                      Text(key::OperFiles));
    session.Out().Result().Add("files", shown).Add("done", static_cast<long long>(done));
    // Done only when every file succeeded: 2 of 3 done gives Refused.
    return done == files.size() ? Done : Refused;
}

int Encipher(Session& session) { return Transform(session, Direction::Encipher); }
int Decipher(Session& session) { return Transform(session, Direction::Decipher); }

int Fingerprint(Session& session) {
    // A plain-HTTP endpoint has no certificate, so it is refused before any contact.
    if (!session.Dm().Endpoint.tls) {
        session.Out().Warning("the service at " + ServerText(session) + " speaks plain HTTP: it has no certificate");
        return Refused;
    }
    if (const int reached = session.Reach(); reached != Done) return reached;
    // The fingerprint shown is the one this user's pin holds once Reach has succeeded.
    const std::string pinned = session.Dm().PinnedFingerprint();
    session.Out().Say(ServerText(session) + " " + pinned);
    session.Out().Result().Add("server", ServerText(session)).Add("fingerprint", pinned);
    return Done;
}

}  // namespace

// Built once on first call; the two trailing numbers are the minimum and maximum argument counts.
const std::vector<CtlCommand>& Commands() {
    static const std::vector<CtlCommand> commands{
        {"status", "",
         "Shows whether protection is on.\nOn: the data key is plugged into the filter. "
         "Exit 0 when the service answered, 3 when it could not be reached.",
         Status, 0, 0},
        {"on", "", "Switches protection on.\nA stopped local service is started instead, which switches protection on.",
         On, 0, 0},
        {"off", "", "Switches protection off: nobody may open the protected files then.", Off, 0, 0},
        {"export", "allow|forbid",
         "Allows or forbids export.\nWhether the database server's export tools may create files.", Export, 1, 1},
        {"lock", "",
         "Emergency lock: protection off and the service locked.\n"
         "The service's key material is removed; only a restore from a key backup brings the data key\n"
         "back. Asks for confirmation on the terminal unless --yes.",
         Lock, 0, 0},
        {"passwd", "",
         "Changes the administrator password.\n"
         "The current one comes from --password-file, standard input or the terminal, then the new one\n"
         "from --new-password-file, standard input, or the terminal twice.",
         Passwd, 0, 0},
        {"state", "FILE...",
         "Shows each file's state.\nPlain, enciphered under the service's data key, or unknown. "
         "Exit 1 when a file could not be opened.",
         State, 1, Unlimited},
        {"encipher", "FILE...",
         "Enciphers the header region of each plain file in place.\n"
         "The first 8192 bytes of a database, log or backup file, as the filter keeps them. A file held open by "
         "another program, in a folder the filter is\n"
         "attached to, shorter than 8192 bytes or not plain is left as it is (exit 1).",
         Encipher, 1, Unlimited},
        {"decipher", "FILE...",
         "Deciphers the header region of each enciphered file in place.\n"
         "Only files enciphered under the service's data key. "
         "Files are refused as for encipher (exit 1).",
         Decipher, 1, Unlimited},
        {"fingerprint", "",
         "Shows the fingerprint of the service's certificate that this user trusts.\n"
         "Its SHA-256 fingerprint; on first contact the one presented is shown and the terminal asked\n"
         "(or --accept-fingerprint HEX taken).",
         Fingerprint, 0, 0},
    };
    return commands;
}

// An exact, case-sensitive match on the name; nullptr when no command has it.
const CtlCommand* FindCommand(std::string_view name) {
    for (const auto& command : Commands())
        if (command.name == name) return &command;
    return nullptr;
}

}  // namespace qbx::console::ctl
