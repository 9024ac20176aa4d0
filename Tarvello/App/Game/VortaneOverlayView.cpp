/*
 * Paints the overlay in one pass over a painter: the walls with their route-light glows, gates,
 * reactor, smoke, drift bodies, drones, ghost and debris, then the effect and display layers. The
 * world painter shares one painter, core, view size and palette copy between the layers; each
 * takes its items from the simulation, tests visibility, projects them to view pixels and draws
 * them. The view size goes into the core before anything is projected. Where the painter's target
 * can take spans, the background, walls and glows are written into its image directly, otherwise
 * through painter calls. The widget's paint event picks the surface that all of this lands on.
 */
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numbers>
#include <optional>
#include <span>
#include <vector>

#include <QtGui/QLinearGradient>
#include <QtGui/QPainter>
#include <QtGui/QPainterPath>
#include <QtGui/QRadialGradient>

#include "Tarvello/App/Game/VortaneGameView.h"
#include "Tarvello/App/Game/VortaneHudLayers.h"
#include "Tarvello/App/Game/VortaneOverlayView.h"
#include "Tarvello/App/Game/VortaneSpanCoverage.h"
#include "Tarvello/App/Game/VortaneSpanFill.h"
#include "Tarvello/Game/VortaneGameCore.h"
#include "Tarvello/Game/VortanePlayerHull.h"

namespace tarvello {

namespace {

// A negative `alpha` means the colour's own alpha. Channels are clamped because blends, pulses and
// fades can run outside 0 to 1, which QColor does not take as an ordinary colour.
QColor overlayColor(const VortaneColor& c, double alpha = -1) {
    return QColor::fromRgbF(static_cast<float>(std::clamp(c.r, 0.0, 1.0)), static_cast<float>(std::clamp(c.g, 0.0, 1.0)),
                            static_cast<float>(std::clamp(c.b, 0.0, 1.0)),
                            static_cast<float>(std::clamp(alpha < 0 ? c.a : alpha, 0.0, 1.0)));
}

// The width is in view pixels and scales with the painter's transform. Callers keep it above zero,
// since Qt draws a pen of width 0 as a one-pixel line at any scale.
QPen overlayPen(const QColor& colour, double width, Qt::PenJoinStyle join = Qt::RoundJoin,
                Qt::PenCapStyle cap = Qt::RoundCap) {
    QPen pen(colour, width);
    pen.setJoinStyle(join);
    pen.setCapStyle(cap);
    return pen;
}

QPointF overlayPoint(const VortaneProjectedPoint& p) { return {p.x, p.y}; }

// The world layers of one overlay paint.
class OverlayWorldPainter {
public:
    // The painter and the core are held by reference and must outlive this object. The palette is
    // copied here once, so the layers of one paint agree on their colours.
    OverlayWorldPainter(QPainter& painter, VortaneGameCore& core, QSizeF size)
        : p_(painter), core_(core), size_(size), colours_(core.palette()) {}

    // Tests the point alone, borders included: a mark whose centre is just outside is dropped
    // whole, even if its disc would reach into the view.
    bool landsOnScreen(const VortaneProjectedPoint& p) const {
        return p.x >= 0 && p.y >= 0 && p.x <= size_.width() && p.y <= size_.height();
    }
    // Projected and on screen.
    std::optional<VortaneProjectedPoint> landed(const VortaneVector& world) const {
        const auto p = core_.project(core_.cameraSpace(world));
        if (!p || !landsOnScreen(*p)) return std::nullopt;
        return p;
    }
    // Base for sizes that follow the view. It is 0 in an empty view, so callers raise it or clamp
    // the size they derive from it.
    double minSide() const { return std::min(size_.width(), size_.height()); }

    // A route light the player sees: where it lands and its size on screen.
    struct RouteLightMark {
        // In view pixels. `size` is the unit for the whole light: the glow's radius is 3.2 of it
        // and the bar reaches 0.75 of it to each side.
        QPointF at;
        double size = 0;
    };
    // Collected once per paint, so that the glows laid with the walls and the bars drawn after
    // them come from the same lights.
    std::vector<RouteLightMark> routeLightMarks();
    // The marks' glows in device pixels, when the painter takes spans; none otherwise.
    std::vector<VortaneRadialShade> routeLightGlows(std::span<const RouteLightMark> marks);

    // `background`, when given, is filled first wherever no wall will be; `glows` are laid
    // over the walls in the same bands.
    void drawWallPanels(bool fill, const VortaneSpanShade* background = nullptr,
                        std::span<const VortaneRadialShade> glows = {});
    // Each mark's glow (unless its glow was laid with the walls) and its bar.
    void drawRouteLights(std::span<const RouteLightMark> marks, bool glowsLaid);
    void drawCheckpointGates();
    void drawExitGate();
    // Here and in the other layers that take it, `fill` false leaves the outlines and small marks
    // but no surfaces, for frames where the world below has already been rendered.
    void drawReactor(bool fill);
    void drawDrones(bool fill);
    void drawSmoke();
    void drawDriftBodies(bool fill);
    void drawGhost();
    void drawDebris();

    const VortaneGamePalette& colours() const { return colours_; }

private:
    QPainter& p_;
    VortaneGameCore& core_;
    QSizeF size_;
    VortaneGamePalette colours_;
};

// A wall panel after clipping and projection, in view pixels. `lighting` is the mean of three
// samples; `lightingA` and `lightingB` are the second and third alone, and tilt the gradient
// towards its light and dark ends.
struct RenderedWall {
    QPolygonF points;
    double depth = 0;
    std::int64_t tone = 0;
    float lighting = 0;
    float lightingA = 0;
    float lightingB = 0;
    double edgeStrength = 0;
};

// Brightness from how squarely the panel faces the viewer, falling with the square of the
// distance. `u` points from the panel to the viewer and the dot product is negated, so a panel is
// lit when its normal points away from the viewer. Square on at distance 10: 0.2 + 2.2 / 3.8,
// about 0.78; edge on: 0.2.
float wallFacingBrightness(const VortaneVector& centre, const VortaneVector& normal, const VortaneVector& viewer) {
    // The floor keeps the division finite when the viewer is at the panel's centre.
    const double d = std::max(length(centre - viewer), 0.25);
    const VortaneVector u = (viewer - centre) / d;
    const double facing = std::max(-dot(normal, u), 0.0);
    return static_cast<float>(std::clamp(0.2 + 2.2 * facing / (1 + 0.028 * d * d), 0.12, 1.0));
}

// Works in three steps: gather the panels that can be seen, find which are hidden and shade the
// rest, then draw. The last two have a span route, which writes the image in bands, and a painter
// route; `stopsOf` and `edgeOf` serve both, so the colours match.
void OverlayWorldPainter::drawWallPanels(bool fill, const VortaneSpanShade* background,
                                         std::span<const VortaneRadialShade> glows) {
    const auto cache = core_.trackDerivedCache();
    const VortaneVector eye = core_.camera.position;
    const std::int64_t per = core_.samplesPerSurface();
    std::vector<RenderedWall> walls;
    // A null cache ends the loop at once instead of returning, because the background handed in
    // still has to be laid when there are no walls.
    for (std::size_t i = 0; cache && i < cache->wallQuads.size(); ++i) {
        const auto& q = cache->wallQuads[i];
        // 62500 is 250 squared: the far limit is tested without a square root, before the costlier
        // camera and clipping steps.
        if (lengthSquared(q.center - eye) > 62500) continue;
        const double cz = core_.cameraSpace(q.center).z;
        // A centre up to 10 units behind the camera is kept, since a large panel can still reach
        // in front of it; the near-plane clip then cuts off the rest.
        if (cz < -10 || cz > 240) continue;
        // Clipping must come before projection, as corners behind the camera have no usable place
        // on screen. It can change the number of corners, and fewer than three leave no area.
        const auto clipped = core_.clipToNearPlane(q.corners);
        if (clipped.size() < 3) continue;
        double depth = 0;
        for (const auto& c : clipped) depth += c.z;
        depth /= static_cast<double>(clipped.size());
        if (depth >= 235) continue;
        QPolygonF poly;
        for (const auto& c : clipped) poly << overlayPoint(core_.projectClipped(c));
        const QRectF box = poly.boundingRect();
        if (box.right() < -8 || box.left() > size_.width() + 8 || box.bottom() < -8 || box.top() > size_.height() + 8)
            continue;
        // The first factor fades the edge over the last 70 units before the cut at 235, so panels
        // do not pop in; the second weakens it with distance. Depth 100 gives 1 * 0.207; depth 200
        // gives 0.5 * 0.05 = 0.025.
        const double edge = std::clamp((235 - depth) / 70, 0.0, 1.0) * std::clamp(0.54 - depth / 300, 0.05, 0.52);
        const float base = wallFacingBrightness(q.center, q.normal, eye);
        // Samples lie one panel after another in cache order, so this needs the cache index `i`,
        // not the place in `walls`, which skips culled panels. With 3 samples per surface, panel 4
        // starts at sample 12.
        const auto panelBase = static_cast<std::int64_t>(i) * per;
        const float l0 = core_.litBrightness(0, panelBase, base);
        const float l1 = core_.litBrightness(1, panelBase, base);
        const float l2 = core_.litBrightness(2, panelBase, base);
        walls.push_back({poly, depth, q.tone, (l0 + l1 + l2) / 3, l1, l2, edge});
    }
    // Far panels first, so nearer ones cover them. The sort is stable, so panels of equal depth
    // keep their cache order and do not swap from frame to frame. Bare outlines hide nothing and
    // need no order.
    if (fill)
        std::stable_sort(walls.begin(), walls.end(),
                         [](const RenderedWall& a, const RenderedWall& b) { return a.depth > b.depth; });
    // Into a raster image the panels' spans are written straight, beside the painter: Qt's
    // polygon fill builds a path and hands large fills to its thread pool, most of the frame.
    const VortaneSpanTarget spans = vortaneSpanTarget(p_);
    const QTransform toDevice = p_.deviceTransform();
    // The linear scale from view to device pixels, for edge widths: at a device ratio of 2 the
    // determinant is 4 and the scale 2.
    const double deviceScale = std::sqrt(std::abs(toDevice.determinant()));
    // Three stops across the panel's box, from a lighter top left to a darker bottom right. With a
    // mean of 0.5, `lightingA` 0.6 and `lightingB` 0.4, the light end blends in 0.062 + 0.019 =
    // 0.081 of the surface colour and the dark end 0.06 + 0.02 = 0.08 of the ink.
    const auto stopsOf = [&](const RenderedWall& w) {
        const VortaneColor base = core_.wallFillColor(w.tone, colours_.surface, colours_.ink, w.lighting, w.depth);
        const VortaneColor lightEnd =
            base.blended(colours_.surface, std::clamp(0.062 + 0.19 * (w.lightingA - w.lighting), 0.015, 0.15));
        const VortaneColor darkEnd =
            base.blended(colours_.ink, std::clamp(0.06 - 0.2 * (w.lightingB - w.lighting), 0.018, 0.16));
        return std::array<std::pair<double, QColor>, 3>{
            {{0.0, overlayColor(lightEnd)}, {0.48, overlayColor(base)}, {1.0, overlayColor(darkEnd)}}};
    };
    // Edges thin and fade between depths 25 and 135. At depth 80, `f` is 0.5: the alpha is 0.79 of
    // the edge strength and the width 0.70.
    const auto edgeOf = [&](const RenderedWall& w) {
        const double f = std::clamp((w.depth - 25) / 110, 0.0, 1.0);
        return std::pair{overlayColor(colours_.ink, w.edgeStrength * (1 - 0.42 * f)), std::max(0.82 - 0.24 * f, 0.48)};
    };
    // Every wall's device points first. Over opaque walls, one that those drawn after it hide
    // whole, its edges included, is left out (most of a tunnel's far panels are), and the
    // background goes only where no wall lands.
    std::vector<std::vector<QPointF>> devicePolygons;
    // Parallel to `walls`, as are `hidden` and `devicePolygons`. Entries of hidden walls stay
    // default and must not be drawn.
    std::vector<VortaneSpanShade> shades;
    // Stays all zero on the painter route, where each panel is drawn.
    std::vector<char> hidden(walls.size(), 0);
    if (spans) {
        devicePolygons.reserve(walls.size());
        for (const auto& w : walls) {
            auto& points = devicePolygons.emplace_back();
            points.reserve(static_cast<std::size_t>(w.points.size()));
            for (const QPointF& point : w.points) points.push_back(toDevice.map(point));
        }
        std::vector<std::array<std::pair<double, QColor>, 3>> stops;
        if (fill) {
            stops.reserve(walls.size());
            for (const auto& w : walls) stops.push_back(stopsOf(w));
        }
        // `fill` has to be part of the test: without it `stops` is empty, and a check over an
        // empty list comes out true. A painter opacity below 1 also counts as see-through, because
        // hidden walls would then still show.
        const bool opaque = fill && p_.opacity() >= 1 && std::all_of(stops.begin(), stops.end(), [](const auto& wall) {
                                return std::all_of(wall.begin(), wall.end(), [](const auto& stop) { return stop.second.alpha() == 255; });
                            });
        if (opaque || background) {
            std::vector<double> edgeWidths;
            if (opaque) {
                edgeWidths.reserve(walls.size());
                for (const auto& w : walls) edgeWidths.push_back(edgeOf(w).second * deviceScale);
            }
            // Needed for the background even when the walls are not opaque; `edgeWidths` is then
            // empty and only the background is wanted from the call.
            hidden = coverVortaneSpansInBands(*spans.image, spans.clip, devicePolygons, edgeWidths, opaque, background);
        }
        if (fill) {
            shades.resize(walls.size());
            for (std::size_t k = 0; k < walls.size(); ++k) {
                if (hidden[k]) continue;
                const QRectF box = walls[k].points.boundingRect();
                // The gradient's corners are in view pixels, so the transform goes along with
                // them. The painter's opacity is passed too, because spans written into the image
                // bypass the painter that would apply it.
                shades[k] = VortaneSpanShade::linear(box.topLeft(), box.bottomRight(), stops[k], toDevice, p_.opacity());
            }
        }
    }
    if (spans) {
        // The panels in bands of rows at once, each band all of them in order: most of the frame.
        std::vector<std::pair<QRgb, double>> edges(walls.size());
        // Worked out ahead of the bands, so that the band code below only reads what the bands
        // share.
        for (std::size_t i = 0; i < walls.size(); ++i) {
            if (hidden[i]) continue;
            const auto [edgeColour, edgeWidth] = edgeOf(walls[i]);
            edges[i] = {VortaneSpanShade::pixel(edgeColour, p_.opacity()), edgeWidth * deviceScale};
        }
        // Called for several bands at once with everything captured by reference: it may read the
        // shared lists but must write nothing except its own band's rows. Within a band the
        // far-to-near order still holds.
        forVortaneSpanBands(*spans.image, spans.clip, [&](QImage& image, const QRect& band) {
            for (std::size_t i = 0; i < walls.size(); ++i) {
                if (hidden[i]) continue;
                // Edge coverage would cost most of the frame: the outline drawn next covers the edge.
                if (fill) fillVortaneSpanPolygon(image, devicePolygons[i], shades[i], band);
                // Qt's antialiased stroke hands every edge's spans to its thread pool as well.
                strokeVortaneSpanOutline(image, devicePolygons[i], edges[i].second, edges[i].first, spans.clip, band);
            }
            // After the last wall of the band, or a nearer panel would paint over a glow already
            // laid.
            for (const VortaneRadialShade& glow : glows) fillVortaneSpanRadial(image, glow, glow.to, band);
        });
        // The walls are complete here; what follows is the painter route for targets that take no
        // spans.
        return;
    }
    for (std::size_t i = 0; i < walls.size(); ++i) {
        const RenderedWall& w = walls[i];
        if (hidden[i]) continue;
        if (fill) {
            const auto stops = stopsOf(w);
            const QRectF box = w.points.boundingRect();
            QLinearGradient gradient(box.topLeft(), box.bottomRight());
            for (const auto& [at, colour] : stops) gradient.setColorAt(at, colour);
            p_.setPen(Qt::NoPen);
            p_.setBrush(gradient);
            // With antialiasing on, two panels sharing an edge would each cover its pixels in part
            // and the background would show through as a seam. The antialiased outline drawn next
            // softens the hard edge.
            p_.setRenderHint(QPainter::Antialiasing, false);
            p_.drawPolygon(w.points, Qt::WindingFill);
            p_.setRenderHint(QPainter::Antialiasing, true);
        }
        const auto [edgeColour, edgeWidth] = edgeOf(w);
        p_.setPen(overlayPen(edgeColour, edgeWidth));
        p_.setBrush(Qt::NoBrush);
        p_.drawPolygon(w.points);
    }
}

// A light counts only if it is visible from the player and its centre is on screen.
std::vector<OverlayWorldPainter::RouteLightMark> OverlayWorldPainter::routeLightMarks() {
    std::vector<RouteLightMark> marks;
    for (const auto& light : core_.visibleRouteLights) {
        if (!core_.isVisibleFromPlayer(light.position)) continue;
        const auto p = landed(light.position);
        if (!p) continue;
        // The size falls with depth: 7.2 at depth 10, capped at 18 from depth 4 inwards and at 2
        // from depth 36 outwards. Depths under 0.2 take the cap directly and skip the division.
        marks.push_back({overlayPoint(*p), p->depth < 0.2 ? 18 : std::clamp(72 / p->depth, 2.0, 18.0)});
    }
    return marks;
}

// Shared by the span glows and the painter's gradient, so both routes start from the same colour.
QColor routeLightGlowCentre(const VortaneGamePalette& colours) {
    return overlayColor(colours.surface.blended(colours.ink, 0.03), 0.28);
}

// An empty result tells the caller that the glows are still to be drawn by the painter.
std::vector<VortaneRadialShade> OverlayWorldPainter::routeLightGlows(std::span<const RouteLightMark> marks) {
    // Qt would hand each glow's gradient to its thread pool; the discs are ours to shade.
    std::vector<VortaneRadialShade> glows;
    const auto uniform = vortaneUniformScale(p_.deviceTransform());
    // A glow is a disc with one radius, so it needs a transform that scales both axes alike; under
    // any other it would have to become an ellipse.
    if (marks.empty() || !uniform || !vortaneSpanTarget(p_)) return glows;
    const auto& [scale, offset] = *uniform;
    const QRgb centre = VortaneSpanShade::pixel(routeLightGlowCentre(colours_), p_.opacity());
    for (const RouteLightMark& mark : marks) {
        VortaneRadialShade glow;
        // Centre and radius are turned into device pixels here, as the span code works on the
        // image. A mark of size 10 at scale 2 gets a radius of 3.2 * 10 * 2 = 64.
        glow.centre = mark.at * scale + offset;
        glow.to = 3.2 * mark.size * scale;
        glow.inner = centre;
        glows.push_back(glow);
    }
    return glows;
}

void OverlayWorldPainter::drawRouteLights(std::span<const RouteLightMark> marks, bool glowsLaid) {
    for (const RouteLightMark& mark : marks) {
        const double s = mark.size;
        if (!glowsLaid) {
            QRadialGradient glow(mark.at, 3.2 * s);
            glow.setColorAt(0, routeLightGlowCentre(colours_));
            glow.setColorAt(1, overlayColor(colours_.ink, 0));
            p_.setPen(Qt::NoPen);
            p_.setBrush(glow);
            p_.drawEllipse(mark.at, 3.2 * s, 3.2 * s);
        }
        // At size 18 the bar is 27 long and 2.88 thick; at size 2 it is 3 long and the thickness
        // is raised from 0.32 to 0.75, so it stays visible.
        p_.setPen(overlayPen(overlayColor(colours_.ink, 0.72), std::max(0.16 * s, 0.75)));
        p_.drawLine(QPointF(mark.at.x() - 0.75 * s, mark.at.y()), QPointF(mark.at.x() + 0.75 * s, mark.at.y()));
    }
}

// Draws the gates from the next checkpoint on as faint frames, with the next one stronger and
// doubled by an inner frame.
void OverlayWorldPainter::drawCheckpointGates() {
    const auto track = VortaneTrack::current();
    if (!track) return;
    const auto& sim = core_.simulation;
    for (std::size_t k = 0; k < track->checkpointNodeIndices.size(); ++k) {
        const std::int64_t ring = track->checkpointNodeIndices[k];
        // Node indices that have no ring in the current track are skipped instead of being read.
        if (ring < 0 || ring >= static_cast<std::int64_t>(track->rings.size())) continue;
        if (static_cast<std::int64_t>(k) < sim.nextRaceCheckpoint) continue;
        // The highlight belongs to the first lap: once a lap is completed, no gate counts as next
        // and those left are drawn faint.
        const bool next = sim.lapsCompleted < 1 && static_cast<std::int64_t>(k) == sim.nextRaceCheckpoint;
        const auto& r = track->rings[static_cast<std::size_t>(ring)];
        if (!core_.isVisibleFromPlayer(r.center)) continue;
        // The corners run around the opening in order; swapping two would make the frame cross
        // itself.
        const std::array<VortaneVector, 4> corners{r.center - r.right * r.halfWidth - r.up * r.halfHeight,
                                                   r.center + r.right * r.halfWidth - r.up * r.halfHeight,
                                                   r.center + r.right * r.halfWidth + r.up * r.halfHeight,
                                                   r.center - r.right * r.halfWidth + r.up * r.halfHeight};
        QPolygonF quad;
        bool behind = false;
        // One corner that cannot be projected drops the whole gate, as gates are not clipped the
        // way walls are. Corners merely outside the view are fine, so a gate around the player
        // still shows its sides.
        for (const auto& c : corners) {
            const auto p = core_.project(core_.cameraSpace(c));
            if (!p) {
                behind = true;
                break;
            }
            quad << overlayPoint(*p);
        }
        if (behind) continue;
        p_.setBrush(Qt::NoBrush);
        p_.setPen(overlayPen(overlayColor(colours_.ink, next ? 0.82 : 0.18), next ? 1.65 : 0.75));
        p_.drawPolygon(quad);
        if (!next) continue;
        QPointF centre;
        // The mean of the four corners; the inner frame pulls each corner towards it, so one 100
        // pixels away lands at 88.
        for (const auto& q : quad) centre += q / 4.0;
        QPolygonF inner;
        for (const auto& q : quad) inner << centre + (q - centre) * 0.88;
        p_.setPen(overlayPen(overlayColor(colours_.surface, 0.62), 0.9));
        p_.drawPolygon(inner);
    }
}

// The exit appears only once the reactor is destroyed, just when `drawReactor` stops drawing.
void OverlayWorldPainter::drawExitGate() {
    const auto& sim = core_.simulation;
    if (!sim.reactorDestroyed || !core_.isVisibleFromPlayer(sim.exitPosition)) return;
    const auto p = landed(sim.exitPosition);
    if (!p) return;
    // Half the door's width, shrinking with depth. In a view of 800 at depth 40: 800 * 0.78 * 2.7
    // / 40, about 42, so the door is about 84 by 69.
    const double s = std::clamp(std::max(minSide(), 1.0) * 0.78 * 2.7 / p->depth, 10.0, 62.0);
    const QRectF door(p->x - s, p->y - 0.82 * s, 2 * s, 1.64 * s);
    p_.setBrush(overlayColor(colours_.ink, 0.22));
    p_.setPen(overlayPen(overlayColor(colours_.ink, 0.94), 2));
    p_.drawRect(door);
    p_.setPen(overlayPen(overlayColor(colours_.surface, 0.9), 1));
    p_.drawLine(QPointF(door.center().x(), door.top() + 4), QPointF(door.center().x(), door.bottom() - 4));
}

// shade s turned by the lighting pair at a sample index: s (0.65 a + 0.35) + 0.2 b.
double overlayLitShade(const VortaneGameCore& core, double s, std::int64_t index) {
    // Without a lighting pair for the index the shade is only clamped. With a pair of (0, 0.5), a
    // shade of 0.5 becomes 0.5 * 0.35 + 0.1 = 0.275; with (1, 0) it stays 0.5.
    if (const auto f = core.lightingFactor(index)) s = s * (0.65 * (*f)[0] + 0.35) + 0.2 * (*f)[1];
    return std::clamp(s, 0.08, 0.96);
}

// Shades each face by the light falling on it from the player's position, sorts the faces far to
// near and draws them translucent, then sets a bright spot on the centre.
void OverlayWorldPainter::drawReactor(bool fill) {
    auto& sim = core_.simulation;
    if (sim.reactorDestroyed || !core_.isVisibleFromPlayer(sim.reactorPosition)) return;
    const auto& rv = VortaneSimulation::reactorVertices();
    const auto& rf = VortaneSimulation::reactorFaces();
    const VortaneQuaternion q = sim.reactorOrientation();
    // Room for six vertices: the loop below runs over `reactorVertices`, so that list must not
    // grow without these arrays.
    std::array<VortaneVector, 6> world, cam;
    for (std::size_t i = 0; i < rv.size(); ++i) {
        world[i] = sim.reactorPosition + rotate(rv[i], q);
        cam[i] = core_.cameraSpace(world[i]);
    }
    // Whether enemies are left, not the reactor's own state. While some are, the reactor is drawn
    // dim and thin; with none left it stands out.
    const bool alive = sim.aliveEnemyCount() > 0;
    struct ReactorFace {
        QPolygonF points;
        double depth;
        std::size_t index;
        double shade;
    };
    std::vector<ReactorFace> faces;
    const std::int64_t base = core_.rayLighting ? core_.rayLighting->staticSampleCount : 0;
    for (std::size_t j = 0; j < rf.size(); ++j) {
        const auto& f = rf[j];
        const auto a = static_cast<std::size_t>(f[0]), b = static_cast<std::size_t>(f[1]), c = static_cast<std::size_t>(f[2]);
        // A face is dropped if any corner is at or before the near plane, since faces are not
        // clipped.
        if (cam[a].z <= VortaneGameCore::nearPlane || cam[b].z <= VortaneGameCore::nearPlane ||
            cam[c].z <= VortaneGameCore::nearPlane)
            continue;
        const VortaneVector centroid = (world[a] + world[b] + world[c]) / 3.0;
        if (!core_.isVisibleFromPlayer(centroid)) continue;
        QPolygonF poly;
        bool ok = true;
        for (auto i : {a, b, c}) {
            const auto p = core_.project(cam[i]);
            if (!p) ok = false;
            else poly << overlayPoint(*p);
        }
        if (!ok) continue;
        VortaneVector n = normalized(cross(world[b] - world[a], world[c] - world[a]));
        // The normal is turned to point away from the reactor's centre, so the shading does not
        // depend on the order of a face's corners.
        if (dot(centroid - sim.reactorPosition, n) < 0) n = -n;
        const double l = std::max(dot(n, normalized(sim.position - centroid)), 0.0);
        double s = std::clamp(0.62 * l + 0.18, 0.1, 0.92);
        // The lighting samples hold the static ones first, then 12 per enemy, then the reactor's
        // faces. With 300 static samples and 5 enemies, face 2 reads 300 + 60 + 2 = 362. This has
        // to match the indexing in `drawDrones`.
        s = overlayLitShade(core_, s, base + 12 * static_cast<std::int64_t>(sim.enemies.size()) +
                                          static_cast<std::int64_t>(j));
        faces.push_back({poly, (cam[a].z + cam[b].z + cam[c].z) / 3, j, s});
    }
    std::stable_sort(faces.begin(), faces.end(), [](const ReactorFace& x, const ReactorFace& y) { return x.depth > y.depth; });
    for (const auto& f : faces) {
        if (fill) {
            // With no enemies left, neighbouring face indices get 0.58, 0.64 and 0.70 in turn, so
            // the facets can be told apart. The sine below then swings the result between 0.76 and
            // 1 times that value.
            const double w = alive ? 0.36 : 0.58 + 0.06 * static_cast<double>(f.index % 3);
            const double alpha = (0.88 + 0.12 * std::sin(5.2 * sim.elapsed)) * w;
            p_.setPen(Qt::NoPen);
            p_.setBrush(overlayColor(core_.depthTint(colours_.surface, colours_.ink, f.shade), alpha));
            p_.drawPolygon(f.points, Qt::WindingFill);
        }
        p_.setBrush(Qt::NoBrush);
        p_.setPen(overlayPen(overlayColor(colours_.ink, alive ? 0.5 : 0.95), alive ? 0.9 : 1.35));
        p_.drawPolygon(f.points);
    }
    if (const auto p = landed(sim.reactorPosition)) {
        const double r = std::clamp(minSide() * 0.008 / std::max(p->depth / 18, 0.25), 2.5, 13.0);
        p_.setPen(Qt::NoPen);
        p_.setBrush(overlayColor(colours_.surface, alive ? 0.52 : 0.82));
        p_.drawEllipse(overlayPoint(*p), r, r);
    }
}

// Each live drone is drawn complete before the next, in list order: nose mark, hull faces, eyes or
// exhaust, then damage. Depth sorting applies only among the faces of one drone.
void OverlayWorldPainter::drawDrones(bool fill) {
    auto& sim = core_.simulation;
    const auto& hull = VortaneEnemyHull::vertices();
    const auto& hullFaces = VortaneEnemyHull::faces();
    const std::int64_t base = core_.rayLighting ? core_.rayLighting->staticSampleCount : 0;
    const VortaneVector playerShown = sim.presentationPosition();
    for (std::size_t i = 0; i < sim.enemies.size(); ++i) {
        const auto& e = sim.enemies[i];
        if (!(e.health > 0)) continue;
        const auto [pos, q] = core_.presentedPose(e);
        if (!core_.isVisibleFromPlayer(pos)) continue;
        const VortaneVector forward = rotate({0, 0, 1}, q);
        // The remainder of a negative id is negative in C++; adding 3 brings it back into 0 to 2,
        // so id -1 gives 2.
        const int kind = static_cast<int>(((e.id % 3) + 3) % 3);
        // Within depth 90 a shape tells the kind: triangle, square or circle. It is 5.5 pixels to
        // each side at depth 20 and never beyond 3 to 7.
        if (const auto nose = core_.project(core_.cameraSpace(pos + forward * e.radius)); nose && nose->depth < 90) {
            const double m = std::clamp(110 / nose->depth, 3.0, 7.0);
            p_.setBrush(Qt::NoBrush);
            p_.setPen(overlayPen(overlayColor(colours_.ink, 0.78), 1.3));
            const QRectF square(nose->x - m, nose->y - m, 2 * m, 2 * m);
            if (kind == 0)
                p_.drawPolygon(QPolygonF{QPointF(nose->x, nose->y - m), QPointF(nose->x + m, nose->y + m),
                                         QPointF(nose->x - m, nose->y + m)});
            else if (kind == 1) p_.drawRect(square);
            else p_.drawEllipse(square);
            if (e.attackCharge > 0) {
                // The charge at which the ring counts as full, by kind. Half charged, kind 1 at
                // 0.35, `qc` is 0.5: the ring stands 2 pixels outside the mark and is 2 wide; at
                // full charge it is 4 outside and 3 wide.
                const double full = kind == 0 ? 0.42 : (kind == 1 ? 0.7 : 0.52);
                const double qc = e.attackCharge / full;
                p_.setPen(overlayPen(overlayColor(colours_.amber, 0.9), 2 * qc + 1));
                p_.drawEllipse(square.adjusted(-4 * qc, -4 * qc, 4 * qc, 4 * qc));
            }
        }
        std::array<VortaneVector, 8> world, cam;
        for (std::size_t k = 0; k < hull.size(); ++k) {
            world[k] = pos + rotate(hull[k] * (VortaneEnemyHull::scale * e.radius), q);
            cam[k] = core_.cameraSpace(world[k]);
        }
        struct DroneFace {
            QPolygonF points;
            double depth;
            double alpha;
            double shade;
        };
        std::vector<DroneFace> faces;
        for (std::size_t j = 0; j < hullFaces.size(); ++j) {
            // Bit `j` of the mask removes face `j`, so the order of the hull's faces is part of
            // what the mask means.
            if (e.brokenFaceMask & (1u << j)) continue;
            const auto a = static_cast<std::size_t>(hullFaces[j][0]), b = static_cast<std::size_t>(hullFaces[j][1]),
                       c = static_cast<std::size_t>(hullFaces[j][2]);
            if (cam[a].z <= VortaneGameCore::nearPlane || cam[b].z <= VortaneGameCore::nearPlane ||
                cam[c].z <= VortaneGameCore::nearPlane)
                continue;
            const VortaneVector centroid = (world[a] + world[b] + world[c]) / 3.0;
            if (!core_.isVisibleFromPlayer(centroid)) continue;
            VortaneVector n = normalized(cross(world[b] - world[a], world[c] - world[a]));
            if (dot(centroid - pos, n) < 0) n = -n;
            const double l1 = std::max(dot(n, normalized(sim.position - centroid)), 0.0);
            const double l2 = std::max(dot(n, normalized(playerShown - pos)), 0.0);
            // `l1` is the light on this face and `l2` lifts the whole drone when it faces the
            // player. With both at 1 the shade is 0.62 + 0.16 + 0.1 = 0.88.
            double s = std::clamp(0.62 * l1 + 0.16 + 0.1 * l2, 0.1, 0.92);
            // `i` counts dead enemies too, because the sample index goes by the place in the full
            // list. Compacting the list for drawing would shift the lighting of every later drone.
            s = overlayLitShade(core_, s, base + 12 * static_cast<std::int64_t>(i) + static_cast<std::int64_t>(j));
            QPolygonF poly;
            bool all = true;
            for (auto k : {a, b, c}) {
                const auto p = core_.project(cam[k]);
                // Stricter than for the reactor: all three corners must be on screen, so a drone
                // at the border loses its faces one by one.
                if (!p || !landsOnScreen(*p)) all = false;
                else poly << overlayPoint(*p);
            }
            if (!all) continue;
            const double alpha = j < 4 ? 0.9 : (j < 6 ? 0.76 : 0.64);
            faces.push_back({poly, (cam[a].z + cam[b].z + cam[c].z) / 3, alpha, s});
        }
        std::stable_sort(faces.begin(), faces.end(), [](const DroneFace& x, const DroneFace& y) { return x.depth > y.depth; });
        for (const auto& f : faces) {
            if (fill) {
                p_.setPen(Qt::NoPen);
                p_.setBrush(overlayColor(core_.depthTint(colours_.surface, colours_.ink, f.shade), f.alpha));
                p_.drawPolygon(f.points, Qt::WindingFill);
            }
            p_.setBrush(Qt::NoBrush);
            p_.setPen(overlayPen(overlayColor(colours_.ink, 0.96), 0.9));
            p_.drawPolygon(f.points);
        }
        const VortaneVector toPlayer = normalized(playerShown - pos);
        const double k = 0.985 * e.radius;
        const double scaleRef = std::max(minSide(), 0.0);
        // Facing the player, the drone shows two eyes; otherwise the ring of its exhaust. That
        // makes its heading readable at a distance.
        if (dot(toPlayer, forward) > 0) {
            for (double side : {-0.29, 0.29}) {
                const VortaneVector eye = pos + rotate({side * k, -0.08 * k, 0.72 * k}, q);
                if (!core_.isVisibleFromPlayer(eye)) continue;
                const auto p = landed(eye);
                if (!p) continue;
                const double r = std::clamp(scaleRef * 0.0024 / std::max(p->depth / 18, 0.25), 1.25, 4.6);
                p_.setPen(Qt::NoPen);
                p_.setBrush(overlayColor(colours_.surface, 0.95));
                p_.drawEllipse(overlayPoint(*p), r, r);
            }
        } else {
            const VortaneVector exhaust = pos + rotate({0, 0, -0.7 * k}, q);
            if (core_.isVisibleFromPlayer(exhaust))
                if (const auto p = landed(exhaust)) {
                    const double m = std::clamp(scaleRef * 0.004 / std::max(p->depth / 18, 0.25), 2.0, 8.0);
                    p_.setBrush(Qt::NoBrush);
                    p_.setPen(overlayPen(overlayColor(colours_.surface, 0.82), std::max(0.22 * m, 1.0)));
                    p_.drawEllipse(QRectF(p->x - m, p->y - 0.72 * m, 2 * m, 1.44 * m));
                }
        }
        for (const auto& mark : e.damageMarks) {
            if (!(mark.severity > 0.05)) continue;
            const VortaneVector n = normalized(mark.localNormal);
            // The helper axis must not be parallel to the normal, or the cross product would have
            // no length. A normal close to the y axis therefore takes x instead.
            const VortaneVector h = std::abs(n.y) >= 0.86 ? VortaneVector{1, 0, 0} : VortaneVector{0, 1, 0};
            const VortaneVector t1 = normalized(cross(n, h));
            const VortaneVector t2 = normalized(cross(n, t1));
            // Sinks the mark a little into the hull, at most 6 percent of the drone's radius. For
            // a drone of radius 1, severity 0.5 and mark radius 0.4 the inset is 0.036, and the
            // ring's radius 0.4 * 0.85 = 0.34.
            const double inset = std::min(0.06 * e.radius, 0.18 * mark.severity * mark.radius);
            const double radius = mark.radius * (0.78 + 0.14 * mark.severity);
            const VortaneVector centre = mark.localPosition - n * inset;
            QPolygonF ring;
            for (int s = 0; s < 12; ++s) {
                const double a = 2 * std::numbers::pi * s / 12;
                const VortaneVector w = pos + rotate(centre + t1 * (radius * std::cos(a)) + t2 * (radius * std::sin(a)), q);
                if (!core_.isVisibleFromPlayer(w)) continue;
                if (const auto p = landed(w)) ring << overlayPoint(*p);
            }
            // Points that are hidden or off screen were left out, and the polygon closes straight
            // across the gaps. With fewer than 8 of the 12 the shape would no longer read as a
            // round mark.
            if (ring.size() < 8) continue;
            p_.setBrush(overlayColor(colours_.surface.blended(colours_.ink, std::min(0.36 + 0.3 * mark.severity, 0.82)), 0.92));
            // A fresh mark has a stronger rim that settles: the ink share is 0.28 at age 0, 0.19
            // at 0.21 and 0.1 from 0.42 on.
            const double strokeBlend = mark.age < 0.42 ? 0.1 + 0.18 * (1 - mark.age / 0.42) : 0.1;
            p_.setPen(overlayPen(overlayColor(colours_.surface.blended(colours_.ink, strokeBlend), 0.88),
                                 0.8 + 0.34 * mark.severity));
            p_.drawPolygon(ring, Qt::WindingFill);
            const VortaneVector dent = pos + rotate(mark.localPosition - n * (inset * 1.15), q);
            if (const auto p = landed(dent)) {
                const double r = std::clamp(26 * mark.radius / std::max(p->depth, 0.3), 1.0, 4.8);
                p_.setPen(Qt::NoPen);
                p_.setBrush(overlayColor(colours_.ink, 0.78));
                p_.drawEllipse(overlayPoint(*p), r, r);
            }
        }
    }
}

void OverlayWorldPainter::drawSmoke() {
    auto& sim = core_.simulation;
    const VortaneColor c = colours_.dark ? colours_.surface.blended(colours_.ink, 0.46)
                                         : colours_.ink.blended(VortaneColor{0, 0, 0, 1}, 0.18);
    // Pointers into the simulation's list, valid only while that list does not change, that is,
    // within this call.
    std::vector<std::pair<const VortaneSmoke*, VortaneProjectedPoint>> puffs;
    for (const auto& s : sim.smoke) {
        if (!(s.maxLife > 0) || !(s.life > 0) || !core_.isVisibleFromPlayer(s.position)) continue;
        if (const auto p = landed(s.position)) puffs.emplace_back(&s, *p);
    }
    std::stable_sort(puffs.begin(), puffs.end(), [](const auto& a, const auto& b) { return a.second.depth > b.second.depth; });
    for (const auto& [s, p] : puffs) {
        const double f = std::clamp(s->life / s->maxLife, 0.0, 1.0);
        const double g = 1 - f;
        // `f` is the life left and `g` the life spent. The alpha starts at 0.075, rises to about
        // 0.09 with 70 percent of the life left and ends at 0, so a puff thickens before it fades.
        const double a = f * (0.075 + 0.18 * g);
        double angle = 0;
        // The direction on screen comes from projecting a second point slightly back along the
        // velocity. If that fails, the puff lies level.
        if (const auto trail = core_.project(core_.cameraSpace(s->position - s->velocity * 0.13)))
            angle = std::atan2(p.y - trail->y, p.x - trail->x);
        const double r = std::clamp(s->size * 0.78 * std::max(minSide(), 1.0) / std::max(p.depth, 0.22), 1.8, 34.0);
        // Move, turn, then stretch, in this order, so the puff is long along its own motion. The
        // saved state keeps the transform off whatever is drawn next.
        p_.save();
        p_.translate(p.x, p.y);
        p_.rotate(angle * 180 / std::numbers::pi);
        p_.scale(1.3 + 0.48 * g, 0.78 + 0.16 * g);
        // The focal point sits behind the centre, which puts the densest smoke on the trailing
        // side.
        QRadialGradient glow(QPointF(0, 0), r, QPointF(-0.14 * r, 0));
        glow.setColorAt(0, overlayColor(c, a));
        glow.setColorAt(0.46, overlayColor(c, 0.42 * a));
        glow.setColorAt(1, overlayColor(c, 0));
        p_.setPen(Qt::NoPen);
        p_.setBrush(glow);
        p_.drawEllipse(QPointF(0, 0), r, r);
        p_.restore();
        const double k = (0.34 + 0.18 * g) * r;
        // Sways the inner blot from side to side. The position is part of the phase, so
        // neighbouring puffs do not move in step.
        const double w = std::sin(0.37 * s->position.x + 0.23 * s->position.z + 0.8 * sim.elapsed);
        p_.setPen(Qt::NoPen);
        p_.setBrush(overlayColor(c, 0.28 * a));
        p_.drawEllipse(QRectF(p.x + k * w - k, p.y - 0.7 * k, 2 * k, 1.4 * k));
    }
}

void OverlayWorldPainter::drawDriftBodies(bool fill) {
    auto& sim = core_.simulation;
    std::vector<std::pair<const VortaneDriftBody*, VortaneProjectedPoint>> bodies;
    for (const auto& b : sim.driftBodies) {
        if (!b.alive) continue;
        const VortaneVector shown = core_.presentedPose(b).position;
        if (!core_.isVisibleFromPlayer(shown)) continue;
        if (const auto p = landed(shown)) bodies.emplace_back(&b, *p);
    }
    std::stable_sort(bodies.begin(), bodies.end(), [](const auto& a, const auto& b) { return a.second.depth > b.second.depth; });
    const VortaneVector playerShown = sim.presentationPosition();
    for (const auto& [b, p] : bodies) {
        const auto [shown, q] = core_.presentedPose(*b);
        // The radius on screen: a body of radius 2 at depth 30 in a view of 1000 gets 52 pixels.
        // The clamp keeps far bodies visible and near ones from filling the view.
        const double e = std::clamp(0.78 * std::max(minSide(), 1.0) * b->radius / std::max(p.depth, 0.2), 2.2, 72.0);
        // Health from 2.4 up counts as full. As it drops to 0 the body takes more ink, from 0.18
        // to 0.30, and its wire rings get fainter.
        const double g = std::clamp(b->health / 2.4, 0.0, 1.0);
        const VortaneColor body = colours_.surface.blended(colours_.ink, 0.18 + 0.12 * (1 - g));
        const VortaneColor halo = colours_.surface.blended(colours_.ink, 0.46);
        const VortaneColor highlight = colours_.surface.blended(colours_.ink, 0.04);
        const QPointF centre = overlayPoint(p);
        if (fill) {
            p_.setPen(Qt::NoPen);
            p_.setBrush(overlayColor(halo, 0.2));
            p_.drawEllipse(centre, e + 1.1, e + 1.1);
            p_.setBrush(overlayColor(body, 0.94));
            p_.drawEllipse(centre, e, e);
            const VortaneVector lightPoint = playerShown + rotate({0, 1, 0}, sim.orientation) * 1.4;
            // The highlight sits 0.56 of the radius from the centre, towards a point 1.4 above the
            // player in the ship's own frame, so it wanders over the body as the ship moves or
            // rolls. If it cannot be projected, the centre serves.
            const VortaneVector hp = shown + normalized(lightPoint - shown) * (0.56 * b->radius);
            const auto h = core_.project(core_.cameraSpace(hp));
            const QPointF hc = h ? overlayPoint(*h) : centre;
            const double s = 0.31 * e;
            p_.setBrush(overlayColor(highlight, 0.6));
            p_.drawEllipse(QRectF(hc.x() - 0.65 * s, hc.y() - 0.48 * s, 1.3 * s, 0.96 * s));
        }
        p_.setBrush(Qt::NoBrush);
        p_.setPen(overlayPen(overlayColor(colours_.ink, 0.34), std::clamp(0.028 * e, 0.55, 1.15)));
        p_.drawEllipse(centre, e, e);
        const double rr = 0.985 * b->radius;
        // Three circles at right angles, turned with the body, make its spin visible on an
        // otherwise plain disc.
        for (int plane = 0; plane < 3; ++plane) {
            QPolygonF line;
            // 25 points for 24 steps: the last repeats the first and closes the open polyline.
            for (int k = 0; k <= 24; ++k) {
                const double a = 2 * std::numbers::pi * k / 24;
                const double ca = std::cos(a) * rr, sa = std::sin(a) * rr;
                const VortaneVector local = plane == 0 ? VortaneVector{ca, sa, 0}
                                                       : (plane == 1 ? VortaneVector{0, ca, sa} : VortaneVector{ca, 0, sa});
                if (const auto lp = core_.project(core_.cameraSpace(shown + rotate(local, q))); lp && landsOnScreen(*lp))
                    line << overlayPoint(*lp);
            }
            // At least 13 of the 25 points must be on screen; a ring with fewer would be mostly
            // straight bridges across the gaps.
            if (line.size() <= 12) continue;
            p_.setPen(overlayPen(overlayColor(colours_.ink, 0.18 + 0.18 * g), std::clamp(0.02 * e, 0.45, 0.95)));
            p_.drawPolyline(line);
        }
        if (const auto m = landed(shown + rotate({0, -1.08 * b->radius, 0}, q))) {
            const double d = std::max(0.11 * e, 1.3);
            p_.setPen(Qt::NoPen);
            p_.setBrush(overlayColor(colours_.ink, 0.46));
            p_.drawPolygon(QPolygonF{QPointF(m->x, m->y), QPointF(m->x - d, m->y + 0.85 * d), QPointF(m->x + d, m->y + 0.85 * d)},
                           Qt::WindingFill);
        }
    }
}

void OverlayWorldPainter::drawDebris() {
    for (const auto& d : core_.simulation.debris) {
        if (!(d.maxLife > 0)) continue;
        // The share of life left scales both fill and outline alpha. It is capped at 1, and pieces
        // at 1 percent or less are skipped as practically invisible.
        double l = d.life / d.maxLife;
        if (l < 1) {
            if (!(l > 0.01)) continue;
        } else {
            l = 1;
        }
        if (!core_.isVisibleFromPlayer(d.position)) continue;
        const double s = d.size;
        QPolygonF tri;
        for (const VortaneVector& c : {VortaneVector{-s, -0.45 * s, 0}, VortaneVector{0.85 * s, -0.25 * s, 0.2 * s},
                                       VortaneVector{0.2 * s, s, -0.12 * s}})
            if (const auto p = landed(d.position + rotate(c, d.orientation))) tri << overlayPoint(*p);
        // Needs all three corners on screen, so a piece crossing the border disappears whole.
        if (tri.size() != 3) continue;
        p_.setBrush(overlayColor(colours_.ink, (d.hostile ? 0.74 : 0.56) * l));
        p_.setPen(overlayPen(overlayColor(colours_.surface, 0.72 * l), 0.65));
        p_.drawPolygon(tri, Qt::WindingFill);
    }
}

// Draws the recorded lap's ship as a wire frame, at the pose it had at the current race time.
void OverlayWorldPainter::drawGhost() {
    const auto& sim = core_.simulation;
    if (!sim.raceStarted || !core_.ghostLap) return;
    const auto pose = core_.ghostLap->sample(sim.raceTime);
    if (!pose) return;
    const double d = length(pose->position - sim.position);
    // Fades the ghost in between 2.5 and 6.5 units away, half strength at 4.5. Closer than that it
    // is left out, so its lines do not fill the view when the player flies through it.
    double g = (d - 2.5) / 4;
    if (g < 0 || d >= 320) return;
    if (g < 1) {
        if (!(g > 0.02)) return;
    } else {
        g = 1;
    }
    // Full strength up to 60 units, 0.5 at 190 and no lower than 0.25 from 255 on, until the cut
    // at 320.
    double e = 1 - (d - 60) / 260;
    e = e < 1 ? std::max(e, 0.25) : 1;
    // 1.3 wide up to about 35 units, then 46 / d: 1 at 46 units, and no thinner than 0.6. The test
    // for distances under 8 keeps the division away from small values.
    const double width = std::max(d < 8 ? 1.3 : std::min(46 / d, 1.3), 0.6);
    p_.save();
    p_.setBrush(Qt::NoBrush);
    p_.setPen(overlayPen(overlayColor(colours_.ink, e * 0.55 * g), width));
    // Draws one hull part, or none of it when the part's centre is hidden from the player. An edge
    // needs both ends projected; edges pointing outside the vertex list are skipped.
    const auto piece = [&](const std::vector<VortaneVector>& vertices, const std::vector<std::array<std::int64_t, 2>>& edges,
                           const VortaneVector& centre) {
        if (!core_.isVisibleFromPlayer(pose->position + rotate(centre, pose->orientation))) return;
        std::vector<std::optional<QPointF>> shown(vertices.size());
        for (std::size_t i = 0; i < vertices.size(); ++i)
            if (const auto p = core_.project(core_.cameraSpace(pose->position + rotate(vertices[i], pose->orientation))))
                shown[i] = overlayPoint(*p);
        QPainterPath path;
        for (const auto& [a, b] : edges) {
            if (a < 0 || b < 0 || static_cast<std::size_t>(a) >= shown.size() || static_cast<std::size_t>(b) >= shown.size())
                continue;
            if (!shown[static_cast<std::size_t>(a)] || !shown[static_cast<std::size_t>(b)]) continue;
            path.moveTo(*shown[static_cast<std::size_t>(a)]);
            path.lineTo(*shown[static_cast<std::size_t>(b)]);
        }
        p_.drawPath(path);
    };
    for (const auto* loft : {&VortanePlayerHull::fuselageLoft(), &VortanePlayerHull::rightPodLoft(),
                             &VortanePlayerHull::leftPodLoft()})
        piece(loft->vertices, loft->edges, loft->center);
    // Parts whose names are listed here are already shown by the three lofts above and would
    // otherwise be drawn twice.
    const auto& skip = VortanePlayerHull::loftedPartNames();
    for (const auto& part : VortanePlayerHull::builtParts())
        if (!skip.count(part.part.name)) piece(part.part.vertices, part.edges, part.center);
    p_.restore();
}

}  // namespace

void drawVortaneOverlay(QPainter& painter, VortaneGameCore& core, QSizeF size, const VortaneOverlayHooks& hooks) {
    // Set before the layers project anything, so the core works with the size of this view and not
    // that of the previous paint.
    core.width = size.width();
    core.height = size.height();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    OverlayWorldPainter world(painter, core, size);
    const auto& colours = world.colours();
    const double s = core.smoothTransition();
    const QRectF bounds(QPointF(0, 0), size);
    // When the world below is already rendered, the layers add outlines and marks only, and no
    // background is painted over it.
    const bool rendered = core.metalWorldRenderedThisFrame;
    // Written beside the painter, the background is left to the walls, which draw it only where
    // none of them lands: in a tunnel that is almost nowhere.
    std::optional<VortaneSpanShade> background;
    if (!rendered) {
        const QColor colour = overlayColor(colours.background.blended(colours.surface, s));
        // Taken before the opacity below is set, so the background keeps the painter's full
        // opacity while the walls laid with it fade by the transition.
        if (vortaneSpanTarget(painter)) background = VortaneSpanShade::solid(colour, painter.opacity());
        else painter.fillRect(bounds, colour);
    }
    // The world surface fades with the transition: the background over it stands for its opacity.
    else if (core.worldLayerOpacity < 1) painter.fillRect(bounds, overlayColor(colours.background, 1 - core.worldLayerOpacity));
    // From here on everything, the display included, fades with the transition `s`. The background
    // fills above must stay outside this block.
    painter.save();
    painter.setOpacity(s);
    const bool fill = !rendered;
    // The route lights' glows are laid in the walls' bands, so all of them lie under every
    // light's bar rather than each under the bars of those drawn after it.
    const auto marks = world.routeLightMarks();
    // Needs the same transform and opacity as the walls it is laid with, so it is worked out after
    // the opacity is set.
    const auto glows = world.routeLightGlows(marks);
    world.drawWallPanels(fill, background ? &*background : nullptr, glows);
    world.drawRouteLights(marks, !glows.empty());
    // No depth is compared between these layers: each call covers the ones before it, so a drone
    // is drawn over smoke even when it is farther away.
    world.drawCheckpointGates();
    world.drawReactor(fill);
    world.drawExitGate();
    world.drawSmoke();
    world.drawDriftBodies(fill);
    world.drawDrones(fill);
    world.drawGhost();
    world.drawDebris();

    const VortaneHudColors hud = VortaneHudColors::forPalette(colours);
    const VortaneHudResources& resources = hooks.resources ? *hooks.resources : VortaneHudResources::shared();
    VortaneEffectPainter::drawBolts(painter, core, hud.ink);
    VortaneEffectPainter::drawImpacts(painter, core, hud.ink);
    VortaneEffectPainter::drawSparks(painter, core, hud.ink);
    VortaneEffectPainter::drawExplosions(painter, core, size, hud.surface, hud.ink);
    VortaneEffectPainter::drawMuzzleFlash(painter, core, hud.ink);
    VortaneEffectPainter::drawCrosshair(painter, core, hud.ink);
    VortaneEffectPainter::drawVelocityMarker(painter, core, size, hud.ink);
    VortaneEffectPainter::drawGuidanceMarkers(painter, core, size, hud);
    if (core.racingLineVisible) {
        // A steady clock, which keeps running whatever the simulation does and never jumps when
        // the system time is changed. Its starting point is arbitrary, so only differences mean
        // anything.
        const double mediaTime =
            std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
        VortaneEffectPainter::drawRacingLine(painter, core, hud, hooks, mediaTime);
    }

    // Tested first because calling an empty std::function throws. The same holds for the other
    // hooks.
    const auto coaching = hooks.coachingText ? hooks.coachingText(core) : std::nullopt;
    VortaneHudPainter::drawStatusTexts(painter, core, size, hud, resources, coaching);
    const auto stored = hooks.storedBestLap ? hooks.storedBestLap(core) : std::nullopt;
    VortaneHudPainter::drawMiniMap(painter, core, size, hud, resources,
                                   VortaneHud::VortaneLapPanelData::from(core.simulation, stored));
    VortaneHudPainter::drawSpeedDial(painter, core, size, hud, resources.speedUnit);
    VortaneHudPainter::drawSpeedVignette(painter, core, size, hud);
    if (core.simulation.playerDamagePulse > 0.01)
        painter.fillRect(bounds, overlayColor(colours.ink, core.simulation.playerDamagePulse * 0.05));
    VortaneHudPainter::drawDamageCracks(painter, core, size, hud.ink);
    VortaneHudPainter::drawFlightHelp(painter, core, size, hud, resources);
    // Last, so the menu covers the whole display, and still under the transition's opacity.
    if (core.trackMenuVisible && hooks.drawTrackMenu) hooks.drawTrackMenu(painter, core, size, colours);
    painter.restore();
    painter.restore();
}

void drawVortaneOverlay(QPainter& painter, VortaneGameCore& core, QSizeF size) {
    drawVortaneOverlay(painter, core, size, VortaneOverlayHooks{});
}

// A child that only shows: mouse events pass through to what lies below, it takes no focus, and Qt
// does not clear its area, so the view beneath remains where the overlay draws nothing.
VortaneOverlayView::VortaneOverlayView(VortaneGameView* owner) : QWidget(owner), owner_(owner) {
    setAttribute(Qt::WA_TransparentForMouseEvents);
    setAttribute(Qt::WA_NoSystemBackground);
    setAutoFillBackground(false);
    setFocusPolicy(Qt::NoFocus);
}

// Picks one of three ways: on the widget over a rendered world, on the widget when its surface
// takes spans, or through a kept frame image.
void VortaneOverlayView::paintEvent(QPaintEvent*) {
    if (!owner_) return;
    VortaneGameCore& core = owner_->core();
    if (core.metalWorldRenderedThisFrame) {
        // Over the OpenGL world the overlay stays transparent: drawn on the widget itself.
        QPainter painter(this);
        drawVortaneOverlay(painter, core, QSizeF(size()), owner_->overlayHooks);
        return;
    }
    // The overlay draws the whole world: straight into the window's backing store where the
    // walls' spans can be written there, else composed in a frame of its own, where they
    // can, and handed over in one opaque copy.
    const VortaneGamePalette colours = core.palette();
    // Both colours count, because the overlay's background is a blend of the two that moves with
    // the transition.
    const bool opaque = colours.background.a >= 1 && colours.surface.a >= 1;
    if (opaque) {
        // This trial painter has to end with the block: Qt allows one active painter per device,
        // and another opens on the widget below.
        QPainter painter(this);
        if (vortaneSpanTarget(painter)) {
            drawVortaneOverlay(painter, core, QSizeF(size()), owner_->overlayHooks);
            return;
        }
    }
    const qreal ratio = devicePixelRatioF();
    // The size is rounded to whole device pixels: 801 by 600 at a ratio of 1.5 gives 1202 by 900.
    const QSize pixels = (QSizeF(size()) * ratio).toSize();
    // The frame is kept between paints and made anew only when the pixel size or the ratio
    // changes, such as on a move to another screen.
    if (frame_.size() != pixels || frame_.devicePixelRatio() != ratio) {
        // A format without alpha, so handing the frame over is a plain copy with no blending.
        frame_ = QImage(pixels, QImage::Format_RGB32);
        frame_.setDevicePixelRatio(ratio);
    }
    // A view without area gives a null image, which cannot be painted on.
    if (frame_.isNull()) return;
    {
        // Under the overlay's own background lies the view's, when that is not opaque.
        if (!opaque)
            frame_.fill(QColor::fromRgbF(static_cast<float>(colours.background.r), static_cast<float>(colours.background.g),
                                         static_cast<float>(colours.background.b)));
        // Must be finished before the frame is drawn, hence the inner block.
        QPainter composer(&frame_);
        drawVortaneOverlay(composer, core, QSizeF(size()), owner_->overlayHooks);
    }
    QPainter painter(this);
    // The frame carries its device ratio, so it is drawn at the widget's logical size, one image
    // pixel to one device pixel.
    painter.drawImage(QPointF(0, 0), frame_);
}

}  // namespace tarvello
