#pragma once
// Requests that never freeze a window: the work runs on a pool thread while the window waits
// with its controls disabled and a busy cursor; then done(result) runs on the window thread and
// the controls are enabled again (those that were disabled already stay so). A window refuses to
// close while its request runs (see RequestRunning). Message boxes stay usable meanwhile: the
// window itself is not disabled, only its controls.

#include <QFutureWatcher>
#include <QPointer>
#include <QWidget>
#include <QtConcurrent/QtConcurrentRun>

#include <initializer_list>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace qbx::console {

bool RequestRunning(const QWidget& window);

// The window stays open while its request runs: a close, or Escape in a dialog, is refused.
void KeepOpenWhileRequestRuns(QWidget& window);

// The window's controls disabled, except those named, and the window marked as waiting, until
// Restore or the object's end.
class ControlsDisabled {
public:
    explicit ControlsDisabled(QWidget& window, std::initializer_list<const QWidget*> except = {});
    ~ControlsDisabled() { Restore(); }
    ControlsDisabled(const ControlsDisabled&) = delete;
    ControlsDisabled& operator=(const ControlsDisabled&) = delete;

    void Restore();

private:
    QPointer<QWidget> window_;
    std::vector<QPointer<QWidget>> disabled_;
};

// The busy cursor over the whole application while the object lives.
class BusyCursor {
public:
    BusyCursor();
    ~BusyCursor();
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

template <class Work, class Done>
void RunOffWindowThread(QWidget& window, Work work, Done done) {
    using Result = std::invoke_result_t<Work>;
    auto* watcher = new QFutureWatcher<Result>(&window);
    auto waiting = std::make_shared<std::pair<ControlsDisabled, BusyCursor>>(
        std::piecewise_construct, std::forward_as_tuple(window), std::forward_as_tuple());
    QObject::connect(watcher, &QFutureWatcherBase::finished, &window,
                     [watcher, waiting, done = std::move(done)]() mutable {
                         Result result = watcher->result();
                         watcher->deleteLater();
                         waiting.reset();
                         done(std::move(result));
                     });
    watcher->setFuture(QtConcurrent::run(std::move(work)));
}

}  // namespace qbx::console
