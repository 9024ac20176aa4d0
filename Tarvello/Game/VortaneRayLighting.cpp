#include "Tarvello/Game/VortaneRayLighting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <limits>
#include <mutex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <thread>

namespace tarvello {

namespace {

// The corners arrive in single precision, so they are kept so: half the memory a search walks
// through, and the test below still works in double precision on the very same values.
struct LightingTriangle {
    float corners[3][3];
    VortaneVector corner(int k) const { return {corners[k][0], corners[k][1], corners[k][2]}; }
};

LightingTriangle lightingTriangle(const VortaneRayLighting::Float3& a, const VortaneRayLighting::Float3& b,
                                  const VortaneRayLighting::Float3& c) {
    return {{{a[0], a[1], a[2]}, {b[0], b[1], b[2]}, {c[0], c[1], c[2]}}};
}

// Segment p + d t, t in (0, 1), against a triangle.
bool lightingSegmentHits(const VortaneVector& p, const VortaneVector& d, const LightingTriangle& t) {
    const VortaneVector a = t.corner(0);
    const VortaneVector e1 = t.corner(1) - a;
    const VortaneVector e2 = t.corner(2) - a;
    const VortaneVector h = cross(d, e2);
    const double det = dot(e1, h);
    if (std::abs(det) <= 1e-12) return false;
    const double inv = 1.0 / det;
    const VortaneVector s = p - a;
    const double u = dot(s, h) * inv;
    if (u < 0 || u > 1) return false;
    const VortaneVector q = cross(s, e1);
    const double v = dot(d, q) * inv;
    if (v < 0 || u + v > 1) return false;
    const double f = dot(e2, q) * inv;
    return f > 1e-6 && f < 1 - 1e-6;
}

// A segment as the boxes see it: single precision, with its inverse direction. The boxes are
// padded by far more than the rounding of these, so a box never drops a triangle's hit.
struct LightingRay {
    VortaneVector p, d;
    float origin[3];
    float inverse[3];

    LightingRay(const VortaneVector& from, const VortaneVector& along) : p(from), d(along) {
        const double o[3] = {from.x, from.y, from.z}, c[3] = {along.x, along.y, along.z};
        for (int a = 0; a < 3; ++a) {
            origin[a] = static_cast<float>(o[a]);
            // Parallel to a slab: a huge inverse keeps the slab's interval right without a branch.
            const double i = std::abs(c[a]) < 1e-30 ? 1e30 : 1.0 / c[a];
            inverse[a] = static_cast<float>(i);
        }
    }
};

struct LightingNode {
    float lo[3], hi[3];
    std::uint32_t first = 0;  // leaf: first triangle; inner: right child (the left one follows the node)
    std::uint32_t count = 0;  // 0 for an inner node
};

// The two children of an inner node side by side, so that one visit reads one cache line and
// tests both boxes; a child is another pair or, with leafBit, a run of triangles.
struct alignas(64) LightingPair {
    static constexpr std::uint32_t leafBit = 0x80000000u;
    static constexpr std::uint32_t countBits = 3;
    static constexpr std::uint32_t largestFirst = (leafBit >> countBits) - 1;
    float lo[3][2], hi[3][2];  // [axis][child]
    std::uint32_t child[2];
};

// Fixed hemisphere directions for the occlusion rays: a golden-angle spiral.
std::array<VortaneVector, 8> lightingOcclusionDirections(const VortaneVector& n) {
    const VortaneVector h = std::abs(n.y) < 0.86 ? VortaneVector{0, 1, 0} : VortaneVector{1, 0, 0};
    const VortaneVector t1 = normalized(cross(n, h));
    const VortaneVector t2 = cross(n, t1);
    std::array<VortaneVector, 8> out;
    for (int k = 0; k < 8; ++k) {
        const double z = 0.25 + 0.7 * (k + 0.5) / 8;  // cosine from the normal
        const double r = std::sqrt(std::max(1 - z * z, 0.0));
        const double a = 2.399963229728653 * k;
        out[static_cast<std::size_t>(k)] = t1 * (r * std::cos(a)) + t2 * (r * std::sin(a)) + n * z;
    }
    return out;
}

VortaneVector lightingVector(const VortaneRayLighting::Float4& f) { return {f[0], f[1], f[2]}; }

struct LightingBounds {
    double lo[3] = {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                    std::numeric_limits<double>::infinity()};
    double hi[3] = {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                    -std::numeric_limits<double>::infinity()};
    void add(const VortaneVector& p) {
        const double c[3] = {p.x, p.y, p.z};
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], c[a]);
            hi[a] = std::max(hi[a], c[a]);
        }
    }
    void add(const LightingBounds& b) {
        for (int a = 0; a < 3; ++a) {
            lo[a] = std::min(lo[a], b.lo[a]);
            hi[a] = std::max(hi[a], b.hi[a]);
        }
    }
    double area() const {
        const double x = hi[0] - lo[0], y = hi[1] - lo[1], z = hi[2] - lo[2];
        return x < 0 ? 0 : x * y + y * z + z * x;
    }
};

// A bounding volume hierarchy over triangles (surface-area split in bins): the walls once, the
// moving bodies once per pass. Shadow rays want any hit, so the near child is looked at first.
struct LightingHierarchy {
    static constexpr std::uint32_t leafSize = 4;
    static constexpr int binCount = 12;
    // Below this depth the split is the median, which halves the count: the stack never overflows.
    static constexpr int surfaceSplitDepth = 40;
    static constexpr int stackSize = 128;

    std::vector<LightingTriangle> triangles;
    std::vector<LightingNode> nodes;  // as built; the search walks `pairs`
    std::vector<LightingPair> pairs;
    std::uint32_t rootLeaf = 0;  // a hierarchy of one leaf has no pair

    // False for a triangle with a corner that is not finite, which is left out.
    bool add(const VortaneRayLighting::Float3& a, const VortaneRayLighting::Float3& b,
             const VortaneRayLighting::Float3& c) {
        for (const auto* v : {&a, &b, &c})
            if (!std::isfinite((*v)[0]) || !std::isfinite((*v)[1]) || !std::isfinite((*v)[2])) return false;
        triangles.push_back(lightingTriangle(a, b, c));
        return true;
    }

    void build() {
        nodes.clear();
        pairs.clear();
        rootLeaf = 0;
        if (triangles.empty()) return;
        const std::size_t n = triangles.size();
        if (n > LightingPair::largestFirst) throw std::length_error("too many triangles to light");
        std::vector<std::uint32_t> order(n);
        std::iota(order.begin(), order.end(), 0u);
        std::vector<LightingBounds> bounds(n);
        std::vector<VortaneVector> centres(n);
        for (std::size_t i = 0; i < n; ++i) {
            const auto& t = triangles[i];
            for (int k = 0; k < 3; ++k) bounds[i].add(t.corner(k));
            centres[i] = {(bounds[i].lo[0] + bounds[i].hi[0]) / 2, (bounds[i].lo[1] + bounds[i].hi[1]) / 2,
                          (bounds[i].lo[2] + bounds[i].hi[2]) / 2};
        }
        nodes.reserve(n / 2 + 1);
        buildNode(order, bounds, centres, 0, static_cast<std::uint32_t>(n), 0);
        std::vector<LightingTriangle> sorted(n);
        for (std::size_t i = 0; i < n; ++i) sorted[i] = triangles[order[i]];
        triangles = std::move(sorted);
        if (nodes[0].count > 0) {
            rootLeaf = leafOf(nodes[0]);
        } else {
            pairs.reserve(nodes.size() / 2 + 1);
            pairOf(0);
        }
    }

    static std::uint32_t leafOf(const LightingNode& node) {
        return LightingPair::leafBit | node.first << LightingPair::countBits | node.count;
    }

    std::uint32_t pairOf(std::uint32_t node) {
        const auto index = static_cast<std::uint32_t>(pairs.size());
        pairs.emplace_back();
        const std::uint32_t children[2] = {node + 1, nodes[node].first};
        for (int c = 0; c < 2; ++c) {
            const LightingNode& child = nodes[children[c]];
            for (int a = 0; a < 3; ++a) {
                pairs[index].lo[a][c] = child.lo[a];
                pairs[index].hi[a][c] = child.hi[a];
            }
            const std::uint32_t link = child.count > 0 ? leafOf(child) : pairOf(children[c]);
            pairs[index].child[c] = link;
        }
        return index;
    }

    bool leafHits(std::uint32_t leaf, const LightingRay& ray) const {
        const std::uint32_t first = (leaf & ~LightingPair::leafBit) >> LightingPair::countBits;
        const std::uint32_t count = leaf & ((1u << LightingPair::countBits) - 1);
        for (std::uint32_t i = first; i < first + count; ++i)
            if (lightingSegmentHits(ray.p, ray.d, triangles[i])) return true;
        return false;
    }

    static float below(double v) {
        const double padded = v - (1e-3 + 1e-5 * std::abs(v));
        float f = static_cast<float>(padded);
        return static_cast<double>(f) > padded ? std::nextafter(f, -std::numeric_limits<float>::infinity()) : f;
    }
    static float above(double v) {
        const double padded = v + (1e-3 + 1e-5 * std::abs(v));
        float f = static_cast<float>(padded);
        return static_cast<double>(f) < padded ? std::nextafter(f, std::numeric_limits<float>::infinity()) : f;
    }

    std::uint32_t buildNode(std::vector<std::uint32_t>& order, const std::vector<LightingBounds>& bounds,
                            const std::vector<VortaneVector>& centres, std::uint32_t first, std::uint32_t count,
                            int depth) {
        const auto index = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({});
        LightingBounds box, centreBox;
        for (std::uint32_t i = first; i < first + count; ++i) {
            box.add(bounds[order[i]]);
            centreBox.add(centres[order[i]]);
        }
        for (int a = 0; a < 3; ++a) {
            nodes[index].lo[a] = below(box.lo[a]);
            nodes[index].hi[a] = above(box.hi[a]);
        }
        if (count <= leafSize) {
            nodes[index].first = first;
            nodes[index].count = count;
            return index;
        }
        const auto centre = [&](std::uint32_t i, int axis) {
            const auto& c = centres[i];
            return axis == 0 ? c.x : (axis == 1 ? c.y : c.z);
        };
        const auto binOf = [&](std::uint32_t i, int a) {
            const double scale = binCount / (centreBox.hi[a] - centreBox.lo[a]);
            return std::min(binCount - 1, static_cast<int>((centre(i, a) - centreBox.lo[a]) * scale));
        };
        int axis = -1, splitBin = 0;
        if (depth < surfaceSplitDepth) {
            double best = std::numeric_limits<double>::infinity();
            for (int a = 0; a < 3; ++a) {
                if (!(centreBox.hi[a] - centreBox.lo[a] > 0)) continue;
                LightingBounds binBox[binCount];
                std::uint32_t inBin[binCount] = {};
                for (std::uint32_t i = first; i < first + count; ++i) {
                    const int b = binOf(order[i], a);
                    ++inBin[b];
                    binBox[b].add(bounds[order[i]]);
                }
                double rightArea[binCount] = {};
                std::uint32_t rightCount[binCount] = {};
                LightingBounds r;
                std::uint32_t rc = 0;
                for (int b = binCount - 1; b > 0; --b) {
                    r.add(binBox[b]);
                    rc += inBin[b];
                    rightArea[b] = r.area();
                    rightCount[b] = rc;
                }
                LightingBounds l;
                std::uint32_t lc = 0;
                for (int b = 1; b < binCount; ++b) {
                    l.add(binBox[b - 1]);
                    lc += inBin[b - 1];
                    if (lc == 0 || rightCount[b] == 0) continue;
                    const double cost = l.area() * lc + rightArea[b] * rightCount[b];
                    if (cost < best) {
                        best = cost;
                        axis = a;
                        splitBin = b;
                    }
                }
            }
        }
        std::uint32_t half = 0;
        if (axis >= 0) {
            const auto middle = std::partition(order.begin() + first, order.begin() + first + count,
                                               [&](std::uint32_t i) { return binOf(i, axis) < splitBin; });
            half = static_cast<std::uint32_t>(middle - (order.begin() + first));
        }
        if (half == 0 || half == count) {
            const double ex = centreBox.hi[0] - centreBox.lo[0], ey = centreBox.hi[1] - centreBox.lo[1],
                         ez = centreBox.hi[2] - centreBox.lo[2];
            axis = ex >= ey && ex >= ez ? 0 : (ey >= ez ? 1 : 2);
            half = count / 2;
            std::nth_element(order.begin() + first, order.begin() + first + half, order.begin() + first + count,
                             [&](std::uint32_t a, std::uint32_t b) { return centre(a, axis) < centre(b, axis); });
        }
        buildNode(order, bounds, centres, first, half, depth + 1);
        const std::uint32_t right = buildNode(order, bounds, centres, first + half, count - half, depth + 1);
        nodes[index].first = right;
        nodes[index].count = 0;
        return index;
    }

    bool hits(const LightingRay& ray) const {
        if (rootLeaf) return leafHits(rootLeaf, ray);
        if (pairs.empty()) return false;
        std::uint32_t stack[stackSize];
        int top = 0;
        std::uint32_t at = 0;
        for (;;) {
            const LightingPair& pair = pairs[at];
            float enter[2], leave[2];
            for (int c = 0; c < 2; ++c) {
                float t0 = 0, t1 = 1;
                for (int a = 0; a < 3; ++a) {
                    const float ta = (pair.lo[a][c] - ray.origin[a]) * ray.inverse[a];
                    const float tb = (pair.hi[a][c] - ray.origin[a]) * ray.inverse[a];
                    t0 = std::max(t0, std::min(ta, tb));
                    t1 = std::min(t1, std::max(ta, tb));
                }
                enter[c] = t0;
                leave[c] = t1;
            }
            // The child the segment enters first is looked at first: a shadow ends at any hit.
            const int near = enter[1] < enter[0] ? 1 : 0;
            std::uint32_t inner[2];
            int innerCount = 0;
            for (int c : {near, 1 - near}) {
                if (!(enter[c] <= leave[c])) continue;
                const std::uint32_t link = pair.child[c];
                if (!(link & LightingPair::leafBit)) inner[innerCount++] = link;
                else if (leafHits(link, ray)) return true;
            }
            if (innerCount == 2) {
                stack[top++] = inner[1];
                at = inner[0];
            } else if (innerCount == 1) {
                at = inner[0];
            } else if (top > 0) {
                at = stack[--top];
            } else {
                return false;
            }
        }
    }
};

// What the walls hide of one light that stands still, per static sample: worked out once
// for each sample that asks and kept while the light stays, so that a pass traces only the
// moving bodies toward it.
struct LightingWallView {
    enum : std::uint8_t { unknown = 0, open = 1, hidden = 2 };
    VortaneVector position;
    std::vector<std::uint8_t> state;
    std::uint64_t lastUsed = 0;
};

}  // namespace

// One thread for all of an instance's jobs, so that a pass finds the hierarchy still in the
// caches of the core the last one ran on, rather than a new thread per pass that starts cold.
class VortaneRayLighting::Worker {
public:
    Worker() : thread_([this] { run(); }) {}
    ~Worker() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    template <class Job>
    auto post(Job job) -> std::future<decltype(job())> {
        auto task = std::make_shared<std::packaged_task<decltype(job())()>>(std::move(job));
        auto future = task->get_future();
        {
            std::lock_guard lock(mutex_);
            jobs_.push_back([task] { (*task)(); });
        }
        wake_.notify_one();
        return future;
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
            if (jobs_.empty()) return;  // stopping, with every job done
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            job();
            lock.lock();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    bool stopping_ = false;
    std::thread thread_;
};

struct VortaneRayLighting::Scene {
    static constexpr std::size_t wallViewCount = 24;

    LightingHierarchy walls;
    std::vector<Sample> staticSamples;
    std::vector<VortaneVector> staticPositions, staticNormals;
    std::vector<float> staticOcclusion;
    // Touched only by the pass in flight, and there is one at a time.
    std::vector<LightingWallView> wallViews;
    std::uint64_t passSerial = 0;

    void build() {
        walls.build();
        wallViews.reserve(wallViewCount);  // a pass holds on to its views while it adds more
        staticPositions.resize(staticSamples.size());
        staticNormals.resize(staticSamples.size());
        for (std::size_t i = 0; i < staticSamples.size(); ++i) {
            staticPositions[i] = lightingVector(staticSamples[i].positionTone);
            staticNormals[i] = normalized(lightingVector(staticSamples[i].normalPad));
        }
    }

    bool occluded(const VortaneVector& p, const VortaneVector& d, const LightingHierarchy& dynamic) const {
        const LightingRay ray(p, d);
        return dynamic.hits(ray) || walls.hits(ray);
    }

    float occlusion(const VortaneVector& p, const VortaneVector& n, const LightingHierarchy& dynamic) const {
        int blocked = 0;
        const VortaneVector origin = p + n * 0.12;
        for (const auto& dir : lightingOcclusionDirections(n))
            if (occluded(origin, dir * 5.0, dynamic)) ++blocked;
        return static_cast<float>(1.0 - 0.85 * blocked / 8.0);
    }

    // The kept view of a light at this very position, or a fresh one in place of the longest unused.
    LightingWallView& wallView(const VortaneVector& position) {
        for (auto& v : wallViews)
            if (v.position == position) {
                v.lastUsed = passSerial;
                return v;
            }
        LightingWallView* slot = nullptr;
        if (wallViews.size() < wallViewCount) {
            slot = &wallViews.emplace_back();
        } else {
            slot = &*std::min_element(wallViews.begin(), wallViews.end(),
                                      [](const auto& a, const auto& b) { return a.lastUsed < b.lastUsed; });
        }
        slot->position = position;
        slot->state.assign(staticSamples.size(), LightingWallView::unknown);
        slot->lastUsed = passSerial;
        return *slot;
    }
};

std::unique_ptr<VortaneRayLighting> VortaneRayLighting::create(std::vector<Float3> staticVertices,
                                                               std::vector<Sample> staticSamples,
                                                               std::int64_t samplesPerSurface,
                                                               std::int64_t dynamicTriangleCapacity,
                                                               std::int64_t dynamicSampleCapacity) {
    if (staticVertices.empty() || staticVertices.size() % 3 != 0 || staticSamples.empty() || samplesPerSurface <= 0 ||
        static_cast<std::int64_t>(staticSamples.size()) % samplesPerSurface != 0 || dynamicTriangleCapacity < 0 ||
        dynamicSampleCapacity < 0)
        return nullptr;
    std::unique_ptr<VortaneRayLighting> lighting(new VortaneRayLighting());
    lighting->samplesPerSurface = samplesPerSurface;
    lighting->staticSampleCount = static_cast<std::int64_t>(staticSamples.size());
    lighting->dynamicSampleCapacity = dynamicSampleCapacity;
    lighting->dynamicTriangleCapacity = dynamicTriangleCapacity;
    lighting->sampleCount = lighting->staticSampleCount + dynamicSampleCapacity;
    lighting->latestFactors.assign(static_cast<std::size_t>(lighting->sampleCount), initialFactor);
    auto scene = std::make_shared<Scene>();
    scene->walls.triangles.reserve(staticVertices.size() / 3);
    for (std::size_t i = 0; i < staticVertices.size(); i += 3)
        if (!scene->walls.add(staticVertices[i], staticVertices[i + 1], staticVertices[i + 2])) return nullptr;
    scene->staticSamples = std::move(staticSamples);
    lighting->traced_.assign(static_cast<std::size_t>(lighting->sampleCount), Traced{});
    lighting->scene_ = scene;
    lighting->worker_ = std::make_unique<Worker>();
    lighting->bootstrap_ = lighting->worker_->post([scene] {
        scene->build();
        scene->staticOcclusion.resize(scene->staticSamples.size());
        const LightingHierarchy none;
        for (std::size_t i = 0; i < scene->staticSamples.size(); ++i)
            scene->staticOcclusion[i] = scene->occlusion(scene->staticPositions[i], scene->staticNormals[i], none);
    });
    return lighting;
}

VortaneRayLighting::~VortaneRayLighting() {
    // Both jobs are bounded; their results are dropped.
    if (bootstrap_.valid()) bootstrap_.wait();
    if (inFlight_.valid()) inFlight_.wait();
}

bool VortaneRayLighting::isBootstrapComplete() {
    if (bootstrapFailed_) return false;
    if (!bootstrap_.valid()) return true;
    if (bootstrap_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return false;
    try {
        bootstrap_.get();
        return true;
    } catch (const std::exception&) {
        bootstrapFailed_ = true;
        return false;
    }
}

void VortaneRayLighting::recordFailure(const std::string& message) {
    ++consecutiveCommandFailures;
    if (failureLog) failureLog(message);
    if (consecutiveCommandFailures >= failuresBeforeDisable) sessionDisabled = true;
}

void VortaneRayLighting::collectCompletedResults() {
    if (!inFlight_.valid() || inFlight_.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    std::vector<Factor> result;
    try {
        result = inFlight_.get();
    } catch (const std::exception& e) {
        repeatedPasses_ = 0;  // its factors never arrived
        recordFailure(std::string("ray lighting pass failed: ") + e.what());
        return;
    }
    const auto smooth = [](float& f, float target) { f += (target - f) * smoothing; };
    const std::size_t n = std::min({result.size(), latestFactors.size(), traced_.size(), inFlightTraces_.size()});
    const bool sameInputs = takenInputs_ == inFlightInputs_;
    for (std::size_t i = 0; i < n; ++i) {
        Traced& t = traced_[i];
        Factor& f = latestFactors[i];
        if (!inFlightTraces_[i]) {
            // Not traced this pass: toward its last traced value, which may be a pass old.
            if (t.inputs == 0) continue;
            smooth(f[0], t.value[0]);
            smooth(f[1], t.value[1]);
            t.stale = t.inputs != inFlightInputs_;
            continue;
        }
        const Factor& r = result[i];
        const bool repair = t.stale && sameInputs;
        t.stale = false;
        if (!std::isfinite(r[0]) || !std::isfinite(r[1])) {
            t.inputs = 0;  // an empty slot: what it held before is no target
            continue;
        }
        const Factor target{std::clamp(r[0], 0.0f, 1.0f), std::clamp(r[1], 0.0f, 1.0f)};
        for (std::size_t k = 0; k < 2; ++k) {
            smooth(f[k], target[k]);
            // The last pass of these very inputs moved this factor toward a value a pass old: put
            // right what it missed, so that the light settles exactly where a full trace would.
            if (repair) f[k] = std::clamp(f[k] + (1 - smoothing) * smoothing * (target[k] - t.value[k]), 0.0f, 1.0f);
        }
        t.value = target;
        t.inputs = inFlightInputs_;
    }
    takenInputs_ = inFlightInputs_;
    consecutiveCommandFailures = 0;
    ++resultsTaken;
}

bool VortaneRayLighting::dispatch(bool reactorAlive, const std::vector<Float4>& lights,
                                  const std::vector<Float3>& dynamicVertices, const std::vector<Sample>& dynamicSamples,
                                  const VortaneVector& shipPosition, const VortaneVector& shipForward,
                                  const VortaneVector& reactorPosition, double muzzleFlash, double now) {
    if (sessionDisabled || !isBootstrapComplete()) return false;
    collectCompletedResults();
    if (sessionDisabled || inFlight_.valid() || now - lastSubmissionTime < minimumSubmissionInterval) return false;
    PassInputs inputs{reactorAlive, lights,        dynamicVertices, dynamicSamples,
                      shipPosition, shipForward,   reactorPosition, muzzleFlash};
    if (inputs == lastInputs_) {
        if (repeatedPasses_ >= passesToSettle) return false;
        ++repeatedPasses_;
    } else {
        lastInputs_ = std::move(inputs);
        repeatedPasses_ = 1;
        ++inputsSerial_;
    }
    // New inputs trace every other sample within nearbySampleDistance of the ship and every
    // fourth beyond (whose light changes slowly as the ship moves, and whose rays are the
    // long ones); the rest follow their last value. The next pass of the same inputs traces
    // what that one left, and later ones trace nothing at all. An empty body slot is always
    // "traced": it keeps its factors.
    const bool completing = takenInputs_ == inputsSerial_;
    if (!completing) ++newInputPasses_;
    const auto staticCount = static_cast<std::size_t>(staticSampleCount);
    const std::size_t bodySamples = std::min(dynamicSamples.size(), static_cast<std::size_t>(dynamicSampleCapacity));
    const auto& positions = scene_->staticPositions;  // fixed since the bootstrap
    std::vector<std::uint8_t> traces(traced_.size());
    for (std::size_t i = 0; i < traced_.size(); ++i) {
        const bool empty = i >= staticCount && (i - staticCount >= bodySamples ||
                                                dynamicSamples[i - staticCount].normalPad[3] < 0);
        const bool nearby = i >= staticCount || i >= positions.size() ||
                            lengthSquared(positions[i] - shipPosition) < nearbySampleDistance * nearbySampleDistance;
        const bool due = ((i + newInputPasses_) & (nearby ? 1u : 3u)) == 0;
        traces[i] = empty || (traced_[i].inputs != inputsSerial_ && (completing || traced_[i].inputs == 0 || due));
    }
    inFlightInputs_ = inputsSerial_;

    struct PassLight {
        VortaneVector position;
        double strength = 0;
        bool lamp = false;
        bool moving = false;  // rides with the ship: the walls' view of it is traced every time
    };
    std::vector<PassLight> passLights;
    const VortaneVector forward = normalized(shipForward);
    const auto addLight = [&](const PassLight& light) {
        // A light without a place or a strength would make every sum it reaches meaningless.
        if (isFinite(light.position) && std::isfinite(light.strength) && light.strength > 0)
            passLights.push_back(light);
    };
    addLight({shipPosition + forward * 0.6, 2.15, true, true});
    addLight({reactorPosition, reactorAlive ? 3.1 : 0.14, false, false});
    addLight({shipPosition + forward * 0.84, std::min(std::max(muzzleFlash, 0.0), 1.4) * 5.6, false, true});
    const std::size_t lightCount = std::min<std::size_t>(lights.size(), maxDynamicLights);
    for (std::size_t i = 0; i < lightCount; ++i)
        addLight({lightingVector(lights[i]), std::max<double>(lights[i][3], 0), false, false});

    LightingHierarchy dynamic;
    const std::size_t vertexRoom = static_cast<std::size_t>(dynamicTriangleCapacity) * 3;
    const std::size_t usable = std::min(dynamicVertices.size() - dynamicVertices.size() % 3, vertexRoom);
    for (std::size_t i = 0; i < usable; i += 3) dynamic.add(dynamicVertices[i], dynamicVertices[i + 1], dynamicVertices[i + 2]);
    std::vector<Sample> samples(dynamicSamples.begin(),
                                dynamicSamples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                             dynamicSamples.size(),
                                                             static_cast<std::size_t>(dynamicSampleCapacity))));
    lastSubmissionTime = now;
    const auto scene = scene_;
    const auto hook = passHook;
    const std::int64_t total = sampleCount;
    inFlightTraces_ = traces;
    inFlight_ = worker_->post([scene, hook, passLights = std::move(passLights),
                                                dynamic = std::move(dynamic), samples = std::move(samples),
                                                traces = std::move(traces), shipPosition, forward, total]() mutable {
        if (hook) hook();
        // Every ray of the pass meets the bodies: a hierarchy over them beats testing each face.
        dynamic.build();
        ++scene->passSerial;
        std::vector<LightingWallView*> views(passLights.size(), nullptr);
        for (std::size_t k = 0; k < passLights.size(); ++k)
            if (!passLights[k].moving) views[k] = &scene->wallView(passLights[k].position);
        std::vector<Factor> out(static_cast<std::size_t>(total),
                                Factor{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()});
        // `wallSample`: the static sample's index, for the walls' kept view of a still light.
        const auto lightAt = [&](const VortaneVector& p, const VortaneVector& n, std::optional<std::size_t> wallSample) {
            double sum = 0;
            const VortaneVector origin = p + n * 0.12;
            for (std::size_t k = 0; k < passLights.size(); ++k) {
                const PassLight& light = passLights[k];
                const VortaneVector toLight = light.position - origin;
                const double d = length(toLight);
                if (d < 1e-6 || d > 200) continue;
                const VortaneVector dir = toLight / d;
                const double facing = dot(n, dir);
                if (facing <= 0) continue;
                double amount = light.strength * facing / (1 + 0.02 * d * d);
                // The lamp throws its light ahead of the nose.
                if (light.lamp) amount *= 0.25 + 0.75 * std::pow(std::max(-dot(dir, forward), 0.0), 2.0);
                // A light this faint moves the factor by under a thousandth: not worth its ray.
                if (amount < 1e-3) continue;
                const LightingRay ray(origin, toLight);
                if (views[k] && wallSample) {
                    std::uint8_t& seen = views[k]->state[*wallSample];
                    if (seen == LightingWallView::hidden || dynamic.hits(ray)) continue;
                    if (seen == LightingWallView::unknown)
                        seen = scene->walls.hits(ray) ? LightingWallView::hidden : LightingWallView::open;
                    if (seen == LightingWallView::hidden) continue;
                } else if (dynamic.hits(ray) || scene->walls.hits(ray)) {
                    continue;
                }
                sum += amount;
            }
            return static_cast<float>(1 - std::exp(-sum));
        };
        const LightingHierarchy none;
        const std::size_t staticCount = scene->staticSamples.size();
        for (std::size_t i = 0; i < staticCount; ++i) {
            if (!traces[i]) continue;
            const VortaneVector& p = scene->staticPositions[i];
            const float ao = scene->staticOcclusion[i];
            out[i] = {lengthSquared(p - shipPosition) > 220.0 * 220.0 ? 0.0f : lightAt(p, scene->staticNormals[i], i),
                      ao};
        }
        for (std::size_t j = 0; j < samples.size() && staticCount + j < out.size(); ++j) {
            if (!traces[staticCount + j]) continue;
            const Sample& s = samples[j];
            if (s.normalPad[3] < 0) continue;  // an empty slot keeps its factors
            const VortaneVector p = lightingVector(s.positionTone);
            const VortaneVector n = normalized(lightingVector(s.normalPad));
            out[staticCount + j] = {lightAt(p, n, std::nullopt), scene->occlusion(p, n, none)};
        }
        return out;
    });
    return true;
}

}  // namespace tarvello
