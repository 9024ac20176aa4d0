/*
 * Checks the decorated surfaces in two ways: colour, texture and clock rules are called as plain
 * functions, while widgets are rendered into an image whose pixels are read back. The rule suites
 * need no application object; the DesignSurfaces fixture provides one and flushes deferred
 * deletions after each test. Where a field's picture is examined, its clock is replaced or motion
 * is reduced, so that the frame does not hang on real time.
 */
#include <gtest/gtest.h>

#include <limits>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtGui/QImage>
#include <QtWidgets/QGraphicsDropShadowEffect>
#include <QtWidgets/QLabel>

#include "Tarvello/App/Design/Appearance.h"
#include "Tarvello/App/Design/PlumageField.h"
#include "Tarvello/App/Design/WashiPaper.h"
#include "Tarvello/App/Settings/SettingsLayout.h"
#include "UI/UiFixture.h"

namespace tarvello {
namespace {

// Renders a widget without needing it on screen. The ratio of 1 makes image pixels match widget
// coordinates, so the widget has to be given its size before the call.
QImage paint(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.setDevicePixelRatio(1);
    // A new QImage holds undefined pixels. Clearing it makes alpha 0 mean that the widget painted
    // nothing there, which the corner checks rely on.
    image.fill(Qt::transparent);
    widget.render(&image);
    return image;
}

// Lets posted events such as layout requests be handled. With 0 the timer fires as soon as the
// loop runs, so the wait is only a brief turn.
void turnLoop(int milliseconds) {
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

struct DesignSurfaces : ::testing::Test {
    void SetUp() override { testing::uiApplication(); }
    void TearDown() override { testing::flushDeletes(); }
};

TEST(PlumageRules, VeilStopsFollowProfileAndAppearance) {
    const auto darkLeading = Plumage::scrimStops(PlumageReadabilityProfile::leadingText, Appearance::dark);
    ASSERT_EQ(darkLeading.size(), 4u);
    EXPECT_NEAR(darkLeading.front().opacity, 0.5904, 1e-12);
    // Written with its factor: 0.14 times 0.82 is 0.1148. The leading 0.5904 equals 0.72 times the
    // same 0.82.
    EXPECT_NEAR(darkLeading.back().opacity, 0.14 * 0.82, 1e-12);
    const std::vector<PlumageScrimStop> split{{0, 0.7}, {0.3, 0.4}, {0.5, 0.3}, {0.69, 0.38}, {1, 0.65}};
    EXPECT_EQ(Plumage::scrimStops(PlumageReadabilityProfile::splitControls, Appearance::light), split);
    EXPECT_EQ(Plumage::scrimColor(Appearance::dark), QColor(Qt::black));
    EXPECT_EQ(Plumage::scrimColor(Appearance::light), QColor::fromRgbF(0.992f, 0.982f, 0.952f));

    // The clock wraps at 200 pi seconds before it becomes a float.
    EXPECT_DOUBLE_EQ(Plumage::fieldTime(10), 10);
    // Three wraps are about 1885 seconds, so the input is near 1886.5 and 1.5 has to remain. The
    // tolerance covers the rounding lost in that reduction.
    EXPECT_NEAR(Plumage::fieldTime(Plumage::timeWrap * 3 + 1.5), 1.5, 1e-6);
    EXPECT_EQ(Plumage::fieldTime(std::numeric_limits<double>::quiet_NaN()), 0);
}

TEST(WashiRules, TextureKeepsCoverageAndStaysNearTheFill) {
    const WashiShader shader = DesignSystem::washiShader(QSizeF(132, 132));
    EXPECT_EQ(shader.fibreFrequency, 0.049f);
    EXPECT_EQ(shader.grain, 0.0253f);
    EXPECT_EQ(shader.mottle, 0.0131f);
    EXPECT_EQ(shader.fibreLight, 0.012f);
    const QColor paper = QColor::fromRgb(0xF8, 0xEB, 0xD0, 200);
    bool varies = false;
    // Every third pixel each way gives 44 by 44 samples, enough to see the texture without shading
    // all 17,424 points.
    for (int y = 0; y < 132; y += 3) {
        for (int x = 0; x < 132; x += 3) {
            const QColor shaded = shader.shade(QPointF(x, y), paper);
            EXPECT_EQ(shaded.alpha(), 200);
            // Red starts at 0xF8, which is 248, so shaded values from 232 up to the limit of 255
            // pass.
            EXPECT_LE(std::abs(shaded.red() - paper.red()), 16) << x << "," << y;
            // rgb() leaves the alpha out, so only a change of colour counts as texture.
            varies = varies || shaded.rgb() != paper.rgb();
            // The same pixel always gets the same colour.
            EXPECT_EQ(shader.shade(QPointF(x, y), paper), shaded);
        }
    }
    EXPECT_TRUE(varies) << "the paper is textured, not flat";
}

TEST_F(DesignSurfaces, WashiPaperTexturesOnlyItsRoundedShape) {
    WashiPaper paper(10, QColor(0x20, 0x22, 0x2F));
    paper.resize(132, 132);
    const QImage image = paint(paper);
    // The centre of this pixel lies about 13.4 from the corner circle's centre at (10, 10), beyond
    // the radius of 10.
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "outside the rounded corner";
    EXPECT_EQ(qAlpha(image.pixel(66, 66)), 255);
    bool textured = false;
    // Scans the middle row well inside the edges, so a difference comes from the texture and not
    // from the rounded outline. It stops at the first one.
    for (int x = 20; x < 110 && !textured; ++x) textured = image.pixel(x, 66) != image.pixel(20, 66);
    EXPECT_TRUE(textured);
}

TEST_F(DesignSurfaces, PlumageFieldMovesOnlyWhileShownAndMotionIsAllowed) {
    PlumageField field(10, PlumageReadabilityProfile::leadingText);
    field.clock = [] { return Plumage::timeWrap + 42.0; };
    field.resize(200, 60);
    field.setReduceMotion(false);
    EXPECT_FALSE(field.isAnimating()) << "not shown yet";
    field.show();
    EXPECT_TRUE(field.isAnimating());
    paint(field);
    // The clock stands one full wrap plus 42 seconds in, so a frame time of 42 shows that the wrap
    // is applied on the way to the painted frame.
    EXPECT_NEAR(field.frameTime(), 42.0, 1e-4);
    field.hide();
    EXPECT_FALSE(field.isAnimating());

    field.show();
    field.setReduceMotion(true);
    EXPECT_FALSE(field.isAnimating());
    const QImage still = paint(field);
    EXPECT_EQ(field.frameTime(), 0.0f) << "one still frame at time 0";
    field.clock = [] { return 500.0; };
    // The clock now says 500, yet the picture has to be identical: with reduced motion the time
    // does not reach the drawing.
    EXPECT_EQ(paint(field), still);
    EXPECT_EQ(qAlpha(still.pixel(0, 0)), 0) << "only the rounded rectangle is coloured";
}

TEST_F(DesignSurfaces, VeilKeepsTheLeadingEdgeLegibleInBothAppearances) {
    for (Appearance appearance : {Appearance::light, Appearance::dark}) {
        PlumageField field(10, PlumageReadabilityProfile::leadingText);
        // Holds the field at time 0, so the colours compared below are the same on every run.
        field.setReduceMotion(true);
        setAppearance(&field, appearance);
        field.resize(300, 60);
        const QImage image = paint(field);
        // Both samples sit 12 pixels from their edge at half height, clear of the corners of
        // radius 10.
        const QColor leading = image.pixelColor(12, 30);
        const QColor trailing = image.pixelColor(288, 30);
        // The veil is strongest at the leading edge: nearer its own colour there.
        const QColor veil = Plumage::scrimColor(appearance);
        // Sums the differences of the three channels. Against the black veil of the dark
        // appearance this is simply red plus green plus blue.
        const auto distance = [&](const QColor& c) {
            return std::abs(c.red() - veil.red()) + std::abs(c.green() - veil.green()) + std::abs(c.blue() - veil.blue());
        };
        EXPECT_LT(distance(leading), distance(trailing)) << static_cast<int>(appearance);
    }
}

TEST_F(DesignSurfaces, AuraLaysAFieldUnderTheContentWithATintedShadow) {
    QWidget content;
    auto* text = new QLabel(QStringLiteral("Quality"), &content);
    PlumageField* field = ZizurOrerAura::apply(&content, 12);
    content.resize(240, 48);
    content.show();
    EXPECT_EQ(field->geometry(), content.rect());
    EXPECT_EQ(field->readabilityProfile(), PlumageReadabilityProfile::leadingText);
    EXPECT_EQ(field->cornerRadius(), 12);
    // Qt stacks siblings in the order of the child list, the first at the bottom. The label
    // existed before the field, so apply has to move the field beneath it.
    EXPECT_EQ(content.children().indexOf(field), 0) << "behind the content";
    EXPECT_LT(content.children().indexOf(field), content.children().indexOf(text));
    EXPECT_TRUE(field->testAttribute(Qt::WA_TransparentForMouseEvents));
    content.resize(300, 60);
    EXPECT_EQ(field->geometry(), content.rect()) << "follows the content's size";
    auto* shadow = qobject_cast<QGraphicsDropShadowEffect*>(content.graphicsEffect());
    ASSERT_TRUE(shadow);
    QColor expected = DesignSystem::magicSpectrum().front();
    expected.setAlphaF(0.14f);
    EXPECT_EQ(shadow->color(), expected);
    EXPECT_EQ(shadow->offset(), QPointF(0, 1));
}

TEST_F(DesignSurfaces, HighlightedGroupStandsOnAPlumageCard) {
    SettingsGroup plain(false);
    EXPECT_EQ(plain.plumage(), nullptr);
    SettingsGroup highlighted(true);
    ASSERT_NE(highlighted.plumage(), nullptr);
    EXPECT_EQ(highlighted.plumage()->readabilityProfile(), PlumageReadabilityProfile::splitControls);
    highlighted.resize(400, 70);
    highlighted.show();
    // Showing the group may leave layout work posted, so the loop turns once before the geometry
    // is read.
    turnLoop(0);
    // A padding of 8 on each side leaves 400 - 16 = 384 by 70 - 16 = 54.
    EXPECT_EQ(highlighted.plumage()->geometry(), QRect(8, 8, 384, 54)) << "the card lies inside the group's padding";
}

}  // namespace
}  // namespace tarvello
