// How the windows look: every text fits its control at the window's size in each shipped
// language, and the desktop's colours reach none of them (a dark desktop palette renders every
// window exactly as a light one).

#include "WindowTestSupport.h"

#include "console/U_DM.h"
#include "console/windows/Skin.h"
#include "console/windows/U_ChangePW.h"
#include "console/windows/U_DBOper.h"
#include "console/windows/U_Login.h"
#include "console/windows/U_QBXMain.h"
#include "localization/MessageKeys.h"
#include "service/tests/HttpClient.h"
#include "service/tests/TempFolder.h"

#include <QAbstractButton>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace qbx::console::test {
namespace {

namespace key = localization::key;

// What does not fit, or empty.
std::string Misfit(QWidget& control) {
    // Each report starts with the control's object name so a failing expectation says which
    // control it is. The checks pick a branch by the control's type, and a control of any other
    // type reports nothing.
    const std::string name = control.objectName().toStdString();
    if (auto* label = qobject_cast<QLabel*>(&control)) {
        if (label->text().isEmpty()) return {};
        // contentsRect leaves out the frame and margins, so the text is measured against the space
        // it can actually be drawn in.
        const QRect area = label->contentsRect();
        const QFontMetrics metrics(label->font());
        // A wrapping label is measured at its own width with a very tall rectangle, so only the
        // height the wrapped lines need can overflow. TextShowMnemonic keeps a '&' from being
        // counted as a drawn character.
        const QSize needed = label->wordWrap()
                                 ? metrics
                                       .boundingRect(QRect(0, 0, area.width(), 10000),
                                                     Qt::TextWordWrap | Qt::TextShowMnemonic, label->text())
                                       .size()
                                 : metrics.size(Qt::TextShowMnemonic, label->text());
        // Too little room in either direction is a misfit. For example, a text needing 230x16 in a
        // 40x20 area reports "needs 230x16, has 40x20".
        if (needed.width() > area.width() || needed.height() > area.height())
            return name + " \"" + label->text().toStdString() + "\" needs " + std::to_string(needed.width()) + "x" +
                   std::to_string(needed.height()) + ", has " + std::to_string(area.width()) + "x" +
                   std::to_string(area.height());
        return {};
    }
    if (auto* button = qobject_cast<QAbstractButton*>(&control)) {
        if (button->text().isEmpty()) return {};
        // For a button, sizeHint is the style's preferred size, with padding around the caption,
        // and it is compared with the geometry the window gave the button.
        const QSize needed = button->sizeHint();
        if (needed.width() > button->width() || needed.height() > button->height())
            return name + " \"" + button->text().toStdString() + "\" needs " + std::to_string(needed.width()) + "x" +
                   std::to_string(needed.height()) + ", has " + std::to_string(button->width()) + "x" +
                   std::to_string(button->height());
        return {};
    }
    // A header column whose size hint is larger than its section is cut off. Only the first such
    // column is reported.
    if (auto* list = qobject_cast<QTreeWidget*>(&control)) {
        QHeaderView* header = list->header();
        for (int i = 0; i < header->count(); ++i)
            if (header->sectionSizeHint(i) > header->sectionSize(i))
                return name + " column " + std::to_string(i) + " \"" + list->headerItem()->text(i).toStdString() +
                       "\" needs " + std::to_string(header->sectionSizeHint(i));
    }
    return {};
}

// This checks the checker itself, with one control too small in each way: a label too narrow, a
// wrapped label too low for the lines it needs at 100 pixels, and a button narrower than its hint.
// Widening the label then shows that a fitting text gives an empty report.
TEST(Misfit, ATextLongerThanItsControlIsFound) {
    QWidget window;
    auto* label = new QLabel("Label text much longer than its label", &window);
    label->setGeometry(0, 0, 40, 20);
    auto* wrapped = new QLabel("Word wrapped text in three lines or more, in a low label", &window);
    wrapped->setWordWrap(true);
    wrapped->setGeometry(0, 30, 100, 20);
    auto* button = new QPushButton("A button caption too long", &window);
    button->setGeometry(0, 60, 60, 24);
    // The window is shown first so that its children are polished and their size hints follow the
    // style in use.
    window.show();
    EXPECT_NE(Misfit(*label), "");
    EXPECT_NE(Misfit(*wrapped), "");
    EXPECT_NE(Misfit(*button), "");
    label->resize(400, 20);
    EXPECT_EQ(Misfit(*label), "");
}

std::vector<std::string> Misfits(QWidget& window) {
    // Pending events are processed so that layouts and resizes have settled before anything is
    // measured. findChildren searches recursively, so controls nested in frames are checked too.
    window.show();
    QApplication::processEvents();
    std::vector<std::string> found;
    for (QWidget* control : window.findChildren<QWidget*>())
        if (std::string misfit = Misfit(*control); !misfit.empty()) found.push_back(misfit);
    return found;
}

// The suite runs once per language name. SetUp writes that language into the temporary folder
// before any window reads it.
class LookTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        ::setenv("QBX_ROOT", folder_.Path().c_str(), 1);
        ::setenv("QBX_SCM", "builtin", 1);
        // The language and the skin are set before the data module and the windows are created,
        // since the windows take their texts and look as they are built.
        UseLanguage(folder_.Path(), GetParam());
        ApplySkinBlue(*qApp);
        dm_ = TDM::DataModuleCreate(folder_.Path() / "QBX.ini");
        // The port is picked as free, so the windows find no service there and show the state they
        // have without one.
        dm_.UseServer("127.0.0.1", service::test::FreePort());
    }
    void TearDown() override {
        ::unsetenv("QBX_ROOT");
        ::unsetenv("QBX_SCM");
    }

    // Members are destroyed in reverse order, so the folder outlives dm_, whose settings file lies
    // inside it.
    service::test::TempFolder folder_;
    TDM dm_;
    MessageCapture messages_;
};

TEST_P(LookTest, EveryTextFitsItsControl) {
    {
        TFrm_Login login(dm_);
        EXPECT_EQ(Misfits(login), std::vector<std::string>{});
        EXPECT_EQ(login.size(), QSize(370, 229));
    }
    TFrm_QBXMain main(dm_);
    ASSERT_TRUE(WaitIdle(main));
    EXPECT_EQ(main.size(), QSize(475, 331));
    EXPECT_EQ(Misfits(main), std::vector<std::string>{});
    // The captions the window's actions give.
    const struct {
        const char* control;
        std::string_view text;
    } captions[] = {{"BtSev", key::StopSvc},   {"BtSev", key::RunSvc},       {"BtOut", key::KitExport},
                    {"BtOut", key::LetExport}, {"LbSevStatus", key::HasRun}, {"LbSevStatus", key::NotRun}};
    for (const auto& caption : captions) {
        QWidget* control = main.findChild<QWidget*>(caption.control);
        // LbSevStatus is a label. The other named controls are taken to be buttons, and the cast
        // is not checked.
        if (auto* label = qobject_cast<QLabel*>(control))
            label->setText(LangText(caption.text));
        else
            qobject_cast<QAbstractButton*>(control)->setText(LangText(caption.text));
        EXPECT_EQ(Misfit(*control), "");
    }
    {
        TFrm_DBOper oper("0123456789abcdef", &main);
        EXPECT_EQ(oper.size(), QSize(504, 331));
        EXPECT_EQ(Misfits(oper), std::vector<std::string>{});
    }
    {
        TFrm_ChangePW change(dm_, &main);
        EXPECT_EQ(change.size(), QSize(226, 155));
        EXPECT_EQ(Misfits(change), std::vector<std::string>{});
    }
}

// This checks that the language reached the window. The English exit caption carries its mnemonic
// on the x, and each Chinese caption ends with the mnemonic in parentheses. With no service on the
// port, BtSev offers to run the service.
TEST_P(LookTest, TheWindowsAreTranslated) {
    TFrm_QBXMain main(dm_);
    ASSERT_TRUE(WaitIdle(main));
    const QString exitText = main.findChild<QPushButton*>("BtExit")->text();
    if (GetParam() == "ENGLISH") {
        EXPECT_EQ(exitText, "E&xit");
    } else {
        EXPECT_EQ(exitText.right(4), "(&E)");
    }
    EXPECT_EQ(main.findChild<QPushButton*>("BtSev")->text(), LangText(key::RunSvc))
        << "the section gives BtSev the caption of RunSvc";
    EXPECT_EQ(main.findChild<QPushButton*>("BtOut")->text(), LangText(key::LetExport));
}

// The language name becomes the test's name suffix. Each name here is made only of letters and
// underscores, which test names allow.
INSTANTIATE_TEST_SUITE_P(Languages, LookTest, ::testing::Values("CHINESE_SIMPLIFIED", "ENGLISH", "CHINESE_TRADITIONAL"),
                         [](const auto& language) { return language.param; });

// Renders each window under the palette and gives the images.
std::vector<QImage> Rendered(TDM& dm) {
    // The windows are rendered in a fixed order (login, main, operations, password), and the names
    // list in the test below follows that same order.
    std::vector<QImage> images;
    {
        TFrm_Login login(dm);
        login.show();
        images.push_back(login.grab().toImage());
    }
    TFrm_QBXMain main(dm);
    main.show();
    WaitIdle(main);
    images.push_back(main.grab().toImage());
    {
        TFrm_DBOper oper("0123456789abcdef", &main);
        oper.show();
        images.push_back(oper.grab().toImage());
    }
    TFrm_ChangePW change(dm, &main);
    change.show();
    images.push_back(change.grab().toImage());
    return images;
}

// This test is not parameterised, so it repeats the fixture's setup by hand, in English only.
TEST(DesktopColours, ADarkDesktopPaletteChangesNoPixel) {
    service::test::TempFolder folder;
    ::setenv("QBX_ROOT", folder.Path().c_str(), 1);
    ::setenv("QBX_SCM", "builtin", 1);
    UseLanguage(folder.Path(), "ENGLISH");
    ApplySkinBlue(*qApp);
    // A cursor flash time of zero stops the text cursor from blinking, so two grabs cannot differ
    // by the caret's phase.
    QApplication::setCursorFlashTime(0);
    TDM dm = TDM::DataModuleCreate(folder.Path() / "QBX.ini");
    dm.UseServer("127.0.0.1", service::test::FreePort());
    MessageCapture messages;

    // The light palette is kept and restored afterwards, so later tests in this process see it
    // again.
    const QPalette light = QApplication::palette();
    const std::vector<QImage> onLight = Rendered(dm);
    QPalette dark;
    // Backgrounds are made near-black and texts near-white. Any window that draws with palette
    // colours for these roles would then differ from its light rendering.
    for (const QPalette::ColorRole role : {QPalette::Window, QPalette::Base, QPalette::Button, QPalette::AlternateBase})
        dark.setColor(role, QColor(30, 30, 34));
    for (const QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        dark.setColor(role, QColor(235, 235, 235));
    QApplication::setPalette(dark);
    const std::vector<QImage> onDark = Rendered(dm);
    QApplication::setPalette(light);
    ::unsetenv("QBX_ROOT");
    ::unsetenv("QBX_SCM");

    ASSERT_EQ(onLight.size(), onDark.size());
    const char* names[] = {"login", "main", "operations", "password"};
    for (std::size_t i = 0; i < onLight.size(); ++i)
        EXPECT_TRUE(onLight[i] == onDark[i]) << names[i] << " window differs on a dark desktop";
}

}  // namespace
}  // namespace qbx::console::test
