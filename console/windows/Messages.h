#pragma once
// The console windows' message boxes: caption the text of "idinfo", body the text of a message
// key, a warning icon for every failure or refusal, an information icon for results, Yes and No
// for a question. Tests install a hook that receives each box instead of the screen.

#include "console/MessageSink.h"

#include <QString>
#include <QWidget>

#include <deque>
#include <functional>
#include <utility>
#include <string_view>

namespace qbx::console {

enum class MessageKind { Warning, Information, Question };
enum class MessageAnswer { Ok, Yes, No };

struct MessageBoxShown {
    QWidget* owner = nullptr;
    MessageKind kind = MessageKind::Warning;
    QString caption;
    QString text;
};

using MessageBoxHook = std::function<MessageAnswer(const MessageBoxShown&)>;

// Every later box goes to hook instead of the screen; an empty hook restores the screen.
void SetMessageBoxHook(MessageBoxHook hook);

// A box owned by owner (the application when null) with the given text; the answer (Ok for a
// warning or an information box).
MessageAnswer ShowMessage(QWidget* owner, MessageKind kind, const QString& text);

// The same with the text of a message key.
MessageAnswer ShowMessageKey(QWidget* owner, MessageKind kind, std::string_view key);

// The text of a message key as shown.
QString LangText(std::string_view key);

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
