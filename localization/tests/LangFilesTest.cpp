// The shipped language files against the keys the programs ask for (MessageKeys.h): every message
// and name key and every window key has a text in every file, so no message box and no control
// can come up empty in a shipped language.

#include "localization/FormTexts.h"
#include "localization/KeyValueTable.h"
#include "localization/LanguageNames.h"
#include "localization/MessageKeys.h"
#include "localization/Multilanguage.h"

#include "localization/tests/ProgramFolderFixture.h"

#include "platform/FileUpdate.h"
#include "platform/Profile.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QStringDecoder>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace qbx::localization {
namespace {

// Relative to the working directory the tests run in; the shipped files are only read from here,
// and copies go to the fixture folder.
const std::filesystem::path Shipped = "../Lang";
// File stems in upper case; each must also be a fileName row of LanguageNames, which the first
// test checks.
const std::set<std::string> ShippedLanguages = {"CHINESE_SIMPLIFIED", "CHINESE_TRADITIONAL", "ENGLISH"};

// Only spaces and tabs count as blank, so a value made only of them counts as missing.
bool IsBlank(std::string_view text) { return text.find_first_not_of(" \t") == std::string_view::npos; }

TEST(ShippedLanguageFiles, AreTheListedLanguagesOfTheLanguageTable) {
    // Every folder entry, not only .ini files, so a stray file makes the sets differ.
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(Shipped))
        found.insert(entry.path().filename().string());
    std::set<std::string> expected;
    for (const std::string& language : ShippedLanguages) {
        expected.insert(language + ".ini");
        EXPECT_TRUE(std::any_of(LanguageNames.begin(), LanguageNames.end(), [&](const LanguageName& row) {
            return row.fileName == language;
        })) << language;
    }
    EXPECT_EQ(found, expected);
    // Checks the set itself, so removing either name together with its file still fails even
    // though the folder and set would agree.
    EXPECT_TRUE(ShippedLanguages.contains("CHINESE_SIMPLIFIED") && ShippedLanguages.contains("ENGLISH"))
        << "the system-language rule looks for these two";
}

class ShippedLanguageFile : public ::testing::TestWithParam<std::string> {
protected:
    std::filesystem::path File() const { return Shipped / (GetParam() + ".ini"); }
    // One section of this parameter's shipped file, read by name.
    KeyValueTable Section(std::string_view name) const { return KeyValueTable::ReadSection(File(), name); }

    // The keys that are missing or blank in the section.
    std::vector<std::string_view> Missing(std::string_view section, std::span<const std::string_view> keys) const {
        const KeyValueTable values = Section(section);
        std::vector<std::string_view> missing;
        for (std::string_view key : keys) {
            const std::optional<std::string_view> value = values.Find(key);
            // A key that is present but blank is reported the same as an absent one.
            if (!value || IsBlank(*value)) missing.push_back(key);
        }
        return missing;
    }
};

TEST_P(ShippedLanguageFile, IsUtf8WithoutByteOrderMark) {
    // An unreadable file becomes empty text and fails the next assertion.
    const std::string content = platform::ReadWholeFile(File()).value_or("");
    ASSERT_FALSE(content.empty());
    // These three bytes are the UTF-8 byte order mark.
    EXPECT_FALSE(content.starts_with("\xEF\xBB\xBF"));
    // A stateful decoder reports invalid byte sequences through hasError instead of only putting
    // replacement characters in the text.
    QStringDecoder decoder(QStringDecoder::Utf8);
    const QString decoded = decoder.decode(QByteArrayView(content.data(), static_cast<qsizetype>(content.size())));
    EXPECT_FALSE(decoder.hasError());
    EXPECT_FALSE(decoded.isEmpty());
}

TEST_P(ShippedLanguageFile, HasATextForEveryMessageKeyOfEveryProgram) {
    for (const ProgramTextKeys& program : ProgramTexts)
        EXPECT_EQ(Missing("strings", program.messageKeys), std::vector<std::string_view>()) << program.program;
}

TEST_P(ShippedLanguageFile, HasATextForEveryControlOfEveryWindow) {
    const std::vector<std::string> sections = platform::ReadProfileSections(File());
    for (const ProgramTextKeys& program : ProgramTexts) {
        for (const WindowTextKeys& window : program.windows) {
            // An absent section is reported by its own name, apart from the keys that would then
            // be missing.
            EXPECT_NE(std::find(sections.begin(), sections.end(), window.section), sections.end()) << window.section;
            EXPECT_EQ(Missing(window.section, window.keys), std::vector<std::string_view>()) << window.section;
        }
    }
}

// The main window compares these captions with the messages to know the state it shows.
TEST_P(ShippedLanguageFile, MainWindowCaptionsEqualTheirMessages) {
    const KeyValueTable strings = Section("strings");
    const KeyValueTable main = Section("Frm_QBXMain");
    EXPECT_EQ(strings.Find(key::RunSvc), main.Find("BtSev.Caption"));
    EXPECT_EQ(strings.Find(key::LetExport), main.Find("BtOut.Caption"));
}

TEST_P(ShippedLanguageFile, NamesOfFolderAndShortcutsAreFileNames) {
    const KeyValueTable strings = Section("strings");
    // These texts become the name of a folder and of shortcuts, so none may be "." or ".." or hold
    // a slash or a NUL.
    for (std::string_view name : {key::programs, key::QBX_M, key::Uninst}) {
        const std::string_view text = strings.Find(name).value_or("");
        EXPECT_TRUE(text != "." && text != ".." &&
                    text.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos)
            << name << "=" << text;
    }
}

// One instance of each file test per shipped language.
INSTANTIATE_TEST_SUITE_P(Languages, ShippedLanguageFile, ::testing::ValuesIn(ShippedLanguages));

// ---- the setup window, as its built-in texts stand, against the shipped files -------------------

class SetupWindow : public test::ProgramFolderFixture {
protected:
    // The setup window's controls with their built-in texts, in creation order.
    static void Build(QWidget& window) {
        // The objectName is the section name that generation writes and translation reads.
        window.setObjectName("Frm_InstMain");
        window.setWindowTitle("Frm_InstMain");
        auto* layout = new QVBoxLayout(&window);
        // Sets the name and places the control; only labels and buttons get the built-in text, so
        // the line edit keeps the text it was made with.
        auto add = [layout](QWidget* control, const char* name, const char* text) {
            control->setObjectName(name);
            layout->addWidget(control);
            if (auto* label = qobject_cast<QLabel*>(control))
                label->setText(text);
            else if (auto* button = qobject_cast<QAbstractButton*>(control))
                button->setText(text);
            return control;
        };
        add(new QLabel, "LbExit", "退出")->setToolTip("退出安装程序");
        add(new QLabel, "Label1", "安装路径：");
        add(new QLineEdit("/opt"), "EdPath", "");
        add(new QPushButton, "BtPath", "...");
        add(new QCheckBox, "CBMOnly", "仅安装管理程序");
        // The install button is marked to keep its built-in text, which is why generation leaves
        // it out and English does not change it.
        KeepBuiltInTexts(*add(new QPushButton, "BtInst", "开始安装"));
        add(new QPushButton, "BtUninst", "卸载QBX")->setToolTip("卸载本机Plyx客户端程序");
        // Created last, after every control it translates, as on the real window. Active stays
        // false so each test chooses between generating and translating.
        auto* component = new TMultilanguage(window);
        component->setObjectName("Multilanguage1");
        component->SetAutoGenIniFile(true);
    }

    void Ship(const std::string& language) {
        // Copies the shipped file into the fixture's program folder and selects it, so translation
        // reads the shipped texts while the shipped file stays untouched.
        Write("Lang/" + language + ".ini", platform::ReadWholeFile(Shipped / (language + ".ini")).value_or(""));
        Write("Lang/Lang.ini", "[Default]\nLanguage=" + language + "\n");
    }
};

TEST_F(SetupWindow, GenerationWritesWhatTheShippedChineseFileHolds) {
    Write("Lang/Lang.ini", "[Default]\nLanguage=CHINESE_SIMPLIFIED\n");
    QWidget window;
    Build(window);
    // Called directly, generation runs without a debugger attached.
    window.findChild<TMultilanguage*>()->GenerateLangSection();

    const std::string generated = Read("Lang/CHINESE_SIMPLIFIED.ini");
    // Lines end in CRLF; BtPath's "..." is plain ASCII and is left out, and BtInst is left out by
    // its mark.
    EXPECT_NE(generated.find("\r\nLabel1.Caption=安装路径：\r\n"), std::string::npos);
    EXPECT_EQ(generated.find("BtPath"), std::string::npos);
    EXPECT_EQ(generated.find("BtInst"), std::string::npos);
    // Entry for entry, the generated section must equal the shipped one, so the shipped Chinese
    // section is what the built-in texts generate.
    EXPECT_EQ(KeyValueTable::ReadSection(Path("Lang/CHINESE_SIMPLIFIED.ini"), "Frm_InstMain").Entries(),
              KeyValueTable::ReadSection(Shipped / "CHINESE_SIMPLIFIED.ini", "Frm_InstMain").Entries());
}

TEST_F(SetupWindow, EnglishTranslatesAllButTheInstallButton) {
    Ship("ENGLISH");
    QWidget window;
    Build(window);
    // Translates from the ENGLISH file that Ship copied and selected.
    window.findChild<TMultilanguage*>()->SetActive(true);
    EXPECT_EQ(window.findChild<QLabel*>("Label1")->text(), "Install folder:");
    EXPECT_EQ(window.findChild<QLabel*>("LbExit")->toolTip(), "Exit setup");
    EXPECT_EQ(window.findChild<QCheckBox*>("CBMOnly")->text(), "Console only");
    // Texts the section does not change keep their built-in value: the path button, the marked
    // install button and the edit's own text.
    EXPECT_EQ(window.findChild<QPushButton*>("BtPath")->text(), "...");
    EXPECT_EQ(window.findChild<QPushButton*>("BtInst")->text(), "开始安装");
    EXPECT_EQ(window.findChild<QLineEdit*>("EdPath")->text(), "/opt");
    LoadLangStrings();
    // Two keys that differ only in case give the same text, because lookups ignore case and the
    // first spelling in the section wins.
    EXPECT_EQ(GetLangString(key::UnInst), GetLangString(key::Uninst));
    // The two messages are shown joined, so the space between the sentences must come from exactly
    // one of them.
    EXPECT_EQ(GetLangString(key::InstSuc) + GetLangString(key::InstRestart),
              "Installation completed successfully. The protection driver starts after the computer restarts. "
              "Restart now?");
}

}  // namespace
}  // namespace qbx::localization
