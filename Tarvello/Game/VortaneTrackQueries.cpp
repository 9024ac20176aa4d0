/*
 * Answers geometric questions about a track snapshot: whether a point lies inside the tunnels,
 * which walls a ball touches, where a segment meets a wall first and how the route runs between
 * rings. Point queries such as contains look up the point's cell, then VortaneTunnel::frame
 * expresses the point in a tunnel's own axes or nearestOnPanel finds the closest spot on a quad.
 * The methods keep no state; callers pass in the visited and contact lists, which are cleared at
 * the start of a call.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello {

std::optional<VortaneTrack::TunnelFrame> VortaneTunnel::frame(const VortaneVector& p) const {
    const VortaneRouteRing& s = startRing;
    const VortaneRouteRing& e = endRing;
    const VortaneVector d = e.center - s.center;
    const double dd = dot(d, d);
    if (!(dd > 1e-12)) return std::nullopt;
    // The point must lie between the planes of the end rings, with 0.05 to spare so that tunnels
    // meeting at a ring leave no gap. Distance from the axis is not tested; callers compare
    // lateral and vertical with the half sizes.
    if (!(dot(p - s.center, s.tangent) >= -0.05) || !(dot(p - e.center, e.tangent) <= 0.05)) return std::nullopt;
    const double t = std::clamp(dot(p - s.center, d) / dd, 0.0, 1.0);
    VortaneVector tangent = normalized(s.tangent * (1 - t) + e.tangent * t);
    if (tarvello::length(tangent) < 1e-10) tangent = normalized(d);
    VortaneVector right = s.right * (1 - t) + e.right * t;
    // A blend of unit vectors is neither unit length nor square to the others, so right loses its
    // tangent part and up loses both. Without this, lateral and vertical would not be true
    // distances.
    right = normalized(right - tangent * dot(right, tangent));
    VortaneVector up = s.up * (1 - t) + e.up * t;
    up = up - tangent * dot(up, tangent);
    up = normalized(up - right * dot(up, right));
    VortaneTrack::TunnelFrame f;
    f.t = t;
    f.center = s.center + d * t;
    f.right = right;
    f.up = up;
    f.tangent = tangent;
    f.halfWidth = s.halfWidth * (1 - t) + e.halfWidth * t;
    f.halfHeight = s.halfHeight * (1 - t) + e.halfHeight * t;
    f.lateral = dot(p - f.center, right);
    f.vertical = dot(p - f.center, up);
    return f;
}

namespace VortaneTrack {
namespace {

const std::vector<std::int64_t>* cellList(const SpatialIndex& index, const VortaneVector& p) {
    const auto cell = spatialCell(p);
    if (!cell) return nullptr;
    const auto it = index.find(*cell);
    return it == index.end() ? nullptr : &it->second;
}

bool fits(double offset, double half, double margin) {
    // With half 2 and margin 0.5 an offset up to 1.5 fits. When the margin exceeds the half size,
    // an offset of exactly zero is all that still passes.
    const double h = half - margin;
    if (h >= 0) return std::fabs(offset) <= h;
    return offset == 0;
}

// The nearer point of the panel's two triangles (the second only when strictly nearer).
VortaneVector nearestOnPanel(const VortaneVector& p, const std::vector<VortaneVector>& c) {
    const VortaneVector k1 = closestPointOnTriangle(p, c[0], c[1], c[2]);
    const VortaneVector k2 = closestPointOnTriangle(p, c[0], c[2], c[3]);
    return lengthSquared(k2 - p) < lengthSquared(k1 - p) ? k2 : k1;
}

}  // namespace

std::optional<TunnelFrame> Snapshot::bestTunnelFrame(const VortaneVector& p) const {
    const auto* list = cellList(tunnelSpatialIndex, p);
    if (!list) return std::nullopt;
    std::optional<TunnelFrame> best;
    double bestClearance = -std::numeric_limits<double>::infinity();
    for (std::int64_t i : *list) {
        const auto f = tunnels[static_cast<std::size_t>(i)].frame(p);
        if (!f) continue;
        // Half height 3 with vertical 1 leaves 2, half width 4 with lateral -3.5 leaves 0.5, so
        // the clearance is 0.5. It goes negative outside the walls, and such a frame can still be
        // the best one returned.
        const double clearance = std::min(f->halfHeight - std::fabs(f->vertical), f->halfWidth - std::fabs(f->lateral));
        if (!best || clearance > bestClearance) {
            best = f;
            bestClearance = clearance;
        }
    }
    return best;
}

bool Snapshot::contains(const VortaneVector& p, double margin) const {
    const auto* list = cellList(tunnelSpatialIndex, p);
    if (!list) return false;
    for (std::int64_t i : *list) {
        const auto f = tunnels[static_cast<std::size_t>(i)].frame(p);
        if (f && f->t >= 0 && f->t <= 1 && fits(f->lateral, f->halfWidth, margin) &&
            fits(f->vertical, f->halfHeight, margin))
            return true;
    }
    return false;
}

VortaneVector Snapshot::interiorPoint(const VortaneVector& p0, const VortaneVector& p1) const {
    constexpr double margin = 0.02;
    // A start that is already outside comes back unchanged, since there is no inside end to search
    // from.
    if (!contains(p0, margin)) return p0;
    if (contains(p1, margin)) return p1;
    double lo = 0;
    double hi = 1;
    // lo stays at a fraction found inside and hi at one found outside, so returning lo gives an
    // inside point. Fourteen halvings narrow the gap to 1/16384 of the segment, about 0.0006 for a
    // length of 10.
    for (int i = 0; i < 14; ++i) {
        const double mid = (lo + hi) / 2;
        if (contains(p0 + (p1 - p0) * mid, margin))
            lo = mid;
        else
            hi = mid;
    }
    return p0 + (p1 - p0) * lo;
}

void Snapshot::wallContacts(const VortaneVector& c, double r, double q, std::vector<WallContact>& into,
                            std::vector<std::int64_t>& visited) const {
    into.clear();
    visited.clear();
    const double g = r + q + 0.02;
    const auto lo = spatialCell(c - VortaneVector{g, g, g});
    const auto hi = spatialCell(c + VortaneVector{g, g, g});
    if (!lo || !hi) return;
    // A huge radius would walk empty space forever; the panels' own cells bound it.
    if ((static_cast<double>(hi->x) - lo->x + 1) * (static_cast<double>(hi->y) - lo->y + 1) *
            (static_cast<double>(hi->z) - lo->z + 1) >
        4096)
        return;
    // A contact lies within r + q (in front) or r + 0.3 (behind) of its panel;
    // panels farther than that (with a centimetre to spare) are passed over
    // before their nearest point is sought, and before the list of those seen.
    const double bound = std::max({r + q, r + 0.3, 0.0}) + 0.01;
    const bool reaches = wallPanelReach.size() == wallPanels.size();
    for (std::int64_t x = lo->x; x <= hi->x; ++x)
        for (std::int64_t y = lo->y; y <= hi->y; ++y)
            for (std::int64_t z = lo->z; z <= hi->z; ++z) {
                const auto it = wallPanelSpatialIndex.find(SpatialCell{x, y, z});
                if (it == wallPanelSpatialIndex.end()) continue;
                for (std::int64_t index : it->second) {
                    const VortaneWallPanel& panel = wallPanels[static_cast<std::size_t>(index)];
                    if (reaches) {
                        // Every point of the panel lies in the ball about its center through its
                        // farthest corner: beyond that ball and the bound, it is passed over, far more
                        // cheaply than its nearest point (most panels of a cell end here; an infinite
                        // or NaN gap rules nothing out). Spelt out so that no build makes it a call.
                        const double gap = wallPanelReach[static_cast<std::size_t>(index)] + bound;
                        const double dx = c.x - panel.center.x, dy = c.y - panel.center.y, dz = c.z - panel.center.z;
                        if (dx * dx + dy * dy + dz * dz > gap * gap) continue;
                    }
                    if (panel.corners.size() != 4) continue;
                    // A panel can be listed in several cells; without this it would give the same
                    // contact more than once.
                    if (std::find(visited.begin(), visited.end(), index) != visited.end()) continue;
                    visited.push_back(index);
                    const VortaneVector k = nearestOnPanel(c, panel.corners);
                    const double delta = length(c - k);
                    double depth = 0;
                    VortaneVector freeNormal;
                    if (delta > 1e-9) {
                        const VortaneVector d = c - k;
                        // The panel normal points out of the tunnel, so its reverse points to the
                        // free side. In front of the wall, the ball overlaps by what is left of
                        // its radius: r 0.5 at distance 0.3 gives depth 0.2.
                        if (dot(-panel.normal, d) >= -1e-12) {
                            depth = r - delta;
                            freeNormal = d / delta;
                        } else {
                            // Behind the wall, the center must come back through it and then clear
                            // it by the radius: r 0.5 at distance 0.3 gives depth 0.8 along the
                            // reversed normal. Beyond r + 0.3 the panel is ignored.
                            if (!(delta <= r + 0.3)) continue;
                            depth = r + delta;
                            freeNormal = -panel.normal;
                        }
                    } else {
                        depth = r;
                        freeNormal = -panel.normal;
                    }
                    // A negative depth is a gap, and gaps smaller than q are kept: with q 0.1, a
                    // depth of -0.05 is reported and -0.2 is not.
                    if (!(depth > -q)) continue;
                    // Looks just beyond the wall: if that spot lies inside a tunnel, the panel
                    // stands in open space where tunnels overlap and does not stop the ball.
                    if (contains(k + panel.normal * 0.09, 0.012)) continue;
                    into.push_back({k, freeNormal, depth, index});
                }
            }
}

VortaneVector closestPointOnTriangle(const VortaneVector& p, const VortaneVector& a, const VortaneVector& b,
                                     const VortaneVector& c) {
    // Keeps the divisors below away from zero when the triangle's corners coincide or lie on a
    // line.
    const auto safe = [](double d) { return std::max(d, 1e-12); };
    const VortaneVector ab = b - a;
    const VortaneVector ac = c - a;
    const VortaneVector ap = p - a;
    const double d1 = dot(ab, ap);
    const double d2 = dot(ac, ap);
    // Corners and edges are tried in turn, and what reaches the end lies over the face. Later
    // tests count on earlier ones having failed, so the order must stay.
    if (d1 <= 0 && d2 <= 0) return a;
    const VortaneVector bp = p - b;
    const double d3 = dot(ab, bp);
    const double d4 = dot(ac, bp);
    if (d3 >= 0 && d4 <= d3) return b;
    const double vc = d1 * d4 - d3 * d2;
    // For a (0,0,0), b (4,0,0), c (0,4,0) and p (2,-1,0), d1 is 8, d3 is -8 and vc is -64, so the
    // result is 8 / 16 along ab, at (2,0,0).
    if (vc <= 0 && d1 >= 0 && d3 <= 0) return a + ab * (d1 / safe(d1 - d3));
    const VortaneVector cp = p - c;
    const double d5 = dot(ab, cp);
    const double d6 = dot(ac, cp);
    if (d6 >= 0 && d5 <= d6) return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0 && d2 >= 0 && d6 <= 0) return a + ac * (d2 / safe(d2 - d6));
    const double va = d3 * d6 - d5 * d4;
    if (va <= 0 && (d4 - d3) >= 0 && (d5 - d6) >= 0) return b + (c - b) * ((d4 - d3) / safe((d4 - d3) + (d5 - d6)));
    // va, vb and vc are the weights of the corners. For p (1,1,5) over the same triangle they are
    // 128, 64 and 64, which gives (1,1,0).
    const double denom = 1 / safe(va + vb + vc);
    return a + ab * (vb * denom) + ac * (vc * denom);
}

std::optional<double> segmentTriangleFraction(const VortaneVector& p0, const VortaneVector& p1, const VortaneVector& a,
                                              const VortaneVector& b, const VortaneVector& c) {
    const VortaneVector dir = p1 - p0;
    const VortaneVector e1 = b - a;
    const VortaneVector e2 = c - a;
    const VortaneVector h = cross(dir, e2);
    const double det = dot(e1, h);
    if (!(std::fabs(det) > 1e-10)) return std::nullopt;
    const double inv = 1 / det;
    const VortaneVector s = p0 - a;
    const double u = inv * dot(s, h);
    // The slack helps a segment through the diagonal shared by a quad's two triangles to hit at
    // least one of them despite rounding. The comparisons are negated so that NaN counts as a
    // miss.
    if (!(u >= -1e-8 && u <= 1.00000001)) return std::nullopt;
    const VortaneVector qv = cross(s, e1);
    const double v = inv * dot(dir, qv);
    if (!(v >= -1e-8 && u + v <= 1.00000001)) return std::nullopt;
    const double t = inv * dot(e2, qv);
    if (!(t >= 0 && t <= 1)) return std::nullopt;
    return t;
}

std::optional<double> Snapshot::firstWallHit(const VortaneVector& p0, const VortaneVector& p1,
                                             std::vector<std::int64_t>& visited) const {
    visited.clear();
    const VortaneVector d = p1 - p0;
    const double m = length(d);
    if (!(m > 0.001) || !std::isfinite(m)) return std::nullopt;
    // Hits close to either end are ignored, so a segment that starts or ends on a wall does not
    // report that wall. At length 10 the cut is 0.006, or 0.06 units; below length 3 it stays at 2
    // percent.
    const double eps = std::min(0.02, 0.06 / m);
    auto cell = spatialCell(p0);
    const auto last = spatialCell(p1);
    if (!cell || !last) return std::nullopt;

    const double comp[3] = {d.x, d.y, d.z};
    const double origin[3] = {p0.x, p0.y, p0.z};
    std::int64_t* coord[3] = {&cell->x, &cell->y, &cell->z};
    std::int64_t step[3] = {0, 0, 0};
    double next[3];
    double delta[3];
    for (int a = 0; a < 3; ++a) {
        next[a] = std::numeric_limits<double>::infinity();
        delta[a] = std::numeric_limits<double>::infinity();
        if (std::fabs(comp[a]) > 1e-12) {
            step[a] = comp[a] > 0 ? 1 : -1;
            const double boundary = static_cast<double>(*coord[a] + (step[a] > 0 ? 1 : 0)) * cellSize;
            next[a] = std::max((boundary - origin[a]) / comp[a], 0.0);
            delta[a] = cellSize / std::fabs(comp[a]);
        }
    }

    std::optional<double> best;
    for (int visitedCells = 0; visitedCells < 256; ++visitedCells) {
        const auto it = wallPanelSpatialIndex.find(*cell);
        if (it != wallPanelSpatialIndex.end()) {
            for (std::int64_t index : it->second) {
                if (std::find(visited.begin(), visited.end(), index) != visited.end()) continue;
                visited.push_back(index);
                const VortaneWallPanel& panel = wallPanels[static_cast<std::size_t>(index)];
                if (panel.corners.size() != 4) continue;
                const auto& c = panel.corners;
                for (const auto f : {segmentTriangleFraction(p0, p1, c[0], c[1], c[2]),
                                     segmentTriangleFraction(p0, p1, c[0], c[2], c[3])}) {
                    // The smallest fraction over all cells walked is kept. Stopping at the first
                    // hit would be wrong, because a panel listed in this cell may be struck
                    // further on, behind a panel of a later cell.
                    if (f && *f > eps && *f < 1 - eps && (!best || *f < *best)) best = *f;
                }
            }
        }
        if (*cell == *last) break;
        const double limit = std::min({next[0], next[1], next[2]}) + 1e-10;
        if (!std::isfinite(limit)) break;
        for (int a = 0; a < 3; ++a) {
            if (step[a] != 0 && next[a] <= limit) {
                *coord[a] += step[a];
                next[a] += delta[a];
            }
        }
    }
    return best;
}

std::int64_t Snapshot::nearestRingIndex(const VortaneVector& p) const {
    std::int64_t best = -1;
    double bestDistance = std::numeric_limits<double>::infinity();
    const auto consider = [&](std::int64_t k) {
        if (k < 0 || k >= static_cast<std::int64_t>(rings.size())) return;
        const double dist = length(rings[static_cast<std::size_t>(k)].center - p);
        if (best < 0 || dist < bestDistance) {
            best = k;
            bestDistance = dist;
        }
    };
    // Tunnel k is taken to run from ring k to ring k + 1, so both are tried. If this finds no
    // ring, all rings are searched, and -1 means there are none.
    if (const auto* list = cellList(tunnelSpatialIndex, p)) {
        for (std::int64_t k : *list) {
            consider(k);
            consider(k + 1);
        }
        if (best >= 0) return best;
    }
    for (std::int64_t k = 0; k < static_cast<std::int64_t>(rings.size()); ++k) consider(k);
    return best;
}

std::optional<PushResult> Snapshot::pushInside(const VortaneVector& p, double inset) const {
    const std::int64_t i = nearestRingIndex(p);
    if (i < 0) return std::nullopt;
    const VortaneRouteRing& ring = rings[static_cast<std::size_t>(i)];
    const VortaneVector rel = p - ring.center;
    const double u = dot(rel, ring.right);
    const double v = dot(rel, ring.up);
    const double s = dot(rel, ring.tangent);
    const double hw = ring.halfWidth - inset;
    const double hh = ring.halfHeight - inset;
    // Limits the offset to the ring's cross-section less the inset and keeps the distance along
    // the tangent. With half width 4 and inset 0.5, u = 5 becomes 3.5; an inset above the half
    // size gives the middle.
    const double u2 = hw < 0 ? 0 : std::clamp(u, -hw, hw);
    const double v2 = hh < 0 ? 0 : std::clamp(v, -hh, hh);
    const VortaneVector q = ring.center + ring.tangent * s + ring.right * u2 + ring.up * v2;
    const double dist = length(q - p);
    if (!(dist > 1e-9)) return std::nullopt;
    return PushResult{q, (q - p) / dist};
}

std::optional<VortaneVector> Snapshot::outwardWallNormal(const VortaneVector& p, double r) const {
    if (const auto* panels = cellList(wallPanelSpatialIndex, p)) {
        const VortaneWallPanel* best = nullptr;
        double bestDistance = 0;
        for (std::int64_t index : *panels) {
            const VortaneWallPanel& panel = wallPanels[static_cast<std::size_t>(index)];
            if (panel.corners.size() != 4) continue;
            // The nearest panel in the point's own cell wins whatever its distance; the tunnel
            // frames below serve when that cell holds no four-cornered panel.
            const double dist = lengthSquared(nearestOnPanel(p, panel.corners) - p);
            if (!best || dist < bestDistance) {
                best = &panel;
                bestDistance = dist;
            }
        }
        if (best) return normalized(best->normal);
    }
    const auto* list = cellList(tunnelSpatialIndex, p);
    if (!list || list->empty()) return std::nullopt;
    double h = std::numeric_limits<double>::max();
    std::optional<VortaneVector> normal;
    const double e = std::max(0.35, 0.35 * r);
    for (std::int64_t i : *list) {
        const auto f = tunnels[static_cast<std::size_t>(i)].frame(p);
        if (!f) continue;
        if (!(std::fabs(f->lateral) <= f->halfWidth + e && std::fabs(f->vertical) <= f->halfHeight + e)) continue;
        // Measures how far the point is from where a ball of radius r would touch the wall. With
        // half width 4, r 1 and lateral 2.8, ds is 0.2; with half height 3 and vertical -0.5, dv
        // is 1.5, so the side gives the normal.
        const double ds = std::fabs(std::max(f->halfWidth - r, 1e-6) - std::fabs(f->lateral));
        const double dv = std::fabs(std::max(f->halfHeight - r, 1e-6) - std::fabs(f->vertical));
        bool sideBest = false;
        if (ds < h) {
            h = ds;
            sideBest = true;
        }
        if (dv < h) {
            normal = f->up * (f->vertical < 0 ? -1.0 : 1.0);
            h = dv;
        } else if (sideBest) {
            normal = f->right * (f->lateral < 0 ? -1.0 : 1.0);
        }
    }
    if (!normal) return std::nullopt;
    return normalized(*normal);
}

VortaneRouteRing Snapshot::routeRing(std::int64_t segment, double fraction) const {
    if (rings.empty()) return {};
    std::int64_t seg = std::min<std::int64_t>(segment, static_cast<std::int64_t>(nodes.size()) - 2);
    if (seg < 0) seg = 0;
    const double f = std::isnan(fraction) ? 0.0 : std::clamp(fraction, 0.0, 1.0);
    // A segment spans subdivisions ring steps: with 8, segment 2 and fraction 0.3 give e = 18.4, a
    // blend of rings 18 and 19 with weight 0.4 on the latter.
    const double e = (static_cast<double>(seg) + f) * static_cast<double>(subdivisions);
    const auto lastRing = static_cast<std::int64_t>(rings.size()) - 1;
    const double fl = std::floor(e);
    // Limited while still a double, so the cast cannot leave the ring range. The last ring has no
    // follower and is returned as it stands.
    const std::int64_t i = fl <= 0 ? 0 : (fl >= static_cast<double>(lastRing) ? lastRing : static_cast<std::int64_t>(fl));
    const double w = std::clamp(e - static_cast<double>(i), 0.0, 1.0);
    const VortaneRouteRing& a = rings[static_cast<std::size_t>(i)];
    if (i == lastRing) return a;
    const VortaneRouteRing& b = rings[static_cast<std::size_t>(i + 1)];
    VortaneRouteRing out;
    const VortaneVector tb = a.tangent * (1 - w) + b.tangent * w;
    out.tangent = length(tb) < 1e-10 ? a.tangent : normalized(tb);
    VortaneVector rb = a.right * (1 - w) + b.right * w;
    // Makes right perpendicular to the new tangent after blending; up is then rebuilt from the two
    // instead of blended. Where the blended vectors cancel out, the earlier ring's own is used.
    rb = rb - out.tangent * dot(rb, out.tangent);
    out.right = length(rb) < 1e-10 ? a.right : normalized(rb);
    out.up = normalized(cross(out.tangent, out.right));
    out.center = a.center * (1 - w) + b.center * w;
    out.halfWidth = a.halfWidth * (1 - w) + b.halfWidth * w;
    out.halfHeight = a.halfHeight * (1 - w) + b.halfHeight * w;
    return out;
}

}  // namespace VortaneTrack
}  // namespace tarvello
