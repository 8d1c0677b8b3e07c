/*
 * Q_INIT_RESOURCE is called outside the namespace and only once, through a function-local static,
 * before any artwork is read. Artwork renders an SVG into a transparent pixmap scaled by the
 * screen's pixel ratio and marks it with that ratio: a 32×32 request at ratio 2 gives 64×64 pixels
 * drawn as 32×32. Without the style sheet resource, the plain Fusion style stays.
 */
#include "console/windows/Skin.h"

#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QSvgRenderer>

static void InitArtResources() { Q_INIT_RESOURCE(art); }

namespace qbx::console {
namespace {

void EnsureArt() {
    static const bool loaded = (InitArtResources(), true);
    static_cast<void>(loaded);
}

}  // namespace

void ApplySkinBlue(QApplication& application) {
    EnsureArt();
    application.setStyle(QStyleFactory::create("Fusion"));
    QFile sheet(":/art/Blue.qss");
    if (sheet.open(QIODevice::ReadOnly)) application.setStyleSheet(QString::fromUtf8(sheet.readAll()));
    application.setWindowIcon(ProgramIcon());
}

QPixmap Artwork(const QString& name, QSize size) {
    EnsureArt();
    // Without a QGuiApplication the ratio falls back to 1.
    const qreal ratio = qGuiApp ? qGuiApp->devicePixelRatio() : 1.0;
    QPixmap pixmap(size * ratio);
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(":/art/" + name + ".svg");
    QPainter painter(&pixmap);
    renderer.render(&painter);
    painter.end();
    pixmap.setDevicePixelRatio(ratio);
    return pixmap;
}

QIcon ProgramIcon() {
    QIcon icon;
    for (const int side : {16, 24, 32, 48, 64, 128}) icon.addPixmap(Artwork("QBX_M", QSize(side, side)));
    return icon;
}

}  // namespace qbx::console
