/*
 * Checks FindIgnoringCase, which looks a name up among a folder's entries without regard to ASCII
 * case. An exact entry is taken first, and several case-insensitive matches give the smallest by
 * byte order. With no match or no folder, the asked name is just joined to the folder.
 */
#include "platform/NameCase.h"

#include "platform/tests/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

namespace qbx::platform {
namespace {

class NameCase : public test::TempRoot {
protected:
    void Touch(const std::filesystem::path& file) { std::ofstream(file) << "x"; }
};

TEST_F(NameCase, ExactEntryIsTakenAsItIs) {
    Touch(Root() / "ENGLISH.ini");
    Touch(Root() / "english.ini");
    EXPECT_EQ(FindIgnoringCase(Root(), "english.ini"), Root() / "english.ini");
}

TEST_F(NameCase, EntryOfAnotherCaseIsFound) {
    std::filesystem::create_directory(Root() / "Lang");
    Touch(Root() / "Lang" / "ENGLISH.ini");
    EXPECT_EQ(FindIgnoringCase(Root(), "lang"), Root() / "Lang");
    EXPECT_EQ(FindIgnoringCase(Root() / "Lang", "english.ini"), Root() / "Lang" / "ENGLISH.ini");
}

// 'L' (0x4C) sorts below 'l' (0x6C), so LanG wins over lANG whatever the creation order.
TEST_F(NameCase, SeveralMatchesGiveTheFirstByByteOrder) {
    Touch(Root() / "lANG");
    Touch(Root() / "LanG");
    EXPECT_EQ(FindIgnoringCase(Root(), "lang"), Root() / "LanG");
}

TEST_F(NameCase, NoMatchOrNoFolderGivesTheNameAsAsked) {
    Touch(Root() / "ENGLISH.ini");
    EXPECT_EQ(FindIgnoringCase(Root(), "FRENCH.ini"), Root() / "FRENCH.ini");
    EXPECT_EQ(FindIgnoringCase(Root() / "missing", "x.ini"), Root() / "missing" / "x.ini");
}

TEST_F(NameCase, NonAsciiBytesMustMatchExactly) {
    Touch(Root() / "Ä.ini");
    EXPECT_EQ(FindIgnoringCase(Root(), "ä.ini"), Root() / "ä.ini");
}

}  // namespace
}  // namespace qbx::platform
