// The key-backup format. The first byte chooses:
//   even: the rest is a backup file opened with a passphrase; it opens, or it is refused with a
//         ServiceError, never anything else. Costs a backup may declare are held to a small
//         memory so that one input takes milliseconds, not a second.
//   odd:  material and a passphrase from the rest are sealed and opened again: the same material
//         comes back; another passphrase, any changed byte and any shortening are refused.

#include "FuzzSupport.h"

#include "service/KeyBackup.h"
#include "service/ServiceError.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <optional>

namespace {

using namespace qbx;
using fuzz::Require;

constexpr service::SealingCost Cheapest{1, 8192};
constexpr std::size_t MemoryAt = 8 + 1 + 1 + 8;
constexpr std::uint64_t MemoryHeld = 65536;

std::optional<service::KeyMaterial> Opened(std::string_view backup, std::string_view passphrase) {
    try {
        return service::OpenKeyBackup(backup, passphrase);
    } catch (const service::ServiceError&) {
        return std::nullopt;
    }
}

// The declared memory modulo MemoryHeld: small, and still below the minimum now and then.
void HoldMemory(std::string& backup) {
    if (backup.size() < MemoryAt + 8) return;
    std::uint64_t memory = 0;
    for (std::size_t i = 0; i < 8; ++i)
        memory |= std::uint64_t{static_cast<unsigned char>(backup[MemoryAt + i])} << (8 * i);
    memory %= MemoryHeld;
    for (std::size_t i = 0; i < 8; ++i) backup[MemoryAt + i] = static_cast<char>((memory >> (8 * i)) & 0xFF);
}

void OpenAny(FuzzedDataProvider& input) {
    const std::string passphrase = input.ConsumeRandomLengthString(64);
    std::string backup = input.ConsumeRemainingBytesAsString();
    HoldMemory(backup);
    if (const std::optional<service::KeyMaterial> material = Opened(backup, passphrase)) {
        Require(material->primaryKeyText.Size() <= service::PrimaryKeyTextLimit &&
                    material->secondaryKeyText.Size() <= service::SecondaryKeyTextLimit,
                "opened material beyond the length limits");
    }
}

void SealAndOpen(FuzzedDataProvider& input) {
    service::KeyMaterial material;
    material.primaryKeyText = secret::Secret(input.ConsumeRandomLengthString(service::PrimaryKeyTextLimit));
    material.secondaryKeyText = secret::Secret(input.ConsumeRandomLengthString(service::SecondaryKeyTextLimit));
    const std::string passphrase = input.ConsumeRandomLengthString(64);
    const std::size_t changedAt = input.ConsumeIntegral<std::size_t>();
    const auto changedBits = input.ConsumeIntegralInRange<unsigned char>(1, 255);
    const std::size_t keptBytes = input.ConsumeIntegral<std::size_t>();

    const std::string backup = service::SealKeyBackup(material, passphrase, Cheapest);
    const std::optional<service::KeyMaterial> restored = Opened(backup, passphrase);
    Require(restored.has_value() && *restored == material, "a sealed backup does not give its material back");
    Require(!Opened(backup, passphrase + "x").has_value(), "a backup opened with another passphrase");

    // Not the high bytes of the memory cost: a gigabyte would be derived for a refusal.
    std::size_t at = changedAt % backup.size();
    if (at >= MemoryAt + 2 && at < MemoryAt + 8) at += 6;
    std::string changed = backup;
    changed[at] ^= static_cast<char>(changedBits);
    // The derivation counts memory in whole KiB: the low ten bits of the memory cost change nothing.
    const bool sameCost = at == MemoryAt || (at == MemoryAt + 1 && (changedBits & 0xFC) == 0);
    const std::optional<service::KeyMaterial> reopened = Opened(changed, passphrase);
    Require(sameCost ? reopened == material : !reopened.has_value(), "a changed backup opened");
    Require(!Opened(std::string_view(backup).substr(0, keptBytes % backup.size()), passphrase).has_value(),
            "a shortened backup opened");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    if (input.ConsumeIntegral<std::uint8_t>() % 2 == 0)
        OpenAny(input);
    else
        SealAndOpen(input);
    return 0;
}
