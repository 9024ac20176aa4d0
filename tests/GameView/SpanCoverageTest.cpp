#include <array>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <QtGui/QImage>

#include "Tarvello/App/Game/VortaneSpanCoverage.h"
#include "Tarvello/App/Game/VortaneSpanFill.h"

namespace tarvello::testing {
namespace {

constexpr QRgb coverageClear = 0xff000000U;
constexpr QRgb coverageWall = 0xff2040a0U;
constexpr QRgb coverageBackground = 0xffe0e0e0U;

struct CoverageCase {
    const char* name;
    std::vector<QPointF> points;
};

// What the coverage says of each pixel is what the fill writes there, and the background
// then lands on exactly the rest: nothing left unpainted, no wall pixel painted over.
TEST(VortaneSpanCoverage, TheBackgroundLandsExactlyWhereNoFilledPolygonDoes) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<CoverageCase> cases{
        {"triangle", {{3.2, 2.7}, {61.5, 9.1}, {20.4, 44.6}}},
        {"quad on pixel centres", {{10.5, 10.5}, {30.5, 10.5}, {30.5, 20.5}, {10.5, 20.5}}},
        {"quad on pixel corners", {{10, 10}, {30, 10}, {30, 20}, {10, 20}}},
        {"concave", {{5, 5}, {60, 5}, {60, 40}, {32, 12}, {5, 40}}},
        {"self-crossing star", {{32, 1}, {44, 46}, {2, 16}, {62, 16}, {20, 46}}},
        {"past every border", {{-40, -30}, {140, -10}, {90, 120}, {-60, 70}}},
        {"sliver", {{0, 0}, {63.9, 47.9}, {64, 47.6}}},
        {"beyond the clip's words", {{0, 0}, {64, 0}, {64, 48}, {0, 48}}},
        {"not finite", {{1, 1}, {inf, 5}, {9, 30}}},
    };
    // One clip at the image's corner and one that starts off a word boundary.
    for (const QRect clip : {QRect(0, 0, 64, 48), QRect(7, 3, 50, 41)}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            QImage image(64, 48, QImage::Format_RGB32);
            image.fill(coverageClear);
            VortaneSpanCoverage coverage(clip);
            coverage.add(c.points);
            // A second, small polygon in the same coverage: runs between and beside it.
            const std::array<QPointF, 3> other{QPointF(40, 30), QPointF(52, 31), QPointF(45, 44)};
            coverage.add(other);
            fillVortaneSpanPolygon(image, c.points, VortaneSpanShade::solid(QColor::fromRgb(coverageWall)), clip);
            fillVortaneSpanPolygon(image, other, VortaneSpanShade::solid(QColor::fromRgb(coverageWall)), clip);
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x)
                    ASSERT_EQ(coverage.covered(x, y), image.pixel(x, y) == coverageWall) << x << "," << y;
            coverage.fillUncovered(image, VortaneSpanShade::solid(QColor::fromRgb(coverageBackground)));
            for (int y = 0; y < image.height(); ++y)
                for (int x = 0; x < image.width(); ++x) {
                    const QRgb expected = !clip.contains(x, y)     ? coverageClear
                                          : coverage.covered(x, y) ? coverageWall
                                                                   : coverageBackground;
                    ASSERT_EQ(image.pixel(x, y), expected) << x << "," << y;
                }
        }
    }
}

TEST(VortaneSpanCoverage, ARectIsCoveredOnlyWhenEveryPixelOfItWithinTheClipIs) {
    const QRect clip(3, 2, 150, 40);
    VortaneSpanCoverage coverage(clip);
    const std::array<QPointF, 4> band{QPointF(10, 5), QPointF(140, 5), QPointF(140, 30), QPointF(10, 30)};
    coverage.add(band);
    struct Case {
        const char* name;
        QRect rect;
        bool covered;
    };
    for (const auto& [name, rect, covered] :
         {Case{"one pixel", QRect(70, 20, 1, 1), true}, Case{"inside across words", QRect(12, 6, 120, 20), true},
          Case{"the band itself", QRect(10, 5, 130, 25), true}, Case{"a column past it", QRect(10, 5, 131, 25), false},
          Case{"a row above it", QRect(12, 4, 20, 3), false}, Case{"outside the clip", QRect(200, 100, 5, 5), true},
          Case{"partly outside the clip, uncovered inside", QRect(-20, -20, 30, 30), false}}) {
        bool every = true;
        for (int y = rect.top(); y <= rect.bottom(); ++y)
            for (int x = rect.left(); x <= rect.right(); ++x)
                if (clip.contains(x, y) && !coverage.covered(x, y)) every = false;
        EXPECT_EQ(every, covered) << name;
        EXPECT_EQ(coverage.covers(rect), covered) << name;
    }
}

// Panels drawn far to near, each filled opaque and edged: leaving out those the coverage
// says the later ones hide changes no pixel of the picture.
TEST(VortaneSpanCoverage, PanelsHiddenByThoseDrawnAfterThemLeaveNoTrace) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Panel {
        std::vector<QPointF> points;
        double edge;
    };
    const std::vector<Panel> panels{
        {{{8, 6}, {30, 6}, {30, 20}, {8, 20}}, 0.6},            // far, its fill behind the near one, not its edge
        {{{20, 14}, {30, 14}, {30, 22}, {20, 22}}, 0.6},        // far, behind the big near one
        {{{50, 10}, {58, 11}, {57, 19}}, 0.5},                   // far, behind the two near ones together
        {{{61, 30}, {66, 30}, {66, 36}, {61, 36}}, 0.8},         // far, out in the open
        {{{12, 34}, {20, 34}, {20, 41}}, 1.6},                   // far, behind but for its wide edge
        {{{1, 1}, {nan, 3}, {5, 9}}, 0.6},                       // not drawable
        {{{-30, -20}, {-22, -20}, {-22, -12}}, 0.6},            // off the picture
        {{{8, 6}, {55, 6}, {55, 44}, {8, 44}}, 0.82},            // near: covers most of the picture
        {{{52, 2}, {71, 4}, {70, 26}, {53, 25}}, 0.82},          // near, to the right
    };
    const QRect clip(0, 0, 72, 48);
    const auto draw = [&](const std::vector<char>& skip) {
        QImage image(72, 48, QImage::Format_RGB32);
        image.fill(0xff101010U);
        for (std::size_t k = 0; k < panels.size(); ++k) {
            if (!skip.empty() && skip[k]) continue;
            const auto grey = static_cast<int>(40 + 18 * k);
            fillVortaneSpanPolygon(image, panels[k].points,
                                   VortaneSpanShade::solid(QColor(grey, grey, 220 - grey)), clip);
            strokeVortaneSpanOutline(image, panels[k].points, panels[k].edge, 0xc0f0f0f0U, clip);
        }
        return image;
    };
    std::vector<std::vector<QPointF>> polygons;
    std::vector<double> edges;
    for (const auto& panel : panels) polygons.push_back(panel.points), edges.push_back(panel.edge);
    VortaneSpanCoverage coverage(clip);
    const std::vector<char> hidden = coverage.addHidingCovered(polygons, edges);
    EXPECT_EQ(hidden, (std::vector<char>{0, 1, 1, 0, 0, 1, 1, 0, 0}));
    EXPECT_EQ(draw(hidden), draw({}));
}

// Covered band by band on the workers, the panels hidden and the background laid are those of
// one coverage of the whole clip: panels hidden in every band, in some bands only (a tall one
// behind the near panel at the top only) or in none, and a background with and without hiding.
TEST(VortaneSpanCoverage, BandsHideAndFillWhatTheWholeClipDoes) {
    const std::vector<std::vector<QPointF>> polygons{
        {{100, 80}, {300, 80}, {300, 200}, {100, 200}},     // behind the near panel
        {{500, 100}, {580, 110}, {570, 190}},               // behind the two near ones together
        {{610, 300}, {660, 300}, {660, 360}, {610, 360}},   // out in the open
        {{600, 30}, {640, 30}, {640, 470}, {600, 470}},     // tall: hidden at the top only
        {{79, 340}, {200, 340}, {200, 410}},                // behind but for its edge
        {{-300, -200}, {-220, -200}, {-220, -120}},         // off the picture
        {{80, 60}, {550, 60}, {550, 440}, {80, 440}},       // near: covers most of the picture
        {{520, 20}, {710, 40}, {700, 260}, {530, 250}},     // near, to the right
    };
    const std::vector<double> edges{0.6, 0.5, 0.8, 0.7, 1.6, 0.6, 0.82, 0.82};
    const QRect clip(3, 5, 714, 470);
    const VortaneSpanShade background = VortaneSpanShade::solid(QColor::fromRgb(coverageBackground));
    for (const auto& [hide, withBackground] : {std::pair{true, true}, std::pair{true, false}, std::pair{false, true}}) {
        SCOPED_TRACE(std::string(hide ? "hiding" : "not hiding") + (withBackground ? ", background" : ""));
        QImage whole(720, 480, QImage::Format_RGB32), banded = whole;
        whole.fill(coverageClear);
        banded.fill(coverageClear);
        VortaneSpanCoverage coverage(clip);
        std::vector<char> expected(polygons.size(), 0);
        if (hide) expected = coverage.addHidingCovered(polygons, edges);
        if (withBackground) coverage.fillUncovered(whole, background);
        const std::vector<char> hidden =
            coverVortaneSpansInBands(banded, clip, polygons, edges, hide, withBackground ? &background : nullptr);
        EXPECT_EQ(hidden, expected);
        if (hide) { EXPECT_EQ(hidden, (std::vector<char>{1, 1, 0, 0, 0, 1, 0, 0})); }
        EXPECT_EQ(banded, whole);
    }
}

}  // namespace
}  // namespace tarvello::testing
