/*
 * Textures a filled shape with procedural paper noise and shows it as a rounded widget. A fixed
 * lattice hash feeds smooth value noise, the shader combines several scales of it into one
 * brightness change per pixel, and the painter runs the shader over a rendered shape. The shading
 * is done per pixel on the CPU, so the painter keeps the finished image and repeats the work only
 * when one of its cache keys changes.
 */
#include "Tarvello/App/Design/WashiPaper.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

namespace tarvello {

namespace {

// A fixed hash of a lattice point to [0, 1): the same texture on every run.
float lattice(std::int32_t x, std::int32_t y) {
    // Unsigned arithmetic makes negative coordinates and overflow well defined. The low 24 bits
    // fit a float exactly, so the result stays below 1.
    std::uint32_t h = static_cast<std::uint32_t>(x) * 0x8da6b343u ^ static_cast<std::uint32_t>(y) * 0xd8163841u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<float>(h & 0xFFFFFFu) / 16777216.0f;
}

// The slope is 0 at both ends, so neighbouring noise cells join without a crease.
float smooth(float t) { return t * t * (3.0f - 2.0f * t); }

// Value noise in [0, 1).
float noise(float x, float y) {
    // floor, not a plain cast, because coordinates can be negative: -0.3 belongs to cell -1 at
    // 0.7, where a cast would give cell 0.
    const float fx = std::floor(x);
    const float fy = std::floor(y);
    const auto ix = static_cast<std::int32_t>(fx);
    const auto iy = static_cast<std::int32_t>(fy);
    const float tx = smooth(x - fx);
    const float ty = smooth(y - fy);
    const float top = lattice(ix, iy) + (lattice(ix + 1, iy) - lattice(ix, iy)) * tx;
    const float bottom = lattice(ix, iy + 1) + (lattice(ix + 1, iy + 1) - lattice(ix, iy + 1)) * tx;
    return top + (bottom - top) * ty;
}

}  // namespace

QColor WashiShader::shade(QPointF position, const QColor& color) const {
    const float x = static_cast<float>(position.x());
    const float y = static_cast<float>(position.y());
    // Fibres run mostly along one slant: stretched noise, sharpened into strands.
    const float u = (x * 0.94f + y * 0.34f) * fibreFrequency;
    const float v = (y * 0.94f - x * 0.34f) * fibreFrequency;
    // Noise changes about 22 times faster across the slant (4.0) than along it (0.18), which draws
    // it out into strands. Strength below 0.62 gives no fibre, 0.72 gives 0.4 and 0.87 or more a
    // full one.
    const float strand = noise(u * 0.18f, v * 4.0f) * 0.65f + noise(u * 0.37f + 17.0f, v * 7.5f) * 0.35f;
    const float fibre = std::clamp((strand - 0.62f) * 4.0f, 0.0f, 1.0f);
    const float cloud = noise(x * fibreFrequency * 0.35f + 41.0f, y * fibreFrequency * 0.35f + 9.0f) - 0.5f;
    const float speck = lattice(static_cast<std::int32_t>(std::floor(x * 2.0f)), static_cast<std::int32_t>(std::floor(y * 2.0f))) - 0.5f;
    const float change = fibre * fibreLight * 4.0f + cloud * mottle * 2.0f + speck * grain;
    // The small added term lets the texture show on black too, where scaling alone changes
    // nothing. With a change of 0.05, a channel of 0.5 becomes 0.529 and one of 0 becomes 0.004.
    const auto channel = [change](float c) { return std::clamp(c * (1.0f + change) + change * 0.08f, 0.0f, 1.0f); };
    return QColor::fromRgbF(channel(color.redF()), channel(color.greenF()), channel(color.blueF()), color.alphaF());
}

namespace DesignSystem {
WashiShader washiShader(QSizeF size) {
    WashiShader shader;
    shader.size = size;
    return shader;
}
}  // namespace DesignSystem

// The cache compares the size of the bounds, not the outline, so use one painter per surface: two
// outlines with equal bounds would share an image. Position is left out because the texture is
// laid from the top left of the bounds and moves with the shape.
void WashiPainter::paint(QPainter& painter, const QPainterPath& shape, const QColor& color, const WashiShader& shader) {
    const QRectF bounds = shape.boundingRect();
    if (bounds.isEmpty()) return;
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    if (cache_.isNull() || cachedColor_ != color || !(cachedShader_ == shader) || cachedRatio_ != ratio ||
        cachedBounds_ != bounds.size()) {
        const QSize pixels(static_cast<int>(std::ceil(bounds.width() * ratio)),
                           static_cast<int>(std::ceil(bounds.height() * ratio)));
        QImage image(pixels, QImage::Format_ARGB32_Premultiplied);
        // Set before painting, so that the fill below and the final drawImage both work in points.
        image.setDevicePixelRatio(ratio);
        image.fill(Qt::transparent);
        {
            QPainter fill(&image);
            fill.setRenderHint(QPainter::Antialiasing);
            fill.translate(-bounds.topLeft());
            fill.fillPath(shape, color);
        }
        // The texture colours only the pixels of the shape, keeping their coverage.
        for (int row = 0; row < image.height(); ++row) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
            for (int column = 0; column < image.width(); ++column) {
                const int alpha = qAlpha(line[column]);
                if (alpha == 0) continue;
                // The pixel's centre in points: at ratio 2, column 3 samples 1.75. The texture
                // therefore keeps its scale on every display.
                const QPointF at((column + 0.5) / ratio, (row + 0.5) / ratio);
                QColor shaded = shader.shade(at, color);
                shaded.setAlphaF(static_cast<float>(alpha / 255.0));
                line[column] = qPremultiply(shaded.rgba());
            }
        }
        cache_ = std::move(image);
        cachedColor_ = color;
        cachedShader_ = shader;
        cachedRatio_ = ratio;
        cachedBounds_ = bounds.size();
    }
    painter.drawImage(bounds.topLeft(), cache_);
}

WashiPaper::WashiPaper(double cornerRadius, QColor color, QWidget* parent)
    : QWidget(parent), cornerRadius_(cornerRadius), color_(std::move(color)) {
    setAttribute(Qt::WA_NoSystemBackground);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
}

void WashiPaper::setColor(QColor color) {
    if (color == color_) return;
    color_ = std::move(color);
    update();
}

void WashiPaper::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    QPainterPath shape;
    shape.addRoundedRect(QRectF(rect()), cornerRadius_, cornerRadius_);
    painter_.paint(painter, shape, color_, DesignSystem::washiShader(size()));
}

}  // namespace tarvello
