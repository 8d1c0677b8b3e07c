#include "service/U_DM.h"

#include "console/cipher/HexChain.h"
#include "platform/Profile.h"
#include "service/CommandTable.h"
#include "service/DataKey.h"
#include "service/DriverLink.h"
#include "service/KeyMaterialFile.h"
#include "service/ServiceError.h"

#include <arpa/inet.h>

#include <exception>
#include <string>

namespace qbx::service {

HttpReply HttpSevCommandGet(const CommandContext& context, std::string_view method,
                            std::string_view documentPath) noexcept {
    try {
        if (documentPath.starts_with('/')) documentPath.remove_prefix(1);
        if (documentPath.empty()) return HttpReply{};
        const CommandText command(
            cipher::HexChainDecode(documentPath, context.keys.commandKey, context.keys.defaultChainKey));
        const std::optional<std::string_view> name = command.Value("aFlag");
        if (!name || name->empty()) return HttpReply{};
        if (method != "GET") return HttpReply{200, "NO"};
        return HttpReply{200, RunCommand(context, *name, command)};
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
    if (ReadLocked(settings)) return StartUp::Locked;
    const std::int32_t port = ReadPort(settings);
    KeyTexts keys = ReadKeyTexts(settings);
    std::string dataKey;
    try {
        const KeyMaterial material = LoadOrCreateKeyMaterial(keyMaterial_);
        dataKey = DeriveDataKey(material.primaryKeyText, material.secondaryKeyText, keys.derivationKey);
    } catch (const std::exception& error) {
        errorReport << "QBX_S: " << error.what() << '\n';
        return StartUp::NoKey;
    }
    if (!PlugKey(port_, dataKey)) return StartUp::NoKey;
    context_ = std::make_unique<CommandContext>(
        CommandContext{port_, settings, std::move(keys), std::move(dataKey), keyMaterial_});
    try {
        StartHttpSev(settings, port);
    } catch (const std::exception& error) {
        errorReport << "QBX_S: the command interface is not available: " << error.what() << '\n';
    }
    return StartUp::Running;
}

void TDM::StartHttpSev(const std::filesystem::path& settings, std::int32_t port) {
    if (port < 1 || port > 65535) throw ServiceError("the port " + std::to_string(port) + " is out of range");
    const std::string address = platform::ReadProfileString(settings, "Conn", "ListenAddress", "0.0.0.0");
    in_addr listenAddress{};
    if (::inet_pton(AF_INET, address.c_str(), &listenAddress) != 1)
        throw ServiceError("the listen address '" + address + "' is not an IPv4 address");
    const CommandContext& context = *context_;
    httpSev_ = HttpSev::Start(listenAddress, static_cast<std::uint16_t>(port),
                              [&context](std::string_view method, std::string_view path) {
                                  return HttpSevCommandGet(context, method, path);
                              });
}

}  // namespace qbx::service
