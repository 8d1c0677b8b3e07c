/*
 * Runs the administrator's key commands, each wrapped by AsRoot so that a non-root caller is
 * refused and any exception becomes a message on err and exit code 1. Export and import read the
 * passphrase through ReadPassphrase. Every command checks the existing files before changing
 * anything. A successful creation, export or import leaves an audit record in the system log, and
 * import finishes by clearing the Ctrl/Lock setting when it is set.
 */
#include "service/KeyCommands.h"

#include "platform/FileUpdate.h"
#include "platform/Journal.h"
#include "service/KeyBackup.h"
#include "service/KeyMaterialFile.h"
#include "service/PrivateFile.h"
#include "service/SecretInput.h"
#include "service/ServiceError.h"
#include "service/ServiceSettings.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <functional>

namespace qbx::service {
namespace {

// Root only, errors as messages, the exit code.
int AsRoot(std::ostream& err, const std::function<int()>& body) {
    // Checked before the body runs, so nothing is read or asked for when the caller is not root.
    if (::geteuid() != 0) {
        err << "QBX_S: only root may change or read the key material\n";
        return 1;
    }
    try {
        return body();
    } catch (const std::exception& error) {
        err << "QBX_S: " << error.what() << '\n';
        return 1;
    }
}

// Both no line on the input and an empty line are refused; confirm makes ReadSecretLine ask twice,
// which only the export uses.
secret::Secret ReadPassphrase(std::istream& input, int inputFd, std::ostream& err, bool confirm) {
    std::optional<secret::Secret> passphrase = ReadSecretLine(input, inputFd, err, "Backup passphrase: ", confirm);
    if (!passphrase) throw ServiceError("no passphrase on standard input");
    if (passphrase->Empty()) throw ServiceError("the passphrase is empty");
    return std::move(*passphrase);
}

}  // namespace

int InitKeyCommand(const KeyCommandFiles& files, std::ostream& out, std::ostream& err) {
    return AsRoot(err, [&] {
        // Because of the short-circuit, material is generated only when FileMode finds no file.
        // StoreNewKeyMaterial still returns false if a file appears in between, and both cases
        // give the same refusal.
        if (FileMode(files.keyMaterial) || !StoreNewKeyMaterial(files.keyMaterial, GenerateKeyMaterial())) {
            err << "QBX_S: key material already exists in " << files.keyMaterial.string()
                << "; it is never replaced, since files protected under it could not be read again\n";
            return 1;
        }
        platform::WriteSystemLogLine(
            "QBX_S", "QBX_EVENT=key-created file=" + platform::JournalValue(files.keyMaterial.string()));
        out << "New key material is stored in " << files.keyMaterial.string()
            << ". Back it up now with \"QBX_S --export-key FILE\" and keep the file and its passphrase apart.\n";
        return 0;
    });
}

int ExportKeyCommand(const KeyCommandFiles& files, const std::filesystem::path& backup, std::istream& input,
                     int inputFd, std::ostream& out, std::ostream& err) {
    return AsRoot(err, [&] {
        // Both preconditions are checked before the passphrase is asked for, so the administrator
        // is not prompted for a backup that cannot be written.
        const std::optional<KeyMaterial> material = LoadKeyMaterial(files.keyMaterial);
        if (!material) throw ServiceError("there is no key material in " + files.keyMaterial.string());
        if (FileMode(backup)) throw ServiceError(backup.string() + " exists; it is not overwritten");
        const secret::Secret passphrase = ReadPassphrase(input, inputFd, err, true);
        // StoreNewPrivateFile refuses a file that appeared after the check above, so the same
        // message covers that case.
        if (!StoreNewPrivateFile(backup, SealKeyBackup(*material, passphrase.View(), BackupSealingCost())))
            throw ServiceError(backup.string() + " exists; it is not overwritten");
        platform::WriteSystemLogLine("QBX_S", "QBX_EVENT=key-exported file=" + platform::JournalValue(backup.string()));
        out << "The key material is backed up in " << backup.string() << '\n';
        return 0;
    });
}

int ImportKeyCommand(const KeyCommandFiles& files, const std::filesystem::path& backup, std::istream& input,
                     int inputFd, std::ostream& out, std::ostream& err) {
    return AsRoot(err, [&] {
        const std::optional<std::string> sealed = platform::ReadWholeFile(backup);
        // errno is read at once, before any other call can change it.
        if (!sealed) throw ServiceError("cannot read " + backup.string() + ": " + platform::SystemErrorText(errno));
        const secret::Secret passphrase = ReadPassphrase(input, inputFd, err, false);
        // The backup is opened before the current material is looked at, so a wrong passphrase or
        // a damaged file changes nothing.
        const KeyMaterial restored = OpenKeyBackup(*sealed, passphrase.View());
        if (const std::optional<KeyMaterial> current = LoadKeyMaterial(files.keyMaterial)) {
            // Identical material is accepted without writing or logging, so running the same
            // import twice succeeds.
            if (!(*current == restored))
                throw ServiceError("other key material is in " + files.keyMaterial.string() +
                                   "; it is not replaced. Move it away first if the backup is to take its place");
            out << "The key material in " << files.keyMaterial.string() << " is already the backup's\n";
        } else if (!StoreNewKeyMaterial(files.keyMaterial, restored)) {
            throw ServiceError("key material appeared in " + files.keyMaterial.string() +
                               " meanwhile; nothing changed");
        } else {
            platform::WriteSystemLogLine("QBX_S",
                                         "QBX_EVENT=key-imported file=" + platform::JournalValue(backup.string()));
            out << "The key material is restored in " << files.keyMaterial.string() << '\n';
        }
        // Reached on every successful path, including the one where the material was already in
        // place, so a repeated import still lifts the lock.
        if (ReadLocked(files.settings)) {
            WriteSetting(files.settings, "Ctrl", "Lock", "0");
            out << "The emergency lock is lifted; the service starts again\n";
        }
        return 0;
    });
}

}  // namespace qbx::service
