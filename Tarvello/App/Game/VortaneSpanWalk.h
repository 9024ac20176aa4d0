#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <vector>

#include <QtCore/QPointF>
#include <QtCore/QRect>

namespace tarvello {

// The spans of a polygon (device pixels, nonzero winding) as QPainter's aliased fill takes
// them: on every row whose centre lies inside, the columns whose centres lie in each inside
// stretch, clipped to `area`. `visit(y, from, to)` gets each non-empty run and
// `rowDone(y, endRow)` follows every row walked; a point that is not finite yields none. One
// walk for the fill and for whatever must know what it covers.
struct VortaneSpanRowsIgnored {
    void operator()(int, int) const {}
};
template <typename Visit, typename RowDone = VortaneSpanRowsIgnored>
void walkVortaneSpans(std::span<const QPointF> points, const QRect& area, Visit&& visit, RowDone&& rowDone = {}) {
    struct Edge {
        double top, bottom, x, slope;
        int direction;
    };
    struct Crossing {
        double x;
        int direction;
    };
    if (points.size() < 3 || area.isEmpty()) return;
    const int left = area.left(), right = area.right() + 1;
    // Short polygons keep their edges on the stack.
    constexpr std::size_t inlineEdges = 16;
    std::array<Edge, inlineEdges> edgeStore;
    std::array<Crossing, inlineEdges> crossingStore;
    std::vector<Edge> edgeHeap;
    std::vector<Crossing> crossingHeap;
    Edge* edges = edgeStore.data();
    Crossing* crossings = crossingStore.data();
    if (points.size() > inlineEdges) {
        edgeHeap.resize(points.size());
        crossingHeap.resize(points.size());
        edges = edgeHeap.data();
        crossings = crossingHeap.data();
    }
    std::size_t edgeCount = 0;
    double top = std::numeric_limits<double>::infinity(), bottom = -top;
    for (std::size_t i = 0; i < points.size(); ++i) {
        const QPointF a = points[i], b = points[(i + 1) % points.size()];
        if (!std::isfinite(a.x()) || !std::isfinite(a.y())) return;
        if (a.y() == b.y()) continue;
        const bool down = b.y() > a.y();
        const QPointF& upper = down ? a : b;
        const QPointF& lower = down ? b : a;
        const double slope = (lower.x() - upper.x()) / (lower.y() - upper.y());
        if (!std::isfinite(slope)) continue;
        edges[edgeCount++] = {upper.y(), lower.y(), upper.x(), slope, down ? 1 : -1};
        top = std::min(top, upper.y());
        bottom = std::max(bottom, lower.y());
    }
    if (edgeCount < 2) return;
    // Rows whose centre lies in (top, bottom]; columns likewise, floor(x + 0.5) onwards.
    const auto rowAt = [&](double y) {
        return static_cast<int>(
            std::clamp(std::floor(y + 0.5), static_cast<double>(area.top()), static_cast<double>(area.bottom() + 1)));
    };
    const auto columnAt = [&](double x) {
        return static_cast<int>(std::clamp(std::floor(x + 0.5), static_cast<double>(left), static_cast<double>(right)));
    };
    const int firstRow = rowAt(top), endRow = rowAt(bottom);
    for (int y = firstRow; y < endRow; ++y) {
        const double centre = y + 0.5;
        std::size_t count = 0;
        for (std::size_t e = 0; e < edgeCount; ++e) {
            const Edge& edge = edges[e];
            if (centre <= edge.top || centre > edge.bottom) continue;
            crossings[count++] = {edge.x + (centre - edge.top) * edge.slope, edge.direction};
        }
        if (count < 2) {
            rowDone(y, endRow);
            continue;
        }
        std::sort(crossings, crossings + count, [](const Crossing& a, const Crossing& b) { return a.x < b.x; });
        int winding = 0;
        double from = 0;
        for (std::size_t c = 0; c < count; ++c) {
            const int before = winding;
            winding += crossings[c].direction;
            if (before == 0 && winding != 0) {
                from = crossings[c].x;
            } else if (before != 0 && winding == 0) {
                const int a = columnAt(from), b = columnAt(crossings[c].x);
                if (a < b) visit(y, a, b);
            }
        }
        rowDone(y, endRow);
    }
}

}  // namespace tarvello
