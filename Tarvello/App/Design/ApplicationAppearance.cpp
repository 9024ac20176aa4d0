#include "Tarvello/App/Design/ApplicationAppearance.h"

#include <optional>

#include <QtDBus/QDBusConnection>
#include <QtWidgets/QApplication>
#include <QtWidgets/QStyle>
#include <QtWidgets/QStyleFactory>
#include <QtWidgets/QWidget>

namespace tarvello::ApplicationAppearance {

namespace {

std::optional<Appearance>& applied() {
    static std::optional<Appearance> value;
    return value;
}

void setRole(QPalette& palette, QPalette::ColorRole role, const QColor& active, const QColor& disabled) {
    palette.setColor(QPalette::Active, role, active);
    palette.setColor(QPalette::Inactive, role, active);
    palette.setColor(QPalette::Disabled, role, disabled);
}

}  // namespace

QPalette palette(Appearance appearance) {
    const auto pick = [appearance](const PaletteColor& color) { return color.resolved(appearance); };
    const bool dark = appearance == Appearance::dark;
    const QColor window = pick(Palette::panelBackground());
    const QColor base = pick(Palette::surface());
    const QColor ink = pick(Palette::ink());
    const QColor secondary = pick(Palette::secondaryInk());
    QColor faint = secondary;
    faint.setAlphaF(0.6f);
    const QColor button = dark ? window.lighter(125) : base;

    QPalette result;
    setRole(result, QPalette::Window, window, window);
    setRole(result, QPalette::WindowText, ink, faint);
    setRole(result, QPalette::Base, base, window);
    setRole(result, QPalette::AlternateBase, pick(Palette::card()), pick(Palette::card()));
    setRole(result, QPalette::Text, ink, faint);
    setRole(result, QPalette::PlaceholderText, secondary, faint);
    setRole(result, QPalette::Button, button, window);
    setRole(result, QPalette::ButtonText, ink, faint);
    setRole(result, QPalette::BrightText, pick(Palette::rose()), pick(Palette::rose()));
    setRole(result, QPalette::ToolTipBase, pick(Palette::paperRaised()), pick(Palette::paperRaised()));
    setRole(result, QPalette::ToolTipText, pick(Palette::strongInk()), pick(Palette::strongInk()));
    setRole(result, QPalette::Highlight, pick(Palette::accent()), secondary);
    setRole(result, QPalette::HighlightedText, QColor(Qt::white), window);
    setRole(result, QPalette::Link, pick(Palette::accentInk()), faint);
    setRole(result, QPalette::LinkVisited, pick(Palette::violet()), faint);
    // The bevel shades of the style, around the button colour.
    setRole(result, QPalette::Light, button.lighter(dark ? 140 : 110), button.lighter(dark ? 140 : 110));
    setRole(result, QPalette::Midlight, button.lighter(dark ? 120 : 105), button.lighter(dark ? 120 : 105));
    setRole(result, QPalette::Mid, button.darker(dark ? 120 : 130), button.darker(dark ? 120 : 130));
    setRole(result, QPalette::Dark, button.darker(dark ? 150 : 160), button.darker(dark ? 150 : 160));
    setRole(result, QPalette::Shadow, QColor(0, 0, 0, dark ? 200 : 120), QColor(0, 0, 0, dark ? 200 : 120));
    return result;
}

Appearance current() {
    if (!applied()) applied() = DesktopAppearance::currentColorScheme();
    return *applied();
}

void apply(Appearance appearance) {
    applied() = appearance;
    // Fusion draws every control from the palette; a platform style may not.
    if (QApplication::style() && QApplication::style()->name().compare(QStringLiteral("fusion"), Qt::CaseInsensitive) != 0)
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QApplication::setPalette(palette(appearance));
    // A widget with a style sheet keeps the palette it was polished with:
    // setting the sheet again polishes it with the new one.
    for (QWidget* widget : QApplication::allWidgets())
        if (!widget->styleSheet().isEmpty()) widget->setStyleSheet(widget->styleSheet());
}

void DesktopFollower::settingChanged(const QString& space, const QString& key, const QDBusVariant& value) {
    if (space != QStringLiteral("org.freedesktop.appearance") || key != QStringLiteral("color-scheme")) return;
    bool ok = false;
    const uint number = value.variant().toUInt(&ok);
    if (!ok) return;
    // No preference: the application stays light, as a desktop without a portal shows it.
    apply(DesktopAppearance::fromPortalValue(number).value_or(Appearance::light));
}

void followDesktop() {
    apply(DesktopAppearance::currentColorScheme());
    static DesktopFollower* follower = nullptr;
    if (follower) return;
    follower = new DesktopFollower(qApp);
    QDBusConnection::sessionBus().connect(QStringLiteral("org.freedesktop.portal.Desktop"),
                                          QStringLiteral("/org/freedesktop/portal/desktop"),
                                          QStringLiteral("org.freedesktop.portal.Settings"),
                                          QStringLiteral("SettingChanged"), follower,
                                          SLOT(settingChanged(QString, QString, QDBusVariant)));
}

}  // namespace tarvello::ApplicationAppearance
