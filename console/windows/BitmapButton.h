#pragma once
// A button drawn by three bitmaps: up, hot (the pointer over it) and down (pressed). It has no
// caption; its artwork says what it does.

#include <QAbstractButton>
#include <QPixmap>

namespace qbx::console {

class BitmapButton : public QAbstractButton {
public:
    // The artwork <artwork>_up, _hot and _down at the button's size.
    BitmapButton(const QString& artwork, QSize size, QWidget* parent);

    QSize sizeHint() const override { return size_; }

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;

private:
    QSize size_;
    QPixmap up_, hot_, down_;
    bool pointerOver_ = false;
};

}  // namespace qbx::console
