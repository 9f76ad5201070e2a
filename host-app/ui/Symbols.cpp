/*
 * Paints each symbol with QPainter into a transparent square pixmap whose real pixels match the
 * widget's screen. The shapes are placed by fractions of the side, so one drawing serves every
 * size. The two filled circles have fixed colours, while the other two symbols take theirs from
 * the widget's palette as it is when they are drawn.
 */
#include "host-app/ui/Symbols.hpp"

#include <cmath>

#include <QPainter>
#include <QPainterPath>
#include <QWidget>

namespace Pelmaris {

int symbolPixels(double points, const QWidget* widget) {
    // A point is 1/72 inch: 44 points at 96 dpi come to 58.67, rounded to 59 pixels.
    return static_cast<int>(std::lround(points * widget->logicalDpiY() / 72.0));
}

QPixmap drawSymbol(Symbol symbol, int pixels, const QWidget* widget) {
    const qreal ratio = widget->devicePixelRatioF();
    // At a ratio of 2, a 20-pixel symbol gets 40 by 40 real pixels. The ratio is set before
    // painting starts, so the painter's coordinates still run from 0 to 20.
    QPixmap pixmap(QSize(pixels, pixels) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal s = pixels;
    const QPen glyph(Qt::white, s / 9.0, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    switch (symbol) {
    case Symbol::checkmarkCircle: {
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0x34, 0xC7, 0x59));
        painter.drawEllipse(QRectF(0, 0, s, s));
        QPainterPath check;
        check.moveTo(s * 0.28, s * 0.52);
        check.lineTo(s * 0.44, s * 0.68);
        check.lineTo(s * 0.72, s * 0.34);
        painter.setPen(glyph);
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(check);
        break;
    }
    case Symbol::exclamationCircle:
        painter.setPen(Qt::NoPen);
        painter.setBrush(QColor(0xFF, 0x95, 0x00));
        painter.drawEllipse(QRectF(0, 0, s, s));
        painter.setPen(glyph);
        painter.drawLine(QPointF(s * 0.5, s * 0.25), QPointF(s * 0.5, s * 0.58));
        // The round cap turns a single point into a dot as wide as the pen.
        painter.drawPoint(QPointF(s * 0.5, s * 0.75));
        break;
    case Symbol::xmarkCircle: {
        const QColor grey = widget->palette().color(QPalette::PlaceholderText);
        const qreal line = s / 14.0;
        painter.setPen(QPen(grey, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        // Inset by half the pen's width, so the stroke is not cut off at the edge: with s = 28 the
        // line is 2 wide and the rectangle runs from 1 to 27.
        painter.drawEllipse(QRectF(line / 2, line / 2, s - line, s - line));
        painter.drawLine(QPointF(s * 0.34, s * 0.34), QPointF(s * 0.66, s * 0.66));
        painter.drawLine(QPointF(s * 0.66, s * 0.34), QPointF(s * 0.34, s * 0.66));
        break;
    }
    case Symbol::tabletWithArrow: {
        const QColor ink = widget->palette().color(QPalette::WindowText);
        const qreal line = s / 16.0;
        painter.setPen(QPen(ink, line, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
        painter.setBrush(Qt::NoBrush);
        // The tablet, upright, on the left; its home dot at the bottom.
        const QRectF tablet(s * 0.06, s * 0.12, s * 0.52, s * 0.76);
        painter.drawRoundedRect(tablet, s * 0.07, s * 0.07);
        painter.drawPoint(QPointF(tablet.center().x(), tablet.bottom() - s * 0.07));
        // The arrow from the right into the tablet.
        painter.drawLine(QPointF(s * 0.96, s * 0.5), QPointF(s * 0.42, s * 0.5));
        painter.drawLine(QPointF(s * 0.42, s * 0.5), QPointF(s * 0.56, s * 0.38));
        painter.drawLine(QPointF(s * 0.42, s * 0.5), QPointF(s * 0.56, s * 0.62));
        break;
    }
    }
    painter.end();
    return pixmap;
}

}  // namespace Pelmaris
