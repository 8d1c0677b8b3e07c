/*
 * Parses test-vector text line by line into records, each mapping a trimmed name to bytes decoded
 * from hex. FromHex and ToHex convert in both directions, and ToHex always writes uppercase.
 */
#include "VectorFile.h"

#include <fstream>
#include <stdexcept>

namespace qbx::testing {
namespace {

std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

int Digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument(std::string("not a hex digit: ") + c);
}

}  // namespace

Bytes FromHex(const std::string& hex) {
    // An odd length throws, and an empty string gives no bytes. Example: "0aFF" decodes to 0x0A,
    // 0xFF.
    if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length: " + hex);
    Bytes bytes;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(Digit(hex[i]) * 16 + Digit(hex[i + 1])));
    return bytes;
}

std::string ToHex(const Bytes& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string hex;
    for (std::uint8_t b : bytes) {
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    return hex;
}

std::vector<VectorRecord> ReadVectorFile(const std::string& path) {
    std::ifstream in(path);
    if (!in) throw std::runtime_error("cannot open " + path);
    std::vector<VectorRecord> records;
    VectorRecord current;
    std::string line;
    while (std::getline(in, line)) {
        line = Trim(line);
        // Comment lines are skipped without ending the record; only blank lines end one.
        if (!line.empty() && line[0] == '#') continue;
        if (line.empty()) {
            // Several blank lines in a row add no empty record.
            if (!current.empty()) records.push_back(std::move(current));
            current.clear();
            continue;
        }
        const auto equals = line.find('=');
        if (equals == std::string::npos) throw std::runtime_error("bad line in " + path + ": " + line);
        // The line is split at the first '='; a name repeated in one record keeps its last value.
        current[Trim(line.substr(0, equals))] = FromHex(Trim(line.substr(equals + 1)));
    }
    // The last record needs no trailing blank line.
    if (!current.empty()) records.push_back(std::move(current));
    return records;
}

}  // namespace qbx::testing
