#pragma once
// Borderless windows of the console and the setup: an outline cut to a rounded rectangle, and
// moving the window by dragging one of its images. The drag origin is kept in an integer tag as X * 10000 + Y (the
// pointer's position in the image at the press), so a press at (0, 0) stores 0 and starts no move.

#include <QObject>
#include <QPoint>
#include <QWidget>

#include <functional>

namespace qbx::localization {

// The window's outline becomes a rectangle of its full size with a 6 x 6 corner ellipse.
void CutRoundRect(QWidget& window);

// The integer tag of a form or control (a property, "Tag"), 0 when never set.
int Tag(const QObject& object);
void SetTag(QObject& object, int value);

// The three steps of a drag: a press stores the origin in tag and shows the drag cursor; a move
// while tag > 0 moves window by the pointer's distance from the origin; a release clears tag
// and restores the cursor.
void DragMouseDown(QObject& tag, QPoint at);
void DragMouseMove(QObject& tag, QWidget& window, QPoint at);
void DragMouseUp(QObject& tag);

// Hands an image's mouse presses, moves and releases (positions in the image) to three
// handlers of its window.
class MouseHandlers : public QObject {
public:
    using Handler = std::function<void(QPoint)>;
    MouseHandlers(QWidget& image, Handler down, Handler move, Handler up);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    Handler down_, move_, up_;
};

}  // namespace qbx::localization
