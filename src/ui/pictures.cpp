/*
 * Draws the program's icons and status pictures with QPainter and chooses the font of its windows.
 * Each picture function hands render() a lambda that paints in design units; render() supplies the
 * transparent image, the antialiasing and the scaling, and turns the result into a pixmap. The
 * three uplink pictures share drawGlobe() and differ in its colours and in the mark painted over
 * its upper right. Nothing is cached, so each call paints anew, and a QGuiApplication must exist
 * by then because QPixmap needs one.
 */
#include "ui/pictures.h"

#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <functional>

namespace kestro::pictures {

namespace {

// Also the pixel size of network(), checkMark() and cross(), which are therefore painted at one
// unit per pixel.
constexpr int kDesignSize = 32;  // every picture is drawn on a 32×32 grid, then scaled

// Draws on a transparent square of `size` pixels; `draw` works in 32×32 design units.
QPixmap render(int size, const std::function<void(QPainter&)>& draw) {
    // `size` must be positive: otherwise the image is null and cannot be painted on.
    QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds uninitialised pixels, which would show wherever the picture paints
    // nothing.
    image.fill(Qt::transparent);
    {
        // The enclosing block ends the painter before the image is converted, so that all drawing
        // is complete by then.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        // Pen widths scale along with the coordinates: at size 16 the factor is 0.5, and a pen of
        // width 2.0 comes out one pixel wide.
        painter.scale(static_cast<double>(size) / kDesignSize,
                      static_cast<double>(size) / kDesignSize);
        draw(painter);
    }
    return QPixmap::fromImage(image);
}

// Paints a computer into a box 14 units wide and 16 high with its upper left corner at (left,
// top). The half-unit offsets make the one-unit outlines cover whole pixels at size 32, which
// keeps straight edges sharp.
void drawComputer(QPainter& p, double left, double top) {
    const QColor outline(40, 40, 48);
    // Monitor with its bezel and a blue screen.
    QLinearGradient bezel(left, top, left, top + 10);
    bezel.setColorAt(0, QColor(236, 236, 232));
    bezel.setColorAt(1, QColor(184, 184, 176));
    p.setPen(QPen(outline, 1.0));
    p.setBrush(bezel);
    p.drawRoundedRect(QRectF(left + 0.5, top + 0.5, 13, 10), 1.2, 1.2);
    QLinearGradient screen(left + 2, top + 2, left + 11, top + 8);
    screen.setColorAt(0, QColor(120, 180, 255));
    screen.setColorAt(1, QColor(20, 70, 170));
    p.setPen(QPen(QColor(60, 60, 70), 0.8));
    p.setBrush(screen);
    p.drawRect(QRectF(left + 2.5, top + 2.5, 9, 6));
    // A glint on the screen.
    p.setPen(QPen(QColor(255, 255, 255, 150), 0.9));
    p.drawLine(QPointF(left + 4, top + 4.2), QPointF(left + 7, top + 4.2));
    // Neck and keyboard-shaped base.
    p.setPen(QPen(outline, 1.0));
    p.setBrush(QColor(170, 170, 162));
    p.drawRect(QRectF(left + 5.5, top + 10.5, 3, 2));
    // The gradient ends at top + 10, above this base, so the base takes the gradient's last,
    // darker colour throughout.
    p.setBrush(bezel);
    p.drawRoundedRect(QRectF(left + 2.5, top + 12.5, 9, 3), 0.8, 0.8);
}

// A globe in the given colours, with meridian and equator, filling most of the square.
void drawGlobe(QPainter& p, const QColor& light, const QColor& mid, const QColor& dark) {
    const QPointF centre(15, 17);
    const double radius = 13;
    // The light centre lies up and to the left of the globe's own, at (11, 12). The farthest rim
    // point is about 6.4 + 13 = 19.4 units away, just inside the gradient's radius of 20.8, so the
    // shading runs across the whole globe.
    QRadialGradient sea(centre.x() - 4, centre.y() - 5, radius * 1.6);
    sea.setColorAt(0, light);
    sea.setColorAt(0.6, mid);
    sea.setColorAt(1, dark);
    p.setPen(QPen(dark.darker(140), 1.6));
    p.setBrush(sea);
    p.drawEllipse(centre, radius, radius);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 170), 1.4));
    p.drawEllipse(centre, radius * 0.42, radius);
    p.drawLine(QPointF(centre.x() - radius, centre.y()), QPointF(centre.x() + radius, centre.y()));
}

}  // namespace

QPixmap uplinkNone(int size) {
    return render(size, [](QPainter& p) {
        drawGlobe(p, QColor(225, 225, 225), QColor(150, 150, 150), QColor(90, 90, 90));
        // A short bar across the upper right: no way out.
        p.setPen(QPen(QColor(70, 70, 70), 4.0, Qt::SolidLine, Qt::RoundCap));
        // The round cap adds half the pen width: 30 + 2 = 32, exactly the right edge. A longer or
        // thicker bar would be cut off.
        p.drawLine(QPointF(21, 6), QPointF(30, 6));
    });
}

QPixmap uplinkDialing(int size) {
    return render(size, [](QPainter& p) {
        drawGlobe(p, QColor(255, 235, 150), QColor(235, 165, 20), QColor(150, 90, 0));
        // Three dots rising to the upper right: the line is on its way.
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(120, 60, 0));
        p.drawEllipse(QPointF(20, 11), 2.2, 2.2);
        p.drawEllipse(QPointF(25, 6.5), 2.4, 2.4);
        // Reaches the right edge exactly (30 + 2.0 = 32).
        p.drawEllipse(QPointF(30, 2.5), 2.0, 2.0);
    });
}

QPixmap uplinkConnected(int size) {
    return render(size, [](QPainter& p) {
        drawGlobe(p, QColor(170, 245, 150), QColor(40, 170, 50), QColor(10, 90, 20));
        QPainterPath arrow;
        // The same outline as the arrow in programIcon(); change both together to keep them alike.
        arrow.moveTo(31, 1);
        arrow.lineTo(30, 13);
        arrow.lineTo(26, 9);
        arrow.lineTo(19, 16);
        arrow.lineTo(16, 13);
        arrow.lineTo(23, 6);
        arrow.lineTo(19, 2);
        arrow.closeSubpath();
        p.setPen(QPen(QColor(0, 60, 0), 1.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.setBrush(Qt::white);
        p.drawPath(arrow);
    });
}

QPixmap programIcon(int size) {
    // Small icons get thicker pens to make up for the scaling: at 16 pixels the rim's 2.0 becomes
    // 1.0 pixel, where 1.2 would leave only 0.6.
    const bool small = size < 24;
    return render(size, [small](QPainter& p) {
        // The globe: the network outside.
        const QPointF centre(14.5, 17.5);
        const double radius = 12.5;
        QRadialGradient sea(centre.x() - 4, centre.y() - 5, radius * 1.6);
        sea.setColorAt(0, QColor(140, 200, 255));
        sea.setColorAt(0.6, QColor(30, 110, 210));
        sea.setColorAt(1, QColor(10, 50, 130));
        p.setPen(QPen(QColor(10, 40, 100), small ? 2.0 : 1.2));
        p.setBrush(sea);
        p.drawEllipse(centre, radius, radius);

        // Meridian and parallels.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(210, 235, 255, 200), small ? 1.6 : 0.9));
        p.drawEllipse(centre, radius * 0.42, radius);
        p.drawLine(QPointF(centre.x() - radius, centre.y()),
                   QPointF(centre.x() + radius, centre.y()));
        // At small sizes these extra lines would run into each other, so only the ellipse and the
        // equator remain.
        if (!small) {
            p.drawLine(QPointF(centre.x(), centre.y() - radius),
                       QPointF(centre.x(), centre.y() + radius));
            const double dy = radius * 0.55;
            // Follows from the 0.55 above: sqrt(1 - 0.55²) ≈ 0.835. Change one and the other must
            // follow, or the parallels miss the rim.
            const double half = radius * 0.835;  // half chord at that height
            p.drawLine(QPointF(centre.x() - half, centre.y() - dy),
                       QPointF(centre.x() + half, centre.y() - dy));
            p.drawLine(QPointF(centre.x() - half, centre.y() + dy),
                       QPointF(centre.x() + half, centre.y() + dy));
        }

        // The uplink: an arrow leaving the globe towards the upper right.
        QPainterPath arrow;
        arrow.moveTo(31, 1);   // tip
        arrow.lineTo(30, 13);  // right barb
        arrow.lineTo(26, 9);   //
        arrow.lineTo(19, 16);  // shaft, lower edge
        arrow.lineTo(16, 13);  // shaft, upper edge
        arrow.lineTo(23, 6);   //
        arrow.lineTo(19, 2);   // left barb
        arrow.closeSubpath();
        QLinearGradient gold(18, 14, 30, 2);
        gold.setColorAt(0, QColor(255, 170, 0));
        gold.setColorAt(1, QColor(255, 230, 80));
        p.setPen(QPen(QColor(120, 60, 0), small ? 1.8 : 1.0, Qt::SolidLine, Qt::RoundCap,
                      Qt::RoundJoin));
        p.setBrush(gold);
        p.drawPath(arrow);
    });
}

QIcon programIconSet() {
    QIcon icon;
    icon.addPixmap(programIcon(32));
    // Painted separately, with its thicker pens, rather than left to QIcon to shrink from 32
    // pixels.
    icon.addPixmap(programIcon(16));
    return icon;
}

QFont windowFont(double pointSize) {
    QFont font;
    font.setFamilies({QStringLiteral("MS Sans Serif"), QStringLiteral("Microsoft Sans Serif"),
                      QStringLiteral("Arial"), QStringLiteral("Liberation Sans"),
                      QStringLiteral("Nimbus Sans"), QStringLiteral("Helvetica")});
    // Matters only when none of the families above is installed.
    font.setStyleHint(QFont::SansSerif);
    // Fractional sizes matter here: at 96 dots per inch 8.25 points are 11 pixels and 9.75 points
    // are 13.
    font.setPointSizeF(pointSize);
    font.setWeight(QFont::Normal);
    return font;
}

QPixmap network() {
    return render(kDesignSize, [](QPainter& p) {
        // The cable first, so that the computers sit on top of its ends.
        QPainterPath cable;
        // Both ends lie inside the boxes of the computers painted later, which cover them.
        cable.moveTo(13, 26);
        cable.lineTo(24, 26);
        cable.lineTo(24, 17);
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(30, 30, 30), 2.4, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(cable);
        // The same path again with a thinner pen leaves (2.4 - 1.0) / 2 = 0.7 units of the dark
        // line showing on either side as an outline.
        p.setPen(QPen(QColor(240, 200, 40), 1.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(cable);

        drawComputer(p, 17, 2);  // upper right
        drawComputer(p, 1, 13);  // lower left
    });
}

QPixmap checkMark() {
    return render(kDesignSize, [](QPainter& p) {
        QPainterPath tick;
        tick.moveTo(5, 17);
        tick.lineTo(12.5, 25);
        tick.lineTo(27, 7);
        // With a brush set, drawPath() would fill the open path as if it were closed, giving a
        // triangle.
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(QColor(0, 90, 0), 7.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
        QLinearGradient green(5, 25, 27, 7);
        green.setColorAt(0, QColor(20, 160, 20));
        green.setColorAt(1, QColor(110, 230, 60));
        p.setPen(QPen(QBrush(green), 4.2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        p.drawPath(tick);
    });
}

QPixmap cross() {
    return render(kDesignSize, [](QPainter& p) {
        QRadialGradient red(12, 11, 20);
        red.setColorAt(0, QColor(255, 110, 100));
        red.setColorAt(0.6, QColor(215, 20, 20));
        red.setColorAt(1, QColor(150, 0, 0));
        p.setPen(QPen(QColor(110, 0, 0), 1.2));
        p.setBrush(red);
        p.drawEllipse(QPointF(16, 16), 14.2, 14.2);
        p.setPen(QPen(Qt::white, 3.6, Qt::SolidLine, Qt::RoundCap));
        p.drawLine(QPointF(10.5, 10.5), QPointF(21.5, 21.5));
        p.drawLine(QPointF(21.5, 10.5), QPointF(10.5, 21.5));
    });
}

}  // namespace kestro::pictures
