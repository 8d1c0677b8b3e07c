/*
 * Shows the setup's message boxes, or passes them to a test hook instead. ShowMessage looks up the
 * key's text and hands it to ShowText. ShowText takes its caption from idinfo, then either returns
 * the hook's answer or runs a modal QMessageBox and turns the result into a BoxAnswer.
 */
#include "setup/MessageBox.h"

#include "localization/LangStrings.h"
#include "localization/MessageKeys.h"

#include <QMessageBox>

namespace qbx::setup {
namespace {

// A function-local static, so SetMessageHook and ShowText share one hook, created on first use.
MessageHook& Hook()
{
    static MessageHook hook;
    return hook;
}

// Question boxes get the Information icon; Plain, and any value not listed, falls through to no
// icon.
QMessageBox::Icon IconOf(BoxKind kind)
{
    switch (kind) {
    case BoxKind::Warning:
        return QMessageBox::Warning;
    case BoxKind::Information:
    case BoxKind::Question:
        return QMessageBox::Information;
    case BoxKind::Plain:
        break;
    }
    return QMessageBox::NoIcon;
}

}  // namespace

void SetMessageHook(MessageHook hook)
{
    Hook() = std::move(hook);
}

BoxAnswer ShowText(QWidget* owner, BoxKind kind, const std::string& body)
{
    const BoxShown shown{kind, QString::fromStdString(localization::GetLangString(localization::key::idinfo)),
                         QString::fromStdString(body)};
    // An empty std::function tests false, so setting an empty hook brings back the real boxes.
    if (Hook())
        return Hook()(shown);
    const bool question = kind == BoxKind::Question;
    QMessageBox box(IconOf(kind), shown.caption, shown.body,
                    question ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok, owner);
    const int answer = box.exec();
    // A box that is not a question has only Ok, so it answers Ok however it was closed; for a
    // question, anything but Yes counts as No.
    if (!question)
        return BoxAnswer::Ok;
    return answer == QMessageBox::Yes ? BoxAnswer::Yes : BoxAnswer::No;
}

BoxAnswer ShowMessage(QWidget* owner, BoxKind kind, std::string_view key)
{
    return ShowText(owner, kind, localization::GetLangString(key));
}

}  // namespace qbx::setup
