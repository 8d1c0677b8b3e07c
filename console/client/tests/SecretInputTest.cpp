/*
 * Checks that ReadSecretFile returns a file's first line byte for byte, cut at LF or CRLF, and
 * returns nothing for an empty or missing file.
 */
#include "console/client/SecretInput.h"
#include "service/tests/TempFolder.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qbx::console {
namespace {

struct FileCase {
    std::string content;
    std::optional<std::string> secret;
};

class SecretFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(SecretFiles, TheFirstLineIsTheSecret) {
    const service::test::TempFolder folder;
    // Binary mode writes "\r\n" untranslated, so the CRLF case really has a CR before the LF.
    std::ofstream(folder.Path() / "secret", std::ios::binary) << GetParam().content;
    const auto read = ReadSecretFile(folder.Path() / "secret");
    ASSERT_EQ(read.has_value(), GetParam().secret.has_value());
    if (read) {
        EXPECT_EQ(read->View(), *GetParam().secret);
    }
}

// A lone CR inside a line is kept, "\n" gives an empty secret while an empty file gives none, and
// a 5000-byte first line comes back whole.
INSTANTIATE_TEST_SUITE_P(Cases, SecretFiles,
                         ::testing::Values(FileCase{"pass word\n", "pass word"}, FileCase{"no line end", "no line end"},
                                           FileCase{"crlf\r\nsecond\n", "crlf"}, FileCase{" =x= \nsecond", " =x= "},
                                           FileCase{"in\rside\n", "in\rside"}, FileCase{"\n", ""},
                                           FileCase{"", std::nullopt},
                                           FileCase{std::string(5000, 'p') + "\nq", std::string(5000, 'p')}));

TEST(SecretFiles, AMissingFileGivesNothing) { EXPECT_FALSE(ReadSecretFile("/nonexistent/secret").has_value()); }

}  // namespace
}  // namespace qbx::console
