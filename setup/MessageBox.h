#pragma once
// The message boxes of the setup and the uninstaller: caption "idinfo", body the text of a key.
// Tests install a hook that answers instead of the user, so no box is ever shown there.
#include <QString>
#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

namespace qbx::setup {

enum class BoxKind { Warning, Information, Question, Plain };
enum class BoxAnswer { Ok, Yes, No };

struct BoxShown {
    BoxKind kind;
    QString caption;
    QString body;
};
using MessageHook = std::function<BoxAnswer(const BoxShown&)>;

// Replaces the real boxes until reset with an empty hook.
void SetMessageHook(MessageHook hook);

// Body: the text of the key.
BoxAnswer ShowMessage(QWidget* owner, BoxKind kind, std::string_view key);
BoxAnswer ShowText(QWidget* owner, BoxKind kind, const std::string& body);

}  // namespace qbx::setup
