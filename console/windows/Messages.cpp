/*
 * A Post from another thread is requeued to the owner's thread; there messages join queue_ and
 * only the outermost Post drains it, so one posted while a box's event loop runs waits its turn
 * instead of nesting.
 */
#include "console/windows/Messages.h"

#include <QThread>

namespace qbx::console {

void WindowMessageSink::Warning(std::string_view text) {
    Post(MessageKind::Warning, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void WindowMessageSink::Post(MessageKind kind, const QString& text) {
    if (QThread::currentThread() != owner_.thread()) {
        QMetaObject::invokeMethod(
            &owner_, [this, kind, text] { Post(kind, text); }, Qt::QueuedConnection);
        return;
    }
    queue_.emplace_back(kind, text);
    if (showing_) return;
    showing_ = true;
    while (!queue_.empty()) {
        const auto [shownKind, shownText] = queue_.front();
        queue_.pop_front();
        ShowMessage(&owner_, shownKind, shownText);
    }
    showing_ = false;
}

}  // namespace qbx::console
