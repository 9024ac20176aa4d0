#include "Tarvello/App/Game/VortaneSpanFill.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>

namespace tarvello {

namespace {

// x * a / 255 on the four bytes at once, rounded as Qt's raster engine rounds.
inline std::uint32_t spanByteMul(std::uint32_t x, std::uint32_t a) {
    std::uint32_t t = (x & 0xff00ffU) * a;
    t = (t + ((t >> 8) & 0xff00ffU) + 0x800080U) >> 8;
    t &= 0xff00ffU;
    x = ((x >> 8) & 0xff00ffU) * a;
    x = x + ((x >> 8) & 0xff00ffU) + 0x800080U;
    x &= 0xff00ff00U;
    return x | t;
}

inline std::uint32_t spanSourceOver(std::uint32_t dst, std::uint32_t src) {
    return src + spanByteMul(dst, 255 - qAlpha(src));
}

struct SpanEdge {
    double top, bottom, x, slope;
    int direction;
};

struct SpanCrossing {
    double x;
    int direction;
};

// Pixels whose centre lies in (from, to], as Qt's aliased fill takes them: columns
// floor(from + 0.5) to floor(to + 0.5) - 1.
inline int spanFirstColumn(double x, int left, int right) {
    return static_cast<int>(std::clamp(std::floor(x + 0.5), static_cast<double>(left), static_cast<double>(right)));
}

// The clip within the image; the whole image when empty.
QRect spanClip(const QImage& image, const QRect& clip) {
    return clip.isEmpty() ? image.rect() : clip.intersected(image.rect());
}

template <bool Opaque>
inline void spanPut(std::uint32_t* row, int from, int to, std::uint32_t c) {
    if constexpr (Opaque) std::fill(row + from, row + to, c);
    else
        for (int i = from; i < to; ++i) row[i] = spanSourceOver(row[i], c);
}

// A colour component of 0 ... 1 as its byte, rounded.
inline int spanByte(double v) { return static_cast<int>(std::clamp(v * 255 + 0.5, 0.0, 255.0)); }

inline std::int64_t spanCeilDiv(std::int64_t a, std::int64_t b) { return a <= 0 ? 0 : (a + b - 1) / b; }

// The gradient's table index in 16.16 fixed point, stepped along the span: the parts padded
// to either end of the table are solid runs, the rest one lookup a pixel without a clamp.
template <bool Opaque>
void fillSpanRun(std::uint32_t* row, int from, int to, double t, const VortaneSpanShade& shade) {
    constexpr int last = VortaneSpanShade::steps - 1;
    const std::uint32_t* table = shade.table.data();
    // Held to a range no span can walk out of (a steeper step pads at the next pixel regardless).
    const double limit = 0x1p46;
    const auto u = static_cast<std::int64_t>(std::clamp((t * last + 0.5) * 65536, -limit, limit));
    const auto step = static_cast<std::int64_t>(std::clamp(shade.tx * last * 65536, -limit, limit));
    const std::int64_t end = std::int64_t{last + 1} << 16;
    const std::int64_t n = to - from;
    if (step == 0) {
        spanPut<Opaque>(row, from, to, table[std::clamp<std::int64_t>(u >> 16, 0, last)]);
        return;
    }
    // Pixels [0, low) padded with one end, [low, high) within the table, [high, n) the other.
    std::int64_t low = 0, high = 0;
    std::uint32_t first = 0, second = 0;
    if (step > 0) {
        low = std::min(n, spanCeilDiv(-u, step));
        high = std::clamp(spanCeilDiv(end - u, step), low, n);
        first = table[0], second = table[last];
    } else {
        low = std::min(n, u >= end ? spanCeilDiv(u - end + 1, -step) : 0);
        high = std::clamp(u >= 0 ? spanCeilDiv(u + 1, -step) : 0, low, n);
        first = table[last], second = table[0];
    }
    spanPut<Opaque>(row, from, from + static_cast<int>(low), first);
    std::int64_t v = u + low * step;
    for (int i = from + static_cast<int>(low), stop = from + static_cast<int>(high); i < stop; ++i, v += step) {
        const std::uint32_t c = table[v >> 16];
        if constexpr (Opaque) row[i] = c;
        else row[i] = spanSourceOver(row[i], c);
    }
    spanPut<Opaque>(row, from + static_cast<int>(high), to, second);
}

void fillSpanRow(std::uint32_t* row, int from, int to, double t, const VortaneSpanShade& shade) {
    if (shade.tx == 0) {
        constexpr int last = VortaneSpanShade::steps - 1;
        const std::uint32_t c = shade.table[static_cast<std::size_t>(std::clamp(t * last + 0.5, 0.0, double(last)))];
        if (shade.opaque) spanPut<true>(row, from, to, c);
        else spanPut<false>(row, from, to, c);
        return;
    }
    if (shade.opaque) fillSpanRun<true>(row, from, to, t, shade);
    else fillSpanRun<false>(row, from, to, t, shade);
}

}  // namespace

QRgb VortaneSpanShade::pixel(const QColor& colour, double opacity) {
    float r = 0, g = 0, b = 0, a = 0;
    colour.getRgbF(&r, &g, &b, &a);
    const double alpha = a * std::clamp(opacity, 0.0, 1.0);
    return qRgba(spanByte(r * alpha), spanByte(g * alpha), spanByte(b * alpha), spanByte(alpha));
}

VortaneSpanShade VortaneSpanShade::solid(const QColor& colour, double opacity) {
    VortaneSpanShade shade;
    shade.table.fill(pixel(colour, opacity));
    shade.opaque = qAlpha(shade.table[0]) == 255;
    return shade;
}

VortaneSpanShade VortaneSpanShade::linear(QPointF start, QPointF end, std::span<const std::pair<double, QColor>> stops,
                                          const QTransform& transform, double opacity) {
    VortaneSpanShade shade;
    const QPointF d = end - start;
    const double lengthSquared = d.x() * d.x() + d.y() * d.y();
    bool invertible = false;
    const QTransform inverse = transform.inverted(&invertible);
    if (lengthSquared > 0 && invertible) {
        // t(q) = (q - start) . d / |d|^2 with q the pixel centre mapped back to the painter.
        const double k = 1 / lengthSquared;
        shade.tx = k * (d.x() * inverse.m11() + d.y() * inverse.m12());
        shade.ty = k * (d.x() * inverse.m21() + d.y() * inverse.m22());
        shade.t0 = k * (d.x() * (inverse.dx() - start.x()) + d.y() * (inverse.dy() - start.y()));
    }
    const double alpha = std::clamp(opacity, 0.0, 1.0);
    // The stops premultiplied once, then interpolated premultiplied as Qt's gradient tables are.
    struct Stop {
        double at, r, g, b, a;
    };
    std::array<Stop, 8> premultiplied{};
    const std::size_t stopCount = std::min(stops.size(), premultiplied.size());
    for (std::size_t i = 0; i < stopCount; ++i) {
        float r = 0, g = 0, b = 0, a = 0;
        stops[i].second.getRgbF(&r, &g, &b, &a);
        premultiplied[i] = {stops[i].first, r * a * alpha, g * a * alpha, b * a * alpha, a * alpha};
    }
    std::size_t next = 0;
    for (std::size_t k = 0; k < shade.table.size(); ++k) {
        const double t = static_cast<double>(k) / (steps - 1);
        while (next < stopCount && premultiplied[next].at <= t) ++next;
        Stop c{};
        if (stopCount == 0) c = {};
        else if (next == 0) c = premultiplied[0];
        else if (next == stopCount) c = premultiplied[stopCount - 1];
        else {
            const Stop& a = premultiplied[next - 1];
            const Stop& b = premultiplied[next];
            const double f = b.at > a.at ? (t - a.at) / (b.at - a.at) : 1;
            c = {t, a.r + f * (b.r - a.r), a.g + f * (b.g - a.g), a.b + f * (b.b - a.b), a.a + f * (b.a - a.a)};
        }
        shade.table[k] = qRgba(spanByte(c.r), spanByte(c.g), spanByte(c.b), spanByte(c.a));
        if (qAlpha(shade.table[k]) != 255) shade.opaque = false;
    }
    return shade;
}

void fillVortaneSpanPolygon(QImage& image, std::span<const QPointF> points, const VortaneSpanShade& shade, QRect clip) {
    if (points.size() < 3 || image.isNull()) return;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) return;
    const QRect area = spanClip(image, clip);
    if (area.isEmpty()) return;
    const int left = area.left(), right = area.right() + 1;
    // Short polygons keep their edges on the stack.
    constexpr std::size_t inlineEdges = 16;
    std::array<SpanEdge, inlineEdges> edgeStore;
    std::array<SpanCrossing, inlineEdges> crossingStore;
    std::vector<SpanEdge> edgeHeap;
    std::vector<SpanCrossing> crossingHeap;
    SpanEdge* edges = edgeStore.data();
    SpanCrossing* crossings = crossingStore.data();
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
    // Rows whose centre lies in (top, bottom].
    const auto rowAt = [&](double y) {
        return static_cast<int>(std::clamp(std::floor(y + 0.5), static_cast<double>(area.top()),
                                           static_cast<double>(area.bottom() + 1)));
    };
    const int firstRow = rowAt(top), endRow = rowAt(bottom);
    const qsizetype stride = image.bytesPerLine();
    uchar* bits = image.bits();
    for (int y = firstRow; y < endRow; ++y) {
        const double centre = y + 0.5;
        std::size_t count = 0;
        for (std::size_t e = 0; e < edgeCount; ++e) {
            const SpanEdge& edge = edges[e];
            if (centre <= edge.top || centre > edge.bottom) continue;
            crossings[count++] = {edge.x + (centre - edge.top) * edge.slope, edge.direction};
        }
        if (count < 2) continue;
        std::sort(crossings, crossings + count, [](const SpanCrossing& a, const SpanCrossing& b) { return a.x < b.x; });
        auto* row = reinterpret_cast<std::uint32_t*>(bits + stride * y);
        const double rowT = shade.ty * centre + shade.t0;
        int winding = 0;
        double from = 0;
        for (std::size_t c = 0; c < count; ++c) {
            const int before = winding;
            winding += crossings[c].direction;
            if (before == 0 && winding != 0) {
                from = crossings[c].x;
            } else if (before != 0 && winding == 0) {
                const int a = spanFirstColumn(from, left, right), b = spanFirstColumn(crossings[c].x, left, right);
                if (a < b) fillSpanRow(row, a, b, rowT + shade.tx * (a + 0.5), shade);
            }
        }
    }
}

namespace {

// Length of [a0, a1] within [b0, b1].
inline double spanOverlap(double a0, double a1, double b0, double b1) {
    return std::max(0.0, std::min(a1, b1) - std::max(a0, b0));
}

// One segment, walked along its major axis: each step (a pixel column of an x-major line)
// covers the pixels across it by the line's extent there; the step's share of the
// segment's length takes the ends. Up to a pixel wide it is drawn as Qt draws such pens:
// a line one pixel across at the width's opacity; wider, by the area it covers.
void strokeSpanSegment(QImage& image, const QRect& area, QPointF from, QPointF to, double width, QRgb colour) {
    const bool xMajor = std::abs(to.x() - from.x()) >= std::abs(to.y() - from.y());
    // In the walked frame u runs along the major axis and v across it.
    const double u0 = xMajor ? from.x() : from.y(), v0 = xMajor ? from.y() : from.x();
    const double u1 = xMajor ? to.x() : to.y(), v1 = xMajor ? to.y() : to.x();
    const double du = u1 - u0, dv = v1 - v0;
    if (!(std::abs(du) > 1e-9)) return;
    const double uMin = std::min(u0, u1), uMax = std::max(u0, u1);
    const double across = width <= 1 ? 1 : width * std::sqrt(du * du + dv * dv) / std::abs(du);
    const double weight = std::min(width, 1.0);
    const int uStart = xMajor ? area.left() : area.top(), uLimit = (xMajor ? area.right() : area.bottom()) + 1;
    const int vStart = xMajor ? area.top() : area.left(), vLimit = (xMajor ? area.bottom() : area.right()) + 1;
    const int firstU = static_cast<int>(std::clamp(std::floor(uMin), double(uStart), double(uLimit)));
    const int endU = static_cast<int>(std::clamp(std::floor(uMax) + 1, double(uStart), double(uLimit)));
    uchar* bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    const auto blend = [&](int u, int v, std::uint32_t level) {
        if (level == 0 || v < vStart || v >= vLimit) return;
        const int x = xMajor ? u : v, y = xMajor ? v : u;
        auto* pixel = reinterpret_cast<std::uint32_t*>(bits + stride * y) + x;
        *pixel = spanSourceOver(*pixel, spanByteMul(colour, level));
    };
    const double slope = dv / du;
    // Columns wholly within the segment, up to a pixel wide: the line's low side stepped in
    // 16.16 fixed point, without a floor or a conversion per column.
    const int wholeFrom = std::max(firstU, static_cast<int>(std::ceil(uMin)));
    const int wholeTo = std::min(endU, static_cast<int>(std::floor(uMax)));
    const bool stepped = width <= 1 && wholeFrom < wholeTo && std::abs(slope) <= 1.0 + 1e-9;
    if (stepped) {
        const auto level = static_cast<std::uint32_t>(std::min(weight * 255 + 0.5, 255.0));
        const double startLow = v0 + (wholeFrom + 0.5 - u0) * slope - 0.5;
        // Offset so the shift floors negative positions as well; the reach keeps them small.
        constexpr std::int64_t bias = std::int64_t{1} << 40;
        std::int64_t low = static_cast<std::int64_t>(std::llround(startLow * 65536)) + bias;
        const auto step = static_cast<std::int64_t>(std::llround(slope * 65536));
        for (int u = wholeFrom; u < wholeTo; ++u, low += step) {
            const int v = static_cast<int>((low >> 16) - (bias >> 16));
            const auto f = static_cast<std::uint32_t>(low & 0xffff);
            blend(u, v, ((65536 - f) * level + 32768) >> 16);
            blend(u, v + 1, (f * level + 32768) >> 16);
        }
    }
    for (int u = firstU; u < endU; ++u) {
        if (stepped && u >= wholeFrom && u < wholeTo) {
            u = wholeTo - 1;
            continue;
        }
        const double share = spanOverlap(u, u + 1, uMin, uMax);
        if (share <= 0) continue;
        const double centre = v0 + (std::clamp(u + 0.5, uMin, uMax) - u0) * dv / du;
        const double low = centre - across / 2, high = centre + across / 2;
        if (width <= 1) {
            // One pixel across: the two pixels it straddles, without a loop.
            const double lowFloor = std::floor(low);
            const int v = static_cast<int>(lowFloor);
            const double f = low - lowFloor;
            const double scale = share * weight * 255;
            blend(u, v, static_cast<std::uint32_t>(std::min((1 - f) * scale + 0.5, 255.0)));
            blend(u, v + 1, static_cast<std::uint32_t>(std::min(f * scale + 0.5, 255.0)));
            continue;
        }
        const int firstV = static_cast<int>(std::clamp(std::floor(low), double(vStart), double(vLimit)));
        const int endV = static_cast<int>(std::clamp(std::floor(high) + 1, double(vStart), double(vLimit)));
        for (int v = firstV; v < endV; ++v) {
            const double cover = std::min(spanOverlap(v, v + 1, low, high) * share * weight, 1.0);
            blend(u, v, static_cast<std::uint32_t>(cover * 255 + 0.5));
        }
    }
}

}  // namespace

void strokeVortaneSpanOutline(QImage& image, std::span<const QPointF> points, double width, QRgb colour, QRect clip) {
    if (points.size() < 2 || image.isNull() || !(width > 0) || qAlpha(colour) == 0) return;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) return;
    for (const QPointF& p : points)
        if (!std::isfinite(p.x()) || !std::isfinite(p.y())) return;
    const QRect area = spanClip(image, clip);
    if (area.isEmpty()) return;
    // A segment reaching far beyond the clip is cut to its part near it first.
    const QRectF reach = QRectF(area).adjusted(-2 - width, -2 - width, 2 + width, 2 + width);
    for (std::size_t i = 0; i < points.size(); ++i) {
        QPointF a = points[i], b = points[(i + 1) % points.size()];
        if (points.size() == 2 && i == 1) break;
        // Liang-Barsky against the reach.
        double t0 = 0, t1 = 1;
        const double dx = b.x() - a.x(), dy = b.y() - a.y();
        bool inside = true;
        for (const auto& [p, q] : {std::pair{-dx, a.x() - reach.left()}, std::pair{dx, reach.right() - a.x()},
                                   std::pair{-dy, a.y() - reach.top()}, std::pair{dy, reach.bottom() - a.y()}}) {
            if (p == 0) {
                if (q < 0) inside = false;
                continue;
            }
            const double r = q / p;
            if (p < 0) t0 = std::max(t0, r);
            else t1 = std::min(t1, r);
        }
        if (!inside || t0 > t1) continue;
        const QPointF from = a + (b - a) * t0, to = a + (b - a) * t1;
        strokeSpanSegment(image, area, from, to, width, colour);
    }
}

void fillVortaneSpanRadial(QImage& image, const VortaneRadialShade& shade, double reach, QRect clip) {
    if (image.isNull()) return;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) return;
    const double cx = shade.centre.x(), cy = shade.centre.y();
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(shade.from) || !std::isfinite(shade.to)) return;
    if (!(reach > 0) || (shade.inner == 0 && shade.outer == 0)) return;
    const QRect area = spanClip(image, clip);
    if (area.isEmpty()) return;
    // Where the padded ends are transparent nothing is drawn: beyond `to` and within `from`.
    const double outerLimit = shade.outer == 0 ? std::min(reach, shade.to) : reach;
    const double innerLimit = shade.inner == 0 ? shade.from : -1.0;
    if (!(outerLimit > 0) || outerLimit <= innerLimit) return;
    const double span = shade.to - shade.from;
    // The blend weight, 0 at the inner colour to 255 at the outer, per pixel of distance.
    const float scale = span > 0 ? static_cast<float>(255.0 / span) : 1e30f;
    const float start = static_cast<float>(shade.from);
    // The colour for each blend weight, once per fill rather than once per pixel.
    std::array<std::uint32_t, 256> colours{};
    for (std::uint32_t w = 0; w < 256; ++w) colours[w] = spanByteMul(shade.inner, 255 - w) + spanByteMul(shade.outer, w);
    const int left = area.left(), right = area.right() + 1;
    const int top = static_cast<int>(std::clamp(std::floor(cy - outerLimit), double(area.top()), double(area.bottom() + 1)));
    const int bottom =
        static_cast<int>(std::clamp(std::ceil(cy + outerLimit), double(area.top()), double(area.bottom() + 1)));
    const qsizetype stride = image.bytesPerLine();
    uchar* bits = image.bits();
    // Columns [a, b) whose centre lies within `radius` of the centre on a row `dy` away.
    const auto within = [&](double radius, double dy, int& a, int& b) {
        const double squared = radius * radius - dy * dy;
        if (!(radius > 0) || !(squared > 0) || !std::isfinite(squared)) {
            a = b = left;
            return;
        }
        const double half = std::sqrt(squared);
        a = static_cast<int>(std::clamp(std::ceil(cx - half - 0.5), double(left), double(right)));
        b = static_cast<int>(std::clamp(std::floor(cx + half - 0.5) + 1, double(left), double(right)));
        if (b < a) b = a;
    };
    const auto blendRun = [&](std::uint32_t* row, int from, int to, float dy2) {
        for (int x = from; x < to; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - static_cast<float>(cx);
            const float d = std::sqrt(dx * dx + dy2);
            const auto w = static_cast<std::uint32_t>(std::clamp((d - start) * scale + 0.5f, 0.0f, 255.0f));
            const std::uint32_t c = colours[w];
            if (qAlpha(c) != 0) row[x] = spanSourceOver(row[x], c);
        }
    };
    for (int y = top; y < bottom; ++y) {
        const double dy = y + 0.5 - cy;
        int a = 0, b = 0, ia = 0, ib = 0;
        within(outerLimit, dy, a, b);
        if (!std::isfinite(outerLimit)) a = left, b = right;
        if (a >= b) continue;
        within(innerLimit, dy, ia, ib);
        auto* row = reinterpret_cast<std::uint32_t*>(bits + stride * y);
        const auto dy2 = static_cast<float>(dy * dy);
        if (ia >= ib) {
            blendRun(row, a, b, dy2);
        } else {
            blendRun(row, a, std::min(b, ia), dy2);
            blendRun(row, std::max(a, ib), b, dy2);
        }
    }
}

std::optional<std::pair<double, QPointF>> vortaneUniformScale(const QTransform& transform) {
    if (transform.type() > QTransform::TxScale || transform.m11() != transform.m22() || !(transform.m11() > 0)) return {};
    return std::pair{transform.m11(), QPointF(transform.dx(), transform.dy())};
}

VortaneSpanTarget vortaneSpanTarget(QPainter& painter) {
    QPaintEngine* engine = painter.paintEngine();
    if (!engine || engine->type() != QPaintEngine::Raster || !painter.device()) return {};
    // A widget's painter draws into its window's backing store, within the region repainted.
    QPaintDevice* device = painter.device()->devType() == QInternal::Widget ? engine->paintDevice() : painter.device();
    if (!device || device->devType() != QInternal::Image) return {};
    auto* image = static_cast<QImage*>(device);
    if (image->format() != QImage::Format_RGB32 && image->format() != QImage::Format_ARGB32_Premultiplied) return {};
    if (painter.hasClipping() || painter.compositionMode() != QPainter::CompositionMode_SourceOver) return {};
    if (painter.deviceTransform().type() == QTransform::TxProject) return {};
    const QRegion system = engine->systemClip();
    if (system.rectCount() > 1) return {};
    const QRect clip = system.isEmpty() ? image->rect() : system.boundingRect().intersected(image->rect());
    if (clip.isEmpty()) return {};
    return {image, clip};
}

}  // namespace tarvello
