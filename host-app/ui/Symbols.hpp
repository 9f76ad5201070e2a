#pragma once
// The few symbols the windows show, drawn at the size asked for: the style's stock icons come
// in small sizes only, and a 16-pixel icon scaled up to a 44-point symbol is a blur.

#include <QPixmap>

class QWidget;

namespace Pelmaris {

enum class Symbol {
    /// A filled green circle with a check mark: granted, paired.
    checkmarkCircle,
    /// A filled orange circle with an exclamation mark: missing.
    exclamationCircle,
    /// A grey circle outline with a cross: ended.
    xmarkCircle,
    /// A tablet with an arrow pointing into it: ready to pair.
    tabletWithArrow,
};

/// `symbol`, `pixels` tall and wide in device-independent pixels, sharp on `widget`'s screen.
QPixmap drawSymbol(Symbol symbol, int pixels, const QWidget* widget);

/// The pixel size of a symbol set in a font of `points` points on `widget`'s screen.
int symbolPixels(double points, const QWidget* widget);

}  // namespace Pelmaris
