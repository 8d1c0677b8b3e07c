// The setup window's own controls on the offscreen platform: the borderless window dragged by
// its picture, and the folder dialog that chooses the base folder of the installation.
#include "localization/Borderless.h"
#include "localization/LangStrings.h"
#include "platform/ProgramFolder.h"
#include "setup/U_InstMain.h"
#include "setup/tests/TempRoot.h"

#include <QApplication>
#include <QFileDialog>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace qbx::setup {
namespace {

namespace fs = std::filesystem;

// Each test gets a shown setup window placed at (100, 100) inside a TempRoot, and window positions
// are checked against that corner.
class SetupWindow : public ::testing::Test {
protected:
    void SetUp() override {
        // The TempRoot is set as the program folder before the strings are loaded and the window
        // is built from it.
        platform::SetProgramFolder(root_.Path());
        localization::LoadLangStrings();
        window_ = std::make_unique<TFrm_InstMain>(root_.Path());
        window_->move(100, 100);
        window_->show();
    }

    // Children are looked up by object name, so renaming a control in the window breaks these
    // accessors.
    QWidget& Image() { return *window_->findChild<QWidget*>("Image1"); }
    QLineEdit& EdPath() { return *window_->findChild<QLineEdit*>("EdPath"); }

    // Clicks BtPath; answer() gets the folder dialog once it is open and modal. Whatever
    // answer() leaves open is cancelled, so that the test never waits on a dialog.
    void ChooseFolder(const std::function<void(QFileDialog&)>& answer) {
        // click() blocks inside the dialog's modal loop, and this timer fires within that loop
        // every 20 ms for at most 500 rounds, about ten seconds.
        QTimer poll;
        poll.setInterval(20);
        int rounds = 0;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            auto* dialog = qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
            // Each tick without a modal file dialog counts a round, until the limit stops the
            // polling.
            if (dialog == nullptr && ++rounds < 500) return;
            poll.stop();
            if (dialog == nullptr) return;
            answer(*dialog);
            // A dialog left open would keep click() from returning, so it is rejected here.
            if (dialog->isVisible()) dialog->reject();
        });
        poll.start();
        window_->findChild<QPushButton*>("BtPath")->click();
        // If BtPath opened no modal dialog, click() returns before any tick and the timer is still
        // running.
        EXPECT_FALSE(poll.isActive()) << "the dialog was found";
    }

    // root_ is declared before window_, so the window is destroyed before TempRoot restores the
    // environment and removes the folder.
    test::TempRoot root_;
    std::unique_ptr<TFrm_InstMain> window_;
};

TEST_F(SetupWindow, DraggingThePictureMovesTheWindowUntilTheButtonIsReleased) {
    QTest::mousePress(&Image(), Qt::LeftButton, {}, QPoint(30, 40));
    // The press point is kept as x * 10000 + y, here 30 * 10000 + 40 = 300040.
    EXPECT_EQ(localization::Tag(Image()), 30 * 10000 + 40);
    EXPECT_EQ(QApplication::overrideCursor() ? QApplication::overrideCursor()->shape() : Qt::ArrowCursor,
              Qt::ClosedHandCursor)
        << "the drag cursor";
    QTest::mouseMove(&Image(), QPoint(50, 45));
    // Moving from (30, 40) to (50, 45) shifts the window by (20, 5), from (100, 100) to (120,
    // 105).
    EXPECT_EQ(window_->pos(), QPoint(120, 105));
    QTest::mouseRelease(&Image(), Qt::LeftButton, {}, QPoint(30, 40));
    // Releasing clears the tag to 0 and the override cursor, which ends the drag.
    EXPECT_EQ(localization::Tag(Image()), 0);
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
    QTest::mouseMove(&Image(), QPoint(90, 90));
    EXPECT_EQ(window_->pos(), QPoint(120, 105)) << "no move after the release";
}

TEST_F(SetupWindow, AnyButtonDragsButAPressAtTheCornerStartsNoMove) {
    QTest::mousePress(&Image(), Qt::RightButton, {}, QPoint(5, 6));
    QTest::mouseMove(&Image(), QPoint(2, 26));
    // A right-button drag from (5, 6) to (2, 26) shifts the window by (-3, 20), to (97, 120).
    EXPECT_EQ(window_->pos(), QPoint(97, 120));
    QTest::mouseRelease(&Image(), Qt::RightButton, {}, QPoint(5, 6));

    // QTest takes the point (0, 0) for the widget's centre, so this press goes in by hand.
    QMouseEvent press(QEvent::MouseButtonPress, QPointF(0, 0), Image().mapToGlobal(QPointF(0, 0)), Qt::LeftButton,
                      Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&Image(), &press);
    // A press at (0, 0) yields the tag 0 * 10000 + 0 = 0, the same value as no drag at all.
    EXPECT_EQ(localization::Tag(Image()), 0);
    QTest::mouseMove(&Image(), QPoint(40, 30));
    EXPECT_EQ(window_->pos(), QPoint(97, 120)) << "the origin (0, 0) is the tag of no drag";
    QTest::mouseRelease(&Image(), Qt::LeftButton, {}, QPoint(40, 30));
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

TEST_F(SetupWindow, FolderDialogStartsAtThePathAndItsChoiceReplacesIt) {
    const fs::path start = root_.Under("/opt");
    // A space in the chosen name checks that the path is taken whole.
    const fs::path chosen = root_.Under("/srv/base folder");
    fs::create_directories(start);
    fs::create_directories(chosen);
    EdPath().setText(QString::fromStdString(start.string()));
    QString openedAt;
    ChooseFolder([&](QFileDialog& dialog) {
        openedAt = dialog.directory().absolutePath();
        dialog.setDirectory(QString::fromStdString(chosen.string()));
        static_cast<QDialog&>(dialog).accept();  // the file dialog's own accept, which checks the choice
    });
    // The dialog opens in the folder that EdPath held.
    EXPECT_EQ(openedAt.toStdString(), start.string());
    // The chosen folder replaces the text in EdPath completely.
    EXPECT_EQ(EdPath().text().toStdString(), chosen.string());
}

TEST_F(SetupWindow, CancellingTheFolderDialogKeepsThePath) {
    const fs::path start = root_.Under("/opt");
    fs::create_directories(start);
    EdPath().setText(QString::fromStdString(start.string()));
    ChooseFolder([](QFileDialog& dialog) { dialog.reject(); });
    // A rejected dialog leaves EdPath as it was.
    EXPECT_EQ(EdPath().text().toStdString(), start.string());
}

}  // namespace
}  // namespace qbx::setup
