/*
 * Copies the key text into an 8-byte key, builds a fresh schedule for each call and transforms a
 * copy of the data. Deciphering reverses the enciphering schedule.
 */
#include "DesString.h"

#include "driver/cipher/DesBuffer.h"

#include <algorithm>

namespace qbx::cipher {
namespace {

des::Schedule EncryptScheduleOfText(std::string_view key) {
    des::Key bytes{};
    std::copy_n(key.begin(), std::min(key.size(), bytes.size()), bytes.begin());
    return des::EncryptScheduleOf(bytes);
}

std::string Transform(const des::Schedule& schedule, std::string data) {
    des::TransformBuffer(schedule, reinterpret_cast<std::uint8_t*>(data.data()), data.size());
    return data;
}

}  // namespace

std::string DesEncryptString(std::string_view data, std::string_view key) {
    std::string padded(data);
    // Rounds up to whole blocks: 9 bytes become 16, and 0 stay 0.
    padded.resize((data.size() + 7) / 8 * 8, '\0');
    return Transform(EncryptScheduleOfText(key), std::move(padded));
}

std::string DesDecryptString(std::string_view data, std::string_view key) {
    // Rounds down to whole blocks: 15 bytes give 8.
    return Transform(des::Reversed(EncryptScheduleOfText(key)), std::string(data.substr(0, data.size() / 8 * 8)));
}

}  // namespace qbx::cipher
