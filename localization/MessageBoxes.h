#pragma once
// The message boxes of the windowed programs: caption the text of "idinfo", body the text of a
// message key; a warning icon for every failure or refusal, an information icon for results
// and for the Yes/No questions, none for a plain box. Tests install a hook that receives each
// box instead of the screen.

#include <QString>
#include <QWidget>

#include <functional>
#include <string_view>

namespace qbx::localization {

enum class MessageKind { Warning, Information, Question, Plain };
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

// A box owned by owner (none, or the application, when null) with the given text; the answer
// (Ok for every box but a question).
MessageAnswer ShowMessage(QWidget* owner, MessageKind kind, const QString& text);

// The same with the text of a message key.
MessageAnswer ShowMessageKey(QWidget* owner, MessageKind kind, std::string_view key);

// The text of a message key as shown.
QString LangText(std::string_view key);

}  // namespace qbx::localization
