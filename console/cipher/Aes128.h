#pragma once
// AES-128 (FIPS 197), enciphering direction only.

#include <array>
#include <cstdint>

namespace qbx::cipher {

class Aes128 {
public:
    using Block = std::array<std::uint8_t, 16>;
    explicit Aes128(const Block& key) noexcept;
    void EncryptBlock(std::uint8_t* block) const noexcept;  // 16 bytes in place

private:
    std::array<std::uint8_t, 176> roundKeys_{};
};

}  // namespace qbx::cipher
