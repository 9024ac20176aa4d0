/*
 * Finds out whether the desktop wants a light or dark scheme and reduced motion, by asking the
 * settings portal over D-Bus. Both readers share one helper that turns a failed call into an empty
 * optional, and the two closing functions then fall back to the palette or to false. Nothing is
 * cached, so every query blocks its caller until the portal answers or the time limit passes.
 */
#include "Tarvello/App/Windows/DesktopAppearance.h"

#include <QtDBus/QDBusMessage>
#include <QtDBus/QDBusVariant>
#include <QtGui/QGuiApplication>
#include <QtGui/QPalette>

namespace tarvello::DesktopAppearance {

namespace {

// Bounds each blocking call; asking for scheme and motion in turn can take about 500 ms.
constexpr int portalTimeoutMilliseconds = 250;

// Settings.Read answers a variant inside a variant.
std::optional<QVariant> readPortalSetting(const QDBusConnection& bus, const QString& space, const QString& key) {
    if (!bus.isConnected()) return std::nullopt;
    QDBusMessage call = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.portal.Desktop"), QStringLiteral("/org/freedesktop/portal/desktop"),
        QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("Read"));
    call << space << key;
    const QDBusMessage reply = bus.call(call, QDBus::Block, portalTimeoutMilliseconds);
    // A timeout arrives as an error message, and constFirst needs a non-empty list.
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    QVariant value = reply.arguments().constFirst();
    // The nested answer takes two passes and a singly wrapped one takes one; the limit of three
    // ends the loop on deeper nesting.
    for (int depth = 0; depth < 3 && value.canConvert<QDBusVariant>(); ++depth)
        value = value.value<QDBusVariant>().variant();
    return value;
}

}  // namespace

std::optional<ColorScheme> fromPortalValue(std::optional<std::uint32_t> value) {
    // An empty optional equals neither number, so a failed read ends like a stated 0.
    if (value == 1u) return ColorScheme::dark;
    if (value == 2u) return ColorScheme::light;
    return std::nullopt;
}

ColorScheme fromPalette(const QPalette& palette) {
    // Lightness runs from 0 to 255: a window grey of 127 counts as dark, 128 as light.
    return palette.color(QPalette::Window).lightness() < 128 ? ColorScheme::dark : ColorScheme::light;
}

std::optional<std::uint32_t> readPortalColorScheme(const QDBusConnection& bus) {
    const auto value = readPortalSetting(bus, QStringLiteral("org.freedesktop.appearance"), QStringLiteral("color-scheme"));
    // Starts false, so a missing value and a failed conversion leave by the same return.
    bool ok = false;
    const uint number = value ? value->toUInt(&ok) : 0;
    if (!ok) return std::nullopt;
    return number;
}

std::optional<bool> readPortalReduceMotion(const QDBusConnection& bus) {
    const auto value =
        readPortalSetting(bus, QStringLiteral("org.gnome.desktop.interface"), QStringLiteral("enable-animations"));
    // Only a real boolean counts, because toBool would also turn numbers and text into an answer.
    if (!value || value->typeId() != QMetaType::Bool) return std::nullopt;
    return !value->toBool();
}

ColorScheme currentColorScheme() {
    if (auto preferred = fromPortalValue(readPortalColorScheme(QDBusConnection::sessionBus()))) return *preferred;
    return fromPalette(QGuiApplication::palette());
}

bool reduceMotion() { return readPortalReduceMotion(QDBusConnection::sessionBus()).value_or(false); }

}  // namespace tarvello::DesktopAppearance
