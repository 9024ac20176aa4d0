#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include <QtCore/QPointF>
#include <QtCore/QRect>
#include <QtGui/QImage>

namespace tarvello {

struct VortaneSpanShade;

// Which pixels of a clip a set of polygons covers, by the aliased fill's own rule (pixel
// centres inside, nonzero winding): a frame whose opaque walls cover most of it needs its
// background only where none of them lands.
class VortaneSpanCoverage {
public:
    explicit VortaneSpanCoverage(QRect clip);

    // Marks every pixel `fillVortaneSpanPolygon` with the same points and clip would write.
    void add(std::span<const QPointF> points);
    // Adds polygons drawn in this order, each an opaque fill with an edge up to its width wide
    // along its outline, and gives for each whether the fills after it cover every pixel it
    // could touch: one that leaves no trace when all of them are drawn. Added nearest first.
    std::vector<char> addHidingCovered(std::span<const std::vector<QPointF>> polygons, std::span<const double> edgeWidths);
    bool covered(int x, int y) const;
    // Whether every pixel of `rect` within the clip is covered (true when none lies within).
    bool covers(QRect rect) const;
    // Fills every pixel of the clip that is not covered with `shade` (a solid one).
    void fillUncovered(QImage& image, const VortaneSpanShade& shade) const;

private:
    void mark(int y, int from, int to);

    QRect clip_;
    int words_ = 0;
    std::vector<std::uint64_t> bits_;
};

// Over horizontal bands of `clip` at once (as `forVortaneSpanBands` runs them), each band
// with a coverage of its own rows: with `hide`, which polygons `addHidingCovered` of the whole
// clip would give as hidden (none otherwise), and `background`, when given, filled into the
// image wherever no polygon added lands, as the whole clip's `fillUncovered` fills it.
std::vector<char> coverVortaneSpansInBands(QImage& image, QRect clip, std::span<const std::vector<QPointF>> polygons,
                                           std::span<const double> edgeWidths, bool hide,
                                           const VortaneSpanShade* background);

}  // namespace tarvello
