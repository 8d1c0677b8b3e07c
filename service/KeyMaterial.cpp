#include "service/KeyMaterial.h"

#include "platform/FileUpdate.h"
#include "service/ServiceError.h"

#include <sys/random.h>

#include <cerrno>

namespace qbx::service {
namespace {

std::string RandomKeyText(std::size_t length) {
    std::string text(length, '\0');
    std::size_t filled = 0;
    while (filled < length) {
        const ssize_t got = ::getrandom(text.data() + filled, length - filled, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw ServiceError("cannot draw key material: " + platform::SystemErrorText(errno));
        filled += static_cast<std::size_t>(got);
    }
    for (char& c : text) c = static_cast<char>(static_cast<unsigned char>(c) | 1u);
    return text;
}

}  // namespace

KeyMaterial GenerateKeyMaterial() {
    return KeyMaterial{RandomKeyText(PrimaryKeyTextLimit), RandomKeyText(SecondaryKeyTextLimit)};
}

}  // namespace qbx::service
