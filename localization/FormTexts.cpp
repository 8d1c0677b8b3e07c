/*
 * Collects a form's translatable texts as keyed entries, each with a getter, usually a setter, and
 * a rule. The window's title and tooltip come first, then a walk of the object tree. Each child is
 * matched to the first kind that fits, and it either yields entries or is descended into. A key is
 * the object's name plus a member suffix. Objects marked as frames key their descendants as
 * frame.child, whatever the depth. Menus are walked from a bar, or from a menu whose action is
 * attached nowhere. The getters and setters hold references and pointers to the widgets, so the
 * entries are usable only while the form lives.
 */
#include "localization/FormTexts.h"

#include "localization/CommaText.h"
#include "localization/RadioGroup.h"

#include <QAbstractItemView>
#include <QAbstractSpinBox>
#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTabBar>
#include <QTabWidget>
#include <QToolButton>
#include <QTreeWidget>

namespace qbx::localization {
namespace {

// Set by KeepBuiltInTexts and MarkFrame below; an object without the property reads as false in
// Marked.
constexpr const char* KeepBuiltInProperty = "qbxKeepBuiltInTexts";
constexpr const char* FrameProperty = "qbxFrame";

using Texts = std::vector<FormText>;

bool Marked(const QObject& object, const char* property) { return object.property(property).toBool(); }

// Qt's own helper widgets carry no name or one beginning with "qt_"; they have no keys.
std::string KeyName(const QObject& object) {
    const QString name = object.objectName();
    // An empty result means "no key"; every caller skips or descends on it.
    return name.startsWith(QLatin1String("qt_")) ? std::string() : name.toStdString();
}

template <class Control>
void AddTextAndToolTip(Texts& out, const std::string& name, Control& control, TextRule rule = TextRule::Replace) {
    // The lambdas capture the control by reference, so each entry refers to this exact widget.
    out.push_back({name + ".Caption", [&control] { return control.text(); },
                   [&control](const QString& text) { control.setText(text); }, rule});
    out.push_back({name + ".Hint", [&control] { return control.toolTip(); },
                   [&control](const QString& text) { control.setToolTip(text); }, rule});
}

void AddTitleAndToolTip(Texts& out, const std::string& name, QGroupBox& box) {
    out.push_back(
        {name + ".Caption", [&box] { return box.title(); }, [&box](const QString& text) { box.setTitle(text); }});
    out.push_back(
        {name + ".Hint", [&box] { return box.toolTip(); }, [&box](const QString& text) { box.setToolTip(text); }});
}

// A menu item's name: the action's own, or for a submenu the menu's.
std::string ItemName(const QAction& item) {
    if (!item.objectName().isEmpty() || item.menu() == nullptr) return KeyName(item);
    return KeyName(*item.menu());
}

void AddMenuItems(Texts& out, const QList<QAction*>& items) {
    for (QAction* item : items) {
        if (const std::string name = ItemName(*item); !name.empty()) {
            out.push_back({name + ".Caption", [item] { return item->text(); },
                           [item](const QString& text) { item->setText(text); }});
            // The status tip is only read: the entry has no setter and is marked GenerateOnly.
            out.push_back({name + ".hint", [item] { return item->statusTip(); }, {}, TextRule::GenerateOnly});
        }
        // Submenus are walked even when the item itself has no name.
        if (const QMenu* submenu = item->menu()) AddMenuItems(out, submenu->actions());
    }
}

bool OnAMenu(const QAction& action) {
    // An action placed on a menu or a bar already gets its keys from the menu walk. Without this
    // test, it would get the same Caption key twice.
    for (const QObject* user : action.associatedObjects()) {
        if (qobject_cast<const QMenu*>(user) || qobject_cast<const QMenuBar*>(user)) return true;
    }
    return false;
}

void AddColumns(Texts& out, const std::string& name, QTreeWidget& list) {
    QTreeWidgetItem* header = list.headerItem();
    for (int i = 0; i < list.columnCount(); ++i) {
        // A list named "Files" yields keys such as "Files.Columns[0].Caption", one per column.
        out.push_back({name + ".Columns[" + std::to_string(i) + "].Caption", [header, i] { return header->text(i); },
                       [header, i](const QString& text) { header->setText(i, text); }});
    }
}

void AddPages(Texts& out, QTabWidget& tabs) {
    for (int i = 0; i < tabs.count(); ++i) {
        QWidget* page = tabs.widget(i);
        const std::string name = KeyName(*page);
        if (name.empty()) continue;
        // The index is looked up on every call instead of being captured, so the entry stays with
        // its page if pages are reordered.
        out.push_back({name + ".Caption", [&tabs, page] { return tabs.tabText(tabs.indexOf(page)); },
                       [&tabs, page](const QString& text) { tabs.setTabText(tabs.indexOf(page), text); }});
        out.push_back({name + ".Hint", [&tabs, page] { return tabs.tabToolTip(tabs.indexOf(page)); },
                       [&tabs, page](const QString& text) { tabs.setTabToolTip(tabs.indexOf(page), text); }});
    }
}

void AddPanels(Texts& out, const std::string& name, QStatusBar& bar) {
    int i = 0;
    // Panels are numbered in the order findChildren returns the direct child labels.
    for (QLabel* panel : bar.findChildren<QLabel*>(Qt::FindDirectChildrenOnly)) {
        out.push_back({name + ".Panels[" + std::to_string(i++) + "].Text", [panel] { return panel->text(); },
                       [panel](const QString& text) { panel->setText(text); }, TextRule::Replace, true});
    }
}

void AddRadioGroup(Texts& out, const std::string& name, RadioGroup& group) {
    AddTitleAndToolTip(out, name, group);
    // The items travel as one comma text, so a translation can change their texts but must keep
    // their count and quoting.
    out.push_back({name + ".Items.CommaText", [&group] { return CommaText(group.Items()); },
                   [&group](const QString& text) { group.SetItems(FromCommaText(text)); }, TextRule::Items});
}

// Push and tool buttons; check boxes and radio buttons are kinds of their own.
QAbstractButton* AsButton(QObject& object) {
    // Check boxes and radio buttons are QAbstractButtons too; returning null for them leaves them
    // to their own branches, where a check box gets the Assign rule.
    auto* button = qobject_cast<QAbstractButton*>(&object);
    return (qobject_cast<QPushButton*>(button) || qobject_cast<QToolButton*>(button)) ? button : nullptr;
}

// Another window (a dialog the window owns) has texts of its own; the parts of Qt's compound
// controls (a tab bar's scroll buttons, an edit's clear action, a list's header) are not
// controls of the window.
bool HoldsNoControls(const QObject& object) {
    const auto* widget = qobject_cast<const QWidget*>(&object);
    // True stops the walk at this object, so none of its children get keys.
    return (widget != nullptr && widget->isWindow()) || qobject_cast<const QTabBar*>(&object) ||
           qobject_cast<const QLineEdit*>(&object) || qobject_cast<const QAbstractSpinBox*>(&object) ||
           qobject_cast<const QComboBox*>(&object) || qobject_cast<const QAbstractItemView*>(&object);
}

void VisitFrame(Texts& out, const std::string& frameName, QObject& parent) {
    for (QObject* child : parent.children()) {
        if (Marked(*child, FrameProperty)) continue;
        const std::string name = KeyName(*child);
        // The prefix skips intermediate names: a label "Title" inside an unnamed panel in frame
        // "Top" gets "Top.Title.Caption".
        const std::string prefix = frameName + "." + name;
        if (auto* label = qobject_cast<QLabel*>(child)) {
            if (!name.empty()) AddTextAndToolTip(out, prefix, *label);
        } else if (QAbstractButton* button = AsButton(*child)) {
            if (!name.empty()) AddTextAndToolTip(out, prefix, *button);
        } else if (auto* list = qobject_cast<QTreeWidget*>(child)) {
            if (!name.empty()) AddColumns(out, prefix, *list);
        } else if (!HoldsNoControls(*child)) {
            // Containers are entered with the same frame name, so nesting adds nothing to the
            // keys.
            VisitFrame(out, frameName, *child);
        }
    }
}

// Adds the texts of one object by the first kind that fits; false when its children are still
// to be visited.
bool AddTexts(Texts& out, QObject& object) {
    // A marked object adds none of its own texts, but its children are still visited unless it
    // holds no controls.
    if (Marked(object, KeepBuiltInProperty)) return HoldsNoControls(object);
    if (auto* bar = qobject_cast<QMenuBar*>(&object)) {
        AddMenuItems(out, bar->actions());
        return true;
    }
    if (auto* menu = qobject_cast<QMenu*>(&object)) {
        // A submenu is reached through the menu that holds it.
        if (menu->menuAction()->associatedObjects().isEmpty()) AddMenuItems(out, menu->actions());
        return true;
    }
    const std::string name = KeyName(object);
    if (Marked(object, FrameProperty)) {
        if (!name.empty()) VisitFrame(out, name, object);
        return true;
    }
    // An unnamed object has no keys of its own, but its children are visited.
    if (name.empty()) return HoldsNoControls(object);
    if (auto* label = qobject_cast<QLabel*>(&object)) {
        AddTextAndToolTip(out, name, *label);
    } else if (QAbstractButton* button = AsButton(object)) {
        AddTextAndToolTip(out, name, *button);
    } else if (auto* check = qobject_cast<QCheckBox*>(&object)) {
        AddTextAndToolTip(out, name, *check, TextRule::Assign);
    } else if (auto* radio = qobject_cast<QRadioButton*>(&object)) {
        AddTextAndToolTip(out, name, *radio);
    } else if (auto* group = qobject_cast<RadioGroup*>(&object)) {
        AddRadioGroup(out, name, *group);
        // The group's radio buttons are its items, already covered by the comma text, so they are
        // not visited.
        return true;
    } else if (auto* box = qobject_cast<QGroupBox*>(&object)) {
        // Unlike a RadioGroup, a plain group box falls to the last return, and its children are
        // visited.
        AddTitleAndToolTip(out, name, *box);
    } else if (auto* action = qobject_cast<QAction*>(&object)) {
        if (!OnAMenu(*action)) {
            out.push_back({name + ".Caption", [action] { return action->text(); },
                           [action](const QString& text) { action->setText(text); }});
            out.push_back({name + ".Hint", [action] { return action->statusTip(); },
                           [action](const QString& text) { action->setStatusTip(text); }});
        }
    } else if (auto* tabs = qobject_cast<QTabWidget*>(&object)) {
        AddPages(out, *tabs);
    } else if (auto* list = qobject_cast<QTreeWidget*>(&object)) {
        AddColumns(out, name, *list);
        return true;
    } else if (auto* bar = qobject_cast<QStatusBar*>(&object)) {
        AddPanels(out, name, *bar);
        return true;
    }
    // Named objects of any other kind add nothing themselves but are descended into, unless they
    // hold no controls.
    return HoldsNoControls(object);
}

void Visit(Texts& out, QObject& parent) {
    for (QObject* child : parent.children()) {
        // Children are visited only when AddTexts reports that they are still to be visited.
        if (!AddTexts(out, *child)) Visit(out, *child);
    }
}

}  // namespace

std::vector<FormText> FormTexts(QWidget& form) {
    Texts texts;
    // The form's own keys, "caption" and "Hint", have no name prefix and always come first.
    texts.push_back({"caption", [&form] { return form.windowTitle(); },
                     [&form](const QString& text) { form.setWindowTitle(text); }});
    texts.push_back(
        {"Hint", [&form] { return form.toolTip(); }, [&form](const QString& text) { form.setToolTip(text); }});
    Visit(texts, form);
    return texts;
}

// Only sets the marker; it takes effect when FormTexts later walks the form.
void KeepBuiltInTexts(QWidget& control) { control.setProperty(KeepBuiltInProperty, true); }

// A marked frame is not entered by the normal walk; VisitFrame collects its descendants under the
// frame's name.
void MarkFrame(QWidget& frame) { frame.setProperty(FrameProperty, true); }

}  // namespace qbx::localization
