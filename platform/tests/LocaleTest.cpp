/*
 * Checks LangIdOfLocale and GetSystemDefaultLangID: only Chinese territory codes, in either case
 * and followed by any codeset or modifier, map to a specific value. A bare language, a longer
 * territory, other languages, C, POSIX and the empty string give NeutralLangId. A second fixture
 * sets locale variables one by one to show which one is consulted first and that empty ones are
 * passed over.
 */
#include "platform/Locale.h"

#include "platform/tests/ScopedEnvironment.h"

#include <gtest/gtest.h>

#include <ostream>

namespace qbx::platform {
namespace {

struct LocaleCase {
    const char* locale;
    std::uint16_t langId;
};

std::ostream& operator<<(std::ostream& out, const LocaleCase& c) { return out << '"' << c.locale << '"'; }

class LocaleMapping : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleMapping, GivesChineseSubLanguagesAndNothingElse) {
    EXPECT_EQ(LangIdOfLocale(GetParam().locale), GetParam().langId);
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleMapping,
                         ::testing::Values(LocaleCase{"zh_TW", 0x0404}, LocaleCase{"zh_CN.UTF-8", 0x0804},
                                           LocaleCase{"zh_HK.Big5-HKSCS", 0x0C04}, LocaleCase{"zh_SG.GBK", 0x1004},
                                           LocaleCase{"zh_MO.UTF-8@stroke", 0x1404}, LocaleCase{"zh_cn.utf8", 0x0804},
                                           LocaleCase{"zh", NeutralLangId}, LocaleCase{"zh_CNX", NeutralLangId},
                                           LocaleCase{"en_US.UTF-8", NeutralLangId}, LocaleCase{"C", NeutralLangId},
                                           LocaleCase{"POSIX", NeutralLangId}, LocaleCase{"", NeutralLangId}));

class LocaleEnvironment : public ::testing::Test {
protected:
    // Every test starts from SetLocale(nullptr), the state NoLocaleIsNotChinese expects to give
    // NeutralLangId.
    void SetUp() override { environment_.SetLocale(nullptr); }
    test::ScopedEnvironment environment_;
};

TEST_F(LocaleEnvironment, NoLocaleIsNotChinese) { EXPECT_EQ(GetSystemDefaultLangID(), NeutralLangId); }

TEST_F(LocaleEnvironment, LcAllWinsOverLcMessagesAndLang) {
    environment_.Set("LANG", "en_US.UTF-8");
    environment_.Set("LC_MESSAGES", "zh_TW.UTF-8");
    // LC_MESSAGES zh_TW beats LANG en_US here, and the LC_ALL set next beats both.
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0404);
    environment_.Set("LC_ALL", "zh_CN.UTF-8");
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0804);
}

TEST_F(LocaleEnvironment, EmptyVariablesAreSkipped) {
    environment_.Set("LC_ALL", "");
    environment_.Set("LC_MESSAGES", "");
    environment_.Set("LANG", "zh_HK.UTF-8");
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0C04);
}

}  // namespace
}  // namespace qbx::platform
