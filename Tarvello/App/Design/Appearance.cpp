#include "Tarvello/App/Design/Appearance.h"

#include <QtWidgets/QWidget>

#include "Tarvello/App/Design/ApplicationAppearance.h"

namespace tarvello {

namespace {
constexpr const char* appearanceProperty = "appearance";
}

Appearance appearanceFor(const QWidget* widget) {
    for (const QWidget* w = widget; w; w = w->parentWidget()) {
        const QVariant value = w->property(appearanceProperty);
        if (value.isValid()) return value.toString() == QStringLiteral("dark") ? Appearance::dark : Appearance::light;
    }
    return ApplicationAppearance::current();
}

void setAppearance(QWidget* widget, Appearance appearance) {
    widget->setProperty(appearanceProperty,
                        appearance == Appearance::dark ? QStringLiteral("dark") : QStringLiteral("light"));
    widget->update();
}

bool prefersReducedMotion() {
    static const bool reduce = DesktopAppearance::reduceMotion();
    return reduce;
}

QColor withOpacity(QColor color, double opacity) {
    color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
    return color;
}

}  // namespace tarvello
