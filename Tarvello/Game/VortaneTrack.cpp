/*
 * Builds the geometry of a closed track from its control nodes. Nodes are sampled along a smooth
 * curve into oriented rings, consecutive rings form tunnels, and tunnel walls are cut into small
 * panels. Grid indices over tunnels and panels narrow later position queries to nearby items. The
 * last ring repeats the place of the first, so code that treats rings as a loop uses the ring
 * count minus one as its period. The functions share no mutable state; assemble runs the steps
 * after the rings in the order they depend on each other.
 */
#include "Tarvello/Game/VortaneTrack.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Tarvello/Game/VortaneQuaternion.h"

namespace tarvello {

// Neighbouring corners share a wall: 0-1 is the floor, 1-2 the right side, 2-3 the ceiling and 3-0
// the left side. makeWallPanels relies on this cyclic order.
std::array<VortaneVector, 4> VortaneRouteRing::corners() const {
    const VortaneVector r = right * halfWidth;
    const VortaneVector u = up * halfHeight;
    return {center - r - u, center + r - u, center + r + u, center - r + u};
}

VortaneVector VortaneTunnel::direction() const {
    return normalized(endRing.center - startRing.center);
}

// The namespace must be spelled out because the member's own name hides the free function.
double VortaneTunnel::length() const { return tarvello::length(endRing.center - startRing.center); }

namespace VortaneTrack {
namespace {

// Hostile layouts must not exhaust memory: past these sizes the build gives nothing.
constexpr double maxPanels = 4'000'000;
constexpr double maxIndexEntries = 32'000'000;

// C++ remainders take the sign of the dividend, so -1 % 34 is -1, which is lifted to 33. n must be
// positive.
std::int64_t wrapIndex(std::int64_t i, std::int64_t n) {
    const std::int64_t m = i % n;
    return m < 0 ? m + n : m;
}

// Treats the nodes as a loop, so any index is valid, but the list must not be empty; callers check
// that first.
const VortaneVector& nodeAt(const std::vector<VortaneRouteNode>& nodes, std::int64_t i) {
    return nodes[static_cast<std::size_t>(wrapIndex(i, static_cast<std::int64_t>(nodes.size())))].position;
}

VortaneVector turnAbout(const VortaneVector& v, const VortaneVector& axis, double angle) {
    return rotate(v, VortaneQuaternion::fromAxisAngle(axis, angle));
}

// Goes from 0 to 1 with zero slope at both ends; 0.25 gives 0.15625.
double smoothstepWeight(double t) { return t * t * (3 - 2 * t); }

// Number of pieces of edge 7 over a length; a length that is not finite counts as one.
double pieces(double length) {
    if (!std::isfinite(length)) return 1;
    // Rounding up keeps each piece at 7 or less: a length of 15 gives 3 pieces of 5.
    return std::max(1.0, std::ceil(length / 7));
}

struct CellRange {
    SpatialCell lo;
    SpatialCell hi;
};

std::optional<CellRange> cellRange(const VortaneVector& lo, const VortaneVector& hi) {
    const auto a = spatialCell(lo);
    const auto b = spatialCell(hi);
    if (!a || !b) return std::nullopt;
    return CellRange{*a, *b};
}

double cellCount(const CellRange& r) {
    // The bounds become doubles before the subtraction, so a huge range gives a large count
    // instead of overflowing. Both ends are included: -1 to 1 on each axis is 27 cells.
    return (static_cast<double>(r.hi.x) - static_cast<double>(r.lo.x) + 1) *
           (static_cast<double>(r.hi.y) - static_cast<double>(r.lo.y) + 1) *
           (static_cast<double>(r.hi.z) - static_cast<double>(r.lo.z) + 1);
}

// Lists each item in every cell its widened bounding box touches. With a margin of 0.5, a box from
// x = 31.8 to 40 reaches from 31.3 to 40.5 and lands in cells 0 and 1. The first pass only
// measures and adds up entries, so an oversized layout gives an empty index before any cell is
// filled. Items without corners or without a valid cell range are left out. Items are added in
// order, so each cell's list is ascending.
template <typename CornersOf>
SpatialIndex makeIndex(std::size_t count, double margin, CornersOf cornersOf) {
    std::vector<std::optional<CellRange>> ranges(count);
    double entries = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // An inverted box, so the first corner sets both bounds.
        VortaneVector lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::infinity()};
        VortaneVector hi = -lo;
        bool any = false;
        cornersOf(i, [&](const VortaneVector& c) {
            any = true;
            lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
            hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
        });
        if (!any) continue;
        const VortaneVector m{margin, margin, margin};
        ranges[i] = cellRange(lo - m, hi + m);
        if (ranges[i]) entries += cellCount(*ranges[i]);
        if (entries > maxIndexEntries) return {};
    }
    SpatialIndex index;
    for (std::size_t i = 0; i < count; ++i) {
        if (!ranges[i]) continue;
        const CellRange& r = *ranges[i];
        for (std::int64_t x = r.lo.x; x <= r.hi.x; ++x)
            for (std::int64_t y = r.lo.y; y <= r.hi.y; ++y)
                for (std::int64_t z = r.lo.z; z <= r.hi.z; ++z)
                    index[SpatialCell{x, y, z}].push_back(static_cast<std::int64_t>(i));
    }
    return index;
}

}  // namespace

std::optional<SpatialCell> spatialCell(const VortaneVector& p) {
    // 2^62 keeps every neighbour step and margin inside the 64-bit range.
    constexpr double limit = 4.611686018427388e18;
    // Floor, not truncation, keeps cells the same size across zero: x = -1 falls in cell -1, not
    // in cell 0.
    const double cx = std::floor(p.x / cellSize);
    const double cy = std::floor(p.y / cellSize);
    const double cz = std::floor(p.z / cellSize);
    // Written as a negated test so that NaN, which fails every comparison, is rejected along with
    // infinities and huge values.
    if (!(std::fabs(cx) < limit && std::fabs(cy) < limit && std::fabs(cz) < limit)) return std::nullopt;
    return SpatialCell{static_cast<std::int64_t>(cx), static_cast<std::int64_t>(cy), static_cast<std::int64_t>(cz)};
}

std::pair<VortaneVector, VortaneVector> hermiteTangents(std::int64_t i, const std::vector<VortaneRouteNode>& nodes) {
    if (nodes.empty()) return {};
    // Each tangent is 0.34 times the span between a node's two neighbours. The end tangent of
    // segment i equals the start tangent of segment i + 1, so the curve passes through nodes
    // without a kink.
    return {(nodeAt(nodes, i + 1) - nodeAt(nodes, i - 1)) * 0.34, (nodeAt(nodes, i + 2) - nodeAt(nodes, i)) * 0.34};
}

VortaneVector hermitePoint(std::int64_t i, const std::vector<VortaneRouteNode>& nodes, double t) {
    if (nodes.empty()) return {};
    const auto [m0, m1] = hermiteTangents(i, nodes);
    const double t2 = t * t;
    const double t3 = t2 * t;
    // Cubic Hermite weights. At t = 0 only node i counts and at t = 1 only node i + 1; at t = 0.5
    // both nodes weigh 0.5 and the tangents 0.125 and -0.125.
    const double h00 = 2 * t3 - 3 * t2 + 1;
    const double h10 = t3 - 2 * t2 + t;
    const double h01 = -2 * t3 + 3 * t2;
    const double h11 = t3 - t2;
    return nodeAt(nodes, i) * h00 + m0 * h10 + nodeAt(nodes, i + 1) * h01 + m1 * h11;
}

VortaneVector hermiteDirection(std::int64_t i, const std::vector<VortaneRouteNode>& nodes, double t) {
    if (nodes.empty()) return {};
    const auto [m0, m1] = hermiteTangents(i, nodes);
    const double t2 = t * t;
    // Derivatives of the weights in hermitePoint; the two sets must stay in step.
    const double d00 = 6 * t2 - 6 * t;
    const double d10 = 3 * t2 - 4 * t + 1;
    const double d01 = 6 * t - 6 * t2;
    const double d11 = 3 * t2 - 2 * t;
    const VortaneVector d = nodeAt(nodes, i) * d00 + m0 * d10 + nodeAt(nodes, i + 1) * d01 + m1 * d11;
    const double n = length(d);
    if (n > 1e-10) return d / n;
    // The curve can stall where its derivative vanishes, so the straight line between the nodes
    // supplies the direction.
    return normalized(nodeAt(nodes, i + 1) - nodeAt(nodes, i));
}

// Returns n * s + 1 rings: 34 nodes with 4 subdivisions give 137. Each ring's right vector is
// carried over from the ring before, which avoids sudden rolls; the twist left over after a full
// lap is then spread over all rings, and bank goes on last.
std::vector<VortaneRouteRing> makeRings(const std::vector<VortaneRouteNode>& nodes, std::int64_t s) {
    if (nodes.size() < 2 || s < 1) return {};
    const auto n = static_cast<std::int64_t>(nodes.size());
    std::vector<Sample> samples;
    samples.reserve(static_cast<std::size_t>(n * s + 1));
    for (std::int64_t i = 0; i < n; ++i) {
        const VortaneRouteNode& a = nodes[static_cast<std::size_t>(i)];
        const VortaneRouteNode& b = nodes[static_cast<std::size_t>((i + 1) % n)];
        for (std::int64_t j = 0; j < s; ++j) {
            const double t = static_cast<double>(j) / static_cast<double>(s);
            // Position follows t, while size and bank follow the eased u, so they level off at
            // each node. Half widths 10 and 20 at t = 0.25 give 11.5625.
            const double u = smoothstepWeight(t);
            samples.push_back({hermitePoint(i, nodes, t), hermiteDirection(i, nodes, t),
                               a.halfWidth * (1 - u) + b.halfWidth * u, a.halfHeight * (1 - u) + b.halfHeight * u,
                               a.bank * (1 - u) + b.bank * u});
        }
    }
    // Closes the loop with a second sample at node 0. The twist correction below compares it with
    // the first.
    samples.push_back({hermitePoint(0, nodes, 0), hermiteDirection(0, nodes, 0), nodes[0].halfWidth,
                       nodes[0].halfHeight, nodes[0].bank});

    const std::size_t count = samples.size();
    std::vector<VortaneVector> tangents(count);
    std::vector<VortaneVector> rights(count);
    for (std::size_t k = 0; k < count; ++k) {
        const VortaneVector t = normalized(samples[k].tangent);
        tangents[k] = t;
        if (k == 0) {
            // A tangent close to vertical is nearly parallel to the y axis and would make the
            // cross product vanish, so the z axis takes over.
            const VortaneVector w = std::fabs(t.y) > 0.93 ? VortaneVector{0, 0, 1} : VortaneVector{0, 1, 0};
            rights[k] = normalized(cross(w, t));
            continue;
        }
        // Removes the part of the previous right vector that lies along the new tangent, leaving
        // it perpendicular with as little roll as possible.
        VortaneVector r = rights[k - 1] - t * dot(rights[k - 1], t);
        if (length(r) < 1e-8) {
            const VortaneVector w = std::fabs(t.y) < 0.93 ? VortaneVector{0, 1, 0} : VortaneVector{0, 0, 1};
            r = cross(w, t);
        }
        rights[k] = normalized(r);
    }

    double phi = 0;
    double g = 1;
    if (count >= 3) {
        const VortaneVector& rl = rights[count - 1];
        // The signed angle about the tangent from the last right vector to the first, which is the
        // roll gathered over one lap.
        phi = std::atan2(dot(tangents[count - 1], cross(rl, rights[0])), dot(rights[0], rl));
        g = static_cast<double>(count - 1);
    }

    std::vector<VortaneRouteRing> rings;
    rings.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
        const VortaneVector& t = tangents[k];
        VortaneVector r = rights[k];
        // Ring k takes the share k / g. With phi = 0.4 and 137 rings, ring 68 turns by 0.2 and
        // ring 136 by the full 0.4, which lines it up with ring 0.
        if (std::fabs(phi) > 1e-12) r = normalized(turnAbout(r, t, phi * static_cast<double>(k) / g));
        VortaneVector u = normalized(cross(t, r));
        const double bank = samples[k].bank;
        // Bank turns right and up together, so they stay perpendicular. It is left out of the
        // carried vectors, or it would build up from ring to ring.
        if (std::fabs(bank) > 1e-10) {
            r = normalized(turnAbout(r, t, bank));
            u = normalized(turnAbout(u, t, bank));
        }
        rings.push_back({samples[k].center, r, u, t, samples[k].halfWidth, samples[k].halfHeight});
    }
    return rings;
}

std::vector<VortaneTunnel> makeTunnels(const std::vector<VortaneRouteRing>& rings) {
    std::vector<VortaneTunnel> tunnels;
    if (rings.size() < 2) return tunnels;
    tunnels.reserve(rings.size() - 1);
    // The last tunnel ends on the repeated ring, so the loop closes without wrapping.
    for (std::size_t k = 0; k + 1 < rings.size(); ++k) tunnels.push_back({rings[k], rings[k + 1]});
    return tunnels;
}

// Plans the counts first, so that a layout over the limit yields no panels at all before any are
// allocated. A tunnel 15 long with rings 20 wide and 10 high gets 3 slices and 3, 2, 3 and 2
// strips, 30 panels in all.
std::vector<VortaneWallPanel> makeWallPanels(const std::vector<VortaneTunnel>& tunnels) {
    struct Plan {
        double slices;
        std::array<double, 4> strips;
    };
    std::vector<Plan> plans;
    plans.reserve(tunnels.size());
    double total = 0;
    for (const VortaneTunnel& tunnel : tunnels) {
        const auto a = tunnel.startRing.corners();
        const auto b = tunnel.endRing.corners();
        Plan plan{pieces(length(tunnel.endRing.center - tunnel.startRing.center)), {}};
        double across = 0;
        for (int j = 0; j < 4; ++j) {
            const int jn = (j + 1) % 4;
            // Uses the mean of the wall's widths at both rings, as a tunnel may widen or narrow.
            plan.strips[j] = pieces((length(a[jn] - a[j]) + length(b[jn] - b[j])) * 0.5);
            across += plan.strips[j];
        }
        total += plan.slices * across;
        // The negated test also stops on NaN.
        if (!(total <= maxPanels)) return {};
        plans.push_back(plan);
    }

    std::vector<VortaneWallPanel> panels;
    panels.reserve(static_cast<std::size_t>(total));
    for (std::size_t i = 0; i < tunnels.size(); ++i) {
        const VortaneTunnel& tunnel = tunnels[i];
        const auto a = tunnel.startRing.corners();
        const auto b = tunnel.endRing.corners();
        const VortaneVector cs = tunnel.startRing.center;
        const VortaneVector ce = tunnel.endRing.center;
        const auto slices = static_cast<std::int64_t>(plans[i].slices);
        for (int j = 0; j < 4; ++j) {
            const int jn = (j + 1) % 4;
            const auto strips = static_cast<std::int64_t>(plans[i].strips[j]);
            // Blends along the wall's width, then along the tunnel. Neighbouring panels compute a
            // shared edge from the same fractions, so no gap opens between them.
            const auto point = [&](double s, double u) {
                const VortaneVector au = a[j] + (a[jn] - a[j]) * u;
                const VortaneVector bu = b[j] + (b[jn] - b[j]) * u;
                return au + (bu - au) * s;
            };
            for (std::int64_t k = 0; k < slices; ++k) {
                const double s0 = static_cast<double>(k) / static_cast<double>(slices);
                const double s1 = static_cast<double>(k + 1) / static_cast<double>(slices);
                for (std::int64_t l = 0; l < strips; ++l) {
                    const double u0 = static_cast<double>(l) / static_cast<double>(strips);
                    const double u1 = static_cast<double>(l + 1) / static_cast<double>(strips);
                    VortaneWallPanel panel;
                    panel.corners = {point(s0, u0), point(s0, u1), point(s1, u1), point(s1, u0)};
                    const auto& c = panel.corners;
                    panel.center = (c[0] + c[1] + c[2] + c[3]) * 0.25;
                    VortaneVector normal = normalized(cross(c[3] - c[0], c[1] - c[0]));
                    const VortaneVector axisPoint = cs + (ce - cs) * ((s0 + s1) / 2);
                    // The winding alone does not settle the side, so the normal is flipped when it
                    // points toward the axis at mid-slice.
                    if (dot(panel.center - axisPoint, normal) < 0) normal = -normal;
                    panel.normal = normal;
                    // Steps by one along k and along l, so adjacent panels on a wall in the same
                    // tunnel differ.
                    panel.tone = (3 * static_cast<std::int64_t>(i) + 2 * j + k + l) % 4;
                    panels.push_back(std::move(panel));
                }
            }
        }
    }
    return panels;
}

SpatialIndex makeTunnelSpatialIndex(const std::vector<VortaneTunnel>& tunnels) {
    // A tunnel's eight ring corners bound it, so their box covers its whole interior.
    return makeIndex(tunnels.size(), 0.5, [&](std::size_t i, const auto& add) {
        for (const VortaneVector& c : tunnels[i].startRing.corners()) add(c);
        for (const VortaneVector& c : tunnels[i].endRing.corners()) add(c);
    });
}

SpatialIndex makeWallPanelSpatialIndex(const std::vector<VortaneWallPanel>& panels) {
    return makeIndex(panels.size(), 0.05, [&](std::size_t i, const auto& add) {
        for (const VortaneVector& c : panels[i].corners) add(c);
    });
}

// Walks from ring 0 until the summed distance reaches 190: rings 10 apart give index 19. A shorter
// track stops at m - 2, and fewer than three rings give 0.
std::int64_t startLineRingIndex(const std::vector<VortaneRouteRing>& rings) {
    const auto m = static_cast<std::int64_t>(rings.size());
    if (m < 3) return 0;
    double sum = 0;
    std::int64_t k = 1;
    for (; k < m - 2; ++k) {
        sum += length(rings[static_cast<std::size_t>(k - 1)].center - rings[static_cast<std::size_t>(k)].center);
        if (sum >= 190) break;
    }
    return k;
}

std::vector<std::int64_t> checkpointRingIndices(const std::vector<VortaneRouteRing>& rings, std::int64_t a) {
    std::vector<std::int64_t> result;
    if (rings.size() < 26) return result;
    const auto b = static_cast<std::int64_t>(rings.size()) - 1;
    result.reserve(6);
    // Places six checkpoints at sevenths of the lap, counted in rings from the start line.
    // Multiplying before dividing keeps each within one ring of its place: b = 136 and a = 19 give
    // 38 for the first and 135 for the last.
    for (std::int64_t m = 1; m <= 6; ++m) result.push_back(wrapIndex(a + (m * b) / 7, b));
    return result;
}

std::vector<std::int64_t> sectorBoundaryRingIndices(const std::vector<VortaneRouteRing>& rings, std::int64_t a) {
    std::vector<std::int64_t> result;
    if (rings.size() < 62) return result;
    const auto b = static_cast<std::int64_t>(rings.size()) - 1;
    // The search reaches a sixteenth of the lap to either side, at least 6 rings; b = 136 gives 8.
    const std::int64_t w = std::max<std::int64_t>(b, 96) / 16;
    const auto tangent = [&](std::int64_t i) -> const VortaneVector& {
        return rings[static_cast<std::size_t>(wrapIndex(i, b))].tangent;
    };
    for (std::int64_t m = 1; m <= 2; ++m) {
        // Starts from one third and two thirds of the lap, then moves to the straightest ring in
        // the window. With b = 136 and a = 19 the first search centres on ring 64 and covers 56 to
        // 72.
        const std::int64_t d = wrapIndex(a + (m * b) / 3, b);
        std::int64_t best = d;
        double bestBend = std::numeric_limits<double>::infinity();
        for (std::int64_t c = d - w; c <= d + w; ++c) {
            const std::int64_t l = wrapIndex(c, b);
            // Bend is the angle between the tangents two rings before and two after. Only a
            // strictly smaller one replaces the best, so the first of equals wins.
            const double bend = std::acos(std::clamp(dot(tangent(l - 2), tangent(l + 2)), -1.0, 1.0));
            if (bend < bestBend) {
                bestBend = bend;
                best = l;
            }
        }
        result.push_back(best);
    }
    return result;
}

std::vector<double> wallPanelReaches(const std::vector<VortaneWallPanel>& panels) {
    std::vector<double> reaches;
    reaches.reserve(panels.size());
    for (const VortaneWallPanel& panel : panels) {
        double reachSquared = 0;
        for (const VortaneVector& corner : panel.corners) {
            const double d = lengthSquared(corner - panel.center);
            // Not finite: no bound, the panel is never passed over.
            reachSquared = std::isfinite(d) ? std::max(reachSquared, d) : std::numeric_limits<double>::infinity();
            if (!std::isfinite(reachSquared)) break;
        }
        // One entry per panel in panel order, so a panel's index also finds its reach. The root is
        // taken once, after the squared distances are compared.
        reaches.push_back(std::sqrt(reachSquared));
    }
    return reaches;
}

Snapshot assemble(std::vector<VortaneRouteNode> nodes, std::vector<VortaneRouteRing> rings, std::string layoutName,
                  std::uint64_t generation, std::int64_t subdivisions) {
    Snapshot s;
    // Tunnels come before panels, panels before their index and reaches, and the start line before
    // checkpoints and sectors, since each step reads the earlier result.
    s.tunnels = makeTunnels(rings);
    s.wallPanels = makeWallPanels(s.tunnels);
    s.startLineRingIndex = startLineRingIndex(rings);
    s.tunnelSpatialIndex = makeTunnelSpatialIndex(s.tunnels);
    s.wallPanelSpatialIndex = makeWallPanelSpatialIndex(s.wallPanels);
    s.wallPanelReach = wallPanelReaches(s.wallPanels);
    s.checkpointNodeIndices = checkpointRingIndices(rings, s.startLineRingIndex);
    s.sectorBoundaryRings = sectorBoundaryRingIndices(rings, s.startLineRingIndex);
    // The inputs are moved only now because the steps above still read rings; moving them earlier
    // would leave those steps an empty list.
    s.nodes = std::move(nodes);
    s.rings = std::move(rings);
    s.layoutName = std::move(layoutName);
    s.generation = generation;
    s.subdivisions = subdivisions;
    return s;
}

}  // namespace VortaneTrack
}  // namespace tarvello
