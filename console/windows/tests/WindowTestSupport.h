#pragma once
// Shared by the tests of the console's windows: the shipped language files in a program folder of
// the test's own with one language chosen, message boxes captured instead of shown, and waiting
// for a window's request without blocking its event loop.

#include "console/windows/Messages.h"
#include "console/windows/OffWindowThread.h"
#include "localization/LangStrings.h"
#include "platform/ProgramFolder.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QThread>

#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace qbx::console::test {

// The program folder becomes folder, with the shipped language files and language chosen.
inline void UseLanguage(const std::filesystem::path& folder, const std::string& language) {
    const std::filesystem::path lang = folder / "Lang";
    std::filesystem::create_directories(lang);
    std::filesystem::copy(QBX_LANG_FOLDER, lang,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing);
    std::ofstream(lang / "Lang.ini", std::ios::trunc) << "[Default]\nLanguage=" << language << "\n";
    platform::SetProgramFolder(folder);
    localization::LoadLangStrings();
}

// The text of a message key as the windows show it.
inline std::string Text(std::string_view key) { return LangText(key).toStdString(); }

// Every message box while the object lives, answered from answers (Yes when they run out).
class MessageCapture {
public:
    MessageCapture() {
        SetMessageBoxHook([this](const MessageBoxShown& box) {
            shown.push_back(box);
            if (answers.empty()) return box.kind == MessageKind::Question ? MessageAnswer::Yes : MessageAnswer::Ok;
            const MessageAnswer answer = answers.front();
            answers.pop_front();
            return answer;
        });
    }
    ~MessageCapture() { SetMessageBoxHook({}); }
    MessageCapture(const MessageCapture&) = delete;
    MessageCapture& operator=(const MessageCapture&) = delete;

    // The texts shown, in order, and forgets them.
    std::vector<QString> Take() {
        std::vector<QString> texts;
        for (const MessageBoxShown& box : shown) texts.push_back(box.text);
        shown.clear();
        return texts;
    }

    std::vector<MessageBoxShown> shown;
    std::deque<MessageAnswer> answers;
};

// The control that Tab moves the focus to from control.
inline QWidget* NextTabStop(QWidget& control) {
    for (QWidget* next = control.nextInFocusChain(); next != &control; next = next->nextInFocusChain())
        if ((next->focusPolicy() & Qt::TabFocus) && next->isVisibleTo(control.window()) && next->isEnabled())
            return next;
    return nullptr;
}

// Runs the event loop until condition holds; false after timeoutMs.
template <class Condition>
bool ProcessEventsUntil(Condition condition, int timeoutMs = 30000) {
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

// Until the window's request has been answered.
inline bool WaitIdle(const QWidget& window) {
    return ProcessEventsUntil([&] {
        QApplication::sendPostedEvents();
        return !RequestRunning(window);
    });
}

}  // namespace qbx::console::test
