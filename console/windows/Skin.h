#pragma once
// The console's look: the skin "Blue" (one style sheet over the Fusion style) and its artwork,
// SVG files of the program's resources rendered at the size a control asks for.

#include <QApplication>
#include <QIcon>
#include <QPixmap>
#include <QSize>
#include <QString>

namespace qbx::console {

// Style, style sheet and the program's icon for the whole application.
void ApplySkinBlue(QApplication& application);

// The resource :/art/<name>.svg drawn at size (device-independent pixels) for the screen's
// pixel ratio.
QPixmap Artwork(const QString& name, QSize size);

QIcon ProgramIcon();

}  // namespace qbx::console
