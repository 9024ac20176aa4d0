/*
 * Cuts the track's ring chain into segments classed by shape and derives repeatable routes from
 * them. buildSegments does the geometric work on one snapshot; the current-track lookups keep its
 * result, and the spawn ring, in process-wide caches that are refilled when the track's generation
 * changes, each under its own mutex. route turns a kind, seed and index into candidate rings,
 * usually relative to the spawn ring or a picked segment, and waypoints then bounds and thins
 * them. For one snapshot, segment list and spawn ring, the same kind, seed and index give the same
 * route.
 */
#include "Tarvello/Game/VortaneLab.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <mutex>
#include <utility>

namespace tarvello {
namespace {

// Indexed by the enumerator's ordinal in both directions, so the order must follow
// VortaneSegmentKind exactly. The names also become part of segment ids.
constexpr std::array<std::string_view, 9> segmentKindRaw = {
    "STRAIGHT", "SWEEPER", "TIGHT_TURN", "CHICANE", "CLIMB", "DROP", "COMPRESSION", "OPENING", "BANKED_TURN"};
// Same ordinal rule as above, for VortaneRouteKind; the names go into route ids.
constexpr std::array<std::string_view, 9> routeKindRaw = {"ENDURANCE",   "TECHNICAL",  "HIGH_SPEED",
                                                          "PRECISION",   "MIXED",      "EXPLORATION",
                                                          "REGRESSION",  "REVERSE",    "HOT_LAP"};

// Zero maps to zero and would stay there for good, while a nonzero state never reaches zero.
// Callers therefore replace a zero state before the first step.
std::uint64_t xorshiftStep(std::uint64_t s) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
}

// Keeps the top 53 bits, which a double holds exactly, and maps them to -1 inclusive up to 1
// exclusive. A state of 2^63 becomes 2^52 after the shift, then 0.5, then 0.
double labSignedOf(std::uint64_t s) { return static_cast<double>(s >> 11) * 0x1.0p-53 * 2 - 1; }

std::int64_t labStateMod(std::uint64_t s, std::uint64_t m) { return static_cast<std::int64_t>(s % m); }

// The generation starts at the largest value so that the first lookup counts as a miss and builds
// the list.
struct SegmentCache {
    std::mutex lock;
    std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();
    std::vector<VortaneSegment> segments;
};

SegmentCache& segmentCache() {
    static SegmentCache cache;
    return cache;
}

struct SpawnCache {
    std::mutex lock;
    std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();
    std::int64_t ring = 0;
};

SpawnCache& spawnCache() {
    static SpawnCache cache;
    return cache;
}

// Expects unit vectors. Rounding can push their dot product just past 1, where acos would return
// NaN, hence the clamp.
double labAngleBetween(const VortaneVector& a, const VortaneVector& b) {
    return std::acos(std::clamp(dot(a, b), -1.0, 1.0));
}

}  // namespace

// state is a public field that routes assign directly, so the zero check is repeated here and not
// left to the constructor.
std::uint64_t VortaneLabRandom::step() {
    if (state == 0) state = defaultState;
    state = xorshiftStep(state);
    return state;
}

double VortaneLabRandom::nextSigned() { return labSignedOf(step()); }

double VortaneLabRandom::nextUnit() { return static_cast<double>(step() >> 11) * 0x1.0p-53; }

// Takes three draws, which gives a bell-like spread around zero. The sum has a standard deviation
// of 1; the factor brings it back to about 0.577, that of a single signed draw.
double VortaneLabRandom::nextNoise() {
    const double a = nextSigned();
    const double b = nextSigned();
    const double c = nextSigned();
    return (a + b + c) * 0.5774;
}

std::string_view vortaneSegmentKindRaw(VortaneSegmentKind kind) {
    return segmentKindRaw[static_cast<std::size_t>(kind)];
}

std::optional<VortaneSegmentKind> vortaneSegmentKindFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < segmentKindRaw.size(); ++i)
        if (segmentKindRaw[i] == raw) return static_cast<VortaneSegmentKind>(i);
    return std::nullopt;
}

std::string_view vortaneRouteKindRaw(VortaneRouteKind kind) { return routeKindRaw[static_cast<std::size_t>(kind)]; }

std::optional<VortaneRouteKind> vortaneRouteKindFromRaw(std::string_view raw) {
    for (std::size_t i = 0; i < routeKindRaw.size(); ++i)
        if (routeKindRaw[i] == raw) return static_cast<VortaneRouteKind>(i);
    return std::nullopt;
}

namespace VortaneLabWorld {

// Neighbouring segments share their boundary ring: one's endRing is the next one's startRing.
// Fewer than five rings give an empty list.
std::vector<VortaneSegment> buildSegments(const VortaneTrack::Snapshot& track) {
    const auto& rings = track.rings;
    const auto n = static_cast<std::int64_t>(rings.size());
    std::vector<VortaneSegment> out;
    if (n < 5) return out;
    std::vector<double> h(static_cast<std::size_t>(n), 0.0);
    std::vector<double> v(static_cast<std::size_t>(n), 0.0);
    // Stores at ring k the turn towards ring k + 1. The first and last ring keep zero, which also
    // keeps k + 1 in range.
    for (std::int64_t k = 1; k <= n - 2; ++k) {
        const auto& r = rings[static_cast<std::size_t>(k)];
        const VortaneVector c = cross(r.tangent, rings[static_cast<std::size_t>(k + 1)].tangent);
        // For unit tangents the cross product's length is the sine of the turn; the cap stops
        // rounding above 1 from giving NaN.
        const double a = std::asin(std::min(length(c), 1.0));
        // Both arrays hold the whole angle; only the sign differs, taken from the ring's up axis
        // here and from its right axis below.
        h[static_cast<std::size_t>(k)] = dot(c, r.up) < 0 ? -a : a;
        v[static_cast<std::size_t>(k)] = dot(c, r.right) < 0 ? -a : a;
    }
    std::vector<std::int64_t> splits{0};
    int state = 0;
    int run = 0;
    for (std::int64_t k = 1; k <= n - 2; ++k) {
        const double hk = h[static_cast<std::size_t>(k)];
        // Under 0.012 rad a ring counts as straight, otherwise the sign gives the side. A change
        // of class splits only after a run of at least three rings. With four straight rings, two
        // bent ones and straight again, the split falls at the first bent ring, and the short bend
        // joins what follows.
        const int cls = std::abs(hk) < 0.012 ? 0 : (hk > 0 ? 1 : -1);
        if (cls != state) {
            state = cls;
            if (run > 2) splits.push_back(k);
            run = 0;
        }
        ++run;
        // Long uniform stretches are cut too: on a straight from ring 1 the cuts fall at rings 27,
        // 54 and so on.
        if (run >= 27) {
            splits.push_back(k);
            run = 0;
        }
    }
    splits.push_back(n - 1);
    // The loop below needs strictly ascending splits, so that each pair spans at least one gap and
    // no segment is empty.
    std::sort(splits.begin(), splits.end());
    splits.erase(std::unique(splits.begin(), splits.end()), splits.end());

    std::vector<std::int64_t> visited;
    for (std::size_t p = 0; p + 1 < splits.size(); ++p) {
        const std::int64_t s = splits[p];
        const std::int64_t t = splits[p + 1];
        const auto& rs = rings[static_cast<std::size_t>(s)];
        const auto& rt = rings[static_cast<std::size_t>(t)];
        VortaneSegment seg;
        seg.index = static_cast<std::int64_t>(out.size());
        seg.startRing = s;
        seg.endRing = t;
        double widthSum = 0;
        double heightSum = 0;
        double verticalTurn = 0;
        seg.minimumWidth = std::numeric_limits<double>::infinity();
        seg.minimumHeight = std::numeric_limits<double>::infinity();
        // Both ends are included, so a boundary ring counts in the widths, heights and turns of
        // both neighbours. Length adds only the gaps inside the segment and is not counted twice.
        for (std::int64_t k = s; k <= t; ++k) {
            const auto& r = rings[static_cast<std::size_t>(k)];
            if (k > s) seg.length += length(r.center - rings[static_cast<std::size_t>(k - 1)].center);
            widthSum += r.halfWidth;
            heightSum += r.halfHeight;
            seg.minimumWidth = std::min(seg.minimumWidth, r.halfWidth);
            seg.minimumHeight = std::min(seg.minimumHeight, r.halfHeight);
            seg.directionChange += h[static_cast<std::size_t>(k)];
            verticalTurn += v[static_cast<std::size_t>(k)];
        }
        const auto count = static_cast<double>(t - s + 1);
        seg.meanWidth = widthSum / count;
        seg.meanHeight = heightSum / count;
        // Net turn per metre: 0.5 rad over 100 m gives 0.005. The turns are summed with their
        // signs, so opposite bends cancel out. Very short segments get zero to avoid a division by
        // almost nothing.
        seg.curvature = seg.length > 0.01 ? std::abs(seg.directionChange) / seg.length : 0;
        seg.heightChange = rt.center.y - rs.center.y;
        seg.bankChange = labAngleBetween(rs.up, rt.up);
        // Tests a straight line from the start ring's centre to each later centre, and adds up the
        // ring gaps until a wall blocks it. The walk may pass the segment's end but stops at the
        // last ring, and the total can exceed 260 by part of one gap.
        for (std::int64_t q = s; q + 1 < n; ++q) {
            const VortaneVector next = rings[static_cast<std::size_t>(q + 1)].center;
            if (track.firstWallHit(rs.center, next, visited)) break;
            seg.sightline += length(next - rings[static_cast<std::size_t>(q)].center);
            if (seg.sightline > 260) break;
        }
        const double widthChange = rt.halfWidth - rs.halfWidth;
        const double k = seg.curvature;
        // The first match wins, so curvature outranks height and width: a climbing bend with
        // curvature 0.006 is a sweeper, or a banked turn when the up axis tilts by more than 0.1
        // rad. Height change outranks narrowing or widening.
        if (k > 0.011)
            seg.kind = VortaneSegmentKind::tightTurn;
        else if (k > 0.004)
            seg.kind = seg.bankChange > 0.1 ? VortaneSegmentKind::bankedTurn : VortaneSegmentKind::sweeper;
        else if (std::abs(verticalTurn) > 0.2 && std::abs(seg.heightChange) > 6)
            seg.kind = seg.heightChange > 0 ? VortaneSegmentKind::climb : VortaneSegmentKind::drop;
        else if (widthChange < -0.6)
            seg.kind = VortaneSegmentKind::compression;
        else if (widthChange > 0.6)
            seg.kind = VortaneSegmentKind::opening;
        else
            seg.kind = VortaneSegmentKind::straight;
        char id[96];
        // The name is a string_view, so its length is passed explicitly. Index 4, a sweeper
        // starting at ring 120, reads DZ_004_SWEEPER_R120.
        std::snprintf(id, sizeof id, "DZ_%03lld_%.*s_R%03lld", static_cast<long long>(seg.index),
                      static_cast<int>(vortaneSegmentKindRaw(seg.kind).size()), vortaneSegmentKindRaw(seg.kind).data(),
                      static_cast<long long>(s));
        seg.id = id;
        out.push_back(std::move(seg));
    }
    return out;
}

namespace {

// Runs `use` on the current track's segments under the cache's lock, building them first
// when the track changed; the pilot looks one up every frame without copying the list.
template <class Use>
auto withCurrentSegments(Use use) -> decltype(use(std::vector<VortaneSegment>{})) {
    const auto track = VortaneTrack::current();
    if (!track) return use(std::vector<VortaneSegment>{});
    SegmentCache& cache = segmentCache();
    {
        std::lock_guard guard(cache.lock);
        // `use` runs while the mutex is held, so it must not call back into these lookups: the
        // mutex is not recursive.
        if (cache.generation == track->generation) return use(std::as_const(cache.segments));
    }
    // Built without the lock, so other threads can still read the cache meanwhile. Two threads may
    // build the same list; the later one finds the generation already stored and drops its copy.
    std::vector<VortaneSegment> built = buildSegments(*track);
    std::lock_guard guard(cache.lock);
    if (cache.generation != track->generation) {
        cache.generation = track->generation;
        cache.segments = std::move(built);
    }
    return use(std::as_const(cache.segments));
}

}  // namespace

std::vector<VortaneSegment> segments() {
    // The lambda returns by value, so the copy is complete before the lock is released.
    return withCurrentSegments([](const std::vector<VortaneSegment>& list) { return list; });
}

std::optional<VortaneSegment> segment(std::int64_t ring, const std::vector<VortaneSegment>& list) {
    for (const auto& s : list)
        if (s.startRing <= ring && ring <= s.endRing) return s;
    return std::nullopt;
}

std::optional<VortaneSegment> segment(std::int64_t ring) {
    return withCurrentSegments([ring](const std::vector<VortaneSegment>& list) { return segment(ring, list); });
}

// Equal distances keep the ring visited first. Without rings, or when no distance compares as
// smaller, the hint comes back unchanged.
std::int64_t nearestRing(const VortaneVector& point, std::int64_t hint, const std::vector<VortaneRouteRing>& rings) {
    const auto n = static_cast<std::int64_t>(rings.size());
    std::int64_t result = hint;
    if (n <= 0) return result;
    double best = std::numeric_limits<double>::max();
    const auto visit = [&](std::int64_t i) {
        const double d = length(rings[static_cast<std::size_t>(i)].center - point);
        if (d < best) {
            best = d;
            result = i;
        }
    };
    // The window reaches further ahead than behind. The double modulo wraps negative indices as
    // well: with 100 rings and hint 3, offset -12 visits ring 91.
    for (std::int64_t o = -12; o <= 40; ++o) visit(((hint + o) % n + n) % n);
    // Written as a negation so that a NaN limit check would also lead to the full scan, which
    // replaces the window's best only with a strictly nearer ring.
    if (!(best <= 60))
        for (std::int64_t i = 0; i < n; ++i) visit(i);
    return result;
}

std::int64_t nearestRing(const VortaneVector& point, std::int64_t hint) {
    const auto track = VortaneTrack::current();
    return track ? nearestRing(point, hint, track->rings) : hint;
}

}  // namespace VortaneLabWorld

namespace VortaneLabRoutes {

// The ring found near a default VortaneVector, searching around ring 0 first. Without a track it
// is 0, and that answer is not cached.
std::int64_t spawnRing() {
    const auto track = VortaneTrack::current();
    if (!track) return 0;
    SpawnCache& cache = spawnCache();
    {
        std::lock_guard guard(cache.lock);
        if (cache.generation == track->generation) return cache.ring;
    }
    const std::int64_t ring = VortaneLabWorld::nearestRing({}, 0, track->rings);
    std::lock_guard guard(cache.lock);
    if (cache.generation != track->generation) {
        cache.generation = track->generation;
        cache.ring = ring;
    }
    return cache.ring;
}

// Keeps a candidate only if it lies minimumGap or more from the last kept one, in either
// direction. With spawn 10, gap 25 and candidates 30, 60 and 70, the list is 10, 60.
std::vector<std::int64_t> waypoints(const std::vector<std::int64_t>& candidates, std::int64_t spawn,
                                    std::int64_t maxRing, std::int64_t minimumGap) {
    std::vector<std::int64_t> list{spawn};
    bool appended = false;
    for (std::int64_t c : candidates) {
        // Routes may pass candidates beyond either end; they are pulled in here. The inner max
        // keeps the clamp's bounds in order when maxRing is negative.
        c = std::clamp<std::int64_t>(c, 0, std::max<std::int64_t>(maxRing, 0));
        const std::int64_t gap = c - list.back();
        if ((gap < 0 ? -gap : gap) >= minimumGap) {
            list.push_back(c);
            appended = true;
        }
    }
    // Guarantees a second entry, even if it lies closer than minimumGap.
    if (!appended) list.push_back(std::min(spawn + 60, maxRing));
    return list;
}

VortaneRoute route(VortaneRouteKind kind, std::uint64_t seed, std::int64_t index, const VortaneTrack::Snapshot& track,
                   const std::vector<VortaneSegment>& segs, std::int64_t S) {
    // Unsigned arithmetic wraps without error, and the odd multiplier gives each index its own
    // state for a given seed. Index 0 uses the seed as it is.
    std::uint64_t P = seed + static_cast<std::uint64_t>(index) * 0x9e3779b97f4a7c15ull;
    if (P == 0) P = VortaneLabRandom::defaultState;
    VortaneLabRandom rng(P);
    // The generator's first three draws, computed ahead without advancing rng.
    const std::uint64_t s1 = xorshiftStep(P);
    const std::uint64_t s2 = xorshiftStep(s1);
    const std::uint64_t s3 = xorshiftStep(s2);
    const auto n = static_cast<std::int64_t>(track.rings.size());
    const std::int64_t N = n - 1;

    VortaneRoute r;
    r.kind = kind;
    std::vector<std::int64_t> candidates;
    // Picks a segment of a sort by the first draw; without one, the middle segment and a fresh generator.
    const auto pick = [&](auto&& wanted) -> std::optional<VortaneSegment> {
        std::vector<const VortaneSegment*> matching;
        for (const auto& s : segs)
            if (wanted(s)) matching.push_back(&s);
        if (!matching.empty()) {
            // The choice used up s1, so the next draw from rng yields s2.
            rng.state = s1;
            return *matching[static_cast<std::size_t>(s1 % matching.size())];
        }
        rng.state = P;
        // With no segments the candidates stay empty, and waypoints falls back to 60 rings past
        // the spawn.
        if (segs.empty()) return std::nullopt;
        return segs[segs.size() / 2];
    };
    switch (kind) {
    case VortaneRouteKind::endurance:
        candidates = {N};
        r.speedFraction = 0.72;
        r.seed = P;
        break;
    case VortaneRouteKind::technical:
        if (const auto s = pick([](const VortaneSegment& s) {
                return s.kind == VortaneSegmentKind::tightTurn || s.curvature > 0.03;
            }))
            candidates = {std::max<std::int64_t>(s->startRing - 15, 0), std::min(s->endRing + 20, N)};
        r.lineBias = rng.nextSigned() * 0.35;
        r.speedFraction = 0.68;
        // Read after the bias draw, so that whoever continues from this seed does not repeat that
        // draw.
        r.seed = rng.state;
        break;
    case VortaneRouteKind::highSpeed:
        if (const auto s = pick([](const VortaneSegment& s) {
                return s.kind == VortaneSegmentKind::straight && s.length > 40;
            }))
            candidates = {std::min(s->endRing + 35, N)};
        r.speedFraction = 1.0;
        r.seed = rng.state;
        break;
    case VortaneRouteKind::precision:
        if (const auto s = pick([](const VortaneSegment& s) {
                return std::min(s.minimumWidth, s.minimumHeight) - 0.66 < 7.5;
            }))
            candidates = {std::min(s->endRing + 25, N)};
        r.lineBias = rng.nextSigned() * 0.72;
        r.speedFraction = 0.34;
        r.seed = rng.state;
        break;
    case VortaneRouteKind::mixed: {
        // The first target lies 40 to 119 rings past the spawn, the second 40 to 109 past the
        // first. Neither is bounded here; waypoints does that.
        const std::int64_t A = S + labStateMod(s1, 80) + 40;
        candidates = {A, A + labStateMod(s2, 70) + 40};
        r.lineBias = labSignedOf(s3) * 0.45;
        r.speedFraction = 0.78;
        r.seed = s3;
        break;
    }
    case VortaneRouteKind::exploration: {
        std::int64_t h = S;
        // Makes two to four hops, each 25 to 114 rings on from the last. A hop past the end is
        // replaced by one of the last 80 rings: with 300 rings, h at 280 and a hop of 35, the
        // target falls within 220 to 299. Only then does the second draw count as used, so later
        // hops depend on which branch ran.
        const std::int64_t count = 2 + labStateMod(s1, 3);
        std::uint64_t carried = s1;
        for (std::int64_t c = 0; c < count; ++c) {
            const std::uint64_t a = xorshiftStep(carried);
            const std::uint64_t b = xorshiftStep(a);
            const std::int64_t W = h + labStateMod(a, 90) + 25;
            const std::int64_t Z = N - labStateMod(b, 80);
            if (W < n) {
                candidates.push_back(W);
                carried = a;
            } else {
                candidates.push_back(std::max<std::int64_t>(Z, 0));
                carried = b;
            }
            h = candidates.back();
        }
        rng.state = carried;
        r.lineBias = rng.nextSigned() * 0.85;
        r.speedFraction = 0.55;
        r.seed = rng.state;
        break;
    }
    case VortaneRouteKind::regression:
        // Uses no draw at all, so seed and index have no influence on this route. On a very short
        // track the value is negative and waypoints raises it to 0.
        candidates = {n - 9};
        r.speedFraction = 0.8;
        r.seed = 0;
        break;
    case VortaneRouteKind::reverse: {
        const std::int64_t B = std::min(S + labStateMod(s1, 60) + 90, N);
        // Turning back works because waypoints measures the gap without its sign.
        candidates = {B, std::max<std::int64_t>(B - 70, 0)};
        r.speedFraction = 0.6;
        r.seed = s1;
        break;
    }
    case VortaneRouteKind::hotLap: {
        // Aims at quarter laps from the spawn without wrapping round. With 401 rings and spawn 0
        // the targets are 100, 200, 300 and 394; with spawn 200 the last two are both limited to
        // 400 and drop out as duplicates.
        const std::int64_t q = n > 120 ? (n - 1) / 4 : 30;
        candidates = {S + q, S + 2 * q, S + 3 * q, std::min(S + 4 * q - 6, N)};
        r.speedFraction = 1.0;
        r.seed = P;
        break;
    }
    }
    r.waypoints = waypoints(candidates, S, N, 25);
    if (kind == VortaneRouteKind::regression) {
        r.id = "ROUTE_REGRESSION_BASELINE";
    } else {
        char id[64];
        const std::string_view raw = vortaneRouteKindRaw(kind);
        // Index 7 of a hot lap reads ROUTE_HOT_LAP_0007.
        std::snprintf(id, sizeof id, "ROUTE_%.*s_%04lld", static_cast<int>(raw.size()), raw.data(),
                      static_cast<long long>(index));
        r.id = id;
    }
    return r;
}

VortaneRoute route(VortaneRouteKind kind, std::uint64_t seed, std::int64_t index) {
    const auto track = VortaneTrack::current();
    // Without a track the result is a default route: kind hotLap whatever was asked for, an empty
    // id and no waypoints.
    if (!track) return {};
    return route(kind, seed, index, *track, VortaneLabWorld::segments(), spawnRing());
}

}  // namespace VortaneLabRoutes
}  // namespace tarvello
