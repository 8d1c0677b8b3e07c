// The registry store over any store file: opening and reading keys never fails other than with
// an error; a value written reads back whatever its bytes, and the store written stays readable.

#include "FuzzSupport.h"

#include "platform/Registry.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdlib>
#include <vector>

namespace {

using namespace qbx;
using fuzz::Require;

// The paths an input can pick instead of a random string: the last three are ancestors of the
// first, and the last check of every run opens the second-to-last.
constexpr std::string_view KnownPaths[] = {
    "HKEY_LOCAL_MACHINE\\SOFTWARE\\KRQBX",
    "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Control\\Session Manager",
    "HKEY_LOCAL_MACHINE\\SOFTWARE",
    "HKEY_LOCAL_MACHINE",
};

// Between zero and four items of up to 32 bytes each; with zero items, case 0 writes an empty
// string and case 1 writes an empty list.
std::vector<std::string> Items(FuzzedDataProvider& input) {
    std::vector<std::string> items(input.ConsumeIntegralInRange<std::size_t>(0, 4));
    for (std::string& item : items) item = input.ConsumeRandomLengthString(32);
    return items;
}

}  // namespace

// Runs once before any input: QBX_ROOT is set first, then the store's folder is created, so each
// input only has to write the store file.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    ::setenv("QBX_ROOT", fuzz::ScratchFolder().c_str(), 1);
    std::filesystem::create_directories(platform::RegistryStorePath().parent_path());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    // The fields are consumed in a fixed order and the store file gets whatever bytes remain.
    const bool known = input.ConsumeBool();
    const std::string path =
        known ? std::string(input.PickValueInArray(KnownPaths)) : input.ConsumeRandomLengthString(64);
    const std::string name = input.ConsumeRandomLengthString(16);
    const int change = input.ConsumeIntegralInRange(0, 4);
    const std::vector<std::string> items = Items(input);
    fuzz::WriteBytes(platform::RegistryStorePath(), input.ConsumeRemainingBytesAsString());
    // Removed for each input, so a file of that name left by an earlier input does not carry over
    // into this one.
    std::filesystem::remove(platform::RegistryStorePath().string() + ".damaged");

    // The reads run only on a key that opens; their results are dropped, since any value or error
    // is acceptable.
    if (platform::Result<platform::RegistryKey> key = platform::RegistryKey::Open(path)) {
        (void)key->ReadString(name);
        (void)key->ReadMultiString(name);
    }
    // Unlike Open, Create is used for the change; if it fails, nothing further is checked.
    platform::Result<platform::RegistryKey> key = platform::RegistryKey::Create(path);
    if (!key) return 0;
    const std::string single = items.empty() ? std::string() : items.front();
    // Each change is checked only when it reports success.
    switch (change) {
        case 0:
            if (key->WriteString(name, single))
                Require(*key->ReadString(name) == single, "a string does not read back");
            break;
        case 1:
            if (key->WriteMultiString(name, items))
                Require(*key->ReadMultiString(name) == items, "a multi-string does not read back");
            break;
        case 2:
            // What an append leaves depends on the value already stored, so only that a
            // multi-string still reads is required.
            if (key->AppendMultiString(name, items))
                Require(static_cast<bool>(key->ReadMultiString(name)), "an append is lost");
            break;
        case 3:
            if (key->DeleteValue(name)) Require(!key->ReadString(name), "a deleted value still reads");
            break;
        default:
            (void)key->DeleteSubKey(name);
            break;
    }
    // Whichever change ran, the fixed path must still open from the store as written.
    Require(static_cast<bool>(platform::RegistryKey::Open("HKEY_LOCAL_MACHINE\\SOFTWARE")),
            "the store is left damaged");
    return 0;
}
