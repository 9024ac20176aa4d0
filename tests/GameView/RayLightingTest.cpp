/*
 * Checks a lighting model that traces rays against wall and body triangles and gives each sample a
 * light factor and an ambient factor. A test builds a scene, waits for the bootstrap to complete,
 * then starts passes through dispatch with a made-up clock. While a pass is in flight, the test
 * thread polls collectCompletedResults, and afterwards it reads latestFactors, where wall samples
 * come first and body samples follow. ShadowScene serves coarse comparisons such as shadowed
 * against open. TunnelScene also computes the expected factors by brute force, so that the
 * smoothed results can be checked number by number.
 */
#include <array>
#include <chrono>
#include <cmath>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "Tarvello/Game/VortaneRayLighting.h"
#include "Tarvello/Game/VortaneTrackCache.h"

namespace tarvello::testing {
namespace {

using namespace std::chrono_literals;

// A horizontal panel at height y over x0...x1, z -5...5; `normal` is the panel's outward one.
VortaneWallPanel flatPanel(double x0, double x1, double y, VortaneVector normal) {
    // The corners go round the rectangle in order, so neighbours in the list share an edge.
    VortaneWallPanel p;
    p.corners = {{x0, y, -5}, {x1, y, -5}, {x1, y, 5}, {x0, y, 5}};
    p.center = {(x0 + x1) / 2, y, 0};
    // Taken as given, not derived from the corner order. A floor passes {0, -1, 0} because its lit
    // side, towards the lamp, is the one the outward normal points away from.
    p.normal = normal;
    return p;
}

// Two floor panels lit from a lamp above the middle; the right one has a roof between it and the lamp.
struct ShadowScene {
    VortaneTrackCache cache;
    std::unique_ptr<VortaneRayLighting> lighting;
    // Seconds handed to dispatch for its pacing. It moves only when pass() moves it, unlike the
    // steady_clock deadlines that limit the waiting.
    double clock = 10;

    explicit ShadowScene(std::int64_t drones = 0) {
        // The order matters to meanLight and the tests: panel 0 is the open floor, panel 1 the
        // floor under the roof, panel 2 the roof itself. The two floors mirror each other about x
        // 0.
        cache.wallQuads = {flatPanel(-15, -5, 0, {0, -1, 0}), flatPanel(5, 15, 0, {0, -1, 0}),
                           flatPanel(4, 16, 1.5, {0, 1, 0})};
        lighting = cache.makeRayLighting(drones);
    }
    // Polls for at most 20 seconds and returns false on timeout, so a bootstrap that hangs fails
    // the test instead of blocking the run.
    bool waitReady() {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (!lighting->isBootstrapComplete()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // One pass started and taken in; false when it did not start or did not end in time.
    bool pass(const std::vector<VortaneRayLighting::Float4>& lights = {},
              const std::vector<VortaneRayLighting::Float3>& bodies = {}) {
        // 50 ms a pass stays clear of the pacing limit, which refuses a start 10 ms after the last
        // one and accepts one after 17 ms. A false from dispatch here therefore comes from
        // something else, such as settled factors.
        clock += 0.05;
        // The ship hangs at height 4 facing straight down and the reactor sits at height 40 on the
        // same axis, both at x 0. Body samples are left empty, so bodies given to a pass cast
        // shadows without being lit themselves.
        if (!lighting->dispatch(true, lights, bodies, {}, {0, 4, 0}, {0, -1, 0}, {0, 40, 0}, 0, clock)) return false;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (lighting->inFlight()) {
            // Finished work is taken in here, on the test's own thread, so the loop has to keep
            // calling this while it waits for inFlight to clear.
            lighting->collectCompletedResults();
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }
    // Averages the light factor, index 0, over a panel's four samples. Samples follow the order of
    // wallQuads, so panel 1 covers entries 4 to 7.
    float meanLight(int panel) const {
        float sum = 0;
        for (int k = 0; k < 4; ++k) sum += lighting->latestFactors[static_cast<std::size_t>(panel * 4 + k)][0];
        return sum / 4;
    }
};

// A bent tunnel of eight panels a ring, drones in it and route lights along it: traced by the
// lighting and, for comparison, face by face against every triangle by the model's own rules.
struct TunnelScene {
    using L = VortaneRayLighting;
    // 18 rings leave 17 gaps of 8 panels: 136 panels, 272 triangles and, at four a panel, 544 wall
    // samples.
    static constexpr int rings = 18, sides = 8;
    // Three consecutive entries make one triangle, here and in bodies; blocked() steps through
    // both by three.
    std::vector<L::Float3> walls;
    std::vector<L::Sample> samples;
    std::vector<L::Float3> bodies;
    std::vector<L::Sample> bodySamples;
    std::vector<VortaneVector> spots;  // along the axis, for the ship and the lights

    // Centre line of the tunnel, 2.5 along z for each whole k. Fractional k is allowed and gives
    // places between rings.
    static VortaneVector axis(double k) { return {6 * std::sin(k * 0.16), 0.4 * std::sin(k * 0.5), 2.5 * k}; }
    static L::Float3 f3(const VortaneVector& v) {
        return {static_cast<float>(v.x), static_cast<float>(v.y), static_cast<float>(v.z)};
    }
    static VortaneVector v3(const L::Float3& f) { return {f[0], f[1], f[2]}; }
    static VortaneVector v3(const L::Float4& f) { return {f[0], f[1], f[2]}; }

    TunnelScene() {
        const auto corner = [](int k, int side) {
            // At the last panel side + 1 is 8, an angle of a full turn, which brings the corner
            // back to side 0 and closes the ring.
            const double a = 2 * M_PI * side / sides;
            return axis(k) + VortaneVector{3 * std::cos(a), 3 * std::sin(a), 0};
        };
        for (int k = 0; k + 1 < rings; ++k)
            for (int side = 0; side < sides; ++side) {
                const std::array<VortaneVector, 4> c{corner(k, side), corner(k, side + 1), corner(k + 1, side + 1),
                                                     corner(k + 1, side)};
                // Splits the quad along the diagonal from corner 0 to corner 2. The bend can leave
                // the four corners out of one plane, while each triangle is flat.
                for (int i : {0, 1, 2, 0, 2, 3}) walls.push_back(f3(c[static_cast<std::size_t>(i)]));
                const VortaneVector centre = (c[0] + c[1] + c[2] + c[3]) / 4.0;
                // Taken from the axis to the panel's centre rather than from the winding, then
                // negated below so that the samples face into the tunnel.
                const VortaneVector outward = normalized(centre - axis(k + 0.5));
                for (const auto& x : c) {
                    // Pulls each sample 15% of the way from its corner towards the centre. At the
                    // corner itself it would lie on the seam shared with the neighbouring panels.
                    const VortaneVector p = x * 0.85 + centre * 0.15;
                    samples.push_back({{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z), 0},
                                       {static_cast<float>(-outward.x), static_cast<float>(-outward.y),
                                        static_cast<float>(-outward.z), 0}});
                }
            }
        // Drones: a small tetrahedron at every third ring, off the axis; each face a lit sample.
        for (int k = 2; k < rings - 1; k += 3) {
            // k runs over 2, 5, 8, 11 and 14, so there are five drones with 20 faces and 20
            // samples. The offset of 1.2 from the axis stays well inside the tunnel radius of 3.
            const VortaneVector o = axis(k) + VortaneVector{1.2 * std::cos(k), 1.2 * std::sin(k), 0};
            const std::array<VortaneVector, 4> t{o + VortaneVector{0.6, 0, 0}, o + VortaneVector{-0.3, 0.5, 0},
                                                 o + VortaneVector{-0.3, -0.5, 0.2}, o + VortaneVector{0, 0, 0.7}};
            for (const auto& face : {std::array<int, 3>{0, 1, 2}, {0, 1, 3}, {1, 2, 3}, {0, 2, 3}}) {
                VortaneVector centre;
                for (int i : face) {
                    bodies.push_back(f3(t[static_cast<std::size_t>(i)]));
                    centre += t[static_cast<std::size_t>(i)] / 3.0;
                }
                // The direction comes from the drone's origin o through the face's centroid, so
                // the order of the face's corners plays no part in it.
                const VortaneVector n = normalized(centre - o);
                bodySamples.push_back({{static_cast<float>(centre.x), static_cast<float>(centre.y),
                                        static_cast<float>(centre.z), 0},
                                       {static_cast<float>(n.x), static_cast<float>(n.y), static_cast<float>(n.z), 0}});
            }
        }
        // The last spot is at 0.5 + 23 * 0.7 = 16.6, still before the final ring at 17.
        for (int k = 0; k < 24; ++k) spots.push_back(axis(0.5 + k * 0.7));
    }
    std::unique_ptr<L> make() const {
        // Four samples make a panel. Room is made for the 20 body triangles and for 21 body
        // samples, one more than the drones have, so that one slot stays empty and can be checked
        // for keeping its first value.
        return L::create(walls, samples, 4, static_cast<std::int64_t>(bodies.size() / 3),
                         static_cast<std::int64_t>(bodySamples.size()) + 1);
    }

    // What one pass of these inputs gives each sample, traced against every triangle.
    struct Inputs {
        std::vector<L::Float4> lights;
        VortaneVector ship, forward, reactor;
        // Strength of the gun's flash. 0 switches that light off; values above 1.4 count as 1.4 in
        // reference().
        double flash = 0;
    };
    // True when a triangle cuts the segment from p to p + d. d must keep its full length: it sets
    // how far the test reaches, and passing a unit vector would look only one unit ahead.
    bool blocked(const VortaneVector& p, const VortaneVector& d, bool withBodies) const {
        const auto hits = [&](const VortaneVector& a, const VortaneVector& b, const VortaneVector& c) {
            // Möller–Trumbore test. Using the determinant with its sign and dividing by it makes a
            // triangle block from both sides.
            const VortaneVector e1 = b - a, e2 = c - a, h = cross(d, e2);
            const double det = dot(e1, h);
            // The segment runs parallel to the triangle, or the triangle has no area; dividing by
            // det would be meaningless.
            if (std::abs(det) <= 1e-12) return false;
            const VortaneVector s = p - a, q = cross(s, e1);
            const double u = dot(s, h) / det, v = dot(d, q) / det, f = dot(e2, q) / det;
            // u and v place the hit inside the triangle, and f is the fraction of the segment
            // travelled. The small margins leave out surfaces touching the start point or the
            // light itself.
            return u >= 0 && u <= 1 && v >= 0 && u + v <= 1 && f > 1e-6 && f < 1 - 1e-6;
        };
        for (std::size_t i = 0; i < walls.size(); i += 3)
            if (hits(v3(walls[i]), v3(walls[i + 1]), v3(walls[i + 2]))) return true;
        for (std::size_t i = 0; withBodies && i < bodies.size(); i += 3)
            if (hits(v3(bodies[i]), v3(bodies[i + 1]), v3(bodies[i + 2]))) return true;
        return false;
    }
    // Ambient occlusion sees the walls alone.
    L::Factor reference(const L::Sample& s, const Inputs& in) const {
        // The ray starts 0.12 off the surface along the normal, so that the sample's own panel
        // does not block it.
        const VortaneVector p = v3(s.positionTone), n = normalized(v3(s.normalPad)), o = p + n * 0.12;
        const VortaneVector fwd = normalized(in.forward);
        // The ship's light must stay first, since the loop below gives index 0 a beam shape. The
        // flash sits slightly further ahead: a flash of 1 has strength 5.6, and the cap limits it
        // to 7.84.
        std::vector<std::pair<VortaneVector, double>> lights{
            {in.ship + fwd * 0.6, 2.15}, {in.reactor, 3.1}, {in.ship + fwd * 0.84, std::min(in.flash, 1.4) * 5.6}};
        for (const auto& l : in.lights) lights.emplace_back(v3(l), l[3]);
        double sum = 0;
        for (std::size_t k = 0; k < lights.size(); ++k) {
            const VortaneVector to = lights[k].first - o;
            const double d = length(to), facing = dot(n, to / d);
            // Skips lights that are off, more than 200 away or behind the surface, before a ray is
            // traced for them.
            if (lights[k].second <= 0 || d > 200 || facing <= 0) continue;
            // Falls off with the square of the distance: at d = 10 the divisor is 1 + 0.02 * 100 =
            // 3, so the reactor gives at most 3.1 / 3, about 1.03.
            double amount = lights[k].second * facing / (1 + 0.02 * d * d);
            // `to` points at the lamp, so its negated dot product with fwd measures how far the
            // sample lies ahead of the ship. Straight ahead keeps the full amount; to the side or
            // behind, a quarter is left.
            if (k == 0) amount *= 0.25 + 0.75 * std::pow(std::max(-dot(to / d, fwd), 0.0), 2.0);
            // Contributions under 0.001 are dropped without tracing. Walls and bodies both block
            // the rest.
            if (amount >= 1e-3 && !blocked(o, to, true)) sum += amount;
        }
        // Picks the helper axis for the tangents: y for most normals, x once the normal is close
        // to vertical, where a cross product with y would shrink towards zero.
        const double h = std::abs(n.y) < 0.86 ? 0 : 1;
        const VortaneVector t1 = normalized(cross(n, {h, 1 - h, 0})), t2 = cross(n, t1);
        int hidden = 0;
        for (int k = 0; k < 8; ++k) {
            // Spreads eight unit directions over the hemisphere: z climbs from about 0.29 to 0.91
            // while the angle turns by roughly 137.5 degrees a step.
            const double z = 0.25 + 0.7 * (k + 0.5) / 8, r = std::sqrt(1 - z * z), a = 2.399963229728653 * k;
            // Scaling by 5 limits the occlusion to walls within 5 units.
            hidden += blocked(o, (t1 * (r * std::cos(a)) + t2 * (r * std::sin(a)) + n * z) * 5.0, false);
        }
        // Light is compressed into 0 to 1: a sum of 0 gives 0 and a sum of 1 gives about 0.63.
        // Ambient falls from 1 with nothing hidden to 0.15 with all eight directions hidden.
        return {static_cast<float>(1 - std::exp(-sum)), static_cast<float>(1 - 0.85 * hidden / 8)};
    }
    // Wall samples first, then body samples, the same order as latestFactors, so both can be
    // compared by index. The empty slot at the end has no entry here.
    std::vector<L::Factor> reference(const Inputs& in) const {
        std::vector<L::Factor> out;
        for (const auto& s : samples) out.push_back(reference(s, in));
        for (const auto& s : bodySamples) out.push_back(reference(s, in));
        return out;
    }
};

// Runs one whole pass and takes in its results. False means that dispatch refused to start or that
// 20 seconds ran out.
bool runPass(VortaneRayLighting& lighting, const TunnelScene& scene, const TunnelScene::Inputs& in, double& clock) {
    clock += 0.05;
    std::vector<VortaneRayLighting::Sample> bodySamples = scene.bodySamples;
    // Fills the 21st body slot reserved by make(), which no drone face uses.
    bodySamples.push_back(VortaneRayLighting::placeholder());
    if (!lighting.dispatch(true, in.lights, scene.bodies, bodySamples, in.ship, in.forward, in.reactor, in.flash, clock))
        return false;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (lighting.inFlight()) {
        lighting.collectCompletedResults();
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(100us);
    }
    return true;
}

// Flies 30 passes with changing inputs, then holds them still and compares the factors with the
// brute-force target at chosen pass counts.
TEST(VortaneRayLighting, AfterAFlightTheLightSettlesExactlyAsAFullTraceOfEveryPassWould) {
    const TunnelScene scene;
    auto lighting = scene.make();
    ASSERT_NE(lighting, nullptr);
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!lighting->isBootstrapComplete() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(lighting->isBootstrapComplete());
    // Wraps around the 24 spots, so that callers can pass growing indices.
    const auto at = [&](std::size_t k) { return scene.spots[k % scene.spots.size()]; };
    const auto light = [&](std::size_t k, float w) {
        const VortaneVector p = at(k) + VortaneVector{0, 1.5, 0};
        return VortaneRayLighting::Float4{static_cast<float>(p.x), static_cast<float>(p.y), static_cast<float>(p.z), w};
    };
    // The flight: the ship moves on each pass, route lights come and go (more of them than are
    // kept), and the last pass has a flare and the gun's flash that are gone when it stops.
    double clock = 10;
    TunnelScene::Inputs in;
    in.reactor = at(20);
    for (std::size_t k = 0; k < 30; ++k) {
        // The ship advances one spot every three passes. The small rise of 0.01 in between keeps
        // the inputs of consecutive passes different.
        in.ship = at(k / 3) + VortaneVector{0, 0.01 * static_cast<double>(k % 3), 0};
        in.forward = at(k / 3 + 1) - at(k / 3);
        in.lights = {light(k, 1.2f), light(k * 7 + 3, 0.8f)};
        if (k == 29) {
            in.lights.push_back(light(4, 6.0f));
            in.flash = 1;
        }
        ASSERT_TRUE(runPass(*lighting, scene, in, clock)) << k;
    }
    // Standing still: from here on every factor follows the full trace's rule, whatever the
    // half-traced passes before left it at.
    in.lights = {light(3, 1.2f), light(11, 0.8f)};
    in.flash = 0;
    // Ship, heading and reactor stay as the last flight pass left them; the target holds for those
    // together with the new lights and no flash.
    const auto target = scene.reference(in);
    const auto before = lighting->latestFactors;
    // The extra entry is the empty body slot: 544 + 20 samples have a target, and there are 565
    // factors.
    ASSERT_EQ(target.size() + 1, before.size());
    double moved = 0;  // how far the light moves while standing still: the check must bite
    for (std::int64_t passes = 1; passes <= VortaneRayLighting::passesToSettle; ++passes) {
        ASSERT_TRUE(runPass(*lighting, scene, in, clock)) << passes;
        // The first pass of the new inputs leaves half of the samples following their older light.
        if (passes != 2 && passes != 10 && passes != VortaneRayLighting::passesToSettle) continue;
        // Each pass closes the fraction `smoothing` of the gap to the target, so the remaining
        // part shrinks as a power. If smoothing were 0.2, two passes would leave 0.8 * 0.8 = 0.64
        // of the gap.
        const double left = std::pow(1 - VortaneRayLighting::smoothing, static_cast<double>(passes));
        int off = 0;
        for (std::size_t i = 0; i < target.size(); ++i)
            for (std::size_t c = 0; c < 2; ++c) {
                const double want = target[i][c] + (before[i][c] - target[i][c]) * left;
                moved = std::max<double>(moved, std::abs(target[i][c] - before[i][c]));
                // Every deviation is counted, but only the first five are printed, which keeps a
                // broad failure readable.
                if (std::abs(lighting->latestFactors[i][c] - want) > 1e-4 && ++off <= 5)
                    ADD_FAILURE() << "after " << passes << " passes, sample " << i << " factor " << c << ": "
                                  << lighting->latestFactors[i][c] << ", a full trace " << want;
            }
        EXPECT_EQ(off, 0) << "after " << passes << " passes";
    }
    EXPECT_GT(moved, 0.3);
    EXPECT_EQ(lighting->latestFactors.back(), VortaneRayLighting::initialFactor) << "the empty slot";
    // The inputs have now been the same for passesToSettle passes, so dispatch has nothing left to
    // do and runPass returns false.
    EXPECT_FALSE(runPass(*lighting, scene, in, clock)) << "settled";
}

TEST(VortaneRayLighting, WhileFlyingEveryWallSampleNearOrFarIsTracedAgainWithinFourPasses) {
    // A floor 200 long from the ship on: most of it beyond the distance traced every other pass.
    VortaneTrackCache cache;
    // Gives 41 panels side by side, from x -5 to 200.
    for (double x = -5; x < 200; x += 5) cache.wallQuads.push_back(flatPanel(x, x + 5, 0, {0, -1, 0}));
    auto lighting = cache.makeRayLighting(0);
    ASSERT_NE(lighting, nullptr);
    // This one deadline also limits the waiting inside fly, so the bootstrap and the twelve passes
    // share 20 seconds.
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!lighting->isBootstrapComplete() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(lighting->isBootstrapComplete());
    double clock = 10;
    int step = 0;
    // The ship a hair further on each pass: always new inputs.
    const auto fly = [&](const std::vector<VortaneRayLighting::Float4>& lights) {
        clock += 0.05;
        // step % 2 flips x between 0.001 and 0. Each pass thus differs from the one before it, and
        // the factors cannot settle.
        const VortaneVector ship{1e-3 * (++step % 2), 4, 0};
        // The reactor is 900 up, past the 200 at which the reference model drops a light, so it
        // adds nothing there.
        if (!lighting->dispatch(true, lights, {}, {}, ship, {1, 0, 0}, {0, 900, 0}, 0, clock)) return false;
        while (lighting->inFlight() && std::chrono::steady_clock::now() < end) {
            lighting->collectCompletedResults();
            std::this_thread::sleep_for(100us);
        }
        return !lighting->inFlight();
    };
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(fly({}));
    const auto before = lighting->latestFactors;
    // A flare over the middle that floods the whole floor: each sample brightens once traced.
    const std::vector<VortaneRayLighting::Float4> flare{{100, 30, 0, 1e5f}};
    // By the reference formula the far end at x -5, about 109 away, still receives over 100 units,
    // which saturates its factor near 1. Distance from the flare therefore cannot explain a sample
    // that stays dark.
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(fly(flare));
    int unchanged = 0;
    // The negated comparison also counts a NaN factor as unchanged.
    for (std::size_t i = 0; i < static_cast<std::size_t>(lighting->staticSampleCount); ++i)
        if (!(lighting->latestFactors[i][0] > before[i][0] + 0.1f) && ++unchanged <= 5)
            ADD_FAILURE() << "sample " << i << " at x " << cache.wallQuads[i / 4].center.x << ": "
                          << before[i][0] << " -> " << lighting->latestFactors[i][0];
    EXPECT_EQ(unchanged, 0);
}

// Both floors are equally far from the ship and the reactor, which sit at x 0, so the roof
// accounts for the difference.
TEST(VortaneRayLighting, APanelShadowedFromTheLampReadsDarker) {
    ShadowScene scene;
    ASSERT_NE(scene.lighting, nullptr);
    ASSERT_TRUE(scene.waitReady());
    // Factors approach their value gradually; several passes are needed before the readings are
    // worth comparing.
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(scene.pass());
    const float open = scene.meanLight(0);
    const float shadowed = scene.meanLight(1);
    EXPECT_GT(open, 0.05f);
    EXPECT_LT(shadowed, open * 0.5f) << "open " << open << " shadowed " << shadowed;
    // The roof over it also closes in the right panel's ambient light.
    EXPECT_LT(scene.lighting->latestFactors[4][1], scene.lighting->latestFactors[0][1]);
}

TEST(VortaneRayLighting, MovingBodiesShadowTheWallsLikeTheRoofDoes) {
    // 200 small faces of drones hovering over the open panel, as a roof of their own.
    std::vector<VortaneRayLighting::Float3> bodies;
    // 100 cells of two triangles make 600 vertices, covering exactly the outline of panel 0 at the
    // height of the roof.
    for (int i = 0; i < 10; ++i)
        for (int k = 0; k < 10; ++k) {
            const float x0 = -15.0f + i, z0 = -5.0f + k;
            for (const auto& v : {VortaneRayLighting::Float3{x0, 1.5f, z0}, {x0 + 1, 1.5f, z0}, {x0 + 1, 1.5f, z0 + 1},
                                  {x0, 1.5f, z0}, {x0 + 1, 1.5f, z0 + 1}, {x0, 1.5f, z0 + 1}})
                bodies.push_back(v);
        }
    ShadowScene scene(20);
    ASSERT_TRUE(scene.waitReady());
    for (int i = 0; i < 8; ++i) ASSERT_TRUE(scene.pass());
    const float open = scene.meanLight(0);
    // More passes than before, as the smoothed light has to fall from its lit level to under half
    // of it.
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(scene.pass({}, bodies));
    EXPECT_LT(scene.meanLight(0), open * 0.5f) << "open " << open << " under the bodies " << scene.meanLight(0);
}

TEST(VortaneRayLighting, AStillSceneSettlesAndAnyChangeLightsItAgain) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    // Every one of these passes must start; the refusal is expected from the next one on.
    for (std::int64_t i = 0; i < VortaneRayLighting::passesToSettle; ++i) ASSERT_TRUE(scene.pass()) << i;
    const auto settled = scene.lighting->latestFactors;
    EXPECT_FALSE(scene.pass()) << "the factors have settled: no pass for the same inputs";
    EXPECT_EQ(scene.lighting->latestFactors, settled);
    // A light that comes on starts passes again, and so does the scene as it was before.
    const std::vector<VortaneRayLighting::Float4> flare{{-10, 2, 0, 4}};
    EXPECT_TRUE(scene.pass(flare));
    EXPECT_GT(scene.meanLight(0), settled[0][0]);
    // Returning to the unlit inputs is a change too, since they differ from those of the pass
    // before.
    EXPECT_TRUE(scene.pass());
}

TEST(VortaneRayLighting, FactorsStayInRangeWhateverTheLights) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    // Far stronger than a real light, plus one light without a valid position and one with
    // negative strength. A NaN factor would fail the range checks below, because its comparisons
    // are false.
    std::vector<VortaneRayLighting::Float4> lights(20, {0, 0.5f, 0, 1e6f});
    lights[3] = {std::nanf(""), 0, 0, 1};
    lights[4] = {1, 1, 1, -50};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(scene.pass(lights));
    for (const auto& f : scene.lighting->latestFactors) {
        EXPECT_GE(f[0], 0.0f);
        EXPECT_LE(f[0], 1.0f);
        EXPECT_GE(f[1], 0.0f);
        EXPECT_LE(f[1], 1.0f);
    }
    // The dynamic slots were empty: they keep their first value.
    EXPECT_EQ(scene.lighting->latestFactors.back(), VortaneRayLighting::initialFactor);
}

TEST(VortaneRayLighting, ALightWithoutAPlaceOrStrengthIsLeftOutAndTheOthersStillLight) {
    ShadowScene plain, withBad;
    ASSERT_TRUE(plain.waitReady());
    ASSERT_TRUE(withBad.waitReady());
    const float nan = std::nanf("");
    // The third light equals the one in `good`. The other two each carry a NaN, one in the
    // position and one in the strength.
    const std::vector<VortaneRayLighting::Float4> bad{{nan, 2, 0, 3}, {-10, 2, 0, nan}, {-10, 2, 0, 2}};
    const std::vector<VortaneRayLighting::Float4> good{{-10, 2, 0, 2}};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(plain.pass(good));
        ASSERT_TRUE(withBad.pass(bad));
    }
    // Exact equality: the bad lights must leave no trace, not even a rounding difference.
    EXPECT_EQ(withBad.lighting->latestFactors, plain.lighting->latestFactors);
    // Guards against a hollow match in which neither scene was lit at all.
    EXPECT_NE(withBad.lighting->latestFactors[0], VortaneRayLighting::initialFactor);
}

// A success in between resets the count: after pass 5 there have been four errors but only two in
// a row, and pass 6 makes the third.
TEST(VortaneRayLighting, ThreeFailuresInARowSwitchItOffForTheSession) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    int pass = 0;
    // Errors in passes 1 and 2, success in 3, errors in 4, 5, 6.
    scene.lighting->passHook = [&pass] {
        ++pass;
        if (pass != 3) throw std::runtime_error("injected");
    };
    std::vector<std::string> logged;
    scene.lighting->failureLog = [&](const std::string& m) { logged.push_back(m); };
    for (int i = 1; i <= 5; ++i) {
        // pass() still returns true for a failing pass, as it was started and did end; the error
        // shows up in failureLog and in the count.
        ASSERT_TRUE(scene.pass()) << i;
        EXPECT_FALSE(scene.lighting->sessionDisabled) << i;
    }
    ASSERT_TRUE(scene.pass());
    EXPECT_TRUE(scene.lighting->sessionDisabled);
    // One message for each of the failed passes 1, 2, 4, 5 and 6.
    EXPECT_EQ(logged.size(), 5u);
    EXPECT_FALSE(scene.pass()) << "nothing is started once switched off";
}

TEST(VortaneRayLighting, PassesArePacedAndOneIsInFlightAtATime) {
    ShadowScene scene;
    ASSERT_TRUE(scene.waitReady());
    std::atomic<bool> release{false};
    // Holds the first pass in flight until release is set, so that the second dispatch surely
    // meets a running one. The 10 second limit keeps a failed test from hanging.
    scene.lighting->passHook = [&release] {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (!release && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(1ms);
    };
    EXPECT_TRUE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 20.0));
    EXPECT_FALSE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 21.0)) << "one in flight";
    release = true;
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (scene.lighting->inFlight() && std::chrono::steady_clock::now() < end) {
        scene.lighting->collectCompletedResults();
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_FALSE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 20.010)) << "10 ms later";
    // 17 ms after the start at 20.0. The refused call at 21.0 must not count as a start, or this
    // earlier time would be refused as well.
    EXPECT_TRUE(scene.lighting->dispatch(true, {}, {}, {}, {}, {0, 0, 1}, {}, 0, 20.017));
}

TEST(VortaneRayLighting, InconsistentInputsMakeNoLighting) {
    using L = VortaneRayLighting;
    const std::vector<L::Float3> tri{{0, 0, 0}, {1, 0, 0}, {0, 1, 0}};
    const std::vector<L::Sample> four(4, L::placeholder());
    // The valid baseline. Each call below spoils one argument of it, so a null result can be
    // traced to that argument.
    EXPECT_NE(L::create(tri, four, 4, 0, 0), nullptr);
    EXPECT_EQ(L::create({}, four, 4, 0, 0), nullptr);
    // Two vertices do not make a whole triangle.
    EXPECT_EQ(L::create({{0, 0, 0}, {1, 0, 0}}, four, 4, 0, 0), nullptr);
    EXPECT_EQ(L::create(tri, {}, 4, 0, 0), nullptr);
    // Three samples do not fill a panel of four.
    EXPECT_EQ(L::create(tri, std::vector<L::Sample>(3, L::placeholder()), 4, 0, 0), nullptr);
    EXPECT_EQ(L::create(tri, four, 0, 0, 0), nullptr);
    EXPECT_EQ(L::create(tri, four, 4, -1, 0), nullptr);
    EXPECT_EQ(L::create(tri, four, 4, 0, -1), nullptr);
    // One vertex that is not finite is enough to reject the geometry.
    EXPECT_EQ(L::create({{0, 0, 0}, {1, 0, 0}, {0, std::numeric_limits<float>::infinity(), 0}}, four, 4, 0, 0), nullptr);
}

}  // namespace
}  // namespace tarvello::testing
