#pragma once

#include <cstdint>
#include <optional>

#include <QtDBus/QDBusConnection>

class QPalette;

namespace tarvello::DesktopAppearance {

enum class ColorScheme { light, dark };

// The desktop portal's "color-scheme": 1 prefers dark, 2 prefers light; 0 and
// anything else state no preference.
std::optional<ColorScheme> fromPortalValue(std::optional<std::uint32_t> value);
// Without a preference: dark when the window colour is dark.
ColorScheme fromPalette(const QPalette& palette);

// One setting read from the desktop portal, nothing when the portal does not
// answer within a short time.
std::optional<std::uint32_t> readPortalColorScheme(const QDBusConnection& bus);
// Whether the desktop turned animations off ("enable-animations" false).
std::optional<bool> readPortalReduceMotion(const QDBusConnection& bus);

// The appearance now: the portal's preference, else the application palette's.
ColorScheme currentColorScheme();
bool reduceMotion();

}  // namespace tarvello::DesktopAppearance
