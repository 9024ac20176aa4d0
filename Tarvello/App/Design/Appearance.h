#pragma once

#include <QtGui/QColor>

#include "Tarvello/App/Design/Palette.h"

class QWidget;

namespace tarvello {

// The appearance a widget draws for: the nearest "appearance" property
// ("dark" or "light") on it or a parent, else the application's.
Appearance appearanceFor(const QWidget* widget);
void setAppearance(QWidget* widget, Appearance appearance);

// Whether the desktop asks for less motion, read once.
bool prefersReducedMotion();

inline QColor resolve(const PaletteColor& color, const QWidget* widget) {
    return color.resolved(appearanceFor(widget));
}

// The same colour at a further opacity.
QColor withOpacity(QColor color, double opacity);

}  // namespace tarvello
