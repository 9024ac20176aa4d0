#include "Tarvello/App/Primitives/ButtonStyles.h"

#include <algorithm>
#include <cmath>

#include <QtGui/QFontMetricsF>
#include <QtGui/QGuiApplication>
#include <QtGui/QPainter>

#include "Tarvello/App/Design/Appearance.h"

namespace tarvello {

ButtonLook buttonLook(const ButtonStyleOptions& options, bool enabled, bool pressed, bool hovering) {
    ButtonLook look;
    switch (options.kind) {
    case ButtonStyleKind::primary:
        look.labelIsWhite = true;
        look.labelOpacity = enabled ? 1 : 0.78;
        look.horizontalPadding = 16;
        look.fixedHeight = 30;
        look.minimumHeight = 30;
        look.fillOpacity = 1;
        // Pressed and hover tints do not look at the enabled state.
        look.overlayOpacity = pressed ? 0.14 : hovering ? 0.07 : 0;
        look.buttonOpacity = enabled ? 1 : 0.38;
        return look;
    case ButtonStyleKind::panelSecondary:
        look.labelIsAccent = options.accentedLabel;
        look.labelOpacity = options.accentedLabel ? (enabled ? 1 : 0.45) : (enabled ? 0.92 : 0.4);
        look.minimumHeight = 28;
        break;
    case ButtonStyleKind::secondary:
        look.labelIsAccent = options.accentedLabel;
        look.labelOpacity = options.accentedLabel ? (enabled ? 1 : 0.42) : (enabled ? 0.94 : 0.42);
        look.horizontalPadding = 12;
        look.minimumHeight = options.controlHeight;
        break;
    }
    look.fillOpacity = !enabled ? 0 : pressed ? 0.13 : hovering ? 0.065 : 0;
    return look;
}

StyledButton::StyledButton(const QString& title, ButtonStyleOptions options, QWidget* parent)
    : QPushButton(title, parent), options_(options) {
    setAttribute(Qt::WA_Hover);
    setFlat(true);
    setCursor(Qt::ArrowCursor);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
}

QFont StyledButton::labelFont() const {
    QFont font = this->font();
    switch (options_.kind) {
    case ButtonStyleKind::primary:
        font.setPixelSize(12);
        font.setWeight(QFont::DemiBold);
        break;
    case ButtonStyleKind::panelSecondary:
        font.setPixelSize(10);
        font.setWeight(QFont::Medium);
        break;
    case ButtonStyleKind::secondary:
        font.setPixelSize(12);
        font.setWeight(QFont::Medium);
        break;
    }
    return font;
}

ButtonLook StyledButton::currentLook() const { return buttonLook(options_, isEnabled(), isDown(), isHovering_); }

QSize StyledButton::sizeHint() const {
    const ButtonLook look = currentLook();
    const QFontMetricsF metrics(labelFont());
    double width = std::ceil(metrics.horizontalAdvance(text())) + 2 * look.horizontalPadding;
    if (options_.kind == ButtonStyleKind::secondary && options_.fixedWidth) width = *options_.fixedWidth;
    double height = std::max(std::ceil(metrics.height()), look.minimumHeight);
    if (look.fixedHeight) height = *look.fixedHeight;
    return {static_cast<int>(std::ceil(width)), static_cast<int>(std::ceil(height))};
}

void StyledButton::paintEvent(QPaintEvent*) {
    const ButtonLook look = currentLook();
    const Appearance appearance = appearanceFor(this);
    const QColor accent = DesignSystem::accent().resolved(appearance);
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(look.buttonOpacity);
    const QRectF shape = QRectF(rect());
    painter.setPen(Qt::NoPen);
    if (options_.kind == ButtonStyleKind::primary) {
        painter.setBrush(accent);
        painter.drawRoundedRect(shape, ButtonLook::cornerRadius, ButtonLook::cornerRadius);
        if (look.overlayOpacity > 0) {
            painter.setBrush(QColor::fromRgbF(0, 0, 0, static_cast<float>(look.overlayOpacity)));
            painter.drawRoundedRect(shape, ButtonLook::cornerRadius, ButtonLook::cornerRadius);
        }
    } else if (look.fillOpacity > 0) {
        painter.setBrush(withOpacity(accent, look.fillOpacity));
        painter.drawRoundedRect(shape, ButtonLook::cornerRadius, ButtonLook::cornerRadius);
    }
    QColor label = look.labelIsWhite  ? QColor(Qt::white)
                   : look.labelIsAccent ? DesignSystem::accentInk().resolved(appearance)
                                        : DesignSystem::ink().resolved(appearance);
    painter.setPen(withOpacity(label, look.labelOpacity));
    painter.setFont(labelFont());
    painter.drawText(shape.adjusted(look.horizontalPadding, 0, -look.horizontalPadding, 0), Qt::AlignCenter, text());
}

void StyledButton::enterEvent(QEnterEvent* event) {
    isHovering_ = true;
    update();
    QPushButton::enterEvent(event);
}

void StyledButton::leaveEvent(QEvent* event) {
    isHovering_ = false;
    update();
    QPushButton::leaveEvent(event);
}

}  // namespace tarvello
