/*
 * Reads a secret line with echo turned off for as long as the EchoOff object lives, and prompts
 * only when echo could be turned off. ReadLine takes the text into a Secret before it checks the
 * read's result, so the line's buffer is taken even when reading failed.
 */
#include "service/SecretInput.h"

#include "platform/EchoOff.h"

#include <string>

namespace qbx::service {
namespace {

std::optional<secret::Secret> ReadLine(std::istream& input, const platform::EchoOff& echoOff, std::ostream& err,
                                       std::string_view prompt) {
    if (echoOff.Active()) err << prompt << std::flush;
    std::string line;
    const bool read = static_cast<bool>(std::getline(input, line));
    if (echoOff.Active()) err << '\n';
    if (line.ends_with('\r')) line.pop_back();
    secret::Secret taken = secret::Secret::Take(line);
    if (!read) return std::nullopt;
    return taken;
}

}  // namespace

std::optional<secret::Secret> ReadSecretLine(std::istream& input, int inputFd, std::ostream& err,
                                             std::string_view prompt, bool confirm) {
    const platform::EchoOff echoOff(inputFd);
    std::optional<secret::Secret> first = ReadLine(input, echoOff, err, prompt);
    // No second entry is requested when input is not a terminal, so piped input needs only one
    // line.
    if (!first || !confirm || !echoOff.Active()) return first;
    const std::optional<secret::Secret> again = ReadLine(input, echoOff, err, "Again: ");
    // A missing second line counts as a mismatch.
    if (again && *again == *first) return first;
    err << "QBX_S: the two entries differ\n";
    return std::nullopt;
}

}  // namespace qbx::service
