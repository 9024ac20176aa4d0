#include "Tarvello/App/QuickDrop/MiniQuickDropLayers.h"

#include <algorithm>

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include "Tarvello/App/QuickDrop/QuickDropLooks.h"

namespace tarvello::MiniQuickDropLayers {

namespace {

QColor tinted(QColor colour, double alpha) {
    colour.setAlphaF(static_cast<float>(std::clamp(alpha, 0.0, 1.0)));
    return colour;
}

QPainterPath rounded(const QRectF& panel) {
    QPainterPath path;
    path.addRoundedRect(panel, QuickDropLooks::cornerRadius, QuickDropLooks::cornerRadius);
    return path;
}

// A soft radial glow from `inner` to nothing at `outer`.
void paintRadial(QPainter& painter, const QRectF& panel, QPointF centre, double startRadius, double endRadius,
                 const QColor& colour, double startAlpha) {
    QRadialGradient gradient(centre, endRadius);
    const double start = endRadius > 0 ? startRadius / endRadius : 0;
    gradient.setColorAt(0, tinted(colour, startAlpha));
    gradient.setColorAt(start, tinted(colour, startAlpha));
    gradient.setColorAt(1, tinted(colour, 0));
    painter.fillPath(rounded(panel), gradient);
}

// An ellipse blurred by `blur`: a radial fall-off stretched to its shape.
void paintBlurredEllipse(QPainter& painter, QPointF centre, QSizeF size, double blur, double alpha) {
    const double rx = size.width() / 2 + blur;
    const double ry = size.height() / 2 + blur;
    painter.save();
    painter.translate(centre);
    painter.scale(1, ry / rx);
    QRadialGradient gradient(QPointF(0, 0), rx);
    const double core = std::max(0.0, (size.width() / 2 - blur) / rx);
    gradient.setColorAt(0, tinted(Qt::black, alpha));
    gradient.setColorAt(core, tinted(Qt::black, alpha));
    gradient.setColorAt(1, tinted(Qt::black, 0));
    painter.setPen(Qt::NoPen);
    painter.setBrush(gradient);
    painter.drawEllipse(QPointF(0, 0), rx, rx);
    painter.restore();
}

}  // namespace

void paintBackdrop(QPainter& painter, const QRectF& panel, const Look& look) {
    const QPainterPath shape = rounded(panel);
    // Glass: a cool frosted base, tinted darker in the light appearance.
    const QColor glass = look.dark ? QColor(44, 47, 58) : QColor(132, 139, 158);
    painter.fillPath(shape, glass);
    painter.fillPath(shape, tinted(Qt::black, (look.dark ? 0.08 : 0.12) * 0.5));
    const double shade = look.dark ? (look.increasedContrast ? 0.13 : 0.085) : (look.increasedContrast ? 0.18 : 0.13);
    painter.fillPath(shape, tinted(Qt::black, shade * 0.5));
    // Without the wing picture: the accent wash from the top-leading corner.
    QLinearGradient wash(panel.topLeft(), panel.bottomRight());
    wash.setColorAt(0, tinted(look.accent, 0.16 * 0.5));
    wash.setColorAt(1, tinted(look.accent, 0.035 * 0.5));
    painter.fillPath(shape, wash);
}

void paintVeil(QPainter& painter, const QRectF& panel, const Look& look) {
    const double strength =
        QuickDropLooks::veilStrength(look.increasedContrast, look.isTargeted, look.phase, look.dark);
    const QPainterPath shape = rounded(panel);
    QLinearGradient fall(panel.topLeft(), panel.bottomLeft());
    fall.setColorAt(0, tinted(Qt::black, strength * 0.24 * 0.5));
    fall.setColorAt(0.5, tinted(Qt::black, strength * 0.46 * 0.5));
    fall.setColorAt(1, tinted(Qt::black, strength * 0.78 * 0.5));
    painter.fillPath(shape, fall);
    const QPointF centre(panel.left() + panel.width() * 0.5, panel.top() + panel.height() * 0.72);
    paintRadial(painter, panel, centre, 8, 166, Qt::black, strength * 0.32 * 0.5);
}

void paintIdleShimmer(QPainter& painter, const QRectF& panel, double t) {
    const auto shimmer = QuickDropLooks::shimmerAt(t);
    const QPointF centre = panel.center() + QPointF(shimmer.dx, shimmer.dy);
    painter.save();
    painter.setCompositionMode(QPainter::CompositionMode_SoftLight);
    paintRadial(painter, panel, centre, 6, 150, QColor::fromRgbF(1.0f, 0.98f, 0.94f), shimmer.opacity * 0.5);
    painter.restore();
}

void paintDropTargetGlow(QPainter& painter, const QRectF& panel, const QColor& accent) {
    paintRadial(painter, panel, panel.center(), 6, 190, accent, 0.18);
}

void paintControlShade(QPainter& painter, const QRectF& panel) {
    const QRectF band(panel.left(), panel.bottom() - 43, panel.width(), 43);
    QLinearGradient gradient(band.topLeft(), band.bottomLeft());
    gradient.setColorAt(0, tinted(Qt::black, 0));
    gradient.setColorAt(0.5, tinted(Qt::black, 0.035 * 0.5));
    gradient.setColorAt(1, tinted(Qt::black, 0.1 * 0.5));
    QPainterPath clip = rounded(panel);
    QPainterPath bandPath;
    bandPath.addRect(band);
    painter.fillPath(clip.intersected(bandPath), gradient);
}

void paintGlyphShadow(QPainter& painter, QPointF centre, bool increasedContrast) {
    const double s = increasedContrast ? 0.23 : 0.145;
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    paintBlurredEllipse(painter, centre, QSizeF(272, 38), 18, s * 0.72);
    paintBlurredEllipse(painter, centre, QSizeF(272 * 0.7, 38 * 0.52), 18 * 0.64, s);
    painter.restore();
}

void paintPanelBorder(QPainter& painter, const QRectF& panel, bool increasedContrast) {
    const double width = 0.7;
    const QRectF inset = panel.adjusted(width / 2, width / 2, -width / 2, -width / 2);
    QLinearGradient gradient(panel.topLeft(), panel.bottomRight());
    gradient.setColorAt(0, tinted(Qt::white, increasedContrast ? 0.72 : 0.52));
    gradient.setColorAt(1.0 / 3, tinted(Qt::white, 0.22));
    gradient.setColorAt(2.0 / 3, tinted(Qt::white, 0.06));
    gradient.setColorAt(1, tinted(Qt::white, 0.18));
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setBrush(Qt::NoBrush);
    painter.setPen(QPen(QBrush(gradient), width, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin));
    const double radius = QuickDropLooks::cornerRadius - width / 2;
    painter.drawRoundedRect(inset, radius, radius);
    painter.restore();
}

}  // namespace tarvello::MiniQuickDropLayers
