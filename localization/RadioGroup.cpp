/*
 * Keeps the radio buttons in a QButtonGroup whose ids are their positions, so the group's checked
 * id is the chosen item's index. SetItems deletes every old button and adds new ones to the
 * vertical layout the constructor made.
 */
#include "localization/RadioGroup.h"

#include <QAbstractButton>
#include <QRadioButton>
#include <QVBoxLayout>

namespace qbx::localization {

RadioGroup::RadioGroup(QWidget* parent) : QGroupBox(parent), buttons_(this) { new QVBoxLayout(this); }

QStringList RadioGroup::Items() const {
    QStringList items;
    for (const QAbstractButton* button : buttons_.buttons()) items.push_back(button->text());
    return items;
}

void RadioGroup::SetItems(const QStringList& items) {
    for (QAbstractButton* button : buttons_.buttons()) {
        buttons_.removeButton(button);
        delete button;
    }
    for (const QString& text : items) {
        auto* button = new QRadioButton(text, this);
        // The id is the count before this button is added, so ids run 0, 1, 2 and match each
        // item's index.
        buttons_.addButton(button, static_cast<int>(buttons_.buttons().size()));
        layout()->addWidget(button);
    }
}

int RadioGroup::ItemIndex() const { return buttons_.checkedId(); }

void RadioGroup::SetItemIndex(int index) {
    // An index with no button, such as -1 or one past the end, changes nothing and leaves the
    // current choice.
    if (QAbstractButton* button = buttons_.button(index)) button->setChecked(true);
}

}  // namespace qbx::localization
