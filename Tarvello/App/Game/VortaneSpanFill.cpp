#include "Tarvello/App/Game/VortaneSpanFill.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <latch>
#include <limits>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtGui/QPaintEngine>
#include <QtGui/QPainter>

#include "Tarvello/App/Game/VortaneSpanWalk.h"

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

#if defined(__SSE2__)
// Four pixels at a time, byte for byte as the scalar forms above: x86-64 always has SSE2.
inline __m128i spanByteMul16(__m128i x, __m128i a) {
    __m128i t = _mm_mullo_epi16(x, a);
    t = _mm_add_epi16(_mm_add_epi16(t, _mm_srli_epi16(t, 8)), _mm_set1_epi16(0x80));
    return _mm_srli_epi16(t, 8);
}

// 255 - alpha of the two pixels in the 16-bit lanes of `x`, in every lane of each pixel.
inline __m128i spanInverseAlpha16(__m128i x) {
    const __m128i alpha = _mm_shufflehi_epi16(_mm_shufflelo_epi16(x, 0xff), 0xff);
    return _mm_sub_epi16(_mm_set1_epi16(255), alpha);
}

// Source over four pixels; `inverseLow`/`inverseHigh` are spanInverseAlpha16 of `src`'s halves.
inline __m128i spanSourceOver4(__m128i dst, __m128i src, __m128i inverseLow, __m128i inverseHigh) {
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = spanByteMul16(_mm_unpacklo_epi8(dst, zero), inverseLow);
    const __m128i high = spanByteMul16(_mm_unpackhi_epi8(dst, zero), inverseHigh);
    return _mm_add_epi8(src, _mm_packus_epi16(low, high));
}

inline __m128i spanSourceOver4(__m128i dst, __m128i src) {
    const __m128i zero = _mm_setzero_si128();
    return spanSourceOver4(dst, src, spanInverseAlpha16(_mm_unpacklo_epi8(src, zero)),
                           spanInverseAlpha16(_mm_unpackhi_epi8(src, zero)));
}

inline __m128i spanLoad4(const std::uint32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
inline void spanStore4(std::uint32_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
#endif

// One colour over [from, to) of a row, blended four pixels at a time where it can.
void spanBlendRun(std::uint32_t* row, int from, int to, std::uint32_t c) {
    int i = from;
#if defined(__SSE2__)
    const __m128i src = _mm_set1_epi32(static_cast<int>(c));
    const __m128i inverse = spanInverseAlpha16(_mm_unpacklo_epi8(src, _mm_setzero_si128()));
    for (; i + 4 <= to; i += 4) spanStore4(row + i, spanSourceOver4(spanLoad4(row + i), src, inverse, inverse));
#endif
    for (; i < to; ++i) row[i] = spanSourceOver(row[i], c);
}

// The clip within the image; the whole image when empty.
QRect spanClip(const QImage& image, const QRect& clip) {
    return clip.isEmpty() ? image.rect() : clip.intersected(image.rect());
}

// One opaque colour over [from, to) of a row, in aligned stores of four pixels.
void spanFillRun(std::uint32_t* row, int from, int to, std::uint32_t c) {
    int i = from;
#if defined(__SSE2__)
    for (; i < to && (reinterpret_cast<std::uintptr_t>(row + i) & 15) != 0; ++i) row[i] = c;
    const __m128i four = _mm_set1_epi32(static_cast<int>(c));
    for (; i + 4 <= to; i += 4) _mm_store_si128(reinterpret_cast<__m128i*>(row + i), four);
#endif
    for (; i < to; ++i) row[i] = c;
}

template <bool Opaque>
inline void spanPut(std::uint32_t* row, int from, int to, std::uint32_t c) {
    if constexpr (Opaque) spanFillRun(row, from, to, c);
    else spanBlendRun(row, from, to, c);
}

// Pixels [from, to) from the table at 16.16 index `v`, `step` a pixel, every index within the
// table. Four pixels go in one store: a row's stores are what a frame waits on, and a run of
// one index (most of a wide panel) needs no lookup but its first.
template <bool Opaque>
void spanLookupRun(std::uint32_t* row, int from, int to, std::int64_t v, std::int64_t step,
                   const std::uint32_t* table) {
    const auto put = [&](int i, std::uint32_t c) {
        if constexpr (Opaque) row[i] = c;
        else row[i] = spanSourceOver(row[i], c);
    };
    int i = from;
#if defined(__SSE2__)
    // Aligned stores never split a cache line.
    for (; i < to && (reinterpret_cast<std::uintptr_t>(row + i) & 15) != 0; ++i, v += step) put(i, table[v >> 16]);
    for (; i + 4 <= to; i += 4, v += 4 * step) {
        const std::int64_t first = v >> 16, last = (v + 3 * step) >> 16;
        const __m128i c = first == last ? _mm_set1_epi32(static_cast<int>(table[first]))
                                        : _mm_setr_epi32(static_cast<int>(table[first]),
                                                         static_cast<int>(table[(v + step) >> 16]),
                                                         static_cast<int>(table[(v + 2 * step) >> 16]),
                                                         static_cast<int>(table[last]));
        auto* p = reinterpret_cast<__m128i*>(row + i);
        if constexpr (Opaque) _mm_store_si128(p, c);
        else _mm_store_si128(p, spanSourceOver4(_mm_load_si128(p), c));
    }
#endif
    for (; i < to; ++i, v += step) put(i, table[v >> 16]);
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
    spanLookupRun<Opaque>(row, from + static_cast<int>(low), from + static_cast<int>(high), u + low * step, step, table);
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
    // The stops premultiplied once, as bytes in the order of a pixel's (blue first), then
    // interpolated premultiplied as Qt's gradient tables are.
    struct Stop {
        double at;
        std::array<float, 4> c;
    };
    std::array<Stop, 8> premultiplied{};
    const std::size_t stopCount = std::min(stops.size(), premultiplied.size());
    for (std::size_t i = 0; i < stopCount; ++i) {
        float r = 0, g = 0, b = 0, a = 0;
        stops[i].second.getRgbF(&r, &g, &b, &a);
        const auto f = static_cast<float>(a * alpha * 255);
        premultiplied[i] = {stops[i].first, {b * f, g * f, r * f, f}};
    }
    // Between two stops an entry is base + k * slope: single precision, four channels at once,
    // is far finer than a byte and makes the table cheap enough to build per panel.
    std::array<float, 4> base{}, slope{};
    const auto hold = [&](const Stop& stop) { base = stop.c, slope = {}; };
    if (stopCount > 0) hold(premultiplied[0]);
    std::size_t next = 0;
    std::uint32_t alphaAll = 0xff000000U;
    for (std::size_t k = 0; k < shade.table.size(); ++k) {
        const double t = static_cast<double>(k) / (steps - 1);
        if (next < stopCount && premultiplied[next].at <= t) {
            while (next < stopCount && premultiplied[next].at <= t) ++next;
            if (next == stopCount) hold(premultiplied[stopCount - 1]);
            else if (next > 0) {
                const Stop& a = premultiplied[next - 1];
                const Stop& b = premultiplied[next];
                // Per table step; the stops' order keeps b.at above a.at here.
                const double perStep = 1.0 / ((steps - 1) * (b.at - a.at));
                for (int i = 0; i < 4; ++i) {
                    slope[i] = static_cast<float>((b.c[i] - a.c[i]) * perStep);
                    base[i] = static_cast<float>(a.c[i] - slope[i] * (a.at * (steps - 1)));
                }
            }
        }
        const auto kf = static_cast<float>(k);
        std::uint32_t entry = 0;
#if defined(__SSE2__)
        const __m128 value = _mm_add_ps(_mm_add_ps(_mm_loadu_ps(base.data()), _mm_mul_ps(_mm_set1_ps(kf), _mm_loadu_ps(slope.data()))),
                                        _mm_set1_ps(0.5f));
        __m128i bytes = _mm_cvttps_epi32(_mm_max_ps(value, _mm_setzero_ps()));
        bytes = _mm_packs_epi32(bytes, bytes);
        entry = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(bytes, bytes)));
#else
        for (int i = 0; i < 4; ++i)
            entry |= static_cast<std::uint32_t>(std::clamp(base[i] + kf * slope[i] + 0.5f, 0.0f, 255.0f)) << (8 * i);
#endif
        shade.table[k] = entry;
        alphaAll &= entry;
    }
    shade.opaque = alphaAll == 0xff000000U;
    return shade;
}

void fillVortaneSpanPolygon(QImage& image, std::span<const QPointF> points, const VortaneSpanShade& shade, QRect clip) {
    if (points.size() < 3 || image.isNull()) return;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) return;
    const QRect area = spanClip(image, clip);
    if (area.isEmpty()) return;
    const int left = area.left(), right = area.right() + 1;
    const qsizetype stride = image.bytesPerLine();
    uchar* bits = image.bits();
    int rowFrom = right, rowTo = left;
    walkVortaneSpans(
        points, area,
        [&](int y, int a, int b) {
            auto* row = reinterpret_cast<std::uint32_t*>(bits + stride * y);
            fillSpanRow(row, a, b, shade.ty * (y + 0.5) + shade.t0 + shade.tx * (a + 0.5), shade);
            rowFrom = std::min(rowFrom, a), rowTo = std::max(rowTo, b);
        },
        [&](int y, int endRow) {
            // The frame is larger than the caches and a row's stores wait on its lines: ask for
            // those of the row after next while this one drains, as a panel's rows lie alike.
            if (y + 2 < endRow && rowFrom < rowTo) {
                const auto* ahead = reinterpret_cast<const char*>(bits + stride * y) + 2 * stride;
                for (qsizetype at = qsizetype{rowFrom} * 4; at < qsizetype{rowTo} * 4 + 63; at += 64)
                    __builtin_prefetch(ahead + std::min(at, qsizetype{rowTo} * 4 - 1), 1, 3);
            }
            rowFrom = right, rowTo = left;
        });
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
// `area` is what is drawn of `frame`, the stroke's whole clip: a band of it draws the same
// pixels there as the whole would.
void strokeSpanSegment(QImage& image, const QRect& area, const QRect& frame, QPointF from, QPointF to, double width,
                       QRgb colour) {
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
    // An x-major segment crosses a band of rows in a few of its columns: only those are
    // walked, the pixels it lays there the same.
    int nearFrom = firstU, nearTo = endU;
    if (xMajor) {
        const double margin = across + 2, lowV = vStart - margin, highV = vLimit + margin;
        if (std::abs(dv) > 1e-9) {
            const double a = u0 + (lowV - v0) * du / dv, b = u0 + (highV - v0) * du / dv;
            const double bounded = std::max(std::abs(static_cast<double>(firstU)), std::abs(static_cast<double>(endU))) + 2;
            nearFrom = std::max(firstU, static_cast<int>(std::floor(std::clamp(std::min(a, b), -bounded, bounded))) - 1);
            nearTo = std::min(endU, static_cast<int>(std::ceil(std::clamp(std::max(a, b), -bounded, bounded))) + 2);
        } else if (v0 < lowV || v0 > highV) {
            return;
        }
    }
    if (stepped) {
        const auto level = static_cast<std::uint32_t>(std::min(weight * 255 + 0.5, 255.0));
        const int walkFrom = std::max(wholeFrom, nearFrom), walkTo = std::min(wholeTo, nearTo);
        // Stepped from where the whole frame's walk starts, so a band steps through the same values.
        const int origin = std::max(static_cast<int>(std::ceil(uMin)), xMajor ? frame.left() : frame.top());
        const double startLow = v0 + (origin + 0.5 - u0) * slope - 0.5;
        // Offset so the shift floors negative positions as well; the reach keeps them small.
        constexpr std::int64_t bias = std::int64_t{1} << 40;
        const auto step = static_cast<std::int64_t>(std::llround(slope * 65536));
        std::int64_t low =
            static_cast<std::int64_t>(std::llround(startLow * 65536)) + bias + std::int64_t{walkFrom - origin} * step;
        // The two pixels of a column lie a row (or a pixel) apart.
        const qsizetype across = xMajor ? stride / 4 : 1;
        const auto pixelAt = [&](int u, int v) {
            return reinterpret_cast<std::uint32_t*>(bits + stride * (xMajor ? v : u)) + (xMajor ? u : v);
        };
        // The pixels of an edge are scattered over the frame and mostly out of the caches:
        // those a few columns on are asked for while this column is blended.
        constexpr int ahead = 8;
#if defined(__SSE2__)
        const __m128i colour16 = _mm_unpacklo_epi8(_mm_set1_epi32(static_cast<int>(colour)), _mm_setzero_si128());
#endif
        for (int u = walkFrom; u < walkTo; ++u, low += step) {
            const int v = static_cast<int>((low >> 16) - (bias >> 16));
            const auto f = static_cast<std::uint32_t>(low & 0xffff);
            const std::uint32_t near = ((65536 - f) * level + 32768) >> 16, far = (f * level + 32768) >> 16;
            if (u + ahead < walkTo) {
                const int va = std::clamp(static_cast<int>(((low + ahead * step) >> 16) - (bias >> 16)), vStart, vLimit - 1);
                __builtin_prefetch(pixelAt(u + ahead, va), 1, 3);
                __builtin_prefetch(pixelAt(u + ahead, std::min(va + 1, vLimit - 1)), 1, 3);
            }
            // Both pixels within the clip is the common case, with no check of its own a pixel.
            if (!(static_cast<unsigned>(v - vStart) < static_cast<unsigned>(vLimit - vStart - 1))) {
                blend(u, v, near);
                blend(u, v + 1, far);
                continue;
            }
            std::uint32_t* p = pixelAt(u, v);
#if defined(__SSE2__)
            // Both pixels in one register: the colour at either cover, then over them.
            const __m128i levels = _mm_shuffle_epi32(
                _mm_shufflelo_epi16(_mm_cvtsi32_si128(static_cast<int>(near | far << 16)), 0x50), 0x50);
            const __m128i src = spanByteMul16(colour16, levels);
            const __m128i dst = _mm_unpacklo_epi8(_mm_unpacklo_epi32(_mm_cvtsi32_si128(static_cast<int>(*p)),
                                                                     _mm_cvtsi32_si128(static_cast<int>(p[across]))),
                                                  _mm_setzero_si128());
            const __m128i out = _mm_add_epi16(src, spanByteMul16(dst, spanInverseAlpha16(src)));
            const __m128i packed = _mm_packus_epi16(out, out);
            *p = static_cast<std::uint32_t>(_mm_cvtsi128_si32(packed));
            p[across] = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_srli_si128(packed, 4)));
#else
            *p = spanSourceOver(*p, spanByteMul(colour, near));
            p[across] = spanSourceOver(p[across], spanByteMul(colour, far));
#endif
        }
    }
    for (int u = nearFrom; u < nearTo; ++u) {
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

void strokeVortaneSpanOutline(QImage& image, std::span<const QPointF> points, double width, QRgb colour, QRect clip,
                              QRect band) {
    if (points.size() < 2 || image.isNull() || !(width > 0) || qAlpha(colour) == 0) return;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) return;
    for (const QPointF& p : points)
        if (!std::isfinite(p.x()) || !std::isfinite(p.y())) return;
    const QRect frame = spanClip(image, clip);
    const QRect area = band.isNull() ? frame : frame.intersected(band);
    if (area.isEmpty()) return;
    // A segment reaching far beyond the clip is cut to its part near it first (near the whole
    // clip, so that a band draws what the whole does).
    const QRectF reach = QRectF(frame).adjusted(-2 - width, -2 - width, 2 + width, 2 + width);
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
        strokeSpanSegment(image, area, frame, from, to, width, colour);
    }
}

namespace {

// Bands of fewer rows cost more in hand-over than they save.
constexpr int spanBandRows = 64;
constexpr int spanMostThreads = 4;

// The workers of the banded drawing, apart from Qt's own pool, which its raster engine
// and image scaling use from the main thread.
QThreadPool& spanWorkers() {
    static QThreadPool* pool = [] {
        auto* made = new QThreadPool;
        made->setMaxThreadCount(spanMostThreads - 1);
        made->setObjectName(QStringLiteral("VortaneSpanWorkers"));
        return made;
    }();
    return *pool;
}

}  // namespace

void forVortaneSpanBands(QImage& image, QRect clip, const std::function<void(QImage& image, const QRect& band)>& draw) {
    const QRect area = spanClip(image, clip);
    if (area.isEmpty()) return;
    const int threads = std::clamp(QThread::idealThreadCount(), 1, spanMostThreads);
    // Twice as many bands as threads, taken in turn: the walls do not spread evenly over the rows.
    const int bands = std::min(area.height() / spanBandRows, 2 * threads);
    if (threads == 1 || bands <= 1) {
        draw(image, area);
        return;
    }
    // Detached here, once: each thread writes through an image of its own over these pixels.
    uchar* bits = image.bits();
    const qsizetype stride = image.bytesPerLine();
    std::atomic<int> next{0};
    const auto drawBands = [&] {
        QImage view(bits, image.width(), image.height(), stride, image.format());
        view.setDevicePixelRatio(image.devicePixelRatio());
        for (int k; (k = next.fetch_add(1, std::memory_order_relaxed)) < bands;) {
            const int top = area.top() + area.height() * k / bands;
            const int bottom = area.top() + area.height() * (k + 1) / bands;
            draw(view, QRect(area.left(), top, area.width(), bottom - top));
        }
    };
    const int helpers = std::min(threads, bands) - 1;
    std::latch done(helpers);
    for (int k = 0; k < helpers; ++k)
        spanWorkers().start([&] {
            drawBands();
            done.count_down();
        });
    drawBands();
    done.wait();
}

void fillVortaneSpanRadial(QImage& image, const VortaneRadialShade& shade, double reach, QRect clip) {
    if (image.isNull()) return;
    if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_ARGB32_Premultiplied) return;
    const double cx = shade.centre.x(), cy = shade.centre.y();
    if (!std::isfinite(cx) || !std::isfinite(cy) || !std::isfinite(shade.from) || !std::isfinite(shade.to)) return;
    if (!(reach > 0) || (shade.inner == 0 && shade.outer == 0)) return;
    const QRect area = spanClip(image, clip);
    if (area.isEmpty()) return;
    const double span = shade.to - shade.from;
    // The blend weight is 0 at the inner colour and 255 at the outer, in steps of 1/scale pixels.
    const double scale = span > 0 ? 255.0 / span : 1e30;
    // The colour for each blend weight, once per fill rather than once per pixel.
    std::array<std::uint32_t, 256> colours{};
    int lowest = 256, highest = -1;
    for (int w = 0; w < 256; ++w) {
        colours[w] = spanByteMul(shade.inner, 255 - w) + spanByteMul(shade.outer, w);
        if (qAlpha(colours[w]) != 0) lowest = std::min(lowest, w), highest = w;
    }
    if (highest < 0) return;
    // A pixel's weight is at least k where its squared distance from the centre reaches
    // bounds[k]: along a row the weight is found without a square root per pixel.
    constexpr double infinity = std::numeric_limits<double>::infinity();
    std::array<double, 257> bounds{};
    bounds[0] = -infinity;
    for (int k = 1; k < 256; ++k) {
        const double r = shade.from + (k - 0.5) / scale;
        bounds[k] = r > 0 ? r * r : -infinity;
    }
    bounds[256] = infinity;
    // Drawn only where the colour is not transparent (a vignette's rim, a glow's disc) and
    // within the reach: squared distances in [nearest, farthest).
    const double nearest = bounds[lowest];
    const double farthest =
        std::min(bounds[highest + 1], std::isfinite(reach) ? std::nextafter(reach * reach, infinity) : infinity);
    if (!(farthest > 0) || !(farthest > nearest)) return;
    const int left = area.left(), right = area.right() + 1;
    const auto column = [&](double x) { return static_cast<int>(std::clamp(x, double(left - 1), double(right))); };
    const double farReach = std::sqrt(farthest);
    const int top = static_cast<int>(std::clamp(std::floor(cy - farReach), double(area.top()), double(area.bottom() + 1)));
    const int bottom =
        static_cast<int>(std::clamp(std::ceil(cy + farReach), double(area.top()), double(area.bottom() + 1)));
    const qsizetype stride = image.bytesPerLine();
    uchar* bits = image.bits();
    // The weight after which the colour next changes: with a faint colour (a vignette's) few
    // of the 256 weights differ, and a row is laid in runs of one colour.
    std::array<int, 256> changeAt{};
    for (int w = 255, change = 256; w >= 0; --w) {
        if (w < 255 && colours[w] != colours[w + 1]) change = w + 1;
        changeAt[w] = change;
    }
    // Columns from `x` to `end` (not included), walked away from the centre (`dir` 1 to the
    // right, -1 to the left) so the weight only grows. A pixel's weight is the number of bounds
    // its squared distance reaches: each run ends at the first pixel that reaches the bound of
    // the next colour, found from the square root and settled by that same comparison.
    const auto walk = [&](std::uint32_t* row, int x, int end, int dir, double dy2) {
        const auto d2At = [&](int at) {
            const double dx = at + 0.5 - cx;
            return dx * dx + dy2;
        };
        int w = 0;
        while (x != end) {
            const double d2 = d2At(x);
            while (d2 >= bounds[w + 1]) ++w;
            const int next = changeAt[w];
            int stop = end;
            if (next < 256) {
                const double bound = bounds[next];
                const double reachX = std::sqrt(std::max(bound - dy2, 0.0));
                const double guess = dir > 0 ? std::ceil(cx - 0.5 + reachX) : std::floor(cx - 0.5 - reachX);
                // Between the pixel after x and the end, in the walk's direction.
                stop = static_cast<int>(dir > 0 ? std::clamp(guess, double(x + 1), double(end))
                                                : std::clamp(guess, double(end), double(x - 1)));
                while (stop - dir != x && d2At(stop - dir) >= bound) stop -= dir;
                while (stop != end && !(d2At(stop) >= bound)) stop += dir;
            }
            const std::uint32_t c = colours[w];
            if (qAlpha(c) != 0) {
                if (dir > 0) spanBlendRun(row, x, stop, c);
                else spanBlendRun(row, stop + 1, x + 1, c);
            }
            x = stop;
        }
    };
    for (int y = top; y < bottom; ++y) {
        const double dy = y + 0.5 - cy, dy2 = dy * dy;
        if (!(dy2 < farthest)) continue;
        // The drawn ring on this row: |x + 0.5 - cx| in [inner, outer).
        const double inner = nearest > dy2 ? std::sqrt(nearest - dy2) : 0;
        const double outer = std::isfinite(farthest) ? std::sqrt(farthest - dy2) : infinity;
        auto* row = reinterpret_cast<std::uint32_t*>(bits + stride * y);
        // The column of the centre itself belongs to the right side.
        const int centre = column(std::ceil(cx - 0.5));
        const int rightFrom = std::max(centre, column(std::ceil(cx - 0.5 + inner)));
        const int rightTo = column(std::ceil(cx - 0.5 + outer));
        if (rightFrom < rightTo) walk(row, std::max(rightFrom, left), rightTo, 1, dy2);
        const int leftFrom = std::min(centre, column(std::floor(cx - 0.5 - inner) + 1)) - 1;
        const int leftTo = std::max(left - 1, column(std::floor(cx - 0.5 - outer)));
        if (leftFrom > leftTo) walk(row, std::min(leftFrom, right - 1), leftTo, -1, dy2);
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
