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
    bool covered(int x, int y) const;
    // Fills every pixel of the clip that is not covered with `shade` (a solid one).
    void fillUncovered(QImage& image, const VortaneSpanShade& shade) const;

private:
    void mark(int y, int from, int to);

    QRect clip_;
    int words_ = 0;
    std::vector<std::uint64_t> bits_;
};

}  // namespace tarvello
