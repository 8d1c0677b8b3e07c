/*
 * Tests the language table, the choice of the current language, and the message table that
 * LoadLangStrings fills from the chosen file's strings section. Fixture tests work in the
 * fixture's program folder with a locale set through environment_. The locale decides only when
 * Lang.ini names no language, and the decision is saved back only where a language folder exists.
 */
#include "localization/LangStrings.h"
#include "localization/LanguageNames.h"

#include "localization/tests/ProgramFolderFixture.h"

#include "platform/AsciiCase.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <set>

namespace qbx::localization {
namespace {

using Entries = std::vector<KeyValueTable::Entry>;

class LangStringsTest : public test::ProgramFolderFixture {};

// ---- language table ---------------------------------------------------------------------------

TEST(LanguageNamesTable, FileNamesAreTheUpperCaseItemNamesAndTagsAreUnique) {
    // A tag used twice would make LanguageNameOfTag ambiguous, so each insert must add a new tag.
    std::set<std::int16_t> tags;
    for (const LanguageName& language : LanguageNames) {
        // The file name is the menu item name in upper case, and the caption is that name with
        // underscores as spaces: Chinese_Simplified gives CHINESE_SIMPLIFIED and "Chinese
        // Simplified".
        EXPECT_EQ(language.fileName, platform::UpperAscii(language.menuItemName));
        std::string caption(language.menuItemName);
        std::replace(caption.begin(), caption.end(), '_', ' ');
        EXPECT_EQ(language.menuCaption, caption);
        EXPECT_TRUE(tags.insert(language.tag).second) << "tag " << language.tag << " twice";
    }
}

TEST(LanguageNamesTable, TagsGiveFileNames) {
    EXPECT_EQ(LanguageNameOfTag(60), "ENGLISH");
    EXPECT_EQ(LanguageNameOfTag(105), "CHINESE_TRADITIONAL");
    EXPECT_EQ(LanguageNameOfTag(106), "CHINESE_SIMPLIFIED");
    EXPECT_EQ(LanguageNameOfTag(54), "AFRIKAANS");
    EXPECT_EQ(LanguageNameOfTag(42), "VIETNAMESE");
    // The Windows identifiers of English and Chinese are not tags.
    EXPECT_EQ(LanguageNameOfTag(9), "");
    EXPECT_EQ(LanguageNameOfTag(4), "");
}

// ---- the current language ----------------------------------------------------------------------

struct LocaleChoice {
    const char* locale;
    const char* language;
};

// A null locale prints as "(none)" so gtest can still name the case.
std::ostream& operator<<(std::ostream& out, const LocaleChoice& c) { return out << (c.locale ? c.locale : "(none)"); }

class ChoiceFromLocale : public LangStringsTest, public ::testing::WithParamInterface<LocaleChoice> {};

TEST_P(ChoiceFromLocale, IsReturnedAndSavedAsExactlyTwoLines) {
    // Lang.ini has an empty Language, so the locale decides. The whole file is then replaced by
    // the two lines, which drops the comment and the other section.
    environment_.SetLocale(GetParam().locale);
    Write("Lang/Lang.ini", "; an older choice\n[Default]\nLanguage=\n[Other]\nKey=1\n");
    EXPECT_EQ(GetCurLanguage(), GetParam().language);
    EXPECT_EQ(Read("Lang/Lang.ini"), std::string("[Default]\nLanguage=") + GetParam().language + "\n");
}

// zh_HK and zh_SG count as traditional, zh_MO gives an empty name, and every other locale,
// including "C" and none at all, gives ENGLISH.
INSTANTIATE_TEST_SUITE_P(Locales, ChoiceFromLocale,
                         ::testing::Values(LocaleChoice{"zh_CN.UTF-8", "CHINESE_SIMPLIFIED"},
                                           LocaleChoice{"zh_TW.UTF-8", "CHINESE_TRADITIONAL"},
                                           LocaleChoice{"zh_HK.UTF-8", "CHINESE_TRADITIONAL"},
                                           LocaleChoice{"zh_SG.UTF-8", "CHINESE_TRADITIONAL"},
                                           LocaleChoice{"zh_MO.UTF-8", ""}, LocaleChoice{"en_US.UTF-8", "ENGLISH"},
                                           LocaleChoice{"de_DE.UTF-8", "ENGLISH"}, LocaleChoice{"C", "ENGLISH"},
                                           LocaleChoice{nullptr, "ENGLISH"}));

TEST_F(LangStringsTest, SavedNameIsReturnedUnchangedAndNotRewritten) {
    environment_.SetLocale("zh_CN.UTF-8");
    // A saved name is returned trimmed but in its own case, here lower case despite the Chinese
    // locale, and the file is left as it was, CRLFs and spaces included.
    const std::string selection = "[Default]\r\nLanguage = english \r\n";
    Write("Lang/Lang.ini", selection);
    EXPECT_EQ(GetCurLanguage(), "english");
    EXPECT_EQ(Read("Lang/Lang.ini"), selection);
}

TEST_F(LangStringsTest, WithoutLangFolderNothingIsSavedAndEveryCallDecidesAgain) {
    // With no language folder, each call asks the locale again, so changing the locale changes the
    // answer; no folder is created under either spelling.
    environment_.SetLocale("zh_CN.UTF-8");
    EXPECT_EQ(GetCurLanguage(), "CHINESE_SIMPLIFIED");
    environment_.SetLocale("zh_TW.UTF-8");
    EXPECT_EQ(GetCurLanguage(), "CHINESE_TRADITIONAL");
    EXPECT_FALSE(std::filesystem::exists(Path("Lang")));
    EXPECT_FALSE(std::filesystem::exists(Path("lang")));
}

// The empty decision is saved, but an empty name counts as no choice next time, so the locale is
// asked again.
TEST_F(LangStringsTest, ChineseWithoutKnownSubLanguageLooksForAnEmptyNameAndDecidesAgainNextTime) {
    std::filesystem::create_directory(Path("Lang"));
    environment_.SetLocale("zh_MO.UTF-8");
    EXPECT_EQ(GetLangFileName(), Path("Lang/.ini"));
    EXPECT_EQ(Read("Lang/Lang.ini"), "[Default]\nLanguage=\n");
    environment_.SetLocale("zh_CN.UTF-8");
    EXPECT_EQ(GetCurLanguage(), "CHINESE_SIMPLIFIED");
}

TEST_F(LangStringsTest, NamesAreFoundWithoutRegardToCase) {
    // The folder, the selection file, the section and the key all differ in case from the usual
    // spelling and are still found; the returned path keeps the language file's own spelling.
    Write("lang/lang.INI", "[default]\nlanguage=english\n");
    Write("lang/ENGLISH.ini", "[Strings]\nidinfo=Information\n");
    EXPECT_EQ(GetLangFileName(), Path("lang/ENGLISH.ini"));
    LoadLangStrings();
    EXPECT_EQ(GetLangString("IDINFO"), "Information");
}

TEST_F(LangStringsTest, SavedNameWithoutFileStaysSavedAndGivesEmptyTexts) {
    // A saved language without a file is not replaced by English or by the locale; the table is
    // only empty, and the selection file is left as written.
    Write("Lang/Lang.ini", "[Default]\nLanguage=KLINGON\n");
    Write("Lang/ENGLISH.ini", "[strings]\nidinfo=Information\n");
    LoadLangStrings();
    EXPECT_EQ(GetLangFileName(), Path("Lang/KLINGON.ini"));
    EXPECT_TRUE(LangStrings().Entries().empty());
    EXPECT_EQ(GetLangString("idinfo"), "");
    EXPECT_EQ(Read("Lang/Lang.ini"), "[Default]\nLanguage=KLINGON\n");
}

// ---- the message table -------------------------------------------------------------------------

TEST_F(LangStringsTest, TableHoldsSectionStringsInFileOrderAsTheReaderGivesIt) {
    // Only [strings] is read. Values are trimmed, quotes around a value keep its blanks, a blank
    // value becomes empty, and a later key that differs only in case is dropped in favour of the
    // first.
    Write("Lang/ENGLISH.ini",
          "[Frm_InstMain]\nLabel1.Caption=Path\n"
          "[strings]\n"
          "idinfo = Information \n"
          "Uninst=Uninstall QBX\n"
          "Blank=   \n"
          "OperFiles=\" file(s).\"\n"
          "uninst=second spelling loses\n");
    LoadLangStrings();
    EXPECT_EQ(
        LangStrings().Entries(),
        (Entries{{"idinfo", "Information"}, {"Uninst", "Uninstall QBX"}, {"Blank", ""}, {"OperFiles", " file(s)."}}));
    EXPECT_EQ(GetLangString("UnInst"), "Uninstall QBX");
    EXPECT_EQ(GetLangString("Blank"), "");
    // Keys of window sections are never messages.
    EXPECT_EQ(GetLangString("Label1.Caption"), "");
    EXPECT_EQ(GetLangString("missing"), "");
}

// A reload replaces the table and does not merge it, so keys only the old file had are gone.
TEST_F(LangStringsTest, ReloadReplacesTheTable) {
    Write("Lang/ENGLISH.ini", "[strings]\nidinfo=Information\nOnlyEnglish=yes\n");
    Write("Lang/CHINESE_SIMPLIFIED.ini", "[strings]\nidinfo=提示\n");
    LoadLangStrings();
    EXPECT_EQ(GetLangString("OnlyEnglish"), "yes");
    Write("Lang/Lang.ini", "[Default]\nLanguage=CHINESE_SIMPLIFIED\n");
    LoadLangStrings();
    EXPECT_EQ(GetLangString("idinfo"), "提示");
    EXPECT_EQ(GetLangString("OnlyEnglish"), "");
}

// A file without a strings section and a removed file both leave an empty table in place of what
// was loaded before.
TEST_F(LangStringsTest, MissingFileOrSectionGivesAnEmptyTable) {
    Write("Lang/ENGLISH.ini", "[strings]\nidinfo=Information\n");
    LoadLangStrings();
    ASSERT_EQ(GetLangString("idinfo"), "Information");
    Write("Lang/ENGLISH.ini", "[Frm_InstMain]\nidinfo=not a message\n");
    LoadLangStrings();
    EXPECT_TRUE(LangStrings().Entries().empty());
    std::filesystem::remove(Path("Lang/ENGLISH.ini"));
    LoadLangStrings();
    EXPECT_TRUE(LangStrings().Entries().empty());
}

}  // namespace
}  // namespace qbx::localization
