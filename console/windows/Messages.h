#pragma once
// The console windows' message boxes (shared with the setup, localization/MessageBoxes.h), and
// the boxes that the file routines post from their workers.

#include "console/MessageSink.h"
#include "localization/MessageBoxes.h"

#include <QString>
#include <QWidget>

#include <deque>
#include <string_view>
#include <utility>

namespace qbx::console {

using localization::LangText;
using localization::MessageAnswer;
using localization::MessageBoxHook;
using localization::MessageBoxShown;
using localization::MessageKind;
using localization::SetMessageBoxHook;
using localization::ShowMessage;
using localization::ShowMessageKey;

// Message boxes over a window, posted from any thread and shown one after another on the
// window's thread in the order posted; a worker never waits for one. The file routines' warnings
// come through it, and so does every result that must follow them.
class WindowMessageSink : public MessageSink {
public:
    explicit WindowMessageSink(QWidget& owner) : owner_(owner) {}
    void Warning(std::string_view text) override;
    void Post(MessageKind kind, const QString& text);

private:
    QWidget& owner_;
    std::deque<std::pair<MessageKind, QString>> queue_;  // window thread only
    bool showing_ = false;
};

}  // namespace qbx::console
