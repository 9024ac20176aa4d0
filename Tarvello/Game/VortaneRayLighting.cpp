#include "Tarvello/Game/VortaneRayLighting.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace tarvello {

namespace {

struct LightingBox {
    VortaneVector lo{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::infinity()};
    VortaneVector hi{-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity()};
    void add(const VortaneVector& p) {
        lo = {std::min(lo.x, p.x), std::min(lo.y, p.y), std::min(lo.z, p.z)};
        hi = {std::max(hi.x, p.x), std::max(hi.y, p.y), std::max(hi.z, p.z)};
    }
};

struct LightingTriangle {
    VortaneVector a, b, c;
};

struct LightingNode {
    LightingBox box;
    std::uint32_t first = 0;  // leaf: first triangle; inner: right child
    std::uint32_t count = 0;  // 0 for an inner node
};

// Segment p + d t, t in (0, 1), against a triangle.
bool lightingSegmentHits(const VortaneVector& p, const VortaneVector& d, const LightingTriangle& t) {
    const VortaneVector e1 = t.b - t.a;
    const VortaneVector e2 = t.c - t.a;
    const VortaneVector h = cross(d, e2);
    const double det = dot(e1, h);
    if (std::abs(det) <= 1e-12) return false;
    const double inv = 1.0 / det;
    const VortaneVector s = p - t.a;
    const double u = dot(s, h) * inv;
    if (u < 0 || u > 1) return false;
    const VortaneVector q = cross(s, e1);
    const double v = dot(d, q) * inv;
    if (v < 0 || u + v > 1) return false;
    const double f = dot(e2, q) * inv;
    return f > 1e-6 && f < 1 - 1e-6;
}

bool lightingBoxHit(const LightingBox& b, const VortaneVector& p, const VortaneVector& inv) {
    double t0 = 0, t1 = 1;
    const double lo[3] = {b.lo.x, b.lo.y, b.lo.z}, hi[3] = {b.hi.x, b.hi.y, b.hi.z};
    const double o[3] = {p.x, p.y, p.z}, id[3] = {inv.x, inv.y, inv.z};
    for (int a = 0; a < 3; ++a) {
        double ta = (lo[a] - o[a]) * id[a];
        double tb = (hi[a] - o[a]) * id[a];
        if (std::isnan(ta) || std::isnan(tb)) {  // parallel ray on a slab face
            if (o[a] < lo[a] || o[a] > hi[a]) return false;
            continue;
        }
        if (ta > tb) std::swap(ta, tb);
        t0 = std::max(t0, ta);
        t1 = std::min(t1, tb);
        if (t0 > t1) return false;
    }
    return true;
}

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

// A bounding volume hierarchy over triangles: the walls once, the moving bodies once per pass.
struct LightingHierarchy {
    std::vector<LightingTriangle> triangles;
    std::vector<LightingNode> nodes;

    void build() {
        nodes.clear();
        if (triangles.empty()) return;
        std::vector<std::uint32_t> order(triangles.size());
        std::iota(order.begin(), order.end(), 0u);
        std::vector<VortaneVector> centres(triangles.size());
        for (std::size_t i = 0; i < triangles.size(); ++i)
            centres[i] = (triangles[i].a + triangles[i].b + triangles[i].c) / 3.0;
        nodes.reserve(triangles.size() * 2 / 3 + 1);
        buildNode(order, centres, 0, static_cast<std::uint32_t>(order.size()));
        std::vector<LightingTriangle> sorted(triangles.size());
        for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = triangles[order[i]];
        triangles = std::move(sorted);
    }

    std::uint32_t buildNode(std::vector<std::uint32_t>& order, const std::vector<VortaneVector>& centres,
                            std::uint32_t first, std::uint32_t count) {
        const auto index = static_cast<std::uint32_t>(nodes.size());
        nodes.push_back({});
        LightingBox box, centreBox;
        for (std::uint32_t i = first; i < first + count; ++i) {
            const auto& t = triangles[order[i]];
            box.add(t.a);
            box.add(t.b);
            box.add(t.c);
            centreBox.add(centres[order[i]]);
        }
        nodes[index].box = box;
        if (count <= 4) {
            nodes[index].first = first;
            nodes[index].count = count;
            return index;
        }
        const VortaneVector extent = centreBox.hi - centreBox.lo;
        const int axis = extent.x >= extent.y && extent.x >= extent.z ? 0 : (extent.y >= extent.z ? 1 : 2);
        const auto key = [&](std::uint32_t i) {
            const auto& c = centres[i];
            return axis == 0 ? c.x : (axis == 1 ? c.y : c.z);
        };
        const std::uint32_t half = count / 2;
        std::nth_element(order.begin() + first, order.begin() + first + half, order.begin() + first + count,
                         [&](std::uint32_t a, std::uint32_t b) { return key(a) < key(b); });
        buildNode(order, centres, first, half);
        const std::uint32_t right = buildNode(order, centres, first + half, count - half);
        nodes[index].first = right;
        nodes[index].count = 0;
        return index;
    }

    bool hits(const VortaneVector& p, const VortaneVector& d, const VortaneVector& inv) const {
        if (nodes.empty()) return false;
        std::uint32_t stack[64];
        int top = 0;
        stack[top++] = 0;
        while (top > 0) {
            const LightingNode& node = nodes[stack[--top]];
            if (!lightingBoxHit(node.box, p, inv)) continue;
            if (node.count > 0) {
                for (std::uint32_t i = node.first; i < node.first + node.count; ++i)
                    if (lightingSegmentHits(p, d, triangles[i])) return true;
                continue;
            }
            if (top + 2 > 64) return false;
            stack[top++] = node.first;
            stack[top++] = static_cast<std::uint32_t>(&node - nodes.data()) + 1;
        }
        return false;
    }
};

}  // namespace

struct VortaneRayLighting::Scene {
    LightingHierarchy walls;
    std::vector<Sample> staticSamples;
    std::vector<float> staticOcclusion;

    void build() { walls.build(); }

    bool occluded(const VortaneVector& p, const VortaneVector& d, const LightingHierarchy& dynamic) const {
        const VortaneVector inv{1.0 / d.x, 1.0 / d.y, 1.0 / d.z};
        return dynamic.hits(p, d, inv) || walls.hits(p, d, inv);
    }

    float occlusion(const VortaneVector& p, const VortaneVector& n, const LightingHierarchy& dynamic) const {
        int blocked = 0;
        const VortaneVector origin = p + n * 0.12;
        for (const auto& dir : lightingOcclusionDirections(n))
            if (occluded(origin, dir * 5.0, dynamic)) ++blocked;
        return static_cast<float>(1.0 - 0.85 * blocked / 8.0);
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
    const auto v = [](const Float3& f) { return VortaneVector{f[0], f[1], f[2]}; };
    for (std::size_t i = 0; i < staticVertices.size(); i += 3) {
        const LightingTriangle t{v(staticVertices[i]), v(staticVertices[i + 1]), v(staticVertices[i + 2])};
        if (!isFinite(t.a) || !isFinite(t.b) || !isFinite(t.c)) return nullptr;
        scene->walls.triangles.push_back(t);
    }
    scene->staticSamples = std::move(staticSamples);
    lighting->scene_ = scene;
    lighting->bootstrap_ = std::async(std::launch::async, [scene] {
        scene->build();
        scene->staticOcclusion.resize(scene->staticSamples.size());
        const LightingHierarchy none;
        for (std::size_t i = 0; i < scene->staticSamples.size(); ++i) {
            const auto& s = scene->staticSamples[i];
            scene->staticOcclusion[i] =
                scene->occlusion(lightingVector(s.positionTone), normalized(lightingVector(s.normalPad)), none);
        }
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
    const std::size_t n = std::min(result.size(), latestFactors.size());
    for (std::size_t i = 0; i < n; ++i) {
        const Factor& r = result[i];
        if (!std::isfinite(r[0]) || !std::isfinite(r[1])) continue;
        Factor& f = latestFactors[i];
        f[0] += (std::clamp(r[0], 0.0f, 1.0f) - f[0]) * smoothing;
        f[1] += (std::clamp(r[1], 0.0f, 1.0f) - f[1]) * smoothing;
    }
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
    }

    struct PassLight {
        VortaneVector position;
        double strength = 0;
        bool lamp = false;
    };
    std::vector<PassLight> passLights;
    const VortaneVector forward = normalized(shipForward);
    passLights.push_back({shipPosition + forward * 0.6, 2.15, true});
    passLights.push_back({reactorPosition, reactorAlive ? 3.1 : 0.14, false});
    passLights.push_back({shipPosition + forward * 0.84, std::min(std::max(muzzleFlash, 0.0), 1.4) * 5.6, false});
    const std::size_t lightCount = std::min<std::size_t>(lights.size(), maxDynamicLights);
    for (std::size_t i = 0; i < lightCount; ++i)
        passLights.push_back({lightingVector(lights[i]), std::max<double>(lights[i][3], 0), false});

    LightingHierarchy dynamic;
    const std::size_t vertexRoom = static_cast<std::size_t>(dynamicTriangleCapacity) * 3;
    const std::size_t usable = std::min(dynamicVertices.size() - dynamicVertices.size() % 3, vertexRoom);
    for (std::size_t i = 0; i < usable; i += 3) {
        const LightingTriangle t{{dynamicVertices[i][0], dynamicVertices[i][1], dynamicVertices[i][2]},
                                 {dynamicVertices[i + 1][0], dynamicVertices[i + 1][1], dynamicVertices[i + 1][2]},
                                 {dynamicVertices[i + 2][0], dynamicVertices[i + 2][1], dynamicVertices[i + 2][2]}};
        if (isFinite(t.a) && isFinite(t.b) && isFinite(t.c)) dynamic.triangles.push_back(t);
    }
    std::vector<Sample> samples(dynamicSamples.begin(),
                                dynamicSamples.begin() + static_cast<std::ptrdiff_t>(std::min<std::size_t>(
                                                             dynamicSamples.size(),
                                                             static_cast<std::size_t>(dynamicSampleCapacity))));
    lastSubmissionTime = now;
    const auto scene = scene_;
    const auto hook = passHook;
    const std::int64_t total = sampleCount;
    inFlight_ = std::async(std::launch::async, [scene, hook, passLights = std::move(passLights),
                                                dynamic = std::move(dynamic), samples = std::move(samples),
                                                shipPosition, forward, total]() mutable {
        if (hook) hook();
        // Every ray of the pass meets the bodies: a hierarchy over them beats testing each face.
        dynamic.build();
        std::vector<Factor> out(static_cast<std::size_t>(total),
                                Factor{std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::quiet_NaN()});
        const auto lightAt = [&](const VortaneVector& p, const VortaneVector& n) {
            double sum = 0;
            const VortaneVector origin = p + n * 0.12;
            for (const auto& light : passLights) {
                if (light.strength <= 0) continue;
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
                if (scene->occluded(origin, toLight, dynamic)) continue;
                sum += amount;
            }
            return static_cast<float>(1 - std::exp(-sum));
        };
        const LightingHierarchy none;
        const std::size_t staticCount = scene->staticSamples.size();
        for (std::size_t i = 0; i < staticCount; ++i) {
            const Sample& s = scene->staticSamples[i];
            const VortaneVector p = lightingVector(s.positionTone);
            const VortaneVector n = normalized(lightingVector(s.normalPad));
            const float ao = scene->staticOcclusion[i];
            out[i] = {lengthSquared(p - shipPosition) > 220.0 * 220.0 ? 0.0f : lightAt(p, n), ao};
        }
        for (std::size_t j = 0; j < samples.size() && staticCount + j < out.size(); ++j) {
            const Sample& s = samples[j];
            if (s.normalPad[3] < 0) continue;  // an empty slot keeps its factors
            const VortaneVector p = lightingVector(s.positionTone);
            const VortaneVector n = normalized(lightingVector(s.normalPad));
            out[staticCount + j] = {lightAt(p, n), scene->occlusion(p, n, none)};
        }
        return out;
    });
    return true;
}

}  // namespace tarvello
