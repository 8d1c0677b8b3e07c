// HexChainDecode over any text and any pair of key texts (both come from the settings file).
// Whatever decodes must survive a fresh encoding, decode(encode(decode(x))) == decode(x), when it
// holds no byte 00 or FF: the chain sums modulo 255, so those two can come back as each other.

#include "FuzzSupport.h"

#include "console/cipher/HexChain.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>

using qbx::fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const std::string key = input.ConsumeRandomLengthString(16);
    const std::string substitute = input.ConsumeRandomLengthString(16);
    const std::string hex = input.ConsumeRemainingBytesAsString();
    std::string text;
    try {
        text = qbx::cipher::HexChainDecode(hex, key, substitute);
    } catch (const qbx::cipher::ConvertError&) {
        return 0;
    }
    Require(text.size() == std::max<std::size_t>(1, (hex.size() - 2) / 2), "one character per pair after the first");
    const std::string again = qbx::cipher::HexChainEncode(text, key, substitute);
    Require(again.size() == 2 + 2 * text.size(), "two digits per character and two for the chain");
    if (text.find_first_of(std::string_view("\0\xFF", 2)) == std::string::npos)
        Require(qbx::cipher::HexChainDecode(again, key, substitute) == text, "encoding loses a decoded text");
    return 0;
}
