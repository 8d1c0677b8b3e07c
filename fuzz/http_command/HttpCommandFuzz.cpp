// The whole command handler, HttpSevCommandGet, over a recording control port: any method, and a
// path that is either raw text or a command text enciphered as the console sends it. Any answer
// is fine but a crash; what must hold is that no guarded command acts without the administrator
// password in its "Auth" line: no control message but the key-status query, no change of the
// settings file or of the key material, no data key in the reply.

#include "FuzzSupport.h"

#include "console/cipher/HexChain.h"
#include "platform/FileUpdate.h"
#include "service/CommandContext.h"
#include "service/CommandText.h"
#include "service/HttpSev.h"
#include "service/KeyMaterial.h"
#include "service/KeyMaterialFile.h"
#include "service/PasswordStore.h"
#include "service/U_DM.h"
#include "wire/ControlMessage.h"
#include "service/tests/RecordingPort.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <sys/stat.h>

#include <memory>
#include <optional>

namespace {

using namespace qbx;
using fuzz::Require;

constexpr std::string_view AdminPassword = "secret";
constexpr std::string_view DataKey = "0123456789ABCDEF";

struct Installation {
    service::test::RecordingPort port;
    service::PasswordThrottle throttle;
    service::CommandContext context;
    std::string settingsBytes;
    std::string keyMaterialBytes;

    Installation()
        : context{port,
                  service::SettingsPath(fuzz::ScratchFolder()),
                  service::ReadKeyTexts(service::SettingsPath(fuzz::ScratchFolder())),
                  secret::Secret(DataKey),
                  fuzz::ScratchFolder() / "keymaterial",
                  throttle,
                  [](std::chrono::milliseconds) {},  // a throttled answer does not wait here
                  [](std::string_view) {}} {
        service::SetUserPassword(context.settings, AdminPassword);
        service::StoreNewKeyMaterial(context.keyMaterial, service::GenerateKeyMaterial());
        settingsBytes = Read(context.settings);
        keyMaterialBytes = Read(context.keyMaterial);
    }

    static std::string Read(const std::filesystem::path& file) {
        return platform::ReadWholeFile(file).value_or("(missing)");
    }

    // Puts back what a previous input's authorised command changed.
    void Restore() {
        port.ClearMessages();
        for (const auto& [file, bytes] :
             {std::pair{context.settings, settingsBytes}, std::pair{context.keyMaterial, keyMaterialBytes}}) {
            if (Read(file) == bytes) continue;
            fuzz::WriteBytes(file, bytes);
            ::chmod(file.c_str(), 0600);
        }
    }
};

Installation& Installed() {
    static Installation installation;
    return installation;
}

// The command text the handler sees for a path, when it deciphers at all.
std::optional<std::string> SeenText(std::string_view path, const service::KeyTexts& keys) {
    if (path.starts_with('/')) path.remove_prefix(1);
    try {
        return cipher::HexChainDecode(path, keys.commandKey, keys.defaultChainKey);
    } catch (const cipher::ConvertError&) {
        return std::nullopt;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Installation& installed = Installed();
    installed.Restore();
    FuzzedDataProvider input(data, size);
    constexpr std::string_view Methods[] = {"GET", "GET", "POST", "HEAD", "get", "PUT"};
    const std::string_view method = input.PickValueInArray(Methods);
    const bool rawPath = input.ConsumeBool();
    installed.port.accepts = input.ConsumeBool();
    installed.port.keyPlugged = input.ConsumeBool();
    const std::string text = input.ConsumeRemainingBytesAsString();
    const service::KeyTexts& keys = installed.context.keys;
    const std::string path = rawPath ? text : "/" + cipher::HexChainEncode(text, keys.commandKey, keys.defaultChainKey);

    const service::HttpReply reply =
        service::HttpSevCommandGet(installed.context, service::HttpRequest{method, path, "127.0.0.1"});

    Require(reply.status == 200 || reply.status == 500, "an answer other than 200 or 500");
    const std::optional<std::string> seen = SeenText(path, keys);
    const bool authorised =
        seen && method == "GET" && service::CommandText(std::string(*seen)).Value("Auth") == AdminPassword;
    if (authorised) return 0;
    for (const service::ControlMessage& message : installed.port.Messages())
        Require(method == "GET" && service::test::WordAt(message, wire::OperationOffset) ==
                                       static_cast<std::uint32_t>(wire::ControlOperation::CheckKeyStatus),
                "a control message without the password");
    Require(Installation::Read(installed.context.settings) == installed.settingsBytes,
            "the settings changed without the password");
    Require(Installation::Read(installed.context.keyMaterial) == installed.keyMaterialBytes,
            "the key material changed without the password");
    Require(reply.body.find(DataKey) == std::string::npos, "the data key in a reply without the password");
    return 0;
}
