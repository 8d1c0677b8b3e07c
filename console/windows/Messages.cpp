#include "console/windows/Messages.h"

#include "localization/LangStrings.h"
#include "localization/MessageKeys.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>

namespace qbx::console {
namespace {

MessageBoxHook& Hook()
{
    static MessageBoxHook hook;
    return hook;
}

MessageAnswer Show(const MessageBoxShown& box)
{
    if (Hook())
        return Hook()(box);
    switch (box.kind) {
    case MessageKind::Warning:
        QMessageBox::warning(box.owner, box.caption, box.text);
        return MessageAnswer::Ok;
    case MessageKind::Information:
        QMessageBox::information(box.owner, box.caption, box.text);
        return MessageAnswer::Ok;
    case MessageKind::Question:
        return QMessageBox::information(box.owner, box.caption, box.text, QMessageBox::Yes | QMessageBox::No) ==
                       QMessageBox::No
                   ? MessageAnswer::No
                   : MessageAnswer::Yes;
    }
    return MessageAnswer::Ok;
}

}  // namespace

void SetMessageBoxHook(MessageBoxHook hook)
{
    Hook() = std::move(hook);
}

QString LangText(std::string_view key)
{
    return QString::fromStdString(localization::GetLangString(key));
}

MessageAnswer ShowMessage(QWidget* owner, MessageKind kind, const QString& text)
{
    return Show(MessageBoxShown{owner, kind, LangText(localization::key::idinfo), text});
}

MessageAnswer ShowMessageKey(QWidget* owner, MessageKind kind, std::string_view key)
{
    return ShowMessage(owner, kind, LangText(key));
}

void WindowMessageSink::Warning(std::string_view text)
{
    Post(MessageKind::Warning, QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
}

void WindowMessageSink::Post(MessageKind kind, const QString& text)
{
    if (QThread::currentThread() != owner_.thread()) {
        QMetaObject::invokeMethod(&owner_, [this, kind, text] { Post(kind, text); }, Qt::QueuedConnection);
        return;
    }
    queue_.emplace_back(kind, text);
    if (showing_)
        return;
    showing_ = true;
    while (!queue_.empty()) {
        const auto [shownKind, shownText] = queue_.front();
        queue_.pop_front();
        ShowMessage(&owner_, shownKind, shownText);
    }
    showing_ = false;
}

}  // namespace qbx::console
