// The first-sector test and the in-place encipherment over files of any content and size, on
// volumes of any sector size. A plain file of a protected kind, once enciphered in place, tests
// as enciphered; the encipherment of any file of whole cipher blocks keeps the size and the bytes
// past the header region and deciphers back to the original; every path frees its pool buffer.

#include "FuzzSupport.h"

#include "driver/cipher/DataCipher.h"
#include "driver/fileform/FileForm.h"
#include "driver/fileform/HeaderTest.h"
#include "driver/fileform/tests/MemoryHeaderFile.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <vector>

namespace {

using namespace qbx;
using namespace qbx::fileform;
using fuzz::Require;

constexpr std::uint32_t SectorSizes[] = {512, 1024, 2048, 4096, 8192};

std::vector<std::uint8_t> Contents(FuzzedDataProvider& input) {
    const int kind = input.ConsumeIntegralInRange(0, 3);
    const std::size_t size = input.ConsumeIntegralInRange<std::size_t>(0, 3 * HEADER_BYTES);
    const std::vector<std::uint8_t> pattern = input.ConsumeRemainingBytes<std::uint8_t>();
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size && !pattern.empty(); ++i) bytes[i] = pattern[i % pattern.size()];
    if (kind > 0) std::copy_n(Signatures[kind - 1].begin(), std::min<std::size_t>(8, size), bytes.begin());
    return bytes;
}

void CheckEncipheredInPlace(const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& after,
                            const DataCipher& cipher) {
    Require(after.size() == before.size(), "the encipherment changed the file's size");
    const std::size_t region = std::min<std::size_t>(before.size(), HEADER_BYTES);
    Require(std::equal(before.begin() + region, before.end(), after.begin() + region),
            "the encipherment touched bytes past the header region");
    std::vector<std::uint8_t> header(after.begin(), after.begin() + region);
    cipher.DecryptBuffer(header.data(), header.size());
    Require(std::equal(header.begin(), header.end(), before.begin()), "the header region does not decipher back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    DataCipher::KeyBytes key{};
    input.ConsumeData(key.data(), key.size());
    DataCipher cipher;
    cipher.PlugKey(key);
    fakes::MemoryHeaderFile file;
    fakes::CapturedDebug debug;
    debug.level = input.ConsumeBool() ? ~0u : 0u;
    file.sectorSize = input.PickValueInArray(SectorSizes);
    const bool encipherFirst = input.ConsumeBool();
    const bool encipherAnyway = input.ConsumeBool();
    file.bytes = Contents(input);
    // The cipher works on whole blocks: a file of a protected kind is whole sectors anyway.
    const std::size_t wholeBlocks = std::min<std::size_t>(file.bytes.size(), HEADER_BYTES) / 8 * 8;
    if (encipherFirst) cipher.EncryptBuffer(file.bytes.data(), wholeBlocks);
    const std::vector<std::uint8_t> original = file.bytes;

    std::uint32_t flags = 0;
    const bool recognised = GetFileHeader(file, cipher, &flags, "C:\\Data\\db.mdf", debug);
    Require(file.bytes == original, "the first-sector test changed the file");
    Require(file.pool.Outstanding() == 0, "the first-sector test kept its buffer");
    Require(recognised || flags == 0, "flags set for a file of no protected kind");
    if (recognised && (flags & STM_PLAIN) != 0) {
        Require(IsSignature(original.data()), "a plain file without a signature was recognised");
        Require(DoEncryptFile(file, cipher, debug) == flt::STATUS_SUCCESS, "a plain file cannot be enciphered");
        CheckEncipheredInPlace(original, file.bytes, cipher);
        flags = 0;
        Require(GetFileHeader(file, cipher, &flags, "C:\\Data\\db.mdf", debug) && flags == 0,
                "an enciphered file does not test as enciphered");
    } else if (encipherAnyway && file.bytes.size() % 8 == 0) {
        const flt::NTSTATUS status = DoEncryptFile(file, cipher, debug);
        if (flt::NT_SUCCESS(status))
            CheckEncipheredInPlace(original, file.bytes, cipher);
        else
            Require(file.bytes == original, "a failed encipherment changed the file");
    }
    Require(file.pool.Outstanding() == 0, "the encipherment kept its buffer");
    return 0;
}
