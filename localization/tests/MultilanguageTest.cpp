/*
 * Tests the window component against TestWindow, a window holding each kind of control a section
 * can set, with built-in texts beyond ASCII. Translation cases write one section, activate the
 * component and read back one text. Other tests cover which keys FormTexts yields and in what
 * order, the Active toggle, creation of the language folder, the language menu and its clicks, and
 * generating a section from the built-in texts with and without a tracer.
 */
#include "localization/Multilanguage.h"

#include "localization/LangStrings.h"
#include "localization/tests/ProgramFolderFixture.h"
#include "localization/tests/TestWindow.h"

#include "platform/tests/Traced.h"

#include <gtest/gtest.h>

#include <functional>

namespace qbx::localization {
namespace {

using test::TestWindow;

class MultilanguageTest : public test::ProgramFolderFixture {
protected:
    // The window's component, created after its controls as on every window of the system.
    TMultilanguage& Component(QWidget& window) {
        // Created after TestWindow has built its controls, so they exist when the component is
        // made; the window owns it, so tests never delete it.
        auto* component = new TMultilanguage(window);
        // Every window names its component this way.
        component->setObjectName("Multilanguage1");
        return *component;
    }

    void WriteEnglish(const std::string& section) {
        // A strings section comes first, so each file holds messages besides the window section
        // under test.
        Write("Lang/ENGLISH.ini", "[strings]\nidinfo=Information\n\n" + section);
    }
};

// ---- translation rules ---------------------------------------------------------------------------

struct TranslateCase {
    const char* name;
    const char* lines;  // of section [Frm_Test]
    // Reads back the one text the case is about.
    std::function<QString(TestWindow&)> probe;
    const char* expected;
};

// Lets gtest print a case by its name.
std::ostream& operator<<(std::ostream& out, const TranslateCase& c) { return out << c.name; }

class Translation : public MultilanguageTest, public ::testing::WithParamInterface<TranslateCase> {};

// Each case starts from TestWindow's built-in texts, so the expected value is either the section's
// text or the built-in text that is kept.
TEST_P(Translation, AppliesTheSectionByTheRulesOfEachKind) {
    WriteEnglish(std::string("[Frm_Test]\n") + GetParam().lines);
    TestWindow window;
    Component(window).SetActive(true);
    EXPECT_EQ(GetParam().probe(window).toStdString(), GetParam().expected);
}

QString LabelText(TestWindow& w, const char* name) { return w.Get<QLabel>(name).text(); }
QString ButtonText(TestWindow& w, const char* name) { return w.Get<QAbstractButton>(name).text(); }
QString ActionText(TestWindow& w, const char* name) { return w.Get<QAction>(name).text(); }
QString Items(TestWindow& w) { return w.Get<RadioGroup>("RgMode").Items().join('|'); }
QString Header(TestWindow& w, const char* name, int column) {
    return w.Get<QTreeWidget>(name).headerItem()->text(column);
}
// Status panels are the bar's direct QLabel children, indexed in the order findChildren returns
// them.
QString Panel(TestWindow& w, int index) {
    return w.Get<QStatusBar>("StatusBar1").findChildren<QLabel*>(Qt::FindDirectChildrenOnly).at(index)->text();
}

// The rules these cases fix: key names match ignoring case, and of two spellings the first wins;
// an empty or blank value keeps the built-in text, except on check boxes, where it clears it; a
// radio group's items are replaced even without an items key; menu hints are not read, action
// hints are; frame controls answer only to keys prefixed with the frame name; edits and marked
// buttons keep their text.
INSTANTIATE_TEST_SUITE_P(
    Kinds, Translation,
    ::testing::Values(
        TranslateCase{"WindowCaption", "Caption=Test window", [](TestWindow& w) { return w.windowTitle(); },
                      "Test window"},
        TranslateCase{"WindowHint", "Hint=A window", [](TestWindow& w) { return w.toolTip(); }, "A window"},
        TranslateCase{"Label", "Label1.Caption=Install folder:", [](TestWindow& w) { return LabelText(w, "Label1"); },
                      "Install folder:"},
        TranslateCase{"LabelHint", "Label1.Hint=Where to",
                      [](TestWindow& w) { return w.Get<QLabel>("Label1").toolTip(); }, "Where to"},
        TranslateCase{"KeyInOtherCase", "LABEL1.caption=Install folder:",
                      [](TestWindow& w) { return LabelText(w, "Label1"); }, "Install folder:"},
        TranslateCase{"EmptyValueKeepsText", "Label1.Caption=", [](TestWindow& w) { return LabelText(w, "Label1"); },
                      "安装路径："},
        TranslateCase{"BlankValueKeepsText", "Label1.Caption=\"   \"",
                      [](TestWindow& w) { return LabelText(w, "Label1"); }, "安装路径："},
        TranslateCase{"FirstOfTwoKeysWins", "Label1.Caption=First\nlabel1.caption=Second",
                      [](TestWindow& w) { return LabelText(w, "Label1"); }, "First"},
        TranslateCase{"PushButton", "BtPath.Caption=Browse", [](TestWindow& w) { return ButtonText(w, "BtPath"); },
                      "Browse"},
        TranslateCase{"ToolButton", "TbTool.Caption=Tool", [](TestWindow& w) { return ButtonText(w, "TbTool"); },
                      "Tool"},
        TranslateCase{"MarkedButtonKeepsText", "BtInst.Caption=Install",
                      [](TestWindow& w) { return ButtonText(w, "BtInst"); }, "开始安装"},
        TranslateCase{"CheckBox", "CBMOnly.Caption=Console only",
                      [](TestWindow& w) { return ButtonText(w, "CBMOnly"); }, "Console only"},
        TranslateCase{"CheckBoxEmptyValueClears",
                      "CBMOnly.Caption=", [](TestWindow& w) { return ButtonText(w, "CBMOnly"); }, ""},
        TranslateCase{"CheckBoxEmptyHintClears",
                      "CBMOnly.Hint=", [](TestWindow& w) { return w.Get<QCheckBox>("CBMOnly").toolTip(); }, ""},
        TranslateCase{"CheckBoxWithoutKeyKeepsText", "Label1.Caption=x",
                      [](TestWindow& w) { return ButtonText(w, "CBMOnly"); }, "仅安装管理程序"},
        TranslateCase{"RadioButton", "RbOne.Caption=Single", [](TestWindow& w) { return ButtonText(w, "RbOne"); },
                      "Single"},
        TranslateCase{"GroupBox", "GbBox.Caption=Group",
                      [](TestWindow& w) { return w.Get<QGroupBox>("GbBox").title(); }, "Group"},
        TranslateCase{"ControlInAGroupBox", "LbInner.Caption=Inner",
                      [](TestWindow& w) { return LabelText(w, "LbInner"); }, "Inner"},
        TranslateCase{"RadioGroupCaption", "RgMode.Caption=Mode",
                      [](TestWindow& w) { return w.Get<RadioGroup>("RgMode").title(); }, "Mode"},
        TranslateCase{"RadioGroupItems", "RgMode.Items.CommaText=One,\"Two, three\" four", Items,
                      "One|Two, three|four"},
        TranslateCase{"RadioGroupWithoutItemsKeyIsEmptied", "RgMode.Caption=Mode", Items, ""},
        TranslateCase{"RadioGroupWithEmptyItemsIsEmptied", "RgMode.Items.CommaText=", Items, ""},
        TranslateCase{"MenuBarItem", "MFile.Caption=&File", [](TestWindow& w) { return w.Get<QMenu>("MFile").title(); },
                      "&File"},
        TranslateCase{"SubmenuTitle", "MRecent.Caption=&Recent",
                      [](TestWindow& w) { return w.Get<QMenu>("MRecent").title(); }, "&Recent"},
        TranslateCase{"SubmenuItem", "MFirst.Caption=First", [](TestWindow& w) { return ActionText(w, "MFirst"); },
                      "First"},
        TranslateCase{"MenuHintIsNotRead", "MOpen.Hint=Opens",
                      [](TestWindow& w) { return w.Get<QAction>("MOpen").statusTip(); }, "打开一个文件"},
        TranslateCase{"PopupMenuItem", "A1.Caption=&Add", [](TestWindow& w) { return ActionText(w, "A1"); }, "&Add"},
        TranslateCase{"Action", "AcRun.Caption=Run", [](TestWindow& w) { return ActionText(w, "AcRun"); }, "Run"},
        TranslateCase{"ActionHint", "AcRun.Hint=Runs it",
                      [](TestWindow& w) { return w.Get<QAction>("AcRun").statusTip(); }, "Runs it"},
        TranslateCase{"TabPage", "TsSecond.Caption=Second",
                      [](TestWindow& w) { return w.Get<QTabWidget>("PcPages").tabText(1); }, "Second"},
        TranslateCase{"TabPageHint", "TsFirst.Hint=The first",
                      [](TestWindow& w) { return w.Get<QTabWidget>("PcPages").tabToolTip(0); }, "The first"},
        TranslateCase{"ControlOnATabPage", "LbOnPage.Caption=On the page",
                      [](TestWindow& w) { return LabelText(w, "LbOnPage"); }, "On the page"},
        TranslateCase{"ListViewColumn", "LVfn.Columns[2].Caption=State",
                      [](TestWindow& w) { return Header(w, "LVfn", 2); }, "State"},
        TranslateCase{"StatusPanel", "StatusBar1.Panels[1].Text=Waiting", [](TestWindow& w) { return Panel(w, 1); },
                      "Waiting"},
        TranslateCase{"FrameLabel", "FrPart.LbPart.Caption=Part", [](TestWindow& w) { return LabelText(w, "LbPart"); },
                      "Part"},
        TranslateCase{"FrameButton", "FrPart.BtPart.Caption=Button",
                      [](TestWindow& w) { return ButtonText(w, "BtPart"); }, "Button"},
        TranslateCase{"FrameListView", "FrPart.LvPart.Columns[0].Caption=Column",
                      [](TestWindow& w) { return Header(w, "LvPart", 0); }, "Column"},
        TranslateCase{"FrameControlOnlyUnderFrameName", "LbPart.Caption=Wrong",
                      [](TestWindow& w) { return LabelText(w, "LbPart"); }, "部件"},
        TranslateCase{"FrameCheckBoxKeepsText", "FrPart.CbPart.Caption=Box",
                      [](TestWindow& w) { return ButtonText(w, "CbPart"); }, "框"},
        TranslateCase{"EditKeepsText", "EdPath.Caption=Path\nEdPath.Text=Path",
                      [](TestWindow& w) { return w.Get<QLineEdit>("EdPath").text(); }, "路径"}),
    [](const ::testing::TestParamInfo<TranslateCase>& row) { return std::string(row.param.name); });

// Caption and hint of the window come first, then each control's keys in creation order, in the
// spellings generation writes. Edits and the marked install button give no key, list columns and
// status panels give no hint, and frame controls carry the frame's name as a prefix.
TEST(FormTexts, AreTheWindowsOwnInCreationOrder) {
    TestWindow window;
    std::vector<std::string> keys;
    for (const FormText& text : FormTexts(window)) keys.push_back(text.key);
    EXPECT_EQ(keys, (std::vector<std::string>{"caption",
                                              "Hint",
                                              "MFile.Caption",
                                              "MFile.hint",
                                              "MOpen.Caption",
                                              "MOpen.hint",
                                              "MRecent.Caption",
                                              "MRecent.hint",
                                              "MFirst.Caption",
                                              "MFirst.hint",
                                              "A1.Caption",
                                              "A1.hint",
                                              "AcRun.Caption",
                                              "AcRun.Hint",
                                              "Label1.Caption",
                                              "Label1.Hint",
                                              "BtPath.Caption",
                                              "BtPath.Hint",
                                              "TbTool.Caption",
                                              "TbTool.Hint",
                                              "CBMOnly.Caption",
                                              "CBMOnly.Hint",
                                              "RbOne.Caption",
                                              "RbOne.Hint",
                                              "GbBox.Caption",
                                              "GbBox.Hint",
                                              "LbInner.Caption",
                                              "LbInner.Hint",
                                              "RgMode.Caption",
                                              "RgMode.Hint",
                                              "RgMode.Items.CommaText",
                                              "TsFirst.Caption",
                                              "TsFirst.Hint",
                                              "TsSecond.Caption",
                                              "TsSecond.Hint",
                                              "LbOnPage.Caption",
                                              "LbOnPage.Hint",
                                              "LVfn.Columns[0].Caption",
                                              "LVfn.Columns[1].Caption",
                                              "LVfn.Columns[2].Caption",
                                              "FrPart.LbPart.Caption",
                                              "FrPart.LbPart.Hint",
                                              "FrPart.BtPart.Caption",
                                              "FrPart.BtPart.Hint",
                                              "FrPart.LvPart.Columns[0].Caption",
                                              "StatusBar1.Panels[0].Text",
                                              "StatusBar1.Panels[1].Text"}));
}

TEST_F(MultilanguageTest, SectionNameMatchesWithoutRegardToCase) {
    // [FRM_TEST] is still the section of the window named Frm_Test.
    WriteEnglish("[FRM_TEST]\nLabel1.Caption=Install folder:\n");
    TestWindow window;
    Component(window).SetActive(true);
    EXPECT_EQ(window.Get<QLabel>("Label1").text(), "Install folder:");
}

TEST_F(MultilanguageTest, NoFileOrNoSectionKeepsBuiltInTexts) {
    // FRENCH has no file at first, so nothing is translated even though the English file has the
    // section.
    Write("Lang/Lang.ini", "[Default]\nLanguage=FRENCH\n");
    WriteEnglish("[Frm_Test]\nLabel1.Caption=Install folder:\n");
    TestWindow window;
    Component(window).SetActive(true);
    EXPECT_EQ(window.Get<QLabel>("Label1").text(), "安装路径：");

    Write("Lang/FRENCH.ini", "[strings]\nidinfo=Information\n[Frm_Other]\nLabel1.Caption=Dossier :\n");
    // Translated again after the file appears, without changing Active; the file has no Frm_Test
    // section.
    window.findChild<TMultilanguage*>()->TranslateForm();
    EXPECT_EQ(window.Get<QLabel>("Label1").text(), "安装路径：");
    // A found section would empty the radio items when it lacks an items key, so two items show
    // that no section was applied.
    EXPECT_EQ(window.Get<RadioGroup>("RgMode").Items().size(), 2) << "without a section nothing is emptied";
}

TEST_F(MultilanguageTest, ActiveTranslatesWhenItBecomesTrue) {
    WriteEnglish("[Frm_Test]\nLabel1.Caption=Install folder:\n");
    TestWindow window;
    TMultilanguage& component = Component(window);
    QLabel& label = window.Get<QLabel>("Label1");
    // SetActive(true) while already true does nothing, false changes no text, and the next change
    // to true translates again and overwrites the window's own text.
    component.SetActive(true);
    EXPECT_EQ(label.text(), "Install folder:");
    label.setText("set by the window");
    component.SetActive(true);
    EXPECT_EQ(label.text(), "set by the window");
    component.SetActive(false);
    EXPECT_EQ(label.text(), "set by the window");
    component.SetActive(true);
    EXPECT_EQ(label.text(), "Install folder:");
}

TEST_F(MultilanguageTest, ConstructionCreatesTheLanguageFolderOnlyWhenMissing) {
    TestWindow window;
    Component(window);
    // The folder is created under the name "lang".
    EXPECT_TRUE(std::filesystem::is_directory(Path("lang")));

    std::filesystem::remove(Path("lang"));
    // A folder whose name differs only in case counts as present, so no second folder is made.
    std::filesystem::create_directory(Path("LANG"));
    Component(window);
    EXPECT_FALSE(std::filesystem::exists(Path("lang")));
}

// ---- language menu -------------------------------------------------------------------------------

class LanguageMenu : public MultilanguageTest {
protected:
    void SetUp() override {
        MultilanguageTest::SetUp();
        // English gives the menu a caption under LanguageMenu.Caption; the Chinese file has no
        // such key, so its menu keeps the built-in "&Language".
        WriteEnglish("[Frm_Test]\nLabel1.Caption=Install folder:\nLanguageMenu.Caption=&Language (English)\n");
        Write("Lang/CHINESE_SIMPLIFIED.ini", "[strings]\nidinfo=提示\n[Frm_Test]\nLabel1.Caption=安装路径：\n");
    }

    TMultilanguage& WithMenu(QWidget& window) {
        TMultilanguage& component = Component(window);
        // ShowLanguageMenu has to be set before Active, because activation is what builds the
        // menu.
        component.SetShowLanguageMenu(true);
        component.SetActive(true);
        return component;
    }

    // Entries are named after the menu item names, such as "English" or "Chinese_Simplified".
    static QAction& Entry(const TMultilanguage& component, const char* name) {
        return *component.LanguageMenuItem()->findChild<QAction*>(name);
    }

    // Names of the entries for which the given QAction state is true, such as &QAction::isVisible
    // or &QAction::isChecked.
    static QStringList Names(const TMultilanguage& component, bool (QAction::*state)() const) {
        QStringList names;
        for (const QAction* entry : component.LanguageMenuItem()->actions()) {
            if ((entry->*state)()) names.push_back(entry->objectName());
        }
        return names;
    }
};

TEST_F(LanguageMenu, ListsAllLanguagesShowsThoseWithFilesAndChecksTheCurrentOne) {
    // The saved name is in lower case and still checks Chinese_Simplified, so matching the entry
    // ignores case.
    Write("Lang/Lang.ini", "[Default]\nLanguage=chinese_simplified\n");
    TestWindow window;
    const TMultilanguage& component = WithMenu(window);
    ASSERT_TRUE(component.MenuBuilt());
    QMenu* menu = component.LanguageMenuItem();
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->objectName(), "LanguageMenu");
    EXPECT_EQ(window.menuBar()->actions().back(), menu->menuAction()) << "appended to the window's own menu";
    // Every known language has an entry, 42 here and Afrikaans first; only the two languages with
    // files are visible.
    EXPECT_EQ(menu->actions().size(), 42);
    EXPECT_EQ(menu->actions().front()->objectName(), "Afrikaans");
    EXPECT_EQ(Names(component, &QAction::isVisible), (QStringList{"Chinese_Simplified", "English"}));
    EXPECT_EQ(Names(component, &QAction::isChecked), QStringList{"Chinese_Simplified"});
    EXPECT_EQ(Entry(component, "Chinese_Simplified").text(), "Chinese Simplified");
    // Each entry carries its language tag as data; English's tag is 60, the tag that
    // LanguageNameOfTag maps to ENGLISH.
    EXPECT_EQ(Entry(component, "English").data().toInt(), 60);
    EXPECT_EQ(menu->title(), "&Language") << "Chinese has no key for the menu";
}

TEST_F(LanguageMenu, IsBuiltBeforeTranslationAndOnlyOnce) {
    TestWindow window;
    TMultilanguage& component = WithMenu(window);
    // The menu is built before the section is applied, so its title already comes from the English
    // section.
    EXPECT_EQ(component.LanguageMenuItem()->title(), "&Language (English)");
    // A second TranslateForm adds neither a menu nor entries.
    component.TranslateForm();
    EXPECT_EQ(window.findChildren<QMenu*>("LanguageMenu").size(), 1);
    EXPECT_EQ(component.LanguageMenuItem()->actions().size(), 42);
}

TEST_F(LanguageMenu, SavedNameOfNoEntryChecksNothing) {
    Write("Lang/Lang.ini", "[Default]\nLanguage=CHINESE\n");
    TestWindow window;
    // CHINESE is the name of no entry, so no entry is checked.
    EXPECT_TRUE(Names(WithMenu(window), &QAction::isChecked).isEmpty());
}

TEST_F(LanguageMenu, WindowWithoutMainMenuGetsOne) {
    QWidget window;
    window.setObjectName("Frm_Plain");
    // The window has a layout but no menu bar.
    new QVBoxLayout(&window);
    EXPECT_EQ(window.findChild<QMenuBar*>(), nullptr);
    const TMultilanguage& component = WithMenu(window);
    auto* bar = window.findChild<QMenuBar*>();
    ASSERT_NE(bar, nullptr);
    // The component creates a menu bar and installs it as the layout's menu bar, holding only the
    // language menu.
    EXPECT_EQ(window.layout()->menuBar(), bar);
    EXPECT_EQ(bar->actions(), QList<QAction*>{component.LanguageMenuItem()->menuAction()});
}

TEST_F(LanguageMenu, NotBuiltWithoutLanguageFolder) {
    TestWindow window;
    TMultilanguage& component = Component(window);
    // The folder is removed after construction, so building the menu is skipped: MenuBuilt stays
    // false and no LanguageMenu child exists.
    std::filesystem::remove_all(Path("Lang"));
    component.SetShowLanguageMenu(true);
    component.SetActive(true);
    EXPECT_FALSE(component.MenuBuilt());
    EXPECT_EQ(component.LanguageMenuItem(), nullptr);
    EXPECT_EQ(window.findChild<QMenu*>("LanguageMenu"), nullptr);
}

TEST_F(LanguageMenu, ClickSavesTheChoiceReloadsMessagesAndTranslatesAgain) {
    // The comment, the blank line and the other section all survive, because a click rewrites only
    // the Language value, unlike the locale decision, which rewrites the whole file.
    Write("Lang/Lang.ini", "; chosen at setup\n[Default]\nLanguage=CHINESE_SIMPLIFIED\n\n[Other]\nKept=yes\n");
    LoadLangStrings();
    ASSERT_EQ(GetLangString("idinfo"), "提示");
    TestWindow window;
    const TMultilanguage& component = WithMenu(window);
    QLabel& label = window.Get<QLabel>("Label1");

    // trigger runs the entry's handler, LanguageItemClick: the choice is saved, messages are
    // reloaded and the window is translated again.
    Entry(component, "English").trigger();
    EXPECT_EQ(Read("Lang/Lang.ini"), "; chosen at setup\n[Default]\nLanguage=ENGLISH\n\n[Other]\nKept=yes\n");
    EXPECT_EQ(GetLangString("idinfo"), "Information");
    EXPECT_EQ(label.text(), "Install folder:");
    EXPECT_EQ(Names(component, &QAction::isChecked), QStringList{"English"});

    // The checked entry again: saved again, and the window is translated again.
    label.setText("changed since");
    // The already checked entry still saves and translates, overwriting the window's change.
    Entry(component, "English").trigger();
    EXPECT_EQ(label.text(), "Install folder:");
    EXPECT_EQ(Names(component, &QAction::isChecked), QStringList{"English"});
    EXPECT_EQ(Read("Lang/Lang.ini"), "; chosen at setup\n[Default]\nLanguage=ENGLISH\n\n[Other]\nKept=yes\n");
}

TEST_F(LanguageMenu, ClickCreatesAMissingSelectionFile) {
    TestWindow window;
    const TMultilanguage& component = WithMenu(window);
    // Lang.ini is deleted after the menu is built, so the click must write a new two-line file.
    std::filesystem::remove(Path("Lang/Lang.ini"));
    Entry(component, "Chinese_Simplified").trigger();
    EXPECT_EQ(Read("Lang/Lang.ini"), "[Default]\nLanguage=CHINESE_SIMPLIFIED\n");
    // The message table and the window both follow the chosen language.
    EXPECT_EQ(GetLangString("idinfo"), "提示");
    EXPECT_EQ(window.Get<QLabel>("Label1").text(), "安装路径：");
}

// ---- generation ----------------------------------------------------------------------------------

TEST(HasHighChar, IsTrueForABytePast0x80) {
    // The boundary: 0x7F and 0x80 count as plain, 0x81 and above do not; UTF-8 Chinese text has
    // such bytes.
    EXPECT_FALSE(HasHighChar(""));
    EXPECT_FALSE(HasHighChar("..."));
    EXPECT_FALSE(HasHighChar("Ready\x7F"));
    EXPECT_FALSE(HasHighChar("\x80"));
    EXPECT_TRUE(HasHighChar("a\x81"));
    EXPECT_TRUE(HasHighChar("安装"));
    EXPECT_TRUE(HasHighChar("\xFF"));
}

class Generation : public MultilanguageTest {
protected:
    void SetUp() override {
        MultilanguageTest::SetUp();
        // Chinese is selected, so generation writes into CHINESE_SIMPLIFIED.ini, which does not
        // exist yet.
        Write("Lang/Lang.ini", "[Default]\nLanguage=CHINESE_SIMPLIFIED\n");
    }
};

TEST_F(Generation, AppendsEveryTextBeyondAsciiInCreationOrder) {
    TestWindow window;
    Component(window).GenerateLangSection();
    // The new file starts with a CRLF, then the header and one CRLF-ended line per key in
    // FormTexts order. Hints that were never set and plain texts such as BtPath's are absent,
    // while both status panels appear.
    EXPECT_EQ(Read("Lang/CHINESE_SIMPLIFIED.ini"),
              "\r\n[Frm_Test]\r\n"
              "caption=测试窗口\r\n"
              "MFile.Caption=文件\r\n"
              "MOpen.Caption=打开\r\n"
              "MOpen.hint=打开一个文件\r\n"
              "MRecent.Caption=最近\r\n"
              "MFirst.Caption=第一\r\n"
              "A1.Caption=添加\r\n"
              "AcRun.Caption=运行\r\n"
              "AcRun.Hint=运行它\r\n"
              "Label1.Caption=安装路径：\r\n"
              "Label1.Hint=安装到哪里\r\n"
              "TbTool.Caption=工具\r\n"
              "CBMOnly.Caption=仅安装管理程序\r\n"
              "CBMOnly.Hint=只装管理程序\r\n"
              "RbOne.Caption=单选\r\n"
              "GbBox.Caption=分组\r\n"
              "LbInner.Caption=内部\r\n"
              "RgMode.Caption=模式\r\n"
              "RgMode.Items.CommaText=甲,乙\r\n"
              "TsFirst.Caption=第一页\r\n"
              "TsSecond.Caption=第二页\r\n"
              "LbOnPage.Caption=页上\r\n"
              "LVfn.Columns[0].Caption=文件名\r\n"
              "LVfn.Columns[1].Caption=所在路径\r\n"
              "LVfn.Columns[2].Caption=状态\r\n"
              "FrPart.LbPart.Caption=部件\r\n"
              "FrPart.BtPart.Caption=按钮\r\n"
              "FrPart.LvPart.Columns[0].Caption=列\r\n"
              "StatusBar1.Panels[0].Text=就绪\r\n"
              "StatusBar1.Panels[1].Text=Ready\r\n");
}

TEST_F(Generation, LeavesAFileThatHasTheSectionAlone) {
    // The section is found ignoring case ([frm_test]), and the file is then left exactly as it
    // was.
    const std::string existing = "[strings]\nidinfo=提示\n[frm_test]\nLabel1.Caption=Path\n";
    Write("Lang/CHINESE_SIMPLIFIED.ini", existing);
    TestWindow window;
    Component(window).GenerateLangSection();
    EXPECT_EQ(Read("Lang/CHINESE_SIMPLIFIED.ini"), existing);
}

TEST_F(Generation, KeepsWhatTheFileHeldAndTheSectionReadsBack) {
    Write("Lang/CHINESE_SIMPLIFIED.ini", "[strings]\nidinfo=提示\n");
    TestWindow window;
    Component(window).GenerateLangSection();
    const std::string file = Read("Lang/CHINESE_SIMPLIFIED.ini");
    // The new section follows the old content after a CRLF, and the strings section still loads as
    // before.
    EXPECT_TRUE(file.starts_with("[strings]\nidinfo=提示\n\r\n[Frm_Test]\r\ncaption=测试窗口\r\n")) << file;
    LoadLangStrings();
    EXPECT_EQ(GetLangString("idinfo"), "提示");

    // What was generated translates a window back to the built-in texts.
    TestWindow other;
    // Texts changed first, so the checks below can only pass if the generated section is applied.
    other.Get<QLabel>("Label1").setText("changed");
    other.Get<RadioGroup>("RgMode").SetItems({"x"});
    // Translating another window from the generated section restores the built-in label text and
    // radio items.
    Component(other).SetActive(true);
    EXPECT_EQ(other.Get<QLabel>("Label1").text(), "安装路径：");
    EXPECT_EQ(other.Get<RadioGroup>("RgMode").Items(), (QStringList{"甲", "乙"}));
}

TEST_F(Generation, NothingWithoutLanguageFolder) {
    TestWindow window;
    TMultilanguage& component = Component(window);
    // With the folder removed after construction, generation creates neither a folder nor a file.
    std::filesystem::remove_all(Path("Lang"));
    component.GenerateLangSection();
    EXPECT_FALSE(std::filesystem::exists(Path("Lang")));
}

TEST_F(Generation, TranslationWritesNothingWithoutDebugger) {
    TestWindow window;
    TMultilanguage& component = Component(window);
    // AutoGenIniFile alone does not generate: with no debugger attached, activation writes
    // nothing, not even the file.
    component.SetAutoGenIniFile(true);
    component.SetActive(true);
    EXPECT_FALSE(std::filesystem::exists(Path("Lang/CHINESE_SIMPLIFIED.ini")));
}

// Translation under a tracer generates first, then translates from what it generated.
TEST_F(Generation, TranslationGeneratesWhileADebuggerIsAttached) {
    TestWindow window;
    TMultilanguage& component = Component(window);
    component.SetAutoGenIniFile(true);
    // RunTraced runs the lambda so the component sees a debugger attached; its status comes back
    // here.
    const int status = platform::test::RunTraced([&component] {
        component.SetActive(true);
        return 0;
    });
    ASSERT_EQ(status, 0) << "not traced";
    // The built-in label text appears in the file, so generation ran before translation.
    EXPECT_NE(Read("Lang/CHINESE_SIMPLIFIED.ini").find("\r\nLabel1.Caption=安装路径：\r\n"), std::string::npos);
}

}  // namespace
}  // namespace qbx::localization
