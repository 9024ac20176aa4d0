#include <array>
#include <limits>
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

}  // namespace
}  // namespace tarvello::testing
