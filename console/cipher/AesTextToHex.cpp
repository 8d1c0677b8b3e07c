/*
 * Cuts or zero-pads the key text to one block and writes the length as four bytes, lowest first.
 * It then enciphers each 16-byte slice separately and returns the whole buffer as hex.
 */
#include "AesTextToHex.h"

#include "Aes128.h"
#include "HexText.h"

#include <algorithm>

namespace qbx::cipher {

std::string AesTextToHex(std::string_view text, std::string_view key) {
    Aes128::Block keyBlock{};
    std::copy_n(key.begin(), std::min(key.size(), keyBlock.size()), keyBlock.begin());
    const Aes128 aes(keyBlock);

    const auto length = static_cast<std::uint32_t>(static_cast<std::int32_t>(text.size()));
    std::string buffer;
    for (int shift = 0; shift < 32; shift += 8) buffer += static_cast<char>((length >> shift) & 0xFF);
    for (std::size_t offset = 0; offset < text.size(); offset += 16) {
        // A fresh zeroed block for each slice pads a short last slice with zeros.
        Aes128::Block block{};
        const std::string_view part = text.substr(offset, 16);
        std::copy(part.begin(), part.end(), block.begin());
        aes.EncryptBlock(block.data());
        buffer.append(block.begin(), block.end());
    }
    return BytesToHex(buffer);
}

}  // namespace qbx::cipher
