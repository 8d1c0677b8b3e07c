#pragma once
// Reads test-vector files made of records of "Name = hex" lines separated by blank lines;
// "#" starts a comment line.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace qbx::testing {

using Bytes = std::vector<std::uint8_t>;
using VectorRecord = std::map<std::string, Bytes>;

std::vector<VectorRecord> ReadVectorFile(const std::string& path);
Bytes FromHex(const std::string& hex);
std::string ToHex(const Bytes& bytes);

}  // namespace qbx::testing
