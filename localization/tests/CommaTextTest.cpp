/*
 * Tests the comma-text conversion both ways: FromCommaText splits a text into items, CommaText
 * joins items, and joining then splitting gives the same items back. The parsed cases show that
 * commas and blanks both separate items outside quotes, that a doubled quote inside quotes stands
 * for one, and that an unclosed quote runs to the end of the text.
 */
#include "localization/CommaText.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qbx::localization {
namespace {

struct CommaCase {
    const char* text;
    QStringList items;
};

// Lets gtest print a parameter by its text when a case fails.
std::ostream& operator<<(std::ostream& out, const CommaCase& c) { return out << '"' << c.text << '"'; }

class CommaTextParsing : public ::testing::TestWithParam<CommaCase> {};

TEST_P(CommaTextParsing, SplitsAtCommasAndBlanksOutsideQuotes) {
    EXPECT_EQ(FromCommaText(QString::fromUtf8(GetParam().text)), GetParam().items);
}

// Empty and blank texts give no items, but a comma with nothing beside it still gives an empty
// item: "One," gives "One" and "".
INSTANTIATE_TEST_SUITE_P(Texts, CommaTextParsing,
                         ::testing::Values(CommaCase{"", {}}, CommaCase{"   ", {}}, CommaCase{"One", {"One"}},
                                           CommaCase{"One,Two", {"One", "Two"}}, CommaCase{"One Two", {"One", "Two"}},
                                           CommaCase{" One , Two ", {"One", "Two"}},
                                           CommaCase{"\"Two, three\",four", {"Two, three", "four"}},
                                           CommaCase{"\"say \"\"hi\"\"\"", {"say \"hi\""}},
                                           CommaCase{"One,,Two", {"One", "", "Two"}}, CommaCase{"One,", {"One", ""}},
                                           CommaCase{",One", {"", "One"}}, CommaCase{"\"\"", {""}},
                                           CommaCase{"\"open", {"open"}}, CommaCase{"甲,乙 丙", {"甲", "乙", "丙"}}));

TEST(CommaText, QuotesOnlyWhatNeedsIt) {
    EXPECT_EQ(CommaText({"One", "Two"}), "One,Two");
    EXPECT_EQ(CommaText({"Two, three", "a b", "say \"hi\""}), "\"Two, three\",\"a b\",\"say \"\"hi\"\"\"");
    EXPECT_EQ(CommaText({""}), "\"\"");
    EXPECT_EQ(CommaText({}), "");
}

// Items with a leading blank, a tab, a quote or no text at all only survive if CommaText quotes
// them, so these lists test the quoting as well as the parsing.
TEST(CommaText, RoundTrips) {
    for (const QStringList& items : {QStringList{"One", "Two, three", " lead", "tab\there", "q\"uote", "甲"},
                                     QStringList{""}, QStringList{"a", "", "b"}}) {
        EXPECT_EQ(FromCommaText(CommaText(items)), items) << CommaText(items).toStdString();
    }
}

}  // namespace
}  // namespace qbx::localization
