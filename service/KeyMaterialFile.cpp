#include "service/KeyMaterialFile.h"

#include "console/cipher/HexText.h"
#include "platform/FileUpdate.h"
#include "platform/Root.h"
#include "platform/UniqueFd.h"
#include "service/ServiceError.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace qbx::service {
namespace {

constexpr std::string_view PrimaryName = "PrimaryKeyText=";
constexpr std::string_view SecondaryName = "SecondaryKeyText=";

ServiceError Damaged(const std::filesystem::path& file) {
    return ServiceError("the key material in " + file.string() + " is damaged");
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

std::optional<std::string> HexToBytes(std::string_view hex) {
    if (hex.size() % 2 != 0) return std::nullopt;
    std::string bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2) {
        const int high = HexDigit(hex[i]);
        const int low = HexDigit(hex[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes += static_cast<char>(high * 16 + low);
    }
    return bytes;
}

// The text of one "Name=HEX" line at the front of content, which then loses that line.
std::optional<std::string> TakeLine(std::string_view& content, std::string_view name, std::size_t limit) {
    const std::size_t end = content.find('\n');
    if (end == std::string_view::npos || !content.starts_with(name)) return std::nullopt;
    std::optional<std::string> text = HexToBytes(content.substr(name.size(), end - name.size()));
    content.remove_prefix(end + 1);
    if (text && text->size() > limit) return std::nullopt;
    return text;
}

std::string Format(const KeyMaterial& material) {
    return std::string(PrimaryName) + cipher::BytesToHex(material.primaryKeyText) + "\n" + std::string(SecondaryName) +
           cipher::BytesToHex(material.secondaryKeyText) + "\n";
}

ServiceError Failed(const std::string& what, const std::filesystem::path& file) {
    return ServiceError("cannot " + what + " " + file.string() + ": " + platform::SystemErrorText(errno));
}

// Writes the material to a private temporary file and links it in place, so the file appears
// whole and with mode 0600, and an existing file is never replaced. False when one exists.
bool StoreNew(const std::filesystem::path& file, const KeyMaterial& material) {
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    std::string tempName = platform::TemporaryTemplateBeside(file);
    platform::UniqueFd temp(::mkostemp(tempName.data(), O_CLOEXEC));  // mode 0600
    if (!temp) throw Failed("create a file beside", file);
    const std::string content = Format(material);
    const bool written = ::write(temp.Get(), content.data(), content.size()) == static_cast<ssize_t>(content.size()) &&
                         ::fsync(temp.Get()) == 0;
    const bool linked = written && ::link(tempName.c_str(), file.c_str()) == 0;
    const int error = errno;
    ::unlink(tempName.c_str());
    if (linked || (written && error == EEXIST)) return linked;
    errno = error;
    throw Failed("store", file);
}

}  // namespace

std::filesystem::path KeyMaterialPath() { return platform::RootPath("/etc/qbx/keymaterial"); }

std::optional<KeyMaterial> LoadKeyMaterial(const std::filesystem::path& file) {
    const std::optional<std::string> content = platform::ReadWholeFile(file);
    if (!content) {
        if (errno == ENOENT) return std::nullopt;
        throw Failed("read", file);
    }
    std::string_view rest = *content;
    std::optional<std::string> primary = TakeLine(rest, PrimaryName, PrimaryKeyTextLimit);
    std::optional<std::string> secondary = primary ? TakeLine(rest, SecondaryName, SecondaryKeyTextLimit) : std::nullopt;
    if (!secondary || !rest.empty()) throw Damaged(file);
    return KeyMaterial{std::move(*primary), std::move(*secondary)};
}

KeyMaterial LoadOrCreateKeyMaterial(const std::filesystem::path& file) {
    if (std::optional<KeyMaterial> stored = LoadKeyMaterial(file)) return std::move(*stored);
    KeyMaterial fresh = GenerateKeyMaterial();
    if (StoreNew(file, fresh)) return fresh;
    return LoadKeyMaterial(file).value();
}

void RemoveKeyMaterial(const std::filesystem::path& file) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT) throw Failed("remove", file);
}

}  // namespace qbx::service
