/*
 * Pins the design constants to literal values, so an accidental change of a colour, a dash or a
 * duration fails here. A table resolves colours for the light, the dark and the unknown
 * appearance, and the other tests cover the component conversion and the identity of the
 * constants. None of it needs an application object or a window.
 */
#include <gtest/gtest.h>

#include "Tarvello/App/Design/Palette.h"

namespace tarvello {
namespace {

// Drops the alpha, which the table checks separately, and uses upper case to match its strings.
QString hex(const QColor& color) { return color.name(QColor::HexRgb).toUpper(); }

TEST(DesignTokens, ResolveByAppearanceAndUnknownTakesLight) {
    struct Case {
        // A reference, not a copy, so a row may only name a colour that outlives the table.
        const PaletteColor& color;
        std::optional<Appearance> appearance;
        const char* rgb;
        double alpha;
    };
    const std::vector<Case> cases{
        {DesignSystem::surface(), Appearance::light, "#FFFFFF", 1},
        {DesignSystem::surface(), Appearance::dark, "#1D202B", 1},
        {DesignSystem::surface(), std::nullopt, "#FFFFFF", 1},
        {Palette::ink(), std::nullopt, "#292B38", 1},
        {DesignSystem::accent(), Appearance::light, "#5969B2", 1},
        {DesignSystem::accent(), Appearance::dark, "#5969B2", 1},
        {DesignSystem::accentInk(), Appearance::dark, "#A3AAD9", 1},
        {DesignSystem::divider(), Appearance::light, "#C9D0E1", 1},
        {DesignSystem::divider(), Appearance::dark, "#FFFFFF", 0.09},
        {DesignSystem::cardFill(), Appearance::dark, "#2A3143", 0.88},
        {DesignSystem::hairline(), Appearance::light, "#C9D0E1", 0.58},
        {DesignSystem::mutedInk(), Appearance::dark, "#B9C1D9", 1},
        {BadgeTone::neutral().background, Appearance::dark, "#232A3A", 1},
        {BadgeTone::notice().foreground, Appearance::light, "#7F5033", 1},
    };
    for (const auto& c : cases) {
        const QColor resolved = c.color.resolved(c.appearance);
        EXPECT_EQ(hex(resolved), c.rgb);
        // QColor keeps alpha in 16-bit steps, so a value such as 0.88 comes back only nearly
        // equal.
        EXPECT_NEAR(resolved.alphaF(), c.alpha, 0.001) << c.rgb;
    }
}

TEST(DesignTokens, ResolvedValueAndFloatComponents) {
    EXPECT_EQ(resolvedValue(Appearance::dark, 1, 2), 2);
    EXPECT_EQ(resolvedValue(Appearance::light, 1, 2), 1);
    EXPECT_EQ(resolvedValue(std::nullopt, 1, 2), 1);

    const auto rgba = simdRGBA(Palette::accent().light);
    // The accent #5969B2 in decimal: 0x59 is 89, 0x69 is 105 and 0xB2 is 178.
    EXPECT_FLOAT_EQ(rgba[0], 89.0f / 255.0f);
    EXPECT_FLOAT_EQ(rgba[1], 105.0f / 255.0f);
    EXPECT_FLOAT_EQ(rgba[2], 178.0f / 255.0f);
    EXPECT_FLOAT_EQ(rgba[3], 1.0f);
    // A colour given in another model is converted first.
    const auto hsv = simdRGBA(QColor::fromHsvF(0, 1, 1));
    EXPECT_FLOAT_EQ(hsv[0], 1.0f);
    EXPECT_FLOAT_EQ(hsv[1], 0.0f);
}

TEST(DesignTokens, EqualValuesStaySeparateConstantsMadeOnce) {
    EXPECT_EQ(Palette::violet(), Palette::originViolet());
    // Equal today, but separate objects: code holding one by address must not end up with the
    // other.
    EXPECT_NE(&Palette::violet(), &Palette::originViolet());
    EXPECT_EQ(&DesignSystem::cardFill(), &DesignSystem::cardFill());
    EXPECT_EQ(&DesignSystem::surface(), &Palette::surface());
    EXPECT_EQ(DesignSystem::magicSpectrum().front(), DesignSystem::magicSpectrum().back());
    EXPECT_EQ(DesignSystem::dropOutline().dash, (std::vector<double>{6, 5}));
    EXPECT_EQ(DesignSystem::springQuick().kind, AnimationCurve::Kind::spring);
    EXPECT_DOUBLE_EQ(DesignSystem::fadeQuick().duration, 0.15);
}

}  // namespace
}  // namespace tarvello
