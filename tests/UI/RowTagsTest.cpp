/*
 * Checks the small drawings and tags of a row at two levels: first the computed geometry as plain
 * numbers, then the pixels that painting leaves on a transparent image. The pixel tests pick their
 * sample points from the coordinates that the geometry tests fix, so a change to a stroke or link
 * position affects both. Tag tests also compare labels with the localized texts and colours with
 * their light and dark values. The fixture prepares the application and the language before each
 * of its tests, while the geometry tests run without it.
 */
#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QPainter>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/MainView/RowGlyphGeometry.h"
#include "Tarvello/App/MainView/RowTags.h"
#include "UiFixture.h"

namespace tarvello {
namespace {

// The tolerance only absorbs floating-point rounding; the expected values are exact decimals.
void expectRect(const GlyphRoundedRect& r, double x, double y, double w, double h, double radius) {
    EXPECT_NEAR(r.x, x, 1e-9);
    EXPECT_NEAR(r.y, y, 1e-9);
    EXPECT_NEAR(r.width, w, 1e-9);
    EXPECT_NEAR(r.height, h, 1e-9);
    EXPECT_NEAR(r.radius, radius, 1e-9);
}

TEST(RowGlyphGeometry, ChainScalesWithItsFrameButKeepsItsMinimum) {
    const auto glyph = chainGlyphGeometry(17, 11);
    EXPECT_NEAR(glyph.lineWidth, 1.155, 1e-9);
    expectRect(glyph.links[0], 1.6184, 2.86, 7.82, 5.28, 2.64);
    expectRect(glyph.links[1], 7.5616, 2.86, 7.82, 5.28, 2.64);
    // At this size the bar runs from right to left: x0 is greater than x1, with both equally far
    // from the centre at 8.5.
    EXPECT_NEAR(glyph.bar.x0, 8.87536, 1e-9);
    EXPECT_NEAR(glyph.bar.x1, 8.12464, 1e-9);
    EXPECT_NEAR(glyph.bar.y0, 5.5, 1e-9);
    EXPECT_NEAR(glyph.bar.y1, 5.5, 1e-9);

    // Here the minimums apply, and the pair is wider than its frame. It stays centred, so its
    // start is negative: (4 - 9.504) / 2 = -2.752.
    const auto tiny = chainGlyphGeometry(4, 4);
    EXPECT_NEAR(tiny.lineWidth, 1.05, 1e-9);
    expectRect(tiny.links[0], -2.752, 0.2, 5.4, 3.6, 1.8);
    EXPECT_NEAR(tiny.links[1].x, -2.752 + 5.4 - 5.4 * 0.24, 1e-9);
}

TEST(RowGlyphGeometry, WaveformRightStrokesFollowWidthChainStaysPut) {
    for (const double width : {22.0, 40.0}) {
        const auto icon = linkedWaveformGeometry(width, 16);
        // The first three strokes are measured from the left edge and the last two from the right.
        // At width 22 the last two stand at 16.5 and 19.5, at width 40 at 34.5 and 37.5.
        const double xs[] = {2.5, 5.5, 8.5, width - 5.5, width - 2.5};
        const double halves[] = {2, 4, 6, 4, 2};
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_DOUBLE_EQ(icon.waveform[i].x0, xs[i]);
            EXPECT_DOUBLE_EQ(icon.waveform[i].x1, xs[i]);
            EXPECT_DOUBLE_EQ(icon.waveform[i].y0, 8 - halves[i]);
            EXPECT_DOUBLE_EQ(icon.waveform[i].y1, 8 + halves[i]);
        }
        expectRect(icon.links[0], 5.1, 5.7, 6.6, 4.8, 2.4);
        expectRect(icon.links[1], 10.3, 5.7, 6.6, 4.8, 2.4);
        EXPECT_DOUBLE_EQ(icon.bar.x0, 9.9);
        EXPECT_DOUBLE_EQ(icon.bar.x1, 12.1);
        EXPECT_DOUBLE_EQ(icon.bar.y0, 8.1);
    }
    EXPECT_DOUBLE_EQ(linkedWaveformOpacity(true).waveform, 0.94);
    EXPECT_DOUBLE_EQ(linkedWaveformOpacity(true).link, 0.84);
    EXPECT_DOUBLE_EQ(linkedWaveformOpacity(false).waveform, 0.86);
    EXPECT_DOUBLE_EQ(linkedWaveformOpacity(false).link, 0.62);
}

class RowTags : public ::testing::Test {
protected:
    void SetUp() override {
        testing::uiApplication();
        // A fixed language keeps the label texts, and with them the measured widths, independent
        // of the desktop's.
        setLanguageOverride("en");
    }
    void TearDown() override { setLanguageOverride(""); }

    // Every pixel starts with alpha 0, so the tests can read any alpha above that as something
    // painted.
    static QImage canvas(QSize size) {
        QImage image(size, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        return image;
    }
};

TEST_F(RowTags, ConfidenceAndOriginTagsTakeTheirTextsAndColours) {
    struct Case {
        MatchConfidence tier;
        std::optional<Appearance> appearance;
        const char* key;
        QRgb ink;
        QRgb paper;
    };
    const std::vector<Case> cases{
        {MatchConfidence::high, Appearance::dark, "match.confidence.tag.high", qRgb(131, 182, 155), qRgb(44, 52, 60)},
        {MatchConfidence::high, Appearance::light, "match.confidence.tag.high", qRgb(51, 96, 81), qRgb(229, 225, 197)},
        {MatchConfidence::medium, Appearance::light, "match.confidence.tag.medium", qRgb(127, 80, 51),
         qRgb(242, 222, 192)},
        {MatchConfidence::medium, Appearance::dark, "match.confidence.tag.medium", qRgb(216, 160, 114),
         qRgb(54, 49, 55)},
        {MatchConfidence::low, Appearance::light, "match.confidence.tag.low", qRgb(98, 102, 119), qRgb(233, 237, 247)},
        {MatchConfidence::low, Appearance::dark, "match.confidence.tag.low", qRgb(185, 193, 217), qRgb(35, 42, 58)},
    };
    for (const auto& c : cases) {
        const auto tag = matchConfidenceTag(c.tier);
        EXPECT_EQ(tag.label, localized(c.key));
        // The check above would also pass if both sides fell back to the bare key, so this one
        // requires a real text.
        EXPECT_NE(tag.label, c.key) << "no text for " << c.key;
        // qRgb gives full alpha, so comparing with rgba() also requires the ink to be opaque.
        EXPECT_EQ(tag.foreground.resolved(c.appearance).rgba(), c.ink) << c.key;
        // This has to be an ASSERT, because the first stop is indexed right after it.
        ASSERT_EQ(tag.surface.stops.size(), 1u);
        EXPECT_EQ(tag.surface.stops[0].resolved(c.appearance).rgba(), c.paper) << c.key;
    }

    const auto aaf = projectOriginTag(ProjektHerkunft::Format::aaf);
    const auto omf = projectOriginTag(ProjektHerkunft::Format::omf);
    EXPECT_EQ(aaf.label, localized("audio.projectOrigin.aaf"));
    EXPECT_EQ(omf.label, localized("audio.projectOrigin.omf"));
    EXPECT_NE(aaf.label, omf.label);
    EXPECT_EQ(aaf.foreground.resolved(Appearance::dark).rgb(), qRgb(211, 195, 232));
    ASSERT_EQ(aaf.surface.stops.size(), 2u);
    for (const auto appearance : {Appearance::light, Appearance::dark}) {
        // The tolerance leaves room for 8-bit alpha: 0.3 * 255 is 76.5, and both 76 / 255 and 77 /
        // 255 lie within 0.002 of 0.3.
        EXPECT_NEAR(aaf.surface.stops[0].resolved(appearance).alphaF(), 0.3, 0.002);
        EXPECT_NEAR(aaf.surface.stops[1].resolved(appearance).alphaF(), 0.3, 0.002);
    }
    // rgb() leaves the alpha out, so the tint can be compared although the stop is translucent.
    EXPECT_EQ(aaf.surface.stops[0].resolved(Appearance::light).rgb(), qRgb(125, 88, 171));
    EXPECT_EQ(aaf.surface.stops[1].resolved(Appearance::dark).rgb(), qRgb(131, 182, 155));
}

TEST_F(RowTags, TagDrawsCapsuleAndWholeLabelAtItsIdealSize) {
    const MediaMetadataTag shortTag{"48 kHz", Palette::ink(), {{PaletteColor::rgb(0x00FF00, 0x00FF00)}}};
    MediaMetadataTag longTag = shortTag;
    longTag.label = "A very long label that a narrow row would rather cut W";
    const QSizeF size = longTag.idealSize();
    EXPECT_GT(size.width(), shortTag.idealSize().width() + 100);
    EXPECT_EQ(size.height(), shortTag.idealSize().height());

    // The two extra columns leave room where toSize() rounds a fractional width down.
    QImage image = canvas(size.toSize() + QSize(2, 0));
    {
        // The inner block destroys the painter, which ends the painting before the pixels are
        // read.
        QPainter painter(&image);
        longTag.paint(painter, {0, 0}, Appearance::light);
    }
    const int middle = image.height() / 2;
    // A capsule: the corners stay clear, the ends are filled with the surface.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
    EXPECT_EQ(image.pixel(3, middle), qRgb(0, 255, 0));
    // The label's last glyph is drawn near the trailing end, not elided away.
    bool inkNearEnd = false;
    for (int x = int(size.width()) - 14; x < int(size.width()) - 4; ++x)
        for (int y = 0; y < image.height(); ++y)
            if (qGreen(image.pixel(x, y)) < 160) inkNearEnd = true;
    EXPECT_TRUE(inkNearEnd);
}

TEST_F(RowTags, LinkedWaveformTakesSelectionOpacityOnTopOfItsColours) {
    for (const bool selected : {false, true}) {
        QImage image = canvas({22, 16});
        {
            QPainter painter(&image);
            LinkedWaveformIcon{QColor(255, 0, 0), QColor(0, 0, 255), selected}.paint(painter, QRectF(0, 0, 22, 16));
        }
        // The tallest stroke at x 8.5 covers pixel column 8 in full.
        const QColor waveform = QColor::fromRgba(image.pixel(8, 4));
        // The icon's opacity becomes the alpha of an opaque colour: 0.94 * 255 is about 240 when
        // selected, 0.86 * 255 about 219 otherwise.
        EXPECT_NEAR(waveform.alpha(), selected ? 240 : 219, 2);
        EXPECT_EQ(waveform.blue(), 0);
        // The chain's bar in the link colour.
        const QColor bar = QColor::fromRgba(image.pixel(11, 8));
        // The bar spans x 9.9 to 12.1 at y 8.1, which crosses this pixel. The nearest waveform
        // strokes are at 8.5 and 16.5, so no red may show here.
        EXPECT_GT(bar.alpha(), 0);
        EXPECT_EQ(bar.red(), 0);
    }

    // A colour that already carries opacity takes the icon's on top of it.
    QImage faded = canvas({22, 16});
    {
        QPainter painter(&faded);
        LinkedWaveformIcon{QColor(255, 0, 0, 128), QColor(0, 0, 255), false}.paint(painter, QRectF(0, 0, 22, 16));
    }
    // The two opacities multiply: 0.86 * 128 is about 110.
    EXPECT_NEAR(qAlpha(faded.pixel(8, 4)), 0.86 * 128, 2);

    // Centred in a larger frame.
    QImage wide = canvas({42, 16});
    {
        QPainter painter(&wide);
        LinkedWaveformIcon{QColor(255, 0, 0), QColor(0, 0, 255), false}.paint(painter, QRectF(0, 0, 42, 16));
    }
    // The 22 wide icon is moved by (42 - 22) / 2 = 10, which takes the stroke from column 8 to
    // column 18. Geometry stretched to the full width would have left it at column 8.
    EXPECT_EQ(qAlpha(wide.pixel(8, 4)), 0);
    EXPECT_GT(qAlpha(wide.pixel(18, 4)), 200);
    EXPECT_NE(LinkedWaveformIcon::accessibleName(), "audio.linked.a11y");
}

TEST_F(RowTags, ChainGlyphStrokesWithinItsFrame) {
    QImage image = canvas({17, 11});
    {
        QPainter painter(&image);
        // The frame matches the 17 by 11 geometry test, so the first link spans x 1.6 to 9.4 and y
        // 2.9 to 8.1. Its top stroke, 1.155 thick around y 2.86, reaches into pixel row 2, while
        // row 5 lies inside the link.
        DeduzEzuruChainGlyph{QColor(10, 20, 30)}.paint(painter, QRectF(0, 0, 17, 11));
    }
    int inked = 0;
    for (int x = 0; x < 17; ++x)
        for (int y = 0; y < 11; ++y)
            if (qAlpha(image.pixel(x, y)) > 0) ++inked;
    EXPECT_GT(inked, 20);
    // The inside of the first link stays clear.
    EXPECT_EQ(qAlpha(image.pixel(4, 5)), 0);
    // The top edge of the first link.
    EXPECT_GT(qAlpha(image.pixel(5, 2)), 0);
}

}  // namespace
}  // namespace tarvello
