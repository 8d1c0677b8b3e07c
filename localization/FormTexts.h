#pragma once
// The translatable texts of a window: each text of the window and of its controls that a window
// section can set, with the key that names it there. A control's name is its objectName; keys
// are "Caption" and "Hint" for the window itself and N.Caption, N.Hint, ... for control N.
//
// Kinds of control, tested in this order (the first that fits decides; subclasses count):
//   menu bar, and a pop-up QMenu that is no submenu: every named item at any depth, M.Caption
//     (M.hint only written by generation, from the item's status tip)
//   QLabel: N.Caption (text), N.Hint (tool tip)
//   QPushButton, QToolButton: N.Caption, N.Hint
//   QCheckBox: N.Caption, N.Hint, replaced by the section's value even when it is empty
//   QRadioButton: N.Caption, N.Hint
//   RadioGroup: N.Caption, N.Hint, N.Items.CommaText (items emptied first)
//   QGroupBox: N.Caption (title), N.Hint
//   QAction on no menu: N.Caption, N.Hint (status tip)
//   QTabWidget: for each page P, P.Caption and P.Hint (tab text and tool tip)
//   QTreeWidget (a list view): N.Columns[i].Caption (header texts)
//   QStatusBar: N.Panels[i].Text, the QLabels it holds; generation writes them whatever they say
//   frame (MarkFrame): for each label or button C in it, F.C.Caption and F.C.Hint; for each
//     list view C, F.C.Columns[i].Caption
// Controls are visited in creation order through the window's children and their children, except
// inside menus, radio groups, list views, status bars and frames, whose rows cover them. Any other
// control keeps its texts, and so does one marked with KeepBuiltInTexts.

#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

namespace qbx::localization {

enum class TextRule {
    Replace,       // a value that is not blank replaces the text
    Assign,        // check boxes: the section's value replaces the text even when it is empty
    Items,         // radio groups: the items are emptied, then set from a value that is not blank
    GenerateOnly,  // written by generation, never read
};

struct FormText {
    std::string key;
    std::function<QString()> get;
    std::function<void(const QString&)> set;
    TextRule rule = TextRule::Replace;
    bool alwaysGenerated = false;
};

// The window's texts in the order they are applied and generated: the window's own first.
std::vector<FormText> FormTexts(QWidget& form);

// The control keeps its built-in texts in every language, whatever its kind.
void KeepBuiltInTexts(QWidget& control);

// The widget is a frame: a reusable part of a window whose labels, buttons and list views are
// translated under the frame's name.
void MarkFrame(QWidget& frame);

}  // namespace qbx::localization
