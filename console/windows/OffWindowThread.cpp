/*
 * A window's RequestRunning property is the flag shared here: ControlsDisabled sets it while
 * disabling the window's enabled direct children, Restore re-enables those still alive and clears
 * it, and the event filter refuses closes and swallows Escape while it is set. BusyCursor pushes
 * the application's override cursor and pops it at its end.
 */
#include "console/windows/OffWindowThread.h"

#include <QApplication>
#include <QKeyEvent>

#include <algorithm>

namespace qbx::console {
namespace {

constexpr const char* RequestRunningProperty = "RequestRunning";

class OpenWhileRequestRuns : public QObject {
public:
    // Parented to the window, the filter lives and dies with it.
    explicit OpenWhileRequestRuns(QWidget& window) : QObject(&window), window_(window) {
        window.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_ && RequestRunning(window_)) {
            if (event->type() == QEvent::Close) {
                // Ignoring the close and returning true keeps the window open.
                event->ignore();
                return true;
            }
            if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
                return true;
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget& window_;
};

}  // namespace

void KeepOpenWhileRequestRuns(QWidget& window) { new OpenWhileRequestRuns(window); }

bool RequestRunning(const QWidget& window) { return window.property(RequestRunningProperty).toBool(); }

ControlsDisabled::ControlsDisabled(QWidget& window, std::initializer_list<const QWidget*> except) : window_(&window) {
    window.setProperty(RequestRunningProperty, true);
    for (QWidget* control : window.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        // Child windows, controls already disabled and the named exceptions are left untouched, so
        // Restore never enables one it did not disable.
        if (control->isWindow() || !control->isEnabled() ||
            std::find(except.begin(), except.end(), control) != except.end())
            continue;
        control->setEnabled(false);
        disabled_.emplace_back(control);
    }
}

void ControlsDisabled::Restore() {
    for (const QPointer<QWidget>& control : disabled_)
        if (control) control->setEnabled(true);
    disabled_.clear();
    // QPointer turns null if the window is gone; after the clear, a second Restore, such as the
    // destructor's, does nothing.
    if (window_) window_->setProperty(RequestRunningProperty, false);
    window_.clear();
}

BusyCursor::BusyCursor() { QApplication::setOverrideCursor(Qt::BusyCursor); }

BusyCursor::~BusyCursor() { QApplication::restoreOverrideCursor(); }

}  // namespace qbx::console
