/*
 * Draws a caption-less button from three pixmaps rendered once at construction: the down artwork
 * while pressed, the hot artwork while the pointer is over it or it has keyboard focus, otherwise
 * the up artwork, all at half opacity when disabled. The enter and leave handlers keep
 * pointerOver_ current and request a repaint before passing the event on.
 */
#include "console/windows/BitmapButton.h"

#include "console/windows/Skin.h"

#include <QPainter>

namespace qbx::console {

BitmapButton::BitmapButton(const QString& artwork, QSize size, QWidget* parent)
    : QAbstractButton(parent),
      size_(size),
      up_(Artwork(artwork + "_up", size)),
      hot_(Artwork(artwork + "_hot", size)),
      down_(Artwork(artwork + "_down", size)) {
    setFixedSize(size);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void BitmapButton::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    if (!isEnabled()) painter.setOpacity(0.5);
    painter.drawPixmap(0, 0, isDown() ? down_ : (pointerOver_ || hasFocus()) ? hot_ : up_);
}

void BitmapButton::enterEvent(QEnterEvent* event) {
    pointerOver_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void BitmapButton::leaveEvent(QEvent* event) {
    pointerOver_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

}  // namespace qbx::console
