#include <algorithm>
#include <cmath>
#include <numbers>

#include <QtGui/QFontMetricsF>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

namespace {

QPen effectPen(const QColor& colour, double width) {
    QPen pen(colour, width);
    pen.setCapStyle(Qt::RoundCap);
    pen.setJoinStyle(Qt::RoundJoin);
    return pen;
}

QPointF effectPoint(const VortaneProjectedPoint& p) { return {p.x, p.y}; }

std::optional<QPointF> projectedWorld(const VortaneGameCore& core, const VortaneVector& world) {
    if (const auto p = core.project(core.cameraSpace(world))) return effectPoint(*p);
    return std::nullopt;
}

// A direction in camera space: the camera's rotation without its translation.
VortaneVector cameraDirection(const VortaneGameCore& core, const VortaneVector& direction) {
    return core.camera.cameraSpacePoint(core.camera.position + direction);
}

void filledDot(QPainter& painter, QPointF at, double radius, const QColor& colour) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(colour);
    painter.drawEllipse(at, radius, radius);
    painter.setBrush(Qt::NoBrush);
}

}  // namespace

namespace VortaneEffectPainter {

VortaneVector boltDrawnPosition(const VortaneBolt& bolt, double accumulator) {
    if (!bolt.previousPresentationPosition) return bolt.position;
    const double a = std::clamp(accumulator / VortaneSimulation::fixedStep, 0.0, 1.0);
    return *bolt.previousPresentationPosition + (bolt.position - *bolt.previousPresentationPosition) * a;
}

double boltTrailLength(const VortaneBolt& bolt) { return bolt.hostile ? 1.25 : 2.4 * std::max(bolt.visualScale, 0.65); }

std::optional<double> sparkFade(const VortaneSpark& spark) {
    if (!(spark.maxLife > 0)) return std::nullopt;
    const double fade = std::min(spark.life / spark.maxLife, 1.0);
    if (!(fade > 0.01)) return std::nullopt;
    return fade;
}

double explosionScreenRadius(const VortaneExplosion& e, double depth, double viewMinSide) {
    const double f = std::clamp(e.life / e.maxLife, 0.0, 1.0);
    double r = e.radius * (std::sin((1 - f) * std::numbers::pi * 0.78) * 0.48 + 0.08) * std::max(viewMinSide, 1.0) * 0.78;
    r = depth > 0.25 ? r / depth : r * 4;
    return std::clamp(std::isfinite(r) ? r : 3.0, 3.0, 150.0);
}

std::optional<WallWarning> wallWarning(const VortaneSimulation& sim) {
    double h = 0;
    if (const auto& w = sim.hullWarning) {
        const double ttc = w->approach > 0.05 ? std::max(w->clearance, 0.0) / w->approach
                                              : std::numeric_limits<double>::infinity();
        h = 0.65 * std::clamp(1 - ttc / 0.8, 0.0, 1.0);
    }
    if (sim.lastImpactEvent) {
        const double i = std::clamp(1 - (sim.elapsed - sim.lastImpactTime) / 0.45, 0.0, 1.0);
        if (i > h) {
            if (i <= 0.05) return std::nullopt;
            const auto& e = *sim.lastImpactEvent;
            return WallWarning{-e.freeNormal, !e.isScrape && e.severity > 0.12, i};
        }
    }
    if (!sim.hullWarning || h <= 0.05) return std::nullopt;
    return WallWarning{-sim.hullWarning->normal, false, h};
}

void drawBolts(QPainter& painter, VortaneGameCore& core, const QColor& ink) {
    const auto& sim = core.simulation;
    for (const auto& bolt : sim.bolts) {
        const VortaneVector drawn = boltDrawnPosition(bolt, sim.accumulator);
        if (!core.isVisibleFromPlayer(drawn)) continue;
        const double speed = length(bolt.velocity);
        const VortaneVector dir = speed <= 0.001 ? VortaneVector{0, 0, 1} : bolt.velocity / speed;
        const double s = std::max(bolt.visualScale, 0.65);
        const auto head = projectedWorld(core, drawn);
        const auto tail = projectedWorld(core, drawn - dir * boltTrailLength(bolt));
        if (!head || !tail) continue;
        const double core_alpha = bolt.hostile ? 0.72 : 0.98;
        for (const auto& [alpha, width] : {std::pair{0.09, 8 * s}, std::pair{0.22, 4.2 * s}, std::pair{core_alpha, 1.8 * s}}) {
            painter.setPen(effectPen(vortaneAlpha(ink, alpha), width));
            painter.drawLine(*tail, *head);
        }
        filledDot(painter, *head, (bolt.hostile ? 2.3 : 3.2) * s, vortaneAlpha(ink, core_alpha));
    }
}

void drawImpacts(QPainter& painter, VortaneGameCore& core, const QColor& ink) {
    const auto& sim = core.simulation;
    for (const auto& impact : sim.impacts) {
        if (!core.isVisibleFromPlayer(impact.position)) continue;
        const auto c = projectedWorld(core, impact.position);
        if (!c) continue;
        const double fade = std::clamp(impact.life / 0.28, 0.0, 1.0);
        const double peak = impact.hostile ? 0.6 : 0.92;
        const double outer = (1 - fade) * 15 + 5, inner = 0.28 * outer;
        QPainterPath path;
        for (int k = 0; k < 8; ++k) {
            const double a = sim.elapsed * 2.2 + k * std::numbers::pi / 4;
            path.moveTo(*c + QPointF(std::cos(a), std::sin(a)) * inner);
            path.lineTo(*c + QPointF(std::cos(a), std::sin(a)) * outer);
        }
        painter.setPen(effectPen(vortaneAlpha(ink, peak * fade), 1.25));
        painter.setBrush(Qt::NoBrush);
        painter.drawPath(path);
    }
}

void drawSparks(QPainter& painter, VortaneGameCore& core, const QColor& ink) {
    for (const auto& spark : core.simulation.sparks) {
        const auto fade = sparkFade(spark);
        if (!fade || !core.isVisibleFromPlayer(spark.position)) continue;
        const double speed = length(spark.velocity);
        const VortaneVector dir = speed <= 0.01 ? VortaneVector{0, 1, 0} : spark.velocity / speed;
        const double tailLength = std::min(speed * 0.048 + 0.24 + (1 - *fade) * 0.22, 1.55);
        const auto head = projectedWorld(core, spark.position);
        const auto tail = projectedWorld(core, spark.position - dir * tailLength);
        if (!head || !tail) continue;
        painter.setPen(effectPen(vortaneAlpha(ink, (spark.hostile ? 0.68 : 0.94) * *fade), spark.hostile ? 1.15 : 1.45));
        painter.drawLine(*tail, *head);
        filledDot(painter, *head, *fade * 1.35 + 0.9, vortaneAlpha(ink, *fade * 0.92));
    }
}

void drawExplosions(QPainter& painter, VortaneGameCore& core, QSizeF size, const QColor& fill, const QColor& stroke) {
    const auto& sim = core.simulation;
    const double minSide = std::min(size.width(), size.height());
    for (const auto& e : sim.explosions) {
        if (!(e.maxLife > 0) || !core.isVisibleFromPlayer(e.position)) continue;
        const auto p = core.project(core.cameraSpace(e.position));
        if (!p) continue;
        const QPointF c = effectPoint(*p);
        const double f = std::clamp(e.life / e.maxLife, 0.0, 1.0);
        const double r = explosionScreenRadius(e, p->depth, minSide);
        filledDot(painter, c, r, vortaneAlpha(fill, 0.16 * std::pow(f, 1.75)));
        const double a = 0.82 * f;
        painter.setPen(effectPen(vortaneAlpha(stroke, a), 2.2));
        painter.drawEllipse(c, r, r);
        painter.setPen(effectPen(vortaneAlpha(stroke, 0.55 * a), 1.1));
        painter.drawEllipse(c, 0.68 * r, 0.68 * r);
        QPainterPath spokes;
        for (int j = 0; j < 14; ++j) {
            const double angle = sim.elapsed * 0.7 + j / 14.0 * 2 * std::numbers::pi;
            const QPointF u(std::cos(angle), std::sin(angle));
            spokes.moveTo(c + u * (r * (0.24 + 0.08 * std::sin(1.7 * j))));
            spokes.lineTo(c + u * (r * (0.64 + 0.22 * std::cos(2.1 * j))));
        }
        painter.setPen(effectPen(vortaneAlpha(stroke, 0.88 * a), 1.1));
        painter.drawPath(spokes);
    }
}

void drawMuzzleFlash(QPainter& painter, const VortaneGameCore& core, const QColor& ink) {
    const auto& sim = core.simulation;
    const double m = sim.muzzleFlash;
    if (!(m > 0.001)) return;
    const bool heavy = sim.selectedWeapon == VortaneWeapon::heavy;
    const double e = std::min(m, 1.4);
    const auto a = core.aimPoint();
    const double gx = heavy ? 25 : 22, gy = a[1] + (heavy ? 20 : 18);
    const QPointF tip(a[0], a[1] + 2);
    for (const double side : {-1.0, 1.0}) {
        const QPointF gun(a[0] + side * gx, gy);
        painter.setPen(effectPen(vortaneAlpha(ink, 0.12 * e), heavy ? 16 : 11));
        painter.drawLine(gun, tip);
        painter.setPen(effectPen(vortaneAlpha(ink, 0.96 * e), heavy ? 3.4 : 2.2));
        painter.drawLine(gun, tip);
        filledDot(painter, gun, (heavy ? 6.2 : 4.4) + e * (heavy ? 4 : 3), vortaneAlpha(ink, 0.8 * e));
    }
}

void drawCrosshair(QPainter& painter, const VortaneGameCore& core, const QColor& ink) {
    const auto a = core.aimPoint();
    const double x = a[0], y = a[1];
    QPainterPath ticks;
    for (const auto& [from, to] : {std::pair{QPointF(x - 10, y), QPointF(x - 4, y)}, std::pair{QPointF(x + 4, y), QPointF(x + 10, y)},
                                   std::pair{QPointF(x, y - 10), QPointF(x, y - 4)}, std::pair{QPointF(x, y + 4), QPointF(x, y + 10)}}) {
        ticks.moveTo(from);
        ticks.lineTo(to);
    }
    painter.setPen(effectPen(vortaneAlpha(ink, 0.76), 1));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(ticks);
    filledDot(painter, QPointF(x, y), 1, vortaneAlpha(ink, 0.78));
}

void drawVelocityMarker(QPainter& painter, const VortaneGameCore& core, QSizeF size, const QColor& ink) {
    const VortaneVector v = core.simulation.velocity;
    const double speed = length(v);
    if (!(speed > 2.2)) return;
    const VortaneVector c = cameraDirection(core, v / speed) * 24;
    const auto [offScreen, at] = core.edgeClampedPoint(c, 35);
    const QPointF p(at[0], at[1]);
    painter.setPen(effectPen(vortaneAlpha(ink, 0.72), 1.2));
    painter.setBrush(Qt::NoBrush);
    painter.drawEllipse(p, 5, 5);
    painter.drawLine(QPointF(p.x() - 10, p.y()), QPointF(p.x() - 5, p.y()));
    painter.drawLine(QPointF(p.x() + 5, p.y()), QPointF(p.x() + 10, p.y()));
    if (!offScreen && c.z > 0) return;
    const QString label = c.z <= 0 ? QString::fromStdString(localized("vortane.flight.reverse")) : QStringLiteral("\u203a");
    const auto& attributes = VortaneHudPainter::hudAttributes(painter.device(), ink);
    const QFont& font = attributes.smallFont;
    const QFontMetricsF metrics(font, painter.device());
    const double w = metrics.horizontalAdvance(label), h = metrics.height();
    // The lower bound wins in a view too small for the label.
    const double x = std::max(12.0, std::min(p.x() + 8, size.width() - w - 12));
    const double y = std::max(12.0, std::min(p.y() + 7, size.height() - h - 12));
    painter.setFont(font);
    painter.setPen(attributes.smallColor);
    painter.drawText(QPointF(x, y + metrics.ascent()), label);
}

void drawGuidanceMarkers(QPainter& painter, const VortaneGameCore& core, QSizeF size, const VortaneHudColors& colors) {
    const auto& sim = core.simulation;
    painter.save();
    painter.setBrush(Qt::NoBrush);
    if (core.frameShotPrediction)
        if (const auto p = core.project(core.camera.cameraSpacePoint(core.frameShotPrediction->point))) {
            if (p->x >= 12 && p->y >= 12 && p->x <= size.width() - 12 && p->y <= size.height() - 12) {
                painter.setPen(effectPen(vortaneAlpha(colors.ink, 0.9), 1.3));
                painter.drawPolygon(QPolygonF{QPointF(p->x, p->y - 6), QPointF(p->x + 6, p->y), QPointF(p->x, p->y + 6),
                                              QPointF(p->x - 6, p->y)});
            }
        }
    if (sim.trackSnapshot)
        if (const auto frame = sim.trackSnapshot->bestTunnelFrame(sim.position)) {
            const VortaneVector u = cameraDirection(core, frame->up);
            const double m = std::hypot(u.x, u.y);
            if (m > 0.1) {
                const double midX = size.width() / 2, midY = size.height() / 2;
                painter.setPen(effectPen(vortaneAlpha(colors.ink, 0.3), 1));
                painter.drawLine(QPointF(midX + 30 * u.x / m, midY - 30 * u.y / m), QPointF(midX + 37 * u.x / m, midY - 37 * u.y / m));
            }
        }
    if (const auto warning = wallWarning(sim)) {
        VortaneVector d = cameraDirection(core, warning->direction);
        // Always off screen: the ring sits on the border toward the wall.
        d.z = -std::abs(d.z);
        const auto [offScreen, at] = core.edgeClampedPoint(d, 28);
        (void)offScreen;
        painter.setPen(effectPen(vortaneAlpha(warning->strong ? colors.red : colors.amber, warning->strength),
                                 warning->strong ? 4 : 2));
        painter.drawEllipse(QPointF(at[0], at[1]), 8, 8);
    }
    painter.restore();
}

void drawRacingLine(QPainter& painter, VortaneGameCore& core, const VortaneHudColors& colors, const VortaneOverlayHooks& hooks,
                    double mediaTime) {
    const VortaneRacingLine line = VortaneRacingLine::current();
    const auto n = static_cast<std::int64_t>(line.points.size());
    if (n <= 8) return;
    painter.save();
    using State = VortaneRacingLine::State;
    const std::map<State, QColor> stateColors{{State::accelerate, colors.green}, {State::limit, colors.amber}, {State::brake, colors.red}};
    const std::int64_t nearest = hooks.updateNearestLineIndex ? hooks.updateNearestLineIndex(core, line) : 0;
    const std::int64_t start = ((nearest % n) + n) % n;
    const double phase = std::fmod(std::max(mediaTime, 0.0), 1.1);
    const double speed = length(core.simulation.velocity);
    const VortaneVector craft = core.simulation.position;
    std::optional<std::int64_t> brakeCandidate;
    double travelled = 0;
    bool visible = true;
    const auto point = [&](std::int64_t i) { return line.points[static_cast<std::size_t>(i)].position; };
    for (std::int64_t c = 0, k = start;; ++c, k = (k + 1) % n) {
        const std::int64_t next = (k + 1) % n;
        const State state = line.state(k, nearest, speed);
        if (state == State::brake && !brakeCandidate) brakeCandidate = k;
        const VortaneVector a = point(k), b = point(next);
        travelled += length(b - a);
        if (c % 3 == 0) {
            const VortaneVector mid = (a + b) * 0.5;
            visible = length(mid - craft) <= 0.001 || core.isVisibleFromPlayer(mid);
        }
        const auto pa = projectedWorld(core, a), pb = projectedWorld(core, b);
        if (visible && pa && pb) {
            const QColor colour = stateColors.count(state) ? stateColors.at(state) : colors.ink;
            const double alpha = std::clamp(1 - travelled / 340, 0.12, 0.85);
            painter.setPen(effectPen(vortaneAlpha(colour, 0.3 * alpha), std::max(2.2 - travelled / 200, 1.0)));
            painter.drawLine(*pa, *pb);
            const auto& times = line.timeAtPoint;
            if (k + 1 < static_cast<std::int64_t>(times.size())) {
                const double t0 = times[static_cast<std::size_t>(k)];
                double t1 = times[static_cast<std::size_t>(k + 1)];
                if (t0 >= t1) t1 += line.idealLapTime;
                const VortaneVector seg = b - a;
                const double segLength = length(seg);
                const VortaneVector u = segLength <= 1e-12 ? VortaneVector{} : seg / segLength;
                for (double s = phase + std::ceil((t0 - phase) / 1.1) * 1.1; s < t1; s += 1.1) {
                    const double z = (s - t0) / std::max(t1 - t0, 1e-6);
                    const VortaneVector base = a + seg * z, tip = base + u * 2.2;
                    const VortaneVector cb = core.cameraSpace(base), ct = core.cameraSpace(tip);
                    if (!(cb.z > 0.18) || !(ct.z > 0.18)) continue;
                    const auto qb = core.project(cb), qt = core.project(ct);
                    if (!qb || !qt) continue;
                    const QPointF v = effectPoint(*qt) - effectPoint(*qb);
                    const double vl = std::hypot(v.x(), v.y());
                    if (!(vl * vl > 1)) continue;
                    const QPointF uh = v / vl;
                    const double x = std::max(9 - travelled / 45, 3.0);
                    const QPointF back = effectPoint(*qt) - uh * x;
                    QPainterPath arrow;
                    arrow.moveTo(back + QPointF(-uh.y(), uh.x()) * (0.62 * x));
                    arrow.lineTo(effectPoint(*qt));
                    arrow.lineTo(back + QPointF(uh.y(), -uh.x()) * (0.62 * x));
                    const double width = std::max(0.22 * x, 1.2);
                    QPen under = effectPen(vortaneAlpha(colors.surface, 0.94), width + 1.4);
                    QPen over = effectPen(vortaneAlpha(colour, alpha), width);
                    if (state == State::limit) {
                        // Dash lengths in points, as the pen counts them in widths.
                        under.setDashPattern({3 / (width + 1.4), 2 / (width + 1.4)});
                        over.setDashPattern({3 / width, 2 / width});
                    }
                    painter.setBrush(Qt::NoBrush);
                    painter.setPen(under);
                    painter.drawPath(arrow);
                    painter.setPen(over);
                    painter.drawPath(arrow);
                }
            }
        }
        if (!(travelled < 320) || c + 1 >= n) break;
    }
    if (hooks.drawBrakeGate) hooks.drawBrakeGate(painter, core, line, brakeCandidate, nearest, stateColors, colors.ink);
    painter.restore();
}

}  // namespace VortaneEffectPainter

}  // namespace tarvello
