// qbx_setup_bg: draws the setup window's background picture, 550 x 360, and writes it as a BMP
// file (the build runs it; the distribution ships the result as Lang/bg.bmp).
//
//   qbx_setup_bg OUTPUT.bmp
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>

namespace {

// A shield over a stack of disks: the protected database at rest.
void DrawEmblem(QPainter& painter) {
    // Each disk is a cylinder drawn bottom up: a side band, its lower rim, then its light top.
    // Disk 0 spans y 190 to 250, and each later disk sits 42 px higher, covering the top of the
    // one below.
    painter.setPen(Qt::NoPen);
    for (int disk = 0; disk < 3; ++disk) {
        // body only spans the side gradient from its left edge to its right edge.
        const QRectF body(70, 190 - disk * 42, 170, 60);
        QLinearGradient side(body.topLeft(), body.topRight());
        side.setColorAt(0, QColor(28, 86, 150));
        side.setColorAt(1, QColor(62, 140, 210));
        painter.setBrush(side);
        painter.drawRect(QRectF(70, 205 - disk * 42, 170, 30));
        painter.drawEllipse(QRectF(70, 220 - disk * 42, 170, 30));
        painter.setBrush(QColor(120, 190, 240));
        painter.drawEllipse(QRectF(70, 190 - disk * 42, 170, 30));
    }
    QPainterPath shield;
    // The shield is symmetric about x 215, with a top point at y 150, shoulders at y 175 and a
    // lower tip at y 310.
    shield.moveTo(215, 150);
    shield.lineTo(290, 175);
    shield.cubicTo(290, 250, 260, 285, 215, 310);
    shield.cubicTo(170, 285, 140, 250, 140, 175);
    shield.closeSubpath();
    QLinearGradient metal(140, 150, 290, 310);
    metal.setColorAt(0, QColor(250, 200, 70));
    metal.setColorAt(1, QColor(205, 130, 20));
    painter.setBrush(metal);
    painter.setPen(QPen(QColor(255, 255, 255, 200), 3));
    painter.drawPath(shield);
    // A white check mark across the shield.
    painter.setPen(QPen(Qt::white, 9, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.drawPolyline(QPolygonF({QPointF(182, 228), QPointF(207, 255), QPointF(250, 200)}));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: qbx_setup_bg OUTPUT.bmp\n");
        return 2;
    }
    // Set before the application exists, so Qt renders without a display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // A QGuiApplication is needed for the text drawn with QFont below.
    QGuiApplication application(argc, argv);
    // RGB32 has no alpha, so the translucent layers blend into opaque pixels, which suits a BMP.
    QImage image(550, 360, QImage::Format_RGB32);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    QLinearGradient sky(0, 0, 550, 360);
    sky.setColorAt(0, QColor(12, 40, 82));
    sky.setColorAt(0.6, QColor(20, 78, 140));
    sky.setColorAt(1, QColor(36, 120, 180));
    painter.fillRect(image.rect(), sky);
    QRadialGradient glow(180, 200, 200);
    glow.setColorAt(0, QColor(255, 255, 255, 60));
    glow.setColorAt(1, QColor(255, 255, 255, 0));
    painter.fillRect(image.rect(), glow);
    DrawEmblem(painter);
    // The light panel behind the controls on the right.
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(240, 246, 252, 235));
    painter.drawRoundedRect(QRectF(350, 60, 180, 280), 10, 10);
    painter.setPen(Qt::white);
    QFont title("DejaVu Sans", 26, QFont::Bold);
    painter.setFont(title);
    painter.drawText(QPointF(40, 64), "QBX");
    QFont subtitle("DejaVu Sans", 10);
    painter.setFont(subtitle);
    painter.drawText(QPointF(42, 88), "Database files protected at rest");
    // end finishes painting before the save. A failed save gives exit code 1; a wrong argument
    // count gives 2.
    painter.end();
    return image.save(QString::fromLocal8Bit(argv[1]), "BMP") ? 0 : 1;
}
