#pragma once

#include <array>
#include <optional>
#include <vector>

#include <QtGui/QColor>

#include "Tarvello/App/Windows/DesktopAppearance.h"

namespace tarvello {

using Appearance = DesktopAppearance::ColorScheme;

// The value for an appearance: dark only when the appearance is known to be
// dark; an unknown appearance takes the light value.
template <typename T>
const T& resolvedValue(std::optional<Appearance> appearance, const T& light, const T& dark) {
    return appearance == Appearance::dark ? dark : light;
}

// An adaptive colour: one sRGB value for light, one for dark. Resolved when it
// is drawn, so a change of appearance needs no new colour.
struct PaletteColor {
    QColor light;
    QColor dark;

    QColor resolved(std::optional<Appearance> appearance) const { return resolvedValue(appearance, light, dark); }
    // For the appearance the application shows now.
    QColor current() const;
    // The same colour with an alpha of its own for each appearance.
    PaletteColor withAlpha(double lightAlpha, double darkAlpha) const;

    static PaletteColor rgb(unsigned light, unsigned dark);
    friend bool operator==(const PaletteColor&, const PaletteColor&) = default;
};

// Red, green, blue and alpha as floats in sRGB, in this order.
std::array<float, 4> simdRGBA(const QColor& color);

// Every colour the application draws with. Each entry is made once, on first use.
namespace Palette {
const PaletteColor& surface();
const PaletteColor& paper();
const PaletteColor& paperRaised();
const PaletteColor& panelBackground();
const PaletteColor& ink();
const PaletteColor& secondaryInk();
const PaletteColor& accent();
const PaletteColor& accentInk();
const PaletteColor& accentMuted();
const PaletteColor& strongInk();
const PaletteColor& blue();
const PaletteColor& green();
const PaletteColor& violet();
const PaletteColor& amber();
const PaletteColor& rose();
const PaletteColor& positiveBadgeInk();
const PaletteColor& positiveBadgeFill();
const PaletteColor& cautionBadgeInk();
const PaletteColor& cautionBadgeFill();
const PaletteColor& criticalBadgeInk();
const PaletteColor& criticalBadgeFill();
const PaletteColor& accentFaded();
const PaletteColor& card();
const PaletteColor& hairline();
const PaletteColor& originViolet();
const PaletteColor& originGreen();
const PaletteColor& originInk();
}  // namespace Palette

struct BadgeTone {
    PaletteColor foreground;
    PaletteColor background;

    static const BadgeTone& positive();
    static const BadgeTone& caution();
    static const BadgeTone& critical();
    static const BadgeTone& neutral();
    static const BadgeTone& notice();
};

// A dashed outline.
struct StrokeStyle {
    double lineWidth = 1;
    std::vector<double> dash;
    double miterLimit = 10;
    double dashPhase = 0;
};

// An animation curve: a critically damped spring, or a cubic timing curve
// over a duration.
struct AnimationCurve {
    enum class Kind { spring, timingCurve };
    Kind kind = Kind::timingCurve;
    double duration = 0;  // seconds; the spring's response for a spring
    double dampingFraction = 1;
    double blendDuration = 0;
    std::array<double, 4> controlPoints{};  // x1, y1, x2, y2
};

// Tokens built on the palette, shared by every view.
namespace DesignSystem {
const PaletteColor& paper();
const PaletteColor& paperRaised();
const PaletteColor& mutedInk();
const PaletteColor& accent();
const PaletteColor& accentMuted();
const PaletteColor& accentInk();
const PaletteColor& accentFaded();
const PaletteColor& blue();
const PaletteColor& green();
const PaletteColor& violet();
const PaletteColor& amber();
const PaletteColor& strongInk();
const PaletteColor& ink();
const PaletteColor& secondaryInk();
const PaletteColor& surface();
const PaletteColor& cardFill();
const PaletteColor& hairline();
const PaletteColor& tertiaryInk();
const PaletteColor& panelBackground();
const PaletteColor& accentWash();
const PaletteColor& divider();
const PaletteColor& quietFill();
const PaletteColor& quietFillHover();
const PaletteColor& accentFill();
const PaletteColor& accentFillHover();
const PaletteColor& tileFill();
const PaletteColor& tileFillAccent();
const PaletteColor& stackFill();
const PaletteColor& stackRail();
const PaletteColor& stackFillAccent();

const std::array<QColor, 6>& magicSpectrum();

const StrokeStyle& dropOutline();
const StrokeStyle& dropOutlineFine();

const AnimationCurve& springGentle();
const AnimationCurve& springQuick();
const AnimationCurve& springSnappy();
const AnimationCurve& fadeQuick();
const AnimationCurve& glowIn();
const AnimationCurve& glowOut();
const AnimationCurve& layoutEase();
}  // namespace DesignSystem

}  // namespace tarvello
