#pragma once
// Building a form's controls: each is a child named by its form name (its objectName), which
// the translation component and tests go by.

#include <QRect>
#include <QWidget>

namespace qbx::console {

template <class Control>
Control* MakeControl(QWidget* parent, const char* name, QRect geometry)
{
    auto* control = new Control(parent);
    control->setObjectName(name);
    control->setGeometry(geometry);
    return control;
}

}  // namespace qbx::console
