/*
 * Builds a main window whose controls carry Chinese texts and fixed object names, so a test can
 * translate the window and then fetch any named control through Get to check its texts. Every
 * control is a child of the window, either directly or through a layout, menu, tab page or status
 * bar, so findChild reaches it.
 */
#pragma once
// A window with one control of each kind that the translation knows, a control it must leave
// alone (an edit), one marked to keep its built-in texts, controls nested in a group box and on a
// tab page, a frame, and a dialog of its own. Its built-in texts are Chinese, as the system's windows' are.

#include "localization/FormTexts.h"
#include "localization/RadioGroup.h"

#include <QAction>
#include <QCheckBox>
#include <QDialog>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>
#include <QVBoxLayout>

namespace qbx::localization::test {

class TestWindow : public QMainWindow {
public:
    TestWindow() {
        setObjectName("Frm_Test");
        setWindowTitle("测试窗口");

        QMenu* file = menuBar()->addMenu("文件");
        file->setObjectName("MFile");
        QAction* open = file->addAction("打开");
        open->setObjectName("MOpen");
        open->setStatusTip("打开一个文件");
        file->addSeparator();
        QMenu* recent = file->addMenu("最近");
        recent->setObjectName("MRecent");
        recent->addAction("第一")->setObjectName("MFirst");

        // The popup menu and the run action belong to no menu bar or widget. Parenting them to the
        // window keeps them reachable through findChild.
        auto* popup = new QMenu(this);
        popup->setObjectName("PopupMenu1");
        popup->addAction("添加")->setObjectName("A1");

        auto* run = new QAction("运行", this);
        run->setObjectName("AcRun");
        run->setStatusTip("运行它");

        auto* central = new QWidget(this);
        setCentralWidget(central);
        auto* layout = new QVBoxLayout(central);
        Add<QLabel>(*layout, "Label1", "安装路径：")->setToolTip("安装到哪里");
        Add<QPushButton>(*layout, "BtPath", "...");
        Add<QToolButton>(*layout, "TbTool", "工具");
        // BtInst is the only control passed to KeepBuiltInTexts.
        KeepBuiltInTexts(*Add<QPushButton>(*layout, "BtInst", "开始安装"));
        Add<QCheckBox>(*layout, "CBMOnly", "仅安装管理程序")->setToolTip("只装管理程序");
        Add<QRadioButton>(*layout, "RbOne", "单选");
        // Controls without setText, such as the group box, tab widget, tree and plain widget, get
        // their texts afterwards through their own setters. The empty text that Add receives for
        // them is never used.
        auto* box = Add<QGroupBox>(*layout, "GbBox", "");
        box->setTitle("分组");
        Add<QLabel>(*new QVBoxLayout(box), "LbInner", "内部");
        auto* mode = Add<RadioGroup>(*layout, "RgMode", "");
        mode->setTitle("模式");
        mode->SetItems({"甲", "乙"});
        auto* tabs = Add<QTabWidget>(*layout, "PcPages", "");
        // The pages are created without a parent. addTab reparents them into the tab widget, so
        // they and LbOnPage end up under the window. TsSecond stays empty.
        auto* first = new QWidget;
        first->setObjectName("TsFirst");
        Add<QLabel>(*new QVBoxLayout(first), "LbOnPage", "页上");
        tabs->addTab(first, "第一页");
        auto* second = new QWidget;
        second->setObjectName("TsSecond");
        tabs->addTab(second, "第二页");
        Add<QTreeWidget>(*layout, "LVfn", "")->setHeaderLabels({"文件名", "所在路径", "状态"});
        Add<QLineEdit>(*layout, "EdPath", "路径")->setClearButtonEnabled(true);

        auto* frame = Add<QWidget>(*layout, "FrPart", "");
        MarkFrame(*frame);
        auto* frameLayout = new QHBoxLayout(frame);
        Add<QLabel>(*frameLayout, "LbPart", "部件");
        Add<QPushButton>(*frameLayout, "BtPart", "按钮");
        Add<QTreeWidget>(*frameLayout, "LvPart", "")->setHeaderLabels({"列"});
        Add<QCheckBox>(*frameLayout, "CbPart", "框");

        // The dialog has the window as its parent but is its own top-level window. findChild still
        // reaches it and its label.
        auto* dialog = new QDialog(this);
        dialog->setObjectName("DlgOther");
        Add<QLabel>(*new QVBoxLayout(dialog), "LbDialog", "另一个窗口");

        statusBar()->setObjectName("StatusBar1");
        // The status bar's labels have no object names, so Get cannot fetch them.
        statusBar()->addWidget(new QLabel("就绪"));
        statusBar()->addPermanentWidget(new QLabel("Ready"));
    }

    // findChild searches all descendants. When no child has this type and name, Get throws
    // std::logic_error naming the control.
    template <class Control>
    Control& Get(const char* name) {
        auto* control = findChild<Control*>(name);
        if (control == nullptr) throw std::logic_error(std::string("no control ") + name);
        return *control;
    }

private:
    template <class Control>
    Control* Add(QLayout& layout, const char* name, const QString& text) {
        auto* control = new Control;
        control->setObjectName(name);
        // The requires expression is checked at compile time for each Control, so types without
        // setText still compile and skip the call.
        if constexpr (requires { control->setText(text); }) {
            control->setText(text);
        }
        // addWidget reparents the control to the layout's widget, which then owns it.
        layout.addWidget(control);
        return control;
    }
};

}  // namespace qbx::localization::test
