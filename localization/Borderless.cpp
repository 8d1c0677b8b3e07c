/*
 * Implements the borderless helpers on dynamic properties of QObjects: the tag under "Tag", and a
 * second flag recording whether the drag cursor is pushed. The drag steps share that state: a
 * press encodes the origin into the tag, a move decodes it, and a release zeroes it. MouseHandlers
 * sits between an image and those steps as an event filter.
 */
#include "localization/Borderless.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainterPath>
#include <QRegion>

namespace qbx::localization {
namespace {

constexpr int CornerEllipse = 6;
constexpr int TagScale = 10000;
constexpr const char* TagProperty = "Tag";
constexpr const char* DragCursorProperty = "DragCursorShown";

}  // namespace

void CutRoundRect(QWidget& window) {
    QPainterPath outline;
    // The 6 x 6 ellipse becomes radii of 3.0 in each direction; the path is flattened to a polygon
    // because a mask is a region.
    outline.addRoundedRect(QRectF(0, 0, window.width(), window.height()), CornerEllipse / 2.0, CornerEllipse / 2.0);
    window.setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

int Tag(const QObject& object) { return object.property(TagProperty).toInt(); }

void SetTag(QObject& object, int value) { object.setProperty(TagProperty, value); }

void DragMouseDown(QObject& tag, QPoint at) {
    // A press at (12, 5) stores 12 * 10000 + 5 = 120005.
    SetTag(tag, at.x() * TagScale + at.y());
    // The flag keeps pushes and restores paired: a second press without a release does not push
    // the cursor again.
    if (!tag.property(DragCursorProperty).toBool()) {
        QApplication::setOverrideCursor(Qt::ClosedHandCursor);
        tag.setProperty(DragCursorProperty, true);
    }
}

void DragMouseMove(QObject& tag, QWidget& window, QPoint at) {
    const int origin = Tag(tag);
    // From 120005, the origin decodes to 12 and 5. A pointer now at (20, 9) moves the window by
    // (8, 4).
    if (origin > 0) window.move(window.x() + at.x() - origin / TagScale, window.y() + at.y() - origin % TagScale);
}

void DragMouseUp(QObject& tag) {
    SetTag(tag, 0);
    if (tag.property(DragCursorProperty).toBool()) {
        QApplication::restoreOverrideCursor();
        tag.setProperty(DragCursorProperty, false);
    }
}

MouseHandlers::MouseHandlers(QWidget& image, Handler down, Handler move, Handler up)
    : QObject(&image), down_(std::move(down)), move_(std::move(move)), up_(std::move(up)) {
    // Parented to the image, so the filter is destroyed with it.
    image.installEventFilter(this);
}

bool MouseHandlers::eventFilter(QObject* watched, QEvent* event) {
    const auto at = [event] { return static_cast<QMouseEvent*>(event)->position().toPoint(); };
    switch (event->type()) {
        case QEvent::MouseButtonPress:
            down_(at());
            // Handled events are consumed, so the image itself never sees these three.
            return true;
        case QEvent::MouseMove:
            move_(at());
            return true;
        case QEvent::MouseButtonRelease:
            up_(at());
            return true;
        default:
            return QObject::eventFilter(watched, event);
    }
}

}  // namespace qbx::localization
