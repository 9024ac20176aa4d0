/*
 * Checks the span routines pixel by pixel, largely by drawing the same shape twice on a small
 * image, once with them and once with QPainter, whose raster output serves as the reference. Where
 * no reference is needed a drawing is held against another of its own kind: bands against the
 * whole, clipped against unclipped, a picture against its mirror image, or the result against
 * untouched paper. Tolerances of a few colour levels or a few edge pixels absorb rounding. Several
 * tests also demand that something was drawn, since two blank images would agree as well.
 */
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <QtGui/QImage>
#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPixmap>
#include <QtGui/QRadialGradient>

#include "Tarvello/App/Game/VortaneSpanFill.h"
#include "UI/UiFixture.h"

namespace tarvello::testing {
namespace {

// Opaque white with all bits set, so the raw value means the same in RGB32 and in premultiplied
// ARGB32, and QImage::pixel gives it back unchanged from both.
constexpr QRgb spanTestPaper = 0xffffffffU;

// The value goes in as a raw pixel, not as a colour to convert, so the paper suits 32-bit formats;
// the tests make their 8-bit images themselves.
QImage spanTestImage(QImage::Format format = QImage::Format_RGB32) {
    QImage image(64, 48, format);
    image.fill(spanTestPaper);
    return image;
}

// Pixels where the two pictures differ, and those of them with no pixel of the other value
// in the reference within one pixel: a difference off the reference's edges.
struct SpanDifference {
    // Counts every unequal pixel, including those in offEdge, so offEdge is at most differing.
    int differing = 0;
    int offEdge = 0;
};

// Both pictures must have the same size, as the reference is read at the coordinates of ours. It
// works for a pixel too many and for one missing alike: what counts is whether the reference shows
// our value close by.
SpanDifference spanCompare(const QImage& ours, const QImage& reference) {
    SpanDifference d;
    for (int y = 0; y < ours.height(); ++y)
        for (int x = 0; x < ours.width(); ++x) {
            const QRgb mine = ours.pixel(x, y);
            if (mine == reference.pixel(x, y)) continue;
            ++d.differing;
            // The window includes the pixel itself, which cannot match because the two values are
            // known to differ. If we inked column 41 and the reference stops at column 40, the
            // neighbour at dx = -1 has our ink and the pixel counts as an edge difference; ink two
            // columns out has no such neighbour and is off the edge.
            bool nearEdge = false;
            for (int dy = -1; dy <= 1 && !nearEdge; ++dy)
                for (int dx = -1; dx <= 1 && !nearEdge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    // Keeps the window inside the image for border pixels, where QImage::pixel
                    // would be asked for invalid coordinates.
                    if (nx < 0 || ny < 0 || nx >= ours.width() || ny >= ours.height()) continue;
                    nearEdge = reference.pixel(nx, ny) == mine;
                }
            if (!nearEdge) ++d.offEdge;
        }
    return d;
}

std::string spanPoints(const std::vector<QPointF>& points) {
    std::string out;
    for (const QPointF& p : points) out += "(" + std::to_string(p.x()) + ", " + std::to_string(p.y()) + ") ";
    return out;
}

// Both sides use one opaque ink on plain paper, so each pixel is either ink or paper and a
// comparison of colours is a comparison of coverage.
TEST(VortaneSpanFill, AliasedFillMatchesQPainterAtEveryEdge) {
    const QColor ink(30, 60, 90);
    struct Case {
        const char* what;
        std::vector<QPointF> points;
    };
    // With corners ten million pixels away, an edge's slope and its crossing with each row still
    // have to come out right to a fraction of a pixel within 64 columns.
    const double huge = 1e7;
    // Pixel 10 has its centre at 10.5, so the quad on pixel centres puts its sides exactly on
    // sample points and tests which side owns a tie, while the quad on corners has no ties and
    // covers 30 by 20 pixels. The star's middle is wound twice: nonzero winding fills it, an
    // even-odd rule would leave a hole.
    const std::vector<Case> cases{
        {"triangle", {{5.2, 3.7}, {50.9, 12.1}, {20.4, 40.6}}},
        {"quad on pixel centres", {{10.5, 10.5}, {40.5, 10.5}, {40.5, 30.5}, {10.5, 30.5}}},
        {"quad on pixel corners", {{10, 10}, {40, 10}, {40, 30}, {10, 30}}},
        {"concave arrow", {{4, 24}, {30, 4}, {24, 20}, {60, 24}, {24, 28}, {30, 44}}},
        {"self-crossing star, nonzero winding", {{32, 2}, {44, 44}, {6, 16}, {58, 16}, {20, 44}}},
        {"past every border", {{-20.3, -9.8}, {80.6, 5.2}, {70.1, 60.7}, {-5.5, 70.2}}},
        {"far off the image", {{-huge, -huge}, {huge, -3}, {30, huge}}},
        {"sliver", {{2, 5}, {62, 6}, {2, 5.6}}},
        {"clockwise", {{50.9, 12.1}, {5.2, 3.7}, {20.4, 40.6}}},
    };
    for (const Case& c : cases) {
        QImage ours = spanTestImage(), reference = spanTestImage();
        fillVortaneSpanPolygon(ours, c.points, VortaneSpanShade::solid(ink));
        QPainter painter(&reference);
        painter.setRenderHint(QPainter::Antialiasing, false);
        // A new painter has a one pixel black pen, which would draw an outline around the
        // reference that the fill does not have.
        painter.setPen(Qt::NoPen);
        painter.setBrush(ink);
        painter.drawPolygon(c.points.data(), static_cast<int>(c.points.size()), Qt::WindingFill);
        painter.end();
        const SpanDifference d = spanCompare(ours, reference);
        // The two limits catch different errors. If the quad on pixel centres lost a whole row,
        // its 30 missing pixels would all lie next to paper and leave offEdge at 0, but they would
        // break the limit of 12 below.
        EXPECT_EQ(d.offEdge, 0) << c.what << ": " << spanPoints(c.points);
        // Rounding on an edge may differ now and then, never along a whole edge.
        EXPECT_LE(d.differing, 12) << c.what << ": " << spanPoints(c.points);
        // Without this, a case in which both sides drew nothing would pass the two checks above.
        EXPECT_NE(ours, spanTestImage()) << c.what << ": drawn";
    }
}

TEST(VortaneSpanFill, DegenerateOrUnusablePolygonsDrawNothing) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The order matters, as the outline loop below picks entries 5 to 8 by index: the NaN point,
    // the infinite point, the triangle left of the image and the one below it. The first five have
    // too few points or no area and are used for filling only, so new cases belong at the end.
    const std::vector<std::vector<QPointF>> cases{
        {},
        {{10, 10}, {30, 30}},
        {{10, 10}, {20, 20}, {30, 30}},
        {{12, 12}, {12, 12}, {12, 12}},
        {{5, 20}, {60, 20}, {30, 20}},
        {{5, 5}, {nan, 20}, {30, 40}},
        {{5, 5}, {inf, 20}, {30, 40}},
        {{-40, 5}, {-10, 5}, {-20, 30}},
        {{5, 60}, {50, 60}, {20, 90}},
    };
    for (const auto& points : cases) {
        QImage image = spanTestImage();
        fillVortaneSpanPolygon(image, points, VortaneSpanShade::solid(Qt::black));
        EXPECT_EQ(image, spanTestImage()) << spanPoints(points);
    }
    // Outlines with a point that is no number, or wholly off the image, draw nothing either.
    for (const auto& points : {cases[5], cases[6], cases[7], cases[8]}) {
        QImage image = spanTestImage();
        strokeVortaneSpanOutline(image, points, 0.6, VortaneSpanShade::pixel(Qt::black));
        EXPECT_EQ(image, spanTestImage()) << spanPoints(points);
    }
    // An image of another format is left alone.
    QImage grey(16, 16, QImage::Format_Grayscale8);
    // A flat 200 differs from the black ink, so any byte written as if the image had 32-bit pixels
    // would show.
    grey.fill(200);
    const QImage before = grey;
    fillVortaneSpanPolygon(grey, std::vector<QPointF>{{0, 0}, {16, 0}, {0, 16}}, VortaneSpanShade::solid(Qt::black));
    EXPECT_EQ(grey, before);
}

// The panel's gradient against QPainter's aliased fill with the same QLinearGradient, at
// full and partial opacity, on both formats and through a device scale.
TEST(VortaneSpanFill, GradientFillMatchesQPainterGradient) {
    // The middle stop is off centre and the outer colours differ, so a gradient run the wrong way
    // or a misplaced stop changes the picture.
    const std::array<std::pair<double, QColor>, 3> stops{
        {{0.0, QColor(200, 210, 220)}, {0.48, QColor(120, 130, 140)}, {1.0, QColor(20, 40, 60)}}};
    const std::vector<QPointF> points{{6.3, 4.2}, {28.7, 2.1}, {30.2, 21.6}, {3.4, 19.8}};
    QPolygonF polygon(QList<QPointF>(points.begin(), points.end()));
    // The box runs from (3.4, 2.1) to (30.2, 21.6), so a gradient between its corners is slanted
    // and changes along rows and from row to row.
    const QRectF box = polygon.boundingRect();
    struct Case {
        QImage::Format format;
        double opacity;
        double scale;
        // The gradient's ends: across the panel, reversed, or short of it on both sides
        // (padded), steep or gentle along a row.
        QPointF start, end;
    };
    // At scale 2 the panel reaches (60.4, 43.2) and still fits the 64 by 48 image. The gradient
    // from (14, 9) to (19, 9) runs through all its stops in five pixels and is padded on both
    // sides; the one from (10, 2) to (10.5, 22) moves only about 0.00125 of its length per column.
    for (const Case& c : {Case{QImage::Format_RGB32, 1, 1, box.topLeft(), box.bottomRight()},
                          Case{QImage::Format_ARGB32_Premultiplied, 0.55, 1, box.topLeft(), box.bottomRight()},
                          Case{QImage::Format_RGB32, 0.8, 2, box.topLeft(), box.bottomRight()},
                          Case{QImage::Format_RGB32, 1, 2, box.bottomRight(), box.topLeft()},
                          Case{QImage::Format_RGB32, 1, 1, {14, 9}, {19, 9}},
                          Case{QImage::Format_ARGB32_Premultiplied, 0.7, 1, {22, 5}, {12, 18}},
                          Case{QImage::Format_RGB32, 1, 1, {10, 2}, {10.5, 22}}}) {
        QImage ours = spanTestImage(c.format), reference = spanTestImage(c.format);
        // A coloured ground instead of white paper lets errors in blending at partial opacity show
        // in all three channels.
        ours.fill(QColor(90, 200, 40));
        reference.fill(QColor(90, 200, 40));
        const QTransform scale = QTransform::fromScale(c.scale, c.scale);
        std::vector<QPointF> device;
        // Our fill takes points already in device pixels, whereas the gradient's ends stay in
        // logical units and come with the transform. QPainter gets both in logical units, so
        // scaling the points twice or the ends not at all would part the two pictures.
        for (const QPointF& p : points) device.push_back(scale.map(p));
        fillVortaneSpanPolygon(ours, device, VortaneSpanShade::linear(c.start, c.end, stops, scale, c.opacity));
        QPainter painter(&reference);
        painter.setTransform(scale);
        painter.setOpacity(c.opacity);
        painter.setRenderHint(QPainter::Antialiasing, false);
        QLinearGradient gradient(c.start, c.end);
        for (const auto& [at, colour] : stops) gradient.setColorAt(at, colour);
        painter.setPen(Qt::NoPen);
        painter.setBrush(gradient);
        painter.drawPolygon(polygon, Qt::WindingFill);
        painter.end();
        // Sorts differences into shading errors and pixels covered on one side only. At opacity
        // 0.55 a pixel missing where the panel is (120, 130, 140) differs from the ground by 0.55
        // * 100 = 55 in blue, which is above 40 and counts as an edge miss; smaller differences go
        // into worst.
        int worst = 0, edgeMisses = 0;
        for (int y = 0; y < ours.height(); ++y)
            for (int x = 0; x < ours.width(); ++x) {
                const QRgb a = ours.pixel(x, y), b = reference.pixel(x, y);
                const int d = std::max({std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                        std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                if (d > 40) ++edgeMisses;
                else worst = std::max(worst, d);
            }
        const std::string what = "opacity " + std::to_string(c.opacity) + " scale " + std::to_string(c.scale) + " from " +
                                 spanPoints({c.start, c.end});
        EXPECT_LE(worst, 3) << what;
        EXPECT_LE(edgeMisses, 8) << what;
        // The point (16, 12) lies well inside the panel, at (32, 24) under scale 2, so rounding at
        // the edges cannot decide this check.
        const QPoint inside = scale.map(QPointF(16, 12)).toPoint();
        EXPECT_NE(ours.pixel(inside), QColor(90, 200, 40).rgb()) << "the panel is drawn";
    }
}

// Short spans at every alignment against the vectors' width, each starting its own group of
// pixels: gradients that change their table entry every pixel or every few, either way along
// a row, opaque and blended.
TEST(VortaneSpanFill, GradientSpansOfEveryLengthAndAlignmentMatchQPainter) {
    const std::array<std::pair<double, QColor>, 2> stops{{{0.0, QColor(250, 20, 120)}, {1.0, QColor(10, 200, 40)}}};
    struct Case {
        const char* what;
        QPointF start, end;
        double opacity;
    };
    // The steep gradients cross their whole range in six pixels and are padded for the rest of the
    // row; the gentle ones take 60 pixels. The last one has one colour along a row and changes
    // only between rows.
    for (const Case& c : {Case{"steep", {3, 0}, {9, 0}, 1}, Case{"steep, reversed, blended", {10, 0}, {4, 0}, 0.6},
                          Case{"gentle", {0, 0}, {60, 0}, 1}, Case{"gentle, reversed, blended", {60, 0}, {0, 0}, 0.45},
                          Case{"across the rows", {0, 0}, {0, 48}, 0.7}}) {
        for (const QImage::Format format : {QImage::Format_RGB32, QImage::Format_ARGB32_Premultiplied}) {
            QImage ours = spanTestImage(format), reference = spanTestImage(format);
            ours.fill(QColor(90, 200, 40));
            reference.fill(QColor(90, 200, 40));
            QPainter painter(&reference);
            painter.setOpacity(c.opacity);
            painter.setPen(Qt::NoPen);
            QLinearGradient gradient(c.start, c.end);
            for (const auto& [at, colour] : stops) gradient.setColorAt(at, colour);
            painter.setBrush(gradient);
            // One shade serves all 48 fills of a picture, so a fill must not depend on where the
            // fill before it started or ended.
            const VortaneSpanShade shade = VortaneSpanShade::linear(c.start, c.end, stops, QTransform(), c.opacity);
            // A row each: lengths 1 to 11 from columns 0 to 7 (and 40 on).
            for (int y = 0; y < ours.height(); ++y) {
                // Row 13 starts at column 5 and is 3 long, so it covers columns 5 to 7; row 30
                // starts at 6 + 40 = 46 and is 9 long. The furthest possible end is 47 + 11 = 58,
                // inside the 64 columns. As 8 and 11 share no factor, no pairing of column offset
                // and length repeats within the 48 rows.
                const int x = y % 8 + (y >= 24 ? 40 : 0), length = 1 + y % 11;
                const QRectF box(x, y, length, 1);
                // A box one unit high on whole coordinates holds the pixel centres of exactly one
                // row and has none on its border, so the rows do not touch each other and coverage
                // is not a matter of rounding.
                const std::vector<QPointF> points{box.topLeft(), box.topRight(), box.bottomRight(), box.bottomLeft()};
                fillVortaneSpanPolygon(ours, points, shade);
                painter.drawRect(box);
            }
            painter.end();
            // Unlike the panel test this has no allowance for edges: a single pixel too many or
            // too few at either end of a span counts in full.
            int worst = 0;
            for (int y = 0; y < ours.height(); ++y)
                for (int x = 0; x < ours.width(); ++x) {
                    const QRgb a = ours.pixel(x, y), b = reference.pixel(x, y);
                    worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                      std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                }
            EXPECT_LE(worst, 3) << c.what << ", format " << format;
        }
    }
}

// A thin outline lays about the ink of QPainter's antialiased stroke of the same width, and
// only where that stroke lies, also where it leaves the image.
TEST(VortaneSpanFill, ThinOutlineCoversWhereQPainterStrokes) {
    // Black ink makes the darkness of a pixel a measure of coverage, and the partial alpha makes
    // ink laid twice on a pixel darker than ink laid once.
    const QColor ink(0, 0, 0, 160);
    for (const double width : {0.48, 0.82, 1.6}) {
        // The second outline has all four corners off the image, one beyond each border, so only
        // the middles of its sides can be seen.
        for (const std::vector<QPointF>& points :
             {std::vector<QPointF>{{6.3, 4.2}, {50.7, 9.1}, {40.2, 41.6}, {3.4, 30.8}},
              std::vector<QPointF>{{-10, 20}, {30, -6}, {75, 30}, {30, 60}}}) {
            QImage ours = spanTestImage(), reference = spanTestImage();
            strokeVortaneSpanOutline(ours, points, width, VortaneSpanShade::pixel(ink));
            QPainter painter(&reference);
            painter.setRenderHint(QPainter::Antialiasing, true);
            QPen pen(ink, width);
            // Round joins keep the reference from growing spikes at sharp corners, which would add
            // ink far from the path.
            pen.setJoinStyle(Qt::RoundJoin);
            pen.setCapStyle(Qt::RoundCap);
            painter.setPen(pen);
            painter.setBrush(Qt::NoBrush);
            painter.drawPolygon(points.data(), static_cast<int>(points.size()));
            painter.end();
            double inkOurs = 0, inkReference = 0;
            int stray = 0;
            for (int y = 0; y < ours.height(); ++y)
                for (int x = 0; x < ours.width(); ++x) {
                    // On white paper a fully covered pixel adds about 160 here, the ink's alpha,
                    // and a half covered one about 80. The sums therefore compare the amount of
                    // ink, not which pixels hold it.
                    inkOurs += 255 - qRed(ours.pixel(x, y));
                    inkReference += 255 - qRed(reference.pixel(x, y));
                    // Only pixels we inked are checked for strays; ink that is missing shows up in
                    // the ratio of the sums instead.
                    if (ours.pixel(x, y) == spanTestPaper) continue;
                    bool near = false;
                    for (int dy = -1; dy <= 1; ++dy)
                        for (int dx = -1; dx <= 1; ++dx) {
                            const int nx = x + dx, ny = y + dy;
                            if (nx >= 0 && ny >= 0 && nx < ours.width() && ny < ours.height() &&
                                reference.pixel(nx, ny) != spanTestPaper)
                                near = true;
                        }
                    if (!near) ++stray;
                }
            EXPECT_EQ(stray, 0) << "width " << width << " " << spanPoints(points);
            // A blank reference would make the ratio infinite or not a number, and both fail the
            // comparison.
            EXPECT_NEAR(inkOurs / inkReference, 1.0, 0.15) << "width " << width << " " << spanPoints(points);
        }
    }
}

// The panels drawn band by band (on the workers, and by hand at uneven band edges) lay every
// pixel as one drawing of the whole: fills of both shades and outlines of every width and
// slope, steep ones crossing the bands' edges, in order over one another, within a clip, and
// glows and a vignette over them.
TEST(VortaneSpanFill, BandsDrawExactlyWhatTheWholeDraws) {
    // A fixed seed repeats the same generator sequence on each run, so a failing drawing can be
    // reproduced.
    std::mt19937 random(7);
    // Points reach 40 pixels beyond each side of the 300 by 700 image, so shapes also cross its
    // borders and those of the clip.
    std::uniform_real_distribution<double> x(-40, 340), y(-40, 740), unit(0, 1);
    struct Panel {
        std::vector<QPointF> points;
        VortaneSpanShade shade;
        double width;
        QRgb edge;
    };
    std::vector<Panel> panels;
    for (int k = 0; k < 60; ++k) {
        Panel panel;
        // Corners and width both follow k % 4, so triangles get the 0.48 outline, quads 0.82,
        // pentagons 1.0 and hexagons 1.6.
        const int corners = 3 + k % 4;
        for (int c = 0; c < corners; ++c) panel.points.emplace_back(x(random), y(random));
        // Every third panel is translucent. Over those a row drawn by two bands, or panels laid in
        // another order, changes the colour; opaque panels alone would hide part of that.
        const QColor a = QColor::fromRgbF(unit(random), unit(random), unit(random), k % 3 ? 1.0 : 0.6);
        const QColor b = QColor::fromRgbF(unit(random), unit(random), unit(random), k % 3 ? 1.0 : 0.5);
        const std::array<std::pair<double, QColor>, 2> stops{{{0.0, a}, {1.0, b}}};
        panel.shade = VortaneSpanShade::linear(panel.points[0], panel.points[1], stops, QTransform());
        panel.width = std::array{0.48, 0.82, 1.0, 1.6}[static_cast<std::size_t>(k % 4)];
        // The alpha grows from 40 to 217 and stays below 255, so an outline pixel laid twice at a
        // band's edge would come out darker.
        panel.edge = VortaneSpanShade::pixel(QColor(0, 0, 0, 40 + 3 * k));
        panels.push_back(std::move(panel));
    }
    std::vector<VortaneRadialShade> glows;
    // Radii run from 4 to 103, so the small glows can fall within one band and the large ones span
    // several.
    for (int k = 0; k < 12; ++k)
        glows.push_back({QPointF(x(random), y(random)), 0, 4 + 9.0 * k, VortaneSpanShade::pixel(QColor(250, 240, 200, 70)), 0});
    const VortaneRadialShade vignette{QPointF(151.3, 348.8), 180, 420, 0, VortaneSpanShade::pixel(QColor(0, 0, 20, 12))};
    const QRect clip(5, 3, 290, 690);
    // The fill takes one area, but the outline takes the clip and the band apart. A band must only
    // choose which rows are written and must not alter how a line is laid, as it would if the line
    // were cut off at the band's edge.
    const auto drawPanels = [&](QImage& image, const QRect& band) {
        // A default QRect is null and stands for the whole, so the same function draws the
        // reference picture and the bands.
        const QRect area = band.isNull() ? clip : band;
        for (const Panel& panel : panels) {
            fillVortaneSpanPolygon(image, panel.points, panel.shade, area);
            strokeVortaneSpanOutline(image, panel.points, panel.width, panel.edge, clip, band);
        }
        for (const VortaneRadialShade& glow : glows) fillVortaneSpanRadial(image, glow, glow.to, area);
        // The vignette has full colour beyond its outer radius, so its reach has no limit, while a
        // glow ends at its own radius.
        fillVortaneSpanRadial(image, vignette, std::numeric_limits<double>::infinity(), area);
    };
    QImage whole(300, 700, QImage::Format_RGB32);
    whole.fill(spanTestPaper);
    drawPanels(whole, {});
    QImage byHand = whole.copy();
    byHand.fill(spanTestPaper);
    // The rows are 3, 40, 41, 304 and 693, which gives bands 37, 1, 263 and 389 high, one of them
    // a single row. QRect::bottom is the last row inside, so 1 is added to make the final edge
    // exclusive like the others.
    const std::array<int, 5> edges{clip.top(), clip.top() + 37, clip.top() + 38, clip.top() + 301, clip.bottom() + 1};
    for (std::size_t k = 0; k + 1 < edges.size(); ++k)
        drawPanels(byHand, QRect(clip.left(), edges[k], clip.width(), edges[k + 1] - edges[k]));
    QImage onWorkers = byHand.copy();
    onWorkers.fill(spanTestPaper);
    // The callback only reads the panels, glows, vignette and clip it captures, so drawing several
    // bands at a time shares nothing that is written except the image.
    forVortaneSpanBands(onWorkers, clip, drawPanels);
    for (const auto& [name, image] : {std::pair{"by hand", &byHand}, std::pair{"on the workers", &onWorkers}}) {
        int differing = 0;
        for (int row = 0; row < whole.height(); ++row)
            for (int column = 0; column < whole.width(); ++column)
                differing += image->pixel(column, row) != whole.pixel(column, row);
        EXPECT_EQ(differing, 0) << name;
    }
    // This pixel lies about two units from the vignette's centre, far within its inner radius of
    // 180, so its colour has to come from a panel or a glow.
    EXPECT_NE(whole.pixel(150, 350), spanTestPaper);
}

// A glow (a disc shading out from its centre) and a vignette (a rim beyond an inner circle,
// over the whole image) lay the colours of QPainter's radial gradients, at a device scale and
// within a clip, and touch nothing where the gradient is transparent.
TEST(VortaneSpanFill, RadialShadeMatchesQPainterRadialGradient) {
    const QColor glowCentre(250, 240, 230, 90), rim(10, 20, 30, 200);
    struct Case {
        const char* what;
        bool glow;
        double scale;
        QRect clip;
        QPointF centre;
    };
    // The rows are walked out from the centre's column on either side: centres on a pixel's
    // centre or corner, clips through the centre's column or wholly beside the centre.
    for (const Case& c : {Case{"glow", true, 1, {}, {13.3, 11.7}},
                          Case{"glow at 2x, clipped", true, 2, QRect(10, 8, 30, 25), {13.3, 11.7}},
                          Case{"glow on a pixel centre, clipped through it", true, 1, QRect(13, 0, 30, 48), {13.5, 11.5}},
                          Case{"glow left of the clip", true, 1, QRect(20, 0, 40, 48), {17, 12}},
                          Case{"vignette", false, 1, {}, {16, 12}},
                          Case{"vignette at 2x, clipped", false, 2, QRect(0, 0, 40, 20), {16, 12}},
                          Case{"vignette on a pixel centre", false, 1, {}, {20.5, 17.5}},
                          Case{"vignette right of the clip", false, 1, QRect(0, 0, 11, 48), {16, 12}}}) {
        QImage ours = spanTestImage(QImage::Format_ARGB32_Premultiplied), reference = ours;
        ours.fill(QColor(90, 200, 40));
        reference.fill(QColor(90, 200, 40));
        const QPointF centre = c.centre;
        // For the vignette a QRadialGradient with focal radius 5 and radius 21 puts a stop t at 5
        // + t * 16. Its transparent stop at 0.58 is therefore at distance 14.28, which is what
        // shade.from gets, or 28.56 at scale 2.
        const double radius = c.glow ? 9.6 : 21, inner = c.glow ? 0 : 5;
        const double opacity = 0.8;
        // Just one end gets a colour below: the inner one for a glow, the outer one for a
        // vignette. The other keeps its default and has to act as transparent for the pictures to
        // match.
        VortaneRadialShade shade;
        shade.centre = centre * c.scale;
        shade.from = (c.glow ? 0 : inner + 0.58 * (radius - inner)) * c.scale;
        shade.to = radius * c.scale;
        (c.glow ? shade.inner : shade.outer) = VortaneSpanShade::pixel(c.glow ? glowCentre : rim, opacity);
        fillVortaneSpanRadial(ours, shade, c.glow ? shade.to : std::numeric_limits<double>::infinity(), c.clip);
        QPainter painter(&reference);
        // An empty rectangle in a case means no clip, whereas QPainter would clip everything away
        // with it. The clip is set before the scale because it is in device pixels; set
        // afterwards, QRect(10, 8, 30, 25) would become 60 by 50 from (20, 16).
        if (!c.clip.isEmpty()) painter.setClipRect(c.clip);
        painter.scale(c.scale, c.scale);
        painter.setOpacity(opacity);
        painter.setRenderHint(QPainter::Antialiasing, true);
        painter.setPen(Qt::NoPen);
        if (c.glow) {
            QRadialGradient gradient(centre, radius);
            gradient.setColorAt(0, glowCentre);
            // QPainter by default interpolates premultiplied colours, so the red, green and blue
            // of a transparent stop have no effect: black here and white in the vignette both fade
            // out without a tint.
            gradient.setColorAt(1, QColor(0, 0, 0, 0));
            painter.setBrush(gradient);
            painter.drawEllipse(centre, radius, radius);
        } else {
            QRadialGradient gradient(centre, radius, centre, inner);
            gradient.setColorAt(0.58, QColor(255, 255, 255, 0));
            gradient.setColorAt(1, rim);
            painter.fillRect(QRectF(0, 0, 64, 48), gradient);
        }
        painter.end();
        int worst = 0, changed = 0;
        for (int y = 0; y < ours.height(); ++y)
            for (int x = 0; x < ours.width(); ++x) {
                const QRgb a = ours.pixel(x, y), b = reference.pixel(x, y);
                worst = std::max({worst, std::abs(qRed(a) - qRed(b)), std::abs(qGreen(a) - qGreen(b)),
                                  std::abs(qBlue(a) - qBlue(b)), std::abs(qAlpha(a) - qAlpha(b))});
                if (a != QColor(90, 200, 40).rgb()) ++changed;
                if (!c.clip.isEmpty() && !c.clip.contains(x, y)) {
                    // An assertion, so the first pixel written outside the clip ends the test
                    // instead of reporting hundreds.
                    ASSERT_EQ(a, QColor(90, 200, 40).rgb()) << c.what;
                }
            }
        EXPECT_LE(worst, 3) << c.what;
        EXPECT_GT(changed, 40) << c.what << ": the shade is drawn";
        if (!c.glow) {
            EXPECT_EQ(ours.pixel((centre * c.scale).toPoint()), QColor(90, 200, 40).rgb()) << "within the rim nothing";
        }
    }
    // Nothing for a centre off the numbers or a shade transparent at both ends.
    QImage image = spanTestImage();
    VortaneRadialShade broken;
    broken.centre = QPointF(std::numeric_limits<double>::quiet_NaN(), 4);
    broken.inner = VortaneSpanShade::pixel(glowCentre);
    fillVortaneSpanRadial(image, broken, 100);
    // Zero at both ends is a fully transparent pixel, so even a disc well inside the image must
    // leave the paper as it is.
    fillVortaneSpanRadial(image, VortaneRadialShade{QPointF(10, 10), 0, 5, 0, 0}, 100);
    EXPECT_EQ(image, spanTestImage());
}

// Filled and stroked within a clip rectangle: nothing outside it changes, and inside it the
// same pixels as without the clip.
// A radial shade's colour is a function of the distance alone: around a centre on a pixel
// corner every pixel equals its mirror images and its transpose, wherever a row's run of one
// colour ends. Faint and strong colours, glows and vignettes, narrow and wide ramps.
TEST(VortaneSpanFill, RadialShadeDependsOnTheDistanceAlone) {
    constexpr int side = 96;
    // With the centre at 48, column 10 has its pixel centre 37.5 to the left and its mirror,
    // column 85, 37.5 to the right. The distances are exactly equal, so the colours may be
    // compared without a tolerance.
    const QPointF centre(side / 2.0, side / 2.0);
    // An alpha of 9 moves no channel of this ground by more than about 6 levels, so rows hold long
    // runs of one colour; the stronger colours give short runs.
    for (const QColor& colour : {QColor(10, 20, 30, 9), QColor(10, 20, 30, 200), QColor(250, 240, 230, 90)})
        for (const auto& [from, to, glow] : {std::tuple{0.0, 40.0, true}, std::tuple{0.0, 3.5, true},
                                             std::tuple{20.0, 60.0, false}, std::tuple{30.5, 31.0, false},
                                             std::tuple{-5.0, 70.0, false}}) {
            QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
            image.fill(QColor(90, 200, 40));
            VortaneRadialShade shade;
            shade.centre = centre;
            shade.from = from;
            shade.to = to;
            (glow ? shade.inner : shade.outer) = VortaneSpanShade::pixel(colour);
            fillVortaneSpanRadial(image, shade, glow ? to : std::numeric_limits<double>::infinity());
            int asymmetric = 0, changed = 0;
            for (int y = 0; y < side; ++y)
                for (int x = 0; x < side; ++x) {
                    // Swapping x and y is valid because the image is square. Left-right,
                    // top-bottom and diagonal mirrors together tie each pixel to its seven
                    // counterparts.
                    const QRgb here = image.pixel(x, y);
                    changed += here != QColor(90, 200, 40).rgb();
                    asymmetric += here != image.pixel(side - 1 - x, y) || here != image.pixel(x, side - 1 - y) ||
                                  here != image.pixel(y, x);
                }
            EXPECT_EQ(asymmetric, 0) << colour.name(QColor::HexArgb).toStdString() << " " << from << " to " << to;
            EXPECT_GT(changed, 0) << colour.name(QColor::HexArgb).toStdString() << " " << from << " to " << to;
        }
}

TEST(VortaneSpanFill, AClipKeepsEveryPixelOutsideIt) {
    // Corners lie beyond the left, right and lower borders, so the clip has to work together with
    // the cut at the image's own edge.
    const std::vector<QPointF> points{{-6.3, 4.2}, {70.7, 9.1}, {40.2, 60.6}, {3.4, 30.8}};
    const QRect clip(9, 7, 30, 21);
    QImage whole = spanTestImage(), clipped = spanTestImage();
    for (QImage* image : {&whole, &clipped}) {
        // A null rectangle asks for no clip, so both images go through the same calls in the same
        // order and differ in the area alone.
        const QRect area = image == &clipped ? clip : QRect();
        fillVortaneSpanPolygon(*image, points, VortaneSpanShade::solid(QColor(40, 80, 120)), area);
        strokeVortaneSpanOutline(*image, points, 0.7, VortaneSpanShade::pixel(QColor(200, 0, 0, 180)), area);
        strokeVortaneSpanOutline(*image, points, 1.7, VortaneSpanShade::pixel(QColor(0, 200, 0, 120)), area);
    }
    for (int y = 0; y < whole.height(); ++y)
        for (int x = 0; x < whole.width(); ++x) {
            const QRgb expected = clip.contains(x, y) ? whole.pixel(x, y) : spanTestPaper;
            ASSERT_EQ(clipped.pixel(x, y), expected) << x << ", " << y;
        }
}

TEST(VortaneSpanFill, SpansGoStraightOnlyIntoAPlainRasterImage) {
    // Must come first: QPixmap, used at the end, needs a running GUI application.
    uiApplication();
    QImage image = spanTestImage(QImage::Format_ARGB32_Premultiplied);
    {
        // The painter refuses or accepts according to its state at the moment of the question, so
        // the target is asked for anew after each change instead of being kept.
        QPainter painter(&image);
        EXPECT_EQ(vortaneSpanTarget(painter).image, &image);
        EXPECT_EQ(vortaneSpanTarget(painter).clip, image.rect());
        painter.setTransform(QTransform::fromScale(2, 2).rotate(10));
        EXPECT_EQ(vortaneSpanTarget(painter).image, &image) << "an affine transform maps the points";
        painter.setClipRect(QRect(0, 0, 10, 10));
        EXPECT_FALSE(vortaneSpanTarget(painter)) << "a clip";
        // The clip is switched off again so that the refusal below can come from the composition
        // mode alone.
        painter.setClipping(false);
        painter.setCompositionMode(QPainter::CompositionMode_Multiply);
        EXPECT_FALSE(vortaneSpanTarget(painter)) << "another composition";
    }
    QImage grey(8, 8, QImage::Format_Grayscale8);
    QPainter greyPainter(&grey);
    EXPECT_FALSE(vortaneSpanTarget(greyPainter));
    greyPainter.end();
    // A pixmap is not a QImage, even where the platform keeps its pixels in one, so the spans must
    // leave it to the painter.
    QPixmap pixmap(8, 8);
    QPainter pixmapPainter(&pixmap);
    EXPECT_FALSE(vortaneSpanTarget(pixmapPainter));
}

}  // namespace
}  // namespace tarvello::testing
