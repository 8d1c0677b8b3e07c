/*
 * Checks CoveringRange against a table of asked ranges and sector sizes, one gtest instance per
 * row.
 */
#include "driver/fuse/CoveringRange.h"

#include <gtest/gtest.h>

namespace qbx::fuse {
namespace {

struct Widening {
    const char* name;
    ByteRange asked;
    std::uint32_t sector;
    ByteRange given;
};

void PrintTo(const Widening& row, std::ostream* out) { *out << row.name; }

// Ranges read as offset and length: {8190, 5} at 512 widens to start at 7680 but keeps its end at
// 8195. Ranges starting at or beyond 8192 come back unchanged.
const Widening Widenings[] = {
    {"whole_sectors_stay", {512, 1024}, 512, {512, 1024}},
    {"one_byte_at_7", {7, 1}, 512, {0, 512}},
    {"hundred_bytes_at_0", {0, 100}, 512, {0, 512}},
    {"across_the_end_keeps_its_end", {8190, 5}, 512, {7680, 515}},
    {"last_byte_of_the_region", {8191, 1}, 512, {7680, 512}},
    {"inside_a_4096_sector", {4096, 4095}, 4096, {4096, 4096}},
    {"beyond_the_region_stays", {8193, 3}, 512, {8193, 3}},
    {"at_the_end_of_the_region_stays", {8192, 7}, 4096, {8192, 7}},
    {"empty_stays", {100, 0}, 512, {100, 0}},
    {"small_sectors_count_as_512", {600, 8}, 256, {512, 512}},
};

class CoveringRangeTest : public ::testing::TestWithParam<Widening> {};

TEST_P(CoveringRangeTest, WholeSectorsInsideTheHeaderRegionAndNothingChangedBeyondIt) {
    EXPECT_EQ(CoveringRange(GetParam().asked, GetParam().sector), GetParam().given);
}

// The last argument names each instance after its row, so a failure names its case.
INSTANTIATE_TEST_SUITE_P(Requests, CoveringRangeTest, ::testing::ValuesIn(Widenings),
                         [](const auto& row) { return std::string(row.param.name); });

}  // namespace
}  // namespace qbx::fuse
