/*
 * Every box goes through Show, which hands it to the installed hook if there is one and otherwise
 * runs a modal QMessageBox. The caption is looked up again for each box, so it follows whichever
 * language is loaded.
 */
#include "localization/MessageBoxes.h"

#include "localization/LangStrings.h"
#include "localization/MessageKeys.h"

#include <QMessageBox>

namespace qbx::localization {
namespace {

MessageBoxHook& Hook() {
    static MessageBoxHook hook;
    return hook;
}

QMessageBox::Icon IconOf(MessageKind kind) {
    switch (kind) {
        case MessageKind::Warning:
            return QMessageBox::Warning;
        case MessageKind::Information:
        case MessageKind::Question:
            return QMessageBox::Information;
        case MessageKind::Plain:
            break;
    }
    return QMessageBox::NoIcon;
}

MessageAnswer Show(const MessageBoxShown& box) {
    if (Hook()) return Hook()(box);
    // Only a question gets Yes and No buttons; every other kind shows OK and answers Ok whatever
    // the user does.
    const bool question = box.kind == MessageKind::Question;
    QMessageBox shown(IconOf(box.kind), box.caption, box.text,
                      question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, box.owner);
    const int answer = shown.exec();
    if (!question) return MessageAnswer::Ok;
    // Any result other than No, such as a box closed some other way, counts as Yes.
    return answer == QMessageBox::No ? MessageAnswer::No : MessageAnswer::Yes;
}

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook) { Hook() = std::move(hook); }

QString LangText(std::string_view key) { return QString::fromStdString(GetLangString(key)); }

MessageAnswer ShowMessage(QWidget* owner, MessageKind kind, const QString& text) {
    return Show(MessageBoxShown{owner, kind, LangText(key::idinfo), text});
}

MessageAnswer ShowMessageKey(QWidget* owner, MessageKind kind, std::string_view key) {
    return ShowMessage(owner, kind, LangText(key));
}

}  // namespace qbx::localization
