#pragma once
// Building a form's controls: each is a child named by its form name (its objectName), which
// the translation component and tests go by.

#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QWidget>

namespace qbx::console {

template <class Control>
Control* MakeControl(QWidget* parent, const char* name, QRect geometry) {
    auto* control = new Control(parent);
    control->setObjectName(name);
    control->setGeometry(geometry);
    return control;
}

// A push button with its built-in caption (UTF-8); Enter does not press it by default.
inline QPushButton* MakeButton(QWidget* parent, const char* name, QRect geometry, const char* text) {
    auto* button = MakeControl<QPushButton>(parent, name, geometry);
    button->setText(QString::fromUtf8(text));
    button->setAutoDefault(false);
    return button;
}

// A password field; the skin shows its text as "#" characters.
inline void MaskPassword(QLineEdit& field) { field.setEchoMode(QLineEdit::Password); }

}  // namespace qbx::console
