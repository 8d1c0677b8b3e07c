#pragma once
// A group box of radio buttons made from a list of item texts, of which at most one is chosen.
// Its items are one text list, so a window section can replace them as a whole.

#include <QButtonGroup>
#include <QGroupBox>
#include <QStringList>

namespace qbx::localization {

class RadioGroup : public QGroupBox {
    Q_OBJECT

public:
    explicit RadioGroup(QWidget* parent = nullptr);

    QStringList Items() const;
    // New buttons for the new texts; nothing is chosen afterwards.
    void SetItems(const QStringList& items);

    // The chosen item, -1 when none is.
    int ItemIndex() const;
    void SetItemIndex(int index);

private:
    QButtonGroup buttons_;
};

}  // namespace qbx::localization
