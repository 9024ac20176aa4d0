#pragma once

#include <array>
#include <functional>
#include <optional>
#include <span>
#include <utility>

#include <QtGui/QColor>
#include <QtGui/QImage>
#include <QtGui/QRegion>
#include <QtGui/QTransform>

class QPainter;

namespace tarvello {

// A fill colour over a linear gradient: t an affine function of the pixel centre in device
// pixels, padded to [0, 1], looked up in a premultiplied table with the opacity folded in.
struct VortaneSpanShade {
    // Steps of t: finer than any panel's gradient shows, few enough to build per panel.
    static constexpr int steps = 128;
    double tx = 0, ty = 0, t0 = 0;
    std::array<QRgb, steps> table{};
    bool opaque = true;

    // The premultiplied pixel of `colour` at `opacity`.
    static QRgb pixel(const QColor& colour, double opacity = 1);
    static VortaneSpanShade solid(const QColor& colour, double opacity = 1);
    // The gradient from `start` to `end` in the painter's coordinates, as `transform` maps
    // them to the device; stops as (position, colour), positions ascending in [0, 1].
    static VortaneSpanShade linear(QPointF start, QPointF end, std::span<const std::pair<double, QColor>> stops,
                                   const QTransform& transform, double opacity = 1);
};

// Fills a polygon (device pixels, nonzero winding) straight into an RGB32 or premultiplied
// ARGB32 image, aliased as QPainter fills it: every pixel whose centre lies inside, clipped
// to `clip` within the image (the whole image when empty). Without path building or any
// hand-off to other threads, it is the cheap way for the many flat panels of a frame.
// Non-finite points draw nothing.
void fillVortaneSpanPolygon(QImage& image, std::span<const QPointF> points, const VortaneSpanShade& shade,
                            QRect clip = {});

// A concentric radial gradient in device pixels: between the circles of radius `from` (colour
// `inner`) and `to` (colour `outer`), premultiplied, interpolated premultiplied and padded
// beyond them, as Qt pads a radial gradient whose focal point is its centre.
struct VortaneRadialShade {
    QPointF centre;
    double from = 0, to = 1;
    QRgb inner = 0, outer = 0;
};

// Blends the radial shade over the image within `reach` device pixels of its centre (all of
// the clip when infinite), clipped as the polygon fill is. Where the padded colour is fully
// transparent no pixel is touched: a vignette costs only its rim, a glow only its disc.
void fillVortaneSpanRadial(QImage& image, const VortaneRadialShade& shade, double reach, QRect clip = {});

// The device's uniform scale and offset of `transform`, when it is no more than that (a
// device pixel ratio and a translation): what the radial fill can draw through.
std::optional<std::pair<double, QPointF>> vortaneUniformScale(const QTransform& transform);

// Strokes the closed outline of `points` (device pixels) with a thin line of `width` device
// pixels, antialiased by the line's cover of each pixel, in `colour` (premultiplied) blended
// over the image. Joins and caps are left to the segments' ends: for the thin panel edges.
// With a `band`, only its part of the clip is drawn, exactly as drawing the whole draws it.
void strokeVortaneSpanOutline(QImage& image, std::span<const QPointF> points, double width, QRgb colour,
                              QRect clip = {}, QRect band = {});

// Runs `draw` over horizontal bands of `clip` (within the image; the whole image when empty)
// at the same time, on the calling thread and the span workers, and returns once all are
// drawn. Each call gets an image over the same pixels (one per thread) and its band; the fills above write only rows of their clip and the outline only rows of its
// band, so the bands' pixels are those of one drawing of the whole. Small areas, or a
// machine of one core, take a single band.
void forVortaneSpanBands(QImage& image, QRect clip, const std::function<void(QImage& image, const QRect& band)>& draw);

// The image a painter draws straight into, when spans may be written into it beside the
// painter: a raster image of either format above (a widget's backing store included),
// source-over, no clip of the painter's own, an affine transform; `clip` is the part the
// painter may draw on (a widget's repainted rectangle), in the image's pixels.
struct VortaneSpanTarget {
    QImage* image = nullptr;
    QRect clip;
    explicit operator bool() const { return image != nullptr; }
};
VortaneSpanTarget vortaneSpanTarget(QPainter& painter);

}  // namespace tarvello
