#pragma once
// The data module of the service: the HTTP endpoint HttpSev, its request handler and the
// start-up work.

#include "service/CommandContext.h"
#include "service/HttpReply.h"
#include "service/HttpSev.h"
#include "service/TlsCertificate.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>

namespace qbx::service {

// One request: the document path loses its leading "/", the rest is the command text enciphered
// under the command key. No path, or no aFlag: 200 with an empty body. Otherwise "NO" unless the
// method is GET and the command succeeds. Any error raised on the way: 500 with its text.
HttpReply HttpSevCommandGet(const CommandContext& context, const HttpRequest& request) noexcept;

class TDM {
public:
    enum class StartUp {
        Locked,   // the lock flag is set: nothing else was read or done
        NoKey,    // no usable key material, or the driver did not accept the key
        Refused,  // a secret file others may read, or an unusable certificate
        Running,  // the key is plugged; the endpoint listens unless an error was reported
    };

    // programDirectory holds QBX.ini. The endpoint speaks TLS and listens on every local IPv4
    // address unless "ListenAddress" of section "Conn" names one of them; with "Tls" of section
    // "Conn" set to 0 it speaks plain HTTP on 127.0.0.1 only.
    TDM(ControlPort& port, std::filesystem::path programDirectory, std::filesystem::path keyMaterial);

    // Settings mode, lock check, port, certificate, key material and data key, PlugKey, then the
    // HTTP server. Errors and notices go to errorReport; no password or key ever does.
    StartUp DataModuleCreate(std::ostream& errorReport);

    // The endpoint, while it listens.
    const HttpSev* Server() const noexcept { return httpSev_.get(); }

private:
    void StartHttpSev(const std::filesystem::path& settings, std::int32_t port, std::ostream& errorReport);

    ControlPort& port_;
    std::filesystem::path programDirectory_;
    std::filesystem::path keyMaterial_;
    PasswordThrottle throttle_;
    std::unique_ptr<CommandContext> context_;
    std::optional<TlsCredentials> tls_;
    std::unique_ptr<HttpSev> httpSev_;
};

}  // namespace qbx::service
