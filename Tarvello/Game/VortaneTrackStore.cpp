/*
 * Keeps the current track as one immutable snapshot behind a mutex, starting from a built-in
 * layout. Readers take a shared pointer from current() and need no further locking, while
 * install() checks the nodes, builds a new snapshot aside and swaps it in at the end. Each success
 * raises the generation by one, which tells currentMeanRingSpacing() whether its cached value
 * still fits. liftCrossings() uses none of this state: it raises points of a closed layout where
 * two stretches would meet.
 */
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "Tarvello/Game/VortaneTrack.h"

namespace tarvello::VortaneTrack {
namespace {

// Generation 0 is the start state, so the first successful install() becomes generation 1.
std::shared_ptr<const Snapshot> builtInSnapshot() {
    return std::make_shared<const Snapshot>(
        assemble(builtInNodes(), makeRings(builtInNodes(), 12), builtInLayoutName, 0, 12));
}

// The lock covers only the pointer. The snapshot behind it is const, and a reader's shared_ptr
// keeps it alive after a later swap.
struct Store {
    std::mutex lock;
    std::shared_ptr<const Snapshot> snapshot = builtInSnapshot();
};

Store& store() {
    static Store s;
    return s;
}

// Taken before the store's lock and held for a whole install, so two installs cannot claim the
// same generation and readers wait only for a pointer copy or swap, not for a build.
std::mutex& installLock() {
    static std::mutex m;
    return m;
}

bool finiteNode(const VortaneRouteNode& n) {
    return isFinite(n.position) && std::isfinite(n.halfWidth) && std::isfinite(n.halfHeight) && std::isfinite(n.bank);
}

}  // namespace

const std::vector<VortaneRouteNode>& builtInNodes() {
    static const std::vector<VortaneRouteNode> nodes = {
        {{0.0, 0.0, 0.0}, 10.0, 7.5, 0.063},         {{5.7, 9.5, 83.2}, 11.3, 8.3, 0.26},
        {{59.2, 2.7, 124.0}, 11.5, 8.4, 0.156},      {{151.8, -17.1, 159.7}, 11.3, 8.3, -0.182},
        {{233.9, -39.8, 228.7}, 10.9, 8.1, -0.26},   {{257.0, -54.8, 337.1}, 9.8, 7.4, -0.26},
        {{211.4, -57.2, 460.1}, 8.5, 6.6, -0.161},   {{125.8, -50.5, 573.0}, 8.1, 6.5, -0.05},
        {{34.2, -43.1, 673.5}, 8.5, 6.7, 0.008},     {{-53.5, -42.5, 772.7}, 8.1, 6.5, -0.03},
        {{-148.9, -50.3, 869.4}, 7.9, 6.4, -0.118},  {{-259.6, -61.9, 941.4}, 8.0, 6.4, -0.196},
        {{-374.2, -71.0, 967.0}, 7.6, 6.2, -0.2},    {{-475.2, -74.3, 952.4}, 7.6, 6.2, -0.049},
        {{-562.3, -73.1, 931.7}, 8.5, 6.7, 0.146},   {{-655.4, -70.4, 934.7}, 10.0, 7.6, 0.078},
        {{-768.8, -67.3, 954.7}, 10.6, 7.9, -0.112}, {{-885.0, -60.8, 951.3}, 11.1, 8.2, -0.26},
        {{-960.5, -46.2, 888.9}, 11.4, 8.4, -0.26},  {{-963.3, -22.7, 770.7}, 10.6, 7.8, -0.236},
        {{-905.4, 4.2, 635.6}, 10.0, 7.5, -0.077},   {{-835.8, 23.3, 520.9}, 10.3, 7.7, 0.089},
        {{-799.6, 24.7, 430.8}, 10.4, 7.8, 0.216},   {{-800.5, 5.2, 341.0}, 9.7, 7.4, 0.009},
        {{-803.4, -28.8, 230.7}, 9.1, 7.1, -0.157},  {{-770.6, -65.1, 106.4}, 8.4, 6.7, -0.187},
        {{-692.7, -92.2, -8.0}, 7.6, 6.2, -0.144},   {{-587.3, -105.2, -98.9}, 7.6, 6.2, -0.07},
        {{-473.5, -105.7, -174.3}, 7.6, 6.2, -0.025}, {{-354.6, -98.4, -245.4}, 8.2, 6.6, -0.068},
        {{-228.5, -86.3, -300.9}, 8.7, 6.9, -0.196}, {{-108.7, -69.5, -308.0}, 9.3, 7.2, -0.26},
        {{-24.5, -47.1, -243.3}, 9.7, 7.4, -0.26},   {{5.7, -21.7, -123.7}, 9.4, 7.2, -0.161},
    };
    return nodes;
}

std::shared_ptr<const Snapshot> current() {
    Store& s = store();
    std::lock_guard guard(s.lock);
    return s.snapshot;
}

// Returns false without touching the store when a check fails, so the old track stays current and
// keeps its generation. With builtIn set, subdivisions is ignored and 12 is used, as in
// builtInSnapshot().
bool install(const std::vector<VortaneRouteNode>& nodes, const std::string& layoutName, std::int64_t subdivisions,
             bool builtIn) {
    std::lock_guard installing(installLock());
    std::uint64_t generation = 0;
    {
        Store& s = store();
        std::lock_guard guard(s.lock);
        generation = s.snapshot->generation;
    }
    if (nodes.size() < 8) return false;
    // Coordinates that are not finite would spread through every frame and index.
    if (!std::all_of(nodes.begin(), nodes.end(), finiteNode)) return false;
    const std::int64_t sub = builtIn ? 12 : subdivisions;
    auto rings = makeRings(nodes, sub);
    if (rings.size() <= 16) return false;
    auto snapshot = std::make_shared<const Snapshot>(assemble(nodes, std::move(rings), layoutName, generation + 1, sub));
    // A layout too large for the build's budget comes back without panels or indexes.
    if (snapshot->wallPanels.empty() || snapshot->tunnelSpatialIndex.empty() ||
        snapshot->wallPanelSpatialIndex.empty())
        return false;
    Store& s = store();
    // Outlives the guard below: if this was the last reference, the old snapshot is freed after
    // the store's lock is released, and readers do not wait for it.
    std::shared_ptr<const Snapshot> old;
    {
        std::lock_guard guard(s.lock);
        old = std::move(s.snapshot);
        s.snapshot = std::move(snapshot);
    }
    return true;
}

// Averages the gaps between neighbouring ring centres, without the one from last to first: centres
// at 0, 4 and 10 on a line give 10 / 2 = 5. The result is at least 1, and fewer than three rings
// give 10.
double currentMeanRingSpacing() {
    const auto snapshot = current();
    // The pilot asks every frame; the sum over every ring is made once per installed track.
    static std::mutex lock;
    // Generations count up from 0, so this start value matches none and the first call computes.
    // It changes together with spacing, under the lock.
    static std::uint64_t generation = std::numeric_limits<std::uint64_t>::max();
    static double spacing = 10;
    std::lock_guard guard(lock);
    if (generation == snapshot->generation) return spacing;
    const auto& rings = snapshot->rings;
    double mean = 10;
    if (rings.size() >= 3) {
        double sum = 0;
        for (std::size_t k = 1; k < rings.size(); ++k) sum += length(rings[k].center - rings[k - 1].center);
        mean = std::max(1.0, sum / static_cast<double>(rings.size() - 1));
    }
    generation = snapshot->generation;
    spacing = mean;
    return spacing;
}

// Raises by b the later point of each pair that is close in plan yet more than a apart along the
// loop, then spreads the lift into ramps. Eight points or fewer stay as they are.
void liftCrossings(std::vector<LayoutPoint>& p, double a, double b) {
    const std::size_t n = p.size();
    if (n <= 8) return;
    std::vector<double> cum(n, 0.0);
    for (std::size_t k = 1; k < n; ++k) {
        const double dx = p[k].x - p[k - 1].x, dy = p[k].y - p[k - 1].y, dz = p[k].z - p[k - 1].z;
        cum[k] = cum[k - 1] + std::sqrt(dx * dx + dy * dy + dz * dz);
    }
    const double closeX = p[0].x - p[n - 1].x, closeZ = p[0].z - p[n - 1].z;
    const double loop = cum[n - 1] + std::sqrt(closeX * closeX + closeZ * closeZ);
    // The shorter way round is at most half the loop, so no pair can pass the test below in a loop
    // of 2 * a or less. The negated form also returns on NaN.
    if (!(loop > 2 * a)) return;

    std::vector<double> lift(n, 0.0);
    const auto consider = [&](std::size_t j, std::size_t m) {
        const double d = cum[m] - cum[j];
        // Distance by the shorter way round: in a loop of 1000, points at 100 and 900 are 200
        // apart, not 800.
        const double s = std::min(d, loop - d);
        const double hx = p[j].x - p[m].x, hz = p[j].z - p[m].z;
        if (s > a && std::sqrt(hx * hx + hz * hz) < p[j].w + p[m].w + 6) lift[m] = std::max(lift[m], b);
    };
    // Close pairs are found through a horizontal grid as wide as the widest reach, so
    // long layouts are not compared pair by pair; the outcome is that of all pairs.
    double widest = 0;
    bool gridable = true;
    for (const LayoutPoint& q : p) {
        if (!std::isfinite(q.x) || !std::isfinite(q.z) || !std::isfinite(q.w)) gridable = false;
        widest = std::max(widest, q.w);
    }
    // Points that pass the distance test in consider() are nearer than one cell, so they lie in
    // the same or adjoining cells and the 3 by 3 search finds them. A widest of 10 gives cells of
    // 26.
    const double cell = 2 * widest + 6;
    if (gridable && cell > 0 && n > 512) {
        struct Key {
            std::int64_t x, z;
            bool operator==(const Key&) const = default;
        };
        struct KeyHash {
            std::size_t operator()(const Key& k) const noexcept {
                return std::hash<std::int64_t>()(k.x * 0x9E3779B97F4A7C15ll ^ k.z);
            }
        };
        const auto keyOf = [&](const LayoutPoint& q) -> std::optional<Key> {
            const double gx = std::floor(q.x / cell), gz = std::floor(q.z / cell);
            if (!(std::fabs(gx) < 1e15 && std::fabs(gz) < 1e15)) return std::nullopt;
            return Key{static_cast<std::int64_t>(gx), static_cast<std::int64_t>(gz)};
        };
        std::unordered_map<Key, std::vector<std::size_t>, KeyHash> grid;
        std::vector<std::optional<Key>> keys(n);
        for (std::size_t k = 0; k < n; ++k) {
            keys[k] = keyOf(p[k]);
            if (keys[k]) grid[*keys[k]].push_back(k);
        }
        for (std::size_t m = 0; m < n; ++m) {
            if (!keys[m]) continue;
            for (std::int64_t ox = -1; ox <= 1; ++ox)
                for (std::int64_t oz = -1; oz <= 1; ++oz) {
                    const auto it = grid.find(Key{keys[m]->x + ox, keys[m]->z + oz});
                    if (it == grid.end()) continue;
                    for (std::size_t j : it->second)
                        if (j < m) consider(j, m);
                }
        }
    } else {
        for (std::size_t j = 0; j + 1 < n; ++j)
            for (std::size_t m = j + 1; m < n; ++m) consider(j, m);
    }
    if (std::none_of(lift.begin(), lift.end(), [](double v) { return v > 0; })) return;

    const std::size_t passes = n < 180 ? 60 : (n < 1200 ? n / 3 : 400);
    std::vector<double> next(n);
    for (std::size_t pass = 0; pass < passes; ++pass) {
        for (std::size_t k = 0; k < n; ++k) {
            const double prev = lift[(k + n - 1) % n];
            const double following = lift[(k + 1) % n];
            // The weights sum to 1, and points at b are put back to b in each pass, so ramps grow
            // beside a crossing while its height holds. Next to a lone point lifted by 12, the
            // first pass gives 0.33 * 12 = 3.96. Indices wrap because the layout is closed.
            next[k] = std::max(0.0, 0.34 * lift[k] + 0.33 * (prev + following));
            if (lift[k] >= b) next[k] = b;
        }
        lift.swap(next);
    }
    for (std::size_t k = 0; k < n; ++k) p[k].y += lift[k];
}

}  // namespace tarvello::VortaneTrack
