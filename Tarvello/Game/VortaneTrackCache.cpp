/*
 * Derives lookup data from a track snapshot and answers line-of-sight queries against it.
 * current() compares generations and calls build() on a mismatch; build() copies the wall panels
 * and makes the cell index and the slabs from that copy, so a panel's position in the vector
 * identifies it in all three. VortaneOcclusionQuery walks a segment through the index, drops quads
 * by their slab and runs the triangle test on the rest. The cache is shared as const, while visit
 * marks live in the query object, which must not serve two threads at once.
 */
#include "Tarvello/Game/VortaneTrackCache.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Tarvello/Game/VortaneRayLighting.h"

namespace tarvello {

namespace {

// Rounds down, not toward zero: -5 gives cell -1 and 45 gives cell 2. The value must not be NaN,
// since clamp passes NaN on to the integer cast; the callers in this file test for finite points
// first.
std::int64_t visibilityCellCoordinate(double v) {
    const double c = std::floor(v / VortaneTrackCache::visibilityCellSize);
    // Far outside any track: pinned, so a stray point cannot overflow the cell range.
    return static_cast<std::int64_t>(std::clamp(c, -1.0e15, 1.0e15));
}

// Moeller-Trumbore with the thresholds of the occlusion query; the segment fraction on a hit.
std::optional<double> occlusionTriangleFraction(const VortaneVector& origin, const VortaneVector& direction,
                                                const VortaneVector& a, const VortaneVector& b,
                                                const VortaneVector& c) {
    const VortaneVector e1 = b - a;
    const VortaneVector e2 = c - a;
    const VortaneVector p = cross(direction, e2);
    const double det = dot(e1, p);
    // Near zero the segment is parallel to the triangle or the triangle has no area. The sign is
    // ignored, so both faces count.
    if (std::abs(det) <= 1e-10) return std::nullopt;
    const double inv = 1.0 / det;
    const VortaneVector s = origin - a;
    const double u = dot(s, p) * inv;
    if (u < -1e-8) return std::nullopt;
    const VortaneVector q = cross(s, e1);
    const double v = dot(direction, q) * inv;
    if (v < -1e-8 || u + v > 1.00000001) return std::nullopt;
    // Not limited to 0..1 here: the hit may lie before or beyond the segment, and isSegmentBlocked
    // checks the range.
    return dot(e2, q) * inv;
}

std::mutex& trackCacheMutex() {
    static std::mutex m;
    return m;
}
// Made on first use, which avoids order problems between global objects. Touch the slot only with
// trackCacheMutex held.
std::shared_ptr<const VortaneTrackCache>& trackCacheSlot() {
    static std::shared_ptr<const VortaneTrackCache> slot;
    return slot;
}

}  // namespace

VortaneTrackCache::Cell VortaneTrackCache::cellOf(const VortaneVector& p) {
    return {visibilityCellCoordinate(p.x), visibilityCellCoordinate(p.y), visibilityCellCoordinate(p.z)};
}

// Lists a panel's number under each cell its padded box touches. Panels without corners, with a
// non-finite box or spanning more than 4096 cells get no entry, so a query cannot be blocked by
// them.
std::unordered_map<VortaneTrackCache::Cell, std::vector<std::int64_t>, VortaneTrackCache::CellHash>
VortaneTrackCache::buildVisibilityIndex(const std::vector<VortaneWallPanel>& panels) {
    std::unordered_map<Cell, std::vector<std::int64_t>, CellHash> index;
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const auto& corners = panels[i].corners;
        if (corners.empty()) continue;
        VortaneVector lo = corners.front();
        VortaneVector hi = corners.front();
        for (const auto& c : corners) {
            lo = {std::min(lo.x, c.x), std::min(lo.y, c.y), std::min(lo.z, c.z)};
            hi = {std::max(hi.x, c.x), std::max(hi.y, c.y), std::max(hi.z, c.z)};
        }
        if (!isFinite(lo) || !isFinite(hi)) continue;
        // The padding lists a panel on a cell border in the cells on both sides: a wall at x = 20
        // reaches from 19.98 to 20.02 and lands in cells 0 and 1.
        const Cell a = cellOf(lo - VortaneVector{0.02, 0.02, 0.02});
        const Cell b = cellOf(hi + VortaneVector{0.02, 0.02, 0.02});
        // A panel is a few metres wide; a degenerate giant one is not worth indexing cell by cell.
        if ((b.x - a.x + 1) * (b.y - a.y + 1) * (b.z - a.z + 1) > 4096) continue;
        for (std::int64_t x = a.x; x <= b.x; ++x)
            for (std::int64_t y = a.y; y <= b.y; ++y)
                for (std::int64_t z = a.z; z <= b.z; ++z) index[{x, y, z}].push_back(static_cast<std::int64_t>(i));
    }
    return index;
}

std::vector<VortaneTrackCache::OcclusionSlab> VortaneTrackCache::buildOcclusionSlabs(
    const std::vector<VortaneWallPanel>& panels) {
    constexpr double unbounded = std::numeric_limits<double>::infinity();
    std::vector<OcclusionSlab> slabs(panels.size(), OcclusionSlab{{0, 0, 0}, -unbounded, unbounded});
    for (std::size_t i = 0; i < panels.size(); ++i) {
        const auto& c = panels[i].corners;
        if (c.size() != 4) continue;
        // The diagonals' normal: the plane's own for a flat quad, near it for a bent one.
        const VortaneVector n = cross(c[2] - c[0], c[3] - c[1]);
        const double size = length(n);
        if (!(size > 1e-9) || !std::isfinite(size)) continue;
        OcclusionSlab& slab = slabs[i];
        slab.normal = n * (1 / size);
        // The unit normal puts the band in track units, which the query's margin counts on. A flat
        // quad has low and high almost equal; a bent one gets the spread of its corners, which
        // also bounds its two triangles.
        slab.low = slab.high = dot(c[0], slab.normal);
        for (const auto& corner : c) {
            slab.low = std::min(slab.low, dot(corner, slab.normal));
            slab.high = std::max(slab.high, dot(corner, slab.normal));
        }
        if (!std::isfinite(slab.low) || !std::isfinite(slab.high)) slab = {{0, 0, 0}, -unbounded, unbounded};
    }
    return slabs;
}

std::vector<VortaneTrackCache::RouteLight> VortaneTrackCache::buildRouteLights(
    const std::vector<VortaneRouteRing>& rings) {
    std::vector<RouteLight> lights;
    if (rings.size() < 4) return lights;
    double sum = 0;
    const std::size_t n = rings.size();
    for (std::size_t i = 1; i < n; ++i) {
        sum += length(rings[i].center - rings[i - 1].center);
        if (sum < 22) continue;
        sum = 0;
        const VortaneRouteRing& r = rings[i];
        const std::size_t j = std::min(i + 3, n - 1);
        const double d = dot(r.tangent, rings[j].tangent);
        // Bends get brighter lights. With unit tangents d is the cosine of the turn up to ring j:
        // a straight run gives 1.65, d = 0.98 gives 1.65 + 1.25 * 0.36 = 2.1, and a turn of about
        // 19 degrees reaches the cap of 2.9.
        const float intensity = static_cast<float>(1.65 + 1.25 * std::min(18 * (1 - std::abs(d)), 1.0));
        const VortaneVector top = r.center + r.up * (r.halfHeight - 0.48);
        const VortaneVector side = r.right * (0.65 * r.halfWidth);
        lights.push_back({top - side, intensity, 1.4});
        lights.push_back({top + side, intensity, 1.4});
    }
    return lights;
}

std::shared_ptr<const VortaneTrackCache> VortaneTrackCache::build(const VortaneTrack::Snapshot& snapshot) {
    auto cache = std::make_shared<VortaneTrackCache>();
    cache->generation = snapshot.generation;
    cache->wallQuads = snapshot.wallPanels;
    const auto& rings = snapshot.rings;
    if (!rings.empty()) {
        double minX = rings.front().center.x, maxX = minX, minZ = rings.front().center.z, maxZ = minZ;
        for (const auto& r : rings) {
            minX = std::min(minX, r.center.x);
            maxX = std::max(maxX, r.center.x);
            minZ = std::min(minZ, r.center.z);
            maxZ = std::max(maxZ, r.center.z);
        }
        // Both extents are divisors or feed one, so they must be positive. Otherwise mapPoints
        // stays empty and miniMapPoint answers with the middle of the rectangle.
        if (minX < maxX && minZ < maxZ) {
            cache->mapOriginX = minX;
            cache->mapOriginZ = minZ;
            // One span for both axes keeps the outline's proportions. With x from 0 to 200 and z
            // from 0 to 100 the span is 200; z = 100 maps to y = 0.5 and z = 0 to y = 1, since y
            // runs against z.
            cache->mapSpan = std::max(maxX - minX, maxZ - minZ);
            cache->mapAspect = (maxX - minX) / (maxZ - minZ);
            for (const auto& r : rings)
                cache->mapPoints.push_back(
                    {(r.center.x - minX) / cache->mapSpan, 1 - (r.center.z - minZ) / cache->mapSpan});
        }
    }
    cache->visibilityIndex = buildVisibilityIndex(cache->wallQuads);
    cache->occlusionSlabs = buildOcclusionSlabs(cache->wallQuads);
    cache->routeLights = buildRouteLights(rings);
    return cache;
}

std::shared_ptr<const VortaneTrackCache> VortaneTrackCache::current() {
    const auto snapshot = VortaneTrack::current();
    std::lock_guard lock(trackCacheMutex());
    auto& slot = trackCacheSlot();
    // Compared for equality, not order, so any other generation triggers a rebuild. Replacing the
    // slot does not disturb earlier callers: their shared pointers keep the old cache alive.
    if (slot && snapshot && slot->generation == snapshot->generation) return slot;
    slot = snapshot ? build(*snapshot) : std::make_shared<VortaneTrackCache>();
    return slot;
}

VortaneTrackCache::MapPoint VortaneTrackCache::miniMapPoint(const VortaneVector& position, const Rect& rect) const {
    // Same origin, span and flipped y as mapPoints, so a marker lines up with the outline. Nothing
    // is clamped: a position beyond the rings' bounds can land outside rect.
    if (mapSpan > 0 && !mapPoints.empty())
        return {rect.x + rect.width * (position.x - mapOriginX) / mapSpan,
                rect.y + (1 - (position.z - mapOriginZ) / mapSpan) * rect.height};
    return {rect.x + rect.width / 2, rect.y + rect.height / 2};
}

std::unique_ptr<VortaneRayLighting> VortaneTrackCache::makeRayLighting(std::int64_t enemyCount) const {
    std::vector<VortaneRayLighting::Float3> vertices;
    std::vector<VortaneRayLighting::Sample> samples;
    const auto f3 = [](const VortaneVector& v) {
        return VortaneRayLighting::Float3{static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    };
    for (const auto& q : wallQuads) {
        if (q.corners.size() != 4) continue;
        for (int k : {0, 1, 2, 0, 2, 3}) vertices.push_back(f3(q.corners[static_cast<std::size_t>(k)]));
        for (const auto& c : q.corners) {
            // Samples sit 15 percent of the way from the corner to the center, off the quad's
            // edges.
            const VortaneVector p = c * 0.85 + q.center * 0.15;
            samples.push_back({{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z),
                                static_cast<float>(q.tone)},
                               {static_cast<float>(-q.normal.x), static_cast<float>(-q.normal.y),
                                static_cast<float>(-q.normal.z), 0.0f}});
        }
    }
    const std::int64_t room = 12 * std::max<std::int64_t>(enemyCount, 0) + 8;
    return VortaneRayLighting::create(std::move(vertices), std::move(samples), 4, room, room);
}

bool VortaneOcclusionQuery::isSegmentBlocked(const VortaneTrackCache& cache, const VortaneVector& from,
                                             const VortaneVector& to, double minFraction, double maxFraction) {
    if (!isFinite(from) || !isFinite(to)) return false;
    const VortaneTrackCache::Cell start = VortaneTrackCache::cellOf(from);
    const VortaneTrackCache::Cell end = VortaneTrackCache::cellOf(to);
    ++serial_;
    // A mark equal to serial_ means seen in this query, so a new serial clears all marks at once.
    // When the counter wraps to 0, old marks could match new serials; they are wiped and counting
    // restarts at 1.
    if (serial_ == 0 || marks_.size() != cache.wallQuads.size()) {
        marks_.assign(cache.wallQuads.size(), 0);
        serial_ = 1;
    }
    const VortaneVector d = to - from;
    const bool slabbed = cache.occlusionSlabs.size() == cache.wallQuads.size();
    const double comp[3] = {d.x, d.y, d.z};
    const double origin[3] = {from.x, from.y, from.z};
    std::int64_t cell[3] = {start.x, start.y, start.z};
    const std::int64_t last[3] = {end.x, end.y, end.z};
    std::int64_t stepOf[3] = {0, 0, 0};
    double delta[3] = {0, 0, 0};
    double next[3];
    constexpr double never = std::numeric_limits<double>::infinity();
    // next is the segment fraction at which the walk leaves its cell on an axis, delta the
    // fraction per cell. From x = 5 to x = 65 the first border is at 15 / 60 = 0.25 and the step
    // is 20 / 60, giving 0.25, 0.583 and 0.917 through cells 0 to 3. An axis with almost no
    // movement never steps.
    for (int a = 0; a < 3; ++a) {
        next[a] = never;
        if (std::abs(comp[a]) <= 1e-12) continue;
        stepOf[a] = comp[a] > 0 ? 1 : -1;
        delta[a] = VortaneTrackCache::visibilityCellSize / std::abs(comp[a]);
        const double border =
            static_cast<double>(cell[a] + (stepOf[a] > 0 ? 1 : 0)) * VortaneTrackCache::visibilityCellSize;
        next[a] = std::max((border - origin[a]) / comp[a], 0.0);
    }
    // Bounds the work: a segment that crosses more cells is judged on the first 256.
    for (int visited = 0; visited < 256; ++visited) {
        const auto found = cache.visibilityIndex.find({cell[0], cell[1], cell[2]});
        if (found != cache.visibilityIndex.end()) {
            for (const std::int64_t qi : found->second) {
                const auto i = static_cast<std::size_t>(qi);
                if (i >= marks_.size() || marks_[i] == serial_) continue;
                marks_[i] = serial_;
                const auto& corners = cache.wallQuads[i].corners;
                if (corners.size() != 4) continue;
                ++quadTests_;
                if (slabbed) {
                    // A hit lies on the segment and in the band; the margin is far wider than
                    // the triangle test's own tolerances.
                    const auto& slab = cache.occlusionSlabs[i];
                    const double a = dot(from, slab.normal), b = dot(to, slab.normal);
                    // The margin grows with the coordinates, as rounding does. For a wall with its
                    // band at 5, a segment running from 0 to 4 along the normal is dropped,
                    // because 4 < 5 - 0.000005.
                    const double margin = 1e-6 * (1 + std::abs(a) + std::abs(b));
                    if (std::min(a, b) > slab.high + margin || std::max(a, b) < slab.low - margin) continue;
                }
                for (const auto& tri : {std::array<int, 3>{0, 1, 2}, std::array<int, 3>{0, 2, 3}}) {
                    const auto t = occlusionTriangleFraction(from, d, corners[static_cast<std::size_t>(tri[0])],
                                                             corners[static_cast<std::size_t>(tri[1])],
                                                             corners[static_cast<std::size_t>(tri[2])]);
                    // The first hit found settles the answer and need not be the nearest. A NaN
                    // fraction fails these comparisons and counts as no hit.
                    if (t && *t >= 0 && *t <= 1 && *t > minFraction && *t < maxFraction) return true;
                }
            }
        }
        if (cell[0] == last[0] && cell[1] == last[1] && cell[2] == last[2]) return false;
        const double smallest = std::min({next[0], next[1], next[2]});
        if (!(smallest < never)) return false;
        for (int a = 0; a < 3; ++a) {
            // Axes whose borders are reached together step together, so a segment through a cell
            // edge goes straight to the diagonal cell.
            if (next[a] <= smallest + 1e-10) {
                cell[a] += stepOf[a];
                next[a] += delta[a];
            }
        }
    }
    return false;
}

}  // namespace tarvello
