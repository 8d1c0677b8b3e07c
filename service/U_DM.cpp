/*
 * Starts the service and answers the command endpoint. DataModuleCreate runs in a fixed order:
 * settings mode, lock check, port and key texts, TLS credentials when enabled, key material, data
 * key, PlugKey, the CommandContext, then the HTTP server. Each failing step writes its reason to
 * the report and returns a StartUp value. The exception is the server start: its failure is
 * reported and the result is still Running. The server's handler holds a reference to the context
 * that TDM owns, and the server options point at the member tls_.
 */
#include "service/U_DM.h"

#include "console/cipher/HexChain.h"
#include "platform/Journal.h"
#include "platform/Profile.h"
#include "service/CommandTable.h"
#include "service/DataKey.h"
#include "service/DriverLink.h"
#include "service/KeyMaterialFile.h"
#include "service/ServiceError.h"
#include "service/TlsFiles.h"

#include <arpa/inet.h>

#include <exception>
#include <string>
#include <thread>

namespace qbx::service {

HttpReply HttpSevCommandGet(const CommandContext& context, const HttpRequest& request) noexcept {
    try {
        std::string_view documentPath = request.documentPath;
        // Only one leading slash is removed; a bare "/" becomes empty and gets the same empty 200
        // reply as a command without aFlag.
        if (documentPath.starts_with('/')) documentPath.remove_prefix(1);
        if (documentPath.empty()) return HttpReply{};
        // A path that does not decode throws, and the catch below turns the error into a 500 with
        // its text.
        const CommandText command(
            cipher::HexChainDecode(documentPath, context.keys.commandKey, context.keys.defaultChainKey));
        const std::optional<std::string_view> name = command.Value("aFlag");
        if (!name || name->empty()) return HttpReply{};
        // The method is checked only after a command with aFlag decoded. A non-GET carrying a
        // valid command therefore gets 200 "NO", while an undecodable path gets 500.
        if (request.method != "GET") return HttpReply{200, "NO"};
        return HttpReply{200, RunCommand(context, *name, command, request.clientAddress)};
    } catch (const std::exception& error) {
        return HttpReply{500, error.what()};
    } catch (...) {
        return HttpReply{500, "internal error"};
    }
}

TDM::TDM(ControlPort& port, std::filesystem::path programDirectory, std::filesystem::path keyMaterial)
    : port_(port), programDirectory_(std::move(programDirectory)), keyMaterial_(std::move(keyMaterial)) {}

TDM::StartUp TDM::DataModuleCreate(std::ostream& errorReport) {
    const std::filesystem::path settings = SettingsPath(programDirectory_);
    try {
        RepairSettingsMode(settings, errorReport);
    } catch (const std::exception& error) {
        errorReport << "QBX_S: " << error.what() << '\n';
        return StartUp::Refused;
    }
    // The lock is checked before the port, key texts, certificate or key material are read.
    if (ReadLocked(settings)) {
        errorReport << "QBX_S: the service is locked (Lock=1 in section Ctrl of " << settings.string()
                    << "); it starts again once the key material is restored with \"QBX_S --import-key FILE\"\n";
        return StartUp::Locked;
    }
    const std::int32_t port = ReadPort(settings);
    KeyTexts keys = ReadKeyTexts(settings);
    std::optional<KeyMaterial> material;
    try {
        // With TLS disabled, tls_ stays empty and StartHttpSev later serves plain HTTP.
        if (ReadTlsEnabled(settings)) tls_ = LoadOrCreateTlsCredentials(ReadTlsFiles(settings), errorReport);
        material = LoadKeyMaterial(keyMaterial_);
    } catch (const std::exception& error) {
        errorReport << "QBX_S: " << error.what() << '\n';
        return StartUp::Refused;
    }
    // An empty result means the file is absent (NoKey); a throw from LoadKeyMaterial was already
    // turned into Refused above.
    if (!material) {
        errorReport << "QBX_S: there is no key material (" << keyMaterial_.string()
                    << "). Restore it from a backup with \"QBX_S --import-key FILE\"; only on a new installation, "
                       "create it with \"QBX_S --init-key\" (new key material cannot read files protected under "
                       "the old)\n";
        return StartUp::NoKey;
    }
    secret::Secret dataKey =
        DeriveDataKey(material->primaryKeyText.View(), material->secondaryKeyText.View(), keys.derivationKey);
    // A refused key leaves context_ unset and the server unstarted.
    if (!PlugKey(port_, dataKey.View())) {
        errorReport << "QBX_S: the driver did not accept the key; is QBXFlt running?\n";
        return StartUp::NoKey;
    }
    // The context is built only after the driver took the key. It gets a real sleep for throttle
    // waits and the system journal writer, and it refers to the member throttle_.
    context_ = std::make_unique<CommandContext>(CommandContext{
        port_, settings, std::move(keys), std::move(dataKey), keyMaterial_, throttle_,
        [](std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }, &platform::WriteJournalLine});
    // A server that cannot start does not undo the plugged key; the result stays Running.
    try {
        StartHttpSev(settings, port, errorReport);
    } catch (const std::exception& error) {
        errorReport << "QBX_S: the command interface is not available: " << error.what() << '\n';
    }
    return StartUp::Running;
}

void TDM::StartHttpSev(const std::filesystem::path& settings, std::int32_t port, std::ostream& errorReport) {
    // For example, a port of 0 or 70000 throws here, and the caller reports it as an unavailable
    // interface.
    if (port < 1 || port > 65535) throw ServiceError("the port " + std::to_string(port) + " is out of range");
    HttpSevOptions options;
    options.port = static_cast<std::uint16_t>(port);
    // Points into the member tls_, which lives as long as TDM does.
    options.tls = tls_ ? &*tls_ : nullptr;
    const HttpLimits limits = ReadHttpLimits(settings);
    options.maxConnections = limits.maxConnections;
    options.maxConnectionsPerAddress = limits.maxConnectionsPerAddress;
    options.requestTimeLimit = limits.requestTimeLimit;
    // ListenAddress is honoured only with TLS; plain HTTP always uses PlainListenAddress.
    const std::string address = options.tls ? platform::ReadProfileString(settings, "Conn", "ListenAddress", "0.0.0.0")
                                            : std::string(PlainListenAddress);
    // inet_pton returns 1 only for a dotted IPv4 address, so an IPv6 address or a host name is
    // rejected.
    if (::inet_pton(AF_INET, address.c_str(), &options.address) != 1)
        throw ServiceError("the listen address '" + address + "' is not an IPv4 address");
    // The lambda captures a reference; context_ is declared before httpSev_, so it is destroyed
    // after the server.
    const CommandContext& context = *context_;
    httpSev_ =
        HttpSev::Start(options, [&context](const HttpRequest& request) { return HttpSevCommandGet(context, request); });
    if (!options.tls)
        errorReport << "QBX_S: the command interface speaks plain HTTP (Tls=0 in section Conn) and listens on "
                    << PlainListenAddress << ':' << httpSev_->Port() << " only\n";
}

}  // namespace qbx::service
