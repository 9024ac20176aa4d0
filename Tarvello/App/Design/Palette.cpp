/*
 * Defines the design colours, badge tones, strokes and animation curves as functions that return
 * references to constants. Raw light and dark pairs live in Palette, BadgeTone combines them, and
 * DesignSystem passes them on unchanged or with an alpha for each appearance. Each constant is a
 * function-local static, built on its first call and kept for the rest of the run, so one may be
 * built from another without depending on initialization order. Choosing between light and dark
 * happens later, when a colour is resolved.
 */
#include "Tarvello/App/Design/Palette.h"

#include "Tarvello/App/Design/ApplicationAppearance.h"

namespace tarvello {

namespace {

// Splits 0xRRGGBB into channels from 0 to 1 at full opacity: 0x5969B2 gives 89, 105 and 178, so
// about 0.349, 0.412 and 0.698.
QColor fromHex(unsigned rgb) {
    return QColor::fromRgbF(static_cast<float>((rgb >> 16) & 0xFF) / 255.0f,
                            static_cast<float>((rgb >> 8) & 0xFF) / 255.0f,
                            static_cast<float>(rgb & 0xFF) / 255.0f, 1.0f);
}

QColor withAlphaF(QColor color, double alpha) {
    color.setAlphaF(static_cast<float>(alpha));
    return color;
}

// The response takes the slot that curve() fills with its duration, so code timing an animation
// can read either kind in the same way.
AnimationCurve spring(double response) {
    return {AnimationCurve::Kind::spring, response, 1, 0, {}};
}

AnimationCurve curve(double duration, double x1, double y1, double x2, double y2) {
    return {AnimationCurve::Kind::timingCurve, duration, 1, 0, {x1, y1, x2, y2}};
}

}  // namespace

PaletteColor PaletteColor::rgb(unsigned light, unsigned dark) { return {fromHex(light), fromHex(dark)}; }

// Sets the alpha instead of multiplying it, so applying this twice keeps the second pair of
// values. The original pair is unchanged.
PaletteColor PaletteColor::withAlpha(double lightAlpha, double darkAlpha) const {
    return {withAlphaF(light, lightAlpha), withAlphaF(dark, darkAlpha)};
}

// Follows the appearance of the application as a whole, not that of a particular widget.
QColor PaletteColor::current() const { return resolved(ApplicationAppearance::current()); }

std::array<float, 4> simdRGBA(const QColor& color) {
    // Colours held in another model, such as HSV, are converted to RGB first. The components are
    // not multiplied by alpha.
    const QColor rgb = color.spec() == QColor::Rgb ? color : color.toRgb();
    return {static_cast<float>(rgb.redF()), static_cast<float>(rgb.greenF()), static_cast<float>(rgb.blueF()),
            static_cast<float>(rgb.alphaF())};
}

// Returning a reference to a static is what lets callers keep the result or take its address
// without a lifetime concern.
#define TARVELLO_PALETTE(name, light, dark)                                  \
    const PaletteColor& name() {                                             \
        static const PaletteColor value = PaletteColor::rgb(light, dark);    \
        return value;                                                        \
    }

namespace Palette {
// The light value comes first, then the dark one. The dark hairline is pure white, far too strong
// as it stands; the DesignSystem tokens built on it bring it down with a low alpha.
TARVELLO_PALETTE(surface, 0xFFFFFF, 0x1D202B)
TARVELLO_PALETTE(paper, 0xF8EBD0, 0x20222F)
TARVELLO_PALETTE(paperRaised, 0xF8EBD0, 0x2C2E3D)
TARVELLO_PALETTE(panelBackground, 0xE9EDF7, 0x232A3A)
TARVELLO_PALETTE(ink, 0x292B38, 0xE6EAF7)
TARVELLO_PALETTE(secondaryInk, 0x626677, 0xB9C1D9)
TARVELLO_PALETTE(accent, 0x5969B2, 0x5969B2)
TARVELLO_PALETTE(accentInk, 0x5969B2, 0xA3AAD9)
TARVELLO_PALETTE(accentMuted, 0x6473AD, 0x6473AD)
TARVELLO_PALETTE(strongInk, 0x171717, 0xE6EAF7)
TARVELLO_PALETTE(blue, 0x2868B2, 0x88A9D3)
TARVELLO_PALETTE(green, 0x3A8462, 0x83B69B)
TARVELLO_PALETTE(violet, 0x7D58AB, 0xB29ACF)
TARVELLO_PALETTE(amber, 0xB86830, 0xD8A072)
TARVELLO_PALETTE(rose, 0xA45F5A, 0xCE9490)
TARVELLO_PALETTE(positiveBadgeInk, 0x336051, 0x83B69B)
TARVELLO_PALETTE(positiveBadgeFill, 0xE5E1C5, 0x2C343C)
TARVELLO_PALETTE(cautionBadgeInk, 0x7F5033, 0xD8A072)
TARVELLO_PALETTE(cautionBadgeFill, 0xF2DEC0, 0x363137)
TARVELLO_PALETTE(criticalBadgeInk, 0x734A4C, 0xCE9490)
TARVELLO_PALETTE(criticalBadgeFill, 0xF0DDC4, 0x35303B)
TARVELLO_PALETTE(accentFaded, 0x969BC2, 0x8B92BE)
TARVELLO_PALETTE(card, 0xE9EDF7, 0x2A3143)
TARVELLO_PALETTE(hairline, 0xC9D0E1, 0xFFFFFF)
TARVELLO_PALETTE(originViolet, 0x7D58AB, 0xB29ACF)
TARVELLO_PALETTE(originGreen, 0x3A8462, 0x83B69B)
TARVELLO_PALETTE(originInk, 0x5B467D, 0xD3C3E8)
}  // namespace Palette

#undef TARVELLO_PALETTE

#define TARVELLO_TONE(name, fg, bg)                                                     \
    const BadgeTone& BadgeTone::name() {                                                \
        static const BadgeTone value{Palette::fg(), Palette::bg()};                     \
        return value;                                                                   \
    }

// Caution and notice share the same colours, so a change to the caution badge entries shows in
// both. Neutral borrows general text and panel colours, and editing those changes it too.
TARVELLO_TONE(positive, positiveBadgeInk, positiveBadgeFill)
TARVELLO_TONE(caution, cautionBadgeInk, cautionBadgeFill)
TARVELLO_TONE(critical, criticalBadgeInk, criticalBadgeFill)
TARVELLO_TONE(neutral, secondaryInk, panelBackground)
TARVELLO_TONE(notice, cautionBadgeInk, cautionBadgeFill)

#undef TARVELLO_TONE

namespace DesignSystem {

// Hands on the very object from Palette. The Palette qualifier is needed because most names exist
// in both namespaces, and an unqualified call would find the function being defined.
#define TARVELLO_WRAP(name, entry) \
    const PaletteColor& name() { return Palette::entry(); }
// Here too the qualifier matters: the hairline token is built from the palette's hairline, not
// from itself.
#define TARVELLO_ALPHA(name, entry, lightAlpha, darkAlpha)                                  \
    const PaletteColor& name() {                                                            \
        static const PaletteColor value = Palette::entry().withAlpha(lightAlpha, darkAlpha); \
        return value;                                                                       \
    }

// The alpha rows give the light value, then the dark one. The divider is opaque in light; in dark
// it is white at 0.09, which over the dark surface with red 29 comes to 29 + 0.09 × 226, about 49.
TARVELLO_WRAP(paper, paper)
TARVELLO_WRAP(paperRaised, paperRaised)
TARVELLO_WRAP(mutedInk, secondaryInk)
TARVELLO_WRAP(accent, accent)
TARVELLO_WRAP(accentMuted, accentMuted)
TARVELLO_WRAP(accentInk, accentInk)
TARVELLO_WRAP(accentFaded, accentFaded)
TARVELLO_WRAP(blue, blue)
TARVELLO_WRAP(green, green)
TARVELLO_WRAP(violet, violet)
TARVELLO_WRAP(amber, amber)
TARVELLO_WRAP(strongInk, strongInk)
TARVELLO_WRAP(ink, ink)
TARVELLO_WRAP(secondaryInk, secondaryInk)
TARVELLO_WRAP(surface, surface)
TARVELLO_WRAP(panelBackground, panelBackground)
TARVELLO_ALPHA(cardFill, card, 0.72, 0.88)
TARVELLO_ALPHA(hairline, hairline, 0.58, 0.085)
TARVELLO_ALPHA(tertiaryInk, secondaryInk, 0.58, 0.58)
TARVELLO_ALPHA(accentWash, accent, 0.042, 0.12)
TARVELLO_ALPHA(divider, hairline, 1, 0.09)
TARVELLO_ALPHA(quietFill, ink, 0.04, 0.06)
TARVELLO_ALPHA(quietFillHover, accent, 0.07, 0.12)
TARVELLO_ALPHA(accentFill, accent, 0.062, 0.11)
TARVELLO_ALPHA(accentFillHover, accent, 0.088, 0.145)
TARVELLO_ALPHA(tileFill, ink, 0.028, 0.044)
TARVELLO_ALPHA(tileFillAccent, accent, 0.052, 0.105)
TARVELLO_ALPHA(stackFill, ink, 0.022, 0.036)
TARVELLO_ALPHA(stackRail, secondaryInk, 0.3, 0.3)
TARVELLO_ALPHA(stackFillAccent, accent, 0.06, 0.11)

#undef TARVELLO_WRAP
#undef TARVELLO_ALPHA

const std::array<QColor, 6>& magicSpectrum() {
    // The last colour equals the first, so a gradient that wraps round or repeats joins without a
    // seam; change both together. These values are the same in light and dark.
    static const std::array<QColor, 6> value{
        QColor::fromRgbF(0.243f, 0.29f, 0.549f), QColor::fromRgbF(0.357f, 0.42f, 0.71f),
        QColor::fromRgbF(0.49f, 0.549f, 0.788f), QColor::fromRgbF(0.639f, 0.69f, 0.871f),
        QColor::fromRgbF(0.42f, 0.353f, 0.663f), QColor::fromRgbF(0.243f, 0.29f, 0.549f)};
    return value;
}

const StrokeStyle& dropOutline() {
    static const StrokeStyle value{1.5, {6, 5}};
    return value;
}

// Shares the 6, 5 pattern with dropOutline and differs just in the first number, 1.25 against 1.5.
const StrokeStyle& dropOutlineFine() {
    static const StrokeStyle value{1.25, {6, 5}};
    return value;
}

// The three springs differ in their response alone: 0.3 here, then 0.22 and 0.18, from slowest to
// quickest.
const AnimationCurve& springGentle() {
    static const AnimationCurve value = spring(0.3);
    return value;
}
const AnimationCurve& springQuick() {
    static const AnimationCurve value = spring(0.22);
    return value;
}
const AnimationCurve& springSnappy() {
    static const AnimationCurve value = spring(0.18);
    return value;
}
// The control points mirror each other, as 1 - 0.42 = 0.58, so the curve starts and ends equally
// softly. layoutEase uses the same shape over 0.22 s.
const AnimationCurve& fadeQuick() {
    static const AnimationCurve value = curve(0.15, 0.42, 0, 0.58, 1);
    return value;
}
// Rises steeply at first, with an initial slope of 0.78 / 0.2 = 3.9, and takes about half as long
// as glowOut, so the glow appears quickly and fades slowly.
const AnimationCurve& glowIn() {
    static const AnimationCurve value = curve(0.16, 0.2, 0.78, 0.24, 1);
    return value;
}
const AnimationCurve& glowOut() {
    static const AnimationCurve value = curve(0.3, 0.28, 0, 0.34, 1);
    return value;
}
const AnimationCurve& layoutEase() {
    static const AnimationCurve value = curve(0.22, 0.42, 0, 0.58, 1);
    return value;
}

}  // namespace DesignSystem

}  // namespace tarvello
