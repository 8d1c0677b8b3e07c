#include "platform/Locale.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace qbx::platform {
namespace {

struct LocaleCase {
    const char* locale;
    std::uint16_t langId;
};

std::ostream& operator<<(std::ostream& out, const LocaleCase& c) { return out << '"' << c.locale << '"'; }

class LocaleMapping : public ::testing::TestWithParam<LocaleCase> {};

TEST_P(LocaleMapping, GivesChineseSubLanguagesAndNothingElse)
{
    EXPECT_EQ(LangIdOfLocale(GetParam().locale), GetParam().langId);
}

INSTANTIATE_TEST_SUITE_P(Locales, LocaleMapping,
                         ::testing::Values(LocaleCase{"zh_TW", 0x0404}, LocaleCase{"zh_CN.UTF-8", 0x0804},
                                           LocaleCase{"zh_HK.Big5-HKSCS", 0x0C04}, LocaleCase{"zh_SG.GBK", 0x1004},
                                           LocaleCase{"zh_MO.UTF-8@stroke", 0x1404}, LocaleCase{"zh_cn.utf8", 0x0804},
                                           LocaleCase{"zh", NeutralLangId}, LocaleCase{"zh_CNX", NeutralLangId},
                                           LocaleCase{"en_US.UTF-8", NeutralLangId}, LocaleCase{"C", NeutralLangId},
                                           LocaleCase{"POSIX", NeutralLangId}, LocaleCase{"", NeutralLangId}));

// Sets the three locale variables for one test and puts the old values back.
class LocaleEnvironment : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : Names) {
            const char* value = std::getenv(name);
            saved_.push_back(value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name);
        }
    }
    void TearDown() override
    {
        for (std::size_t i = 0; i < std::size(Names); ++i) {
            if (saved_[i])
                ::setenv(Names[i], saved_[i]->c_str(), 1);
            else
                ::unsetenv(Names[i]);
        }
    }
    static constexpr const char* Names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};

private:
    std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnvironment, NoLocaleIsNotChinese) { EXPECT_EQ(GetSystemDefaultLangID(), NeutralLangId); }

TEST_F(LocaleEnvironment, LcAllWinsOverLcMessagesAndLang)
{
    ::setenv("LANG", "en_US.UTF-8", 1);
    ::setenv("LC_MESSAGES", "zh_TW.UTF-8", 1);
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0404);
    ::setenv("LC_ALL", "zh_CN.UTF-8", 1);
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0804);
}

TEST_F(LocaleEnvironment, EmptyVariablesAreSkipped)
{
    ::setenv("LC_ALL", "", 1);
    ::setenv("LC_MESSAGES", "", 1);
    ::setenv("LANG", "zh_HK.UTF-8", 1);
    EXPECT_EQ(GetSystemDefaultLangID(), 0x0C04);
}

}  // namespace
}  // namespace qbx::platform
