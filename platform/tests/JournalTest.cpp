// Values in journal records: a name from outside can neither end the record's line nor pass for
// another field.

#include "platform/Journal.h"

#include <gtest/gtest.h>

namespace qbx::platform {
namespace {

TEST(JournalValue, EscapesWhatCouldEndTheLineOrStartAFieldAndKeepsTheRest) {
    const struct {
        std::string_view value;
        std::string written;
    } rows[] = {
        {"/data/db.mdf", "/data/db.mdf"},
        {"", ""},
        {"a b", "a\\x20b"},
        {"x\nQBX_EVENT=protection-off", "x\\x0aQBX_EVENT=protection-off"},
        {"cr\rtab\t", "cr\\x0dtab\\x09"},
        {std::string_view("nul\0end", 7), "nul\\x00end"},
        {"back\\slash", "back\\x5cslash"},
        {"del\x7f", "del\\x7f"},
        {"数据库.mdf", "数据库.mdf"},  // UTF-8 names stay readable
    };
    for (const auto& row : rows) EXPECT_EQ(JournalValue(row.value), row.written) << row.value;
}

TEST(JournalText, EscapesControlCharactersOnlySoThatANameCannotStartALine) {
    EXPECT_EQ(JournalText("QBXFlt PostCreate: Cancel fn=//x\nQBX_EVENT=protection-on a b.mdf"),
              "QBXFlt PostCreate: Cancel fn=//x\\x0aQBX_EVENT=protection-on a b.mdf");
    EXPECT_EQ(JournalText("tab\tcr\r\x7f\\ 数据"), "tab\\x09cr\\x0d\\x7f\\ 数据");
}

}  // namespace
}  // namespace qbx::platform
