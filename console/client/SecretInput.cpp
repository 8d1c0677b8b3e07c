/*
 * Reads a secret either from a file, keeping only its first line, or from the controlling
 * terminal, with echo off for secrets and left on for plain questions. Both paths gather bytes
 * into a Secret and pass it through FirstLine, so a trailing LF or CR LF never becomes part of the
 * answer. The byte and chunk buffers used on the way are zeroed with sodium_memzero once reading
 * ends.
 */
#include "SecretInput.h"

#include "platform/EchoOff.h"
#include "platform/UniqueFd.h"

#include <fcntl.h>
#include <unistd.h>

#include <sodium.h>

namespace qbx::console {
namespace {

// The text before the first line feed, without the carriage returns that end it.
secret::Secret FirstLine(secret::Secret text) {
    // Cuts at the first line feed, then backs over carriage returns: "pw\r\r\nrest" keeps "pw",
    // and text without a line feed keeps everything except its trailing CRs.
    std::size_t end = text.View().find('\n');
    if (end == std::string_view::npos) end = text.Size();
    while (end > 0 && text.Data()[end - 1] == '\r') --end;
    text.Resize(end);
    return text;
}

// Opens the controlling terminal, shows the prompt, and reads the answer (unseen when quiet).
std::optional<secret::Secret> AskTerminal(std::string_view prompt, bool quiet) {
    // Uses /dev/tty, not standard input, so the prompt still reaches the user when stdin or stdout
    // are redirected; in a session without a controlling terminal the open fails and nothing is
    // returned.
    const platform::UniqueFd terminal(::open("/dev/tty", O_RDWR | O_CLOEXEC));
    if (!terminal) return std::nullopt;
    std::optional<platform::EchoOff> echoOff;
    // If echo cannot be switched off, the secret is not read at all rather than read with echo on.
    if (quiet && !echoOff.emplace(terminal.Get()).Active()) return std::nullopt;
    if (::write(terminal.Get(), prompt.data(), prompt.size()) < 0) return std::nullopt;
    secret::Secret line;
    char c = 0;
    while (::read(terminal.Get(), &c, 1) == 1 && c != '\n') line.Append(std::string_view(&c, 1));
    sodium_memzero(&c, sizeof c);
    if (quiet) {
        // With echo off the typed Enter was not shown, so a line end is written to keep later
        // output off the prompt line; a failed write is ignored.
        [[maybe_unused]] const auto ended = ::write(terminal.Get(), "\n", 1);  // the typed line end was not shown
    }
    return FirstLine(std::move(line));
}

}  // namespace

std::optional<secret::Secret> ReadSecretFile(const std::filesystem::path& file) {
    const platform::UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::nullopt;
    secret::Secret content;
    char chunk[256];
    ssize_t got = 0;
    while ((got = ::read(in.Get(), chunk, sizeof chunk)) > 0)
        content.Append(std::string_view(chunk, static_cast<std::size_t>(got)));
    sodium_memzero(chunk, sizeof chunk);
    // A read error and an empty file both give nothing, so an empty password file is never taken
    // as an empty password.
    if (got < 0 || content.Empty()) return std::nullopt;
    return FirstLine(std::move(content));
}

std::optional<secret::Secret> AskSecret(std::string_view prompt) { return AskTerminal(prompt, true); }

std::optional<std::string> AskLine(std::string_view prompt) {
    const std::optional<secret::Secret> answer = AskTerminal(prompt, false);
    if (!answer) return std::nullopt;
    return std::string(answer->View());
}

}  // namespace qbx::console
