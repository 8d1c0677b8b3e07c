#pragma once
// The data module of the service: the HTTP endpoint HttpSev, its request handler and the
// start-up work.

#include "service/CommandContext.h"
#include "service/HttpReply.h"
#include "service/HttpSev.h"

#include <netinet/in.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string_view>

namespace qbx::service {

// One request: the document path loses its leading "/", the rest is the command text enciphered
// under the command key. No path, or no aFlag: 200 with an empty body. Otherwise "NO" unless the
// method is GET and the command succeeds. Any error raised on the way: 500 with its text.
HttpReply HttpSevCommandGet(const CommandContext& context, std::string_view method,
                            std::string_view documentPath) noexcept;

class TDM {
public:
    enum class StartUp {
        Locked,   // the lock flag is set: nothing else was read or done
        NoKey,    // the key material is unusable or the driver did not accept the key
        Running,  // the key is plugged; the endpoint listens unless an error was reported
    };

    // programDirectory holds QBX.ini. The endpoint listens on every local IPv4 address unless
    // "ListenAddress" of section "Conn" names one of them.
    TDM(ControlPort& port, std::filesystem::path programDirectory, std::filesystem::path keyMaterial);

    // Lock check, port, key texts, key material and data key, PlugKey, then the HTTP server.
    // Errors go to errorReport; no password or key ever does.
    StartUp DataModuleCreate(std::ostream& errorReport);

    // The endpoint, while it listens.
    const HttpSev* Server() const noexcept { return httpSev_.get(); }

private:
    void StartHttpSev(const std::filesystem::path& settings, std::int32_t port);

    ControlPort& port_;
    std::filesystem::path programDirectory_;
    std::filesystem::path keyMaterial_;
    std::unique_ptr<CommandContext> context_;
    std::unique_ptr<HttpSev> httpSev_;
};

}  // namespace qbx::service
