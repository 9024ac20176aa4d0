#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "Game/TrackFixtures.h"
#include "Tarvello/Bridges/Physics/VortanePhysicsBridge.h"
#include "Tarvello/Game/VortanePhysicsWorld.h"
#include "Tarvello/Game/VortanePlayerHull.h"

namespace tarvello::testing {
namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

const VortaneTrack::Snapshot& corridor() {
    static const VortaneTrack::Snapshot s = straightTunnel(30, 8, 5, 4);
    return s;
}

VortanePhysicsBridgeWorld* createWith(const std::vector<double>& tris, double mass = 940, double inertia = 2,
                                      double angular = 4.2) {
    const auto& h = VortanePlayerHull::physicsDescription();
    return vortane_physics_create(tris.data(), tris.size() / 9, h.points.data(), h.starts.data(), h.counts.data(),
                                  h.regions.data(), h.starts.size(), mass, inertia, angular);
}

TEST(VortanePhysicsWorldTest, TrianglesKeepThePanelWinding) {
    const auto tris = VortanePhysicsWorld::triangles(corridor());
    ASSERT_EQ(tris.size(), corridor().wallPanels.size() * 18);
    const auto& c = corridor().wallPanels[0].corners;
    const double expected[18] = {c[0].x, c[0].y, c[0].z, c[2].x, c[2].y, c[2].z, c[1].x, c[1].y, c[1].z,
                                 c[0].x, c[0].y, c[0].z, c[3].x, c[3].y, c[3].z, c[2].x, c[2].y, c[2].z};
    for (int k = 0; k < 18; ++k) EXPECT_EQ(tris[static_cast<std::size_t>(k)], expected[k]);

    VortaneTrack::Snapshot empty = corridor();
    for (auto& p : empty.wallPanels) p.corners.pop_back();
    EXPECT_EQ(VortanePhysicsWorld::create(empty), nullptr);
}

TEST(VortanePhysicsWorldTest, WorldsOfOneTrackShareTheirMesh) {
    auto a = VortanePhysicsWorld::create(corridor());
    ASSERT_NE(a, nullptr);
    auto b = VortanePhysicsWorld::create(corridor());
    ASSERT_NE(b, nullptr);
    const void* shape = VortanePhysicsBridgeInspection::trackShape(a->handle());
    EXPECT_EQ(shape, VortanePhysicsBridgeInspection::trackShape(b->handle()));
    a.reset();
    // The survivor still steps on the shared shape.
    EXPECT_TRUE(b->step(1, 1.0 / 240, {0, 0, 1}, {}));

    // A refused mesh leaves the cached one in place.
    std::vector<double> degenerate(9 * 4, 1.0);
    EXPECT_EQ(createWith(degenerate), nullptr);
    auto c = VortanePhysicsWorld::create(corridor());
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(VortanePhysicsBridgeInspection::trackShape(c->handle()), shape);

    const auto& p = b->bodyProperties();
    EXPECT_NEAR(p.mass, 940, 1e-3);
    EXPECT_GT(p.principalInertia.x, 0);
    EXPECT_LT(p.localBoundsMinimum.z, -2);
    EXPECT_GT(p.localBoundsMaximum.z, 2);
    EXPECT_LT(std::fabs(p.localCenterOfMass.x), 0.01);  // the hull is symmetric
    EXPECT_NEAR(std::sqrt(p.inertiaRotation.x * p.inertiaRotation.x + p.inertiaRotation.y * p.inertiaRotation.y +
                          p.inertiaRotation.z * p.inertiaRotation.z + p.inertiaRotation.w * p.inertiaRotation.w),
                1, 1e-12);
    EXPECT_GT(std::string(vortane_physics_version()).size(), 40u);
}

TEST(VortanePhysicsBridgeTest, RefusedCreatesGiveNull) {
    const auto tris = VortanePhysicsWorld::triangles(corridor());
    for (const double bad : {0.0, -1.0, nan}) {
        EXPECT_EQ(createWith(tris, bad), nullptr) << bad;
        EXPECT_EQ(createWith(tris, 940, bad), nullptr) << bad;
        EXPECT_EQ(createWith(tris, 940, 2, bad), nullptr) << bad;
    }
    const auto& h = VortanePlayerHull::physicsDescription();
    std::vector<std::uint32_t> threes(h.counts.size(), 3);
    EXPECT_EQ(vortane_physics_create(tris.data(), tris.size() / 9, h.points.data(), h.starts.data(), threes.data(),
                                     h.regions.data(), h.starts.size(), 940, 2, 4.2),
              nullptr);
    // One usable hull is not a compound.
    threes[0] = h.counts[0];
    EXPECT_EQ(vortane_physics_create(tris.data(), tris.size() / 9, h.points.data(), h.starts.data(), threes.data(),
                                     h.regions.data(), h.starts.size(), 940, 2, 4.2),
              nullptr);
    threes[1] = h.counts[1];
    auto* two = vortane_physics_create(tris.data(), tris.size() / 9, h.points.data(), h.starts.data(), threes.data(),
                                       h.regions.data(), h.starts.size(), 940, 2, 4.2);
    EXPECT_NE(two, nullptr);
    vortane_physics_destroy(two);
    EXPECT_EQ(vortane_physics_create(nullptr, 1, h.points.data(), h.starts.data(), h.counts.data(), h.regions.data(),
                                     h.starts.size(), 940, 2, 4.2),
              nullptr);
    EXPECT_EQ(createWith({}), nullptr);
    vortane_physics_destroy(nullptr);
}

TEST(VortanePhysicsBridgeTest, HostileMeshesKeepTheirUsableTriangles) {
    auto tris = VortanePhysicsWorld::triangles(corridor());
    const std::vector<double> far = {1e9, 0, 0, 1e9, 1e9, 0, 0, 0, 1e9};
    const std::vector<double> broken = {nan, 0, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<double> flat = {1, 1, 1, 2, 2, 2, 3, 3, 3};
    const std::vector<double> huge = {1e30, 0, 0, 0, 1e30, 0, 0, 0, 1e30};
    for (const auto* extra : {&far, &broken, &flat, &huge}) tris.insert(tris.end(), extra->begin(), extra->end());
    auto* world = createWith(tris);
    ASSERT_NE(world, nullptr);
    ASSERT_EQ(vortane_physics_reset(world, 0, 0, 40, 0, 0, 0, 1, 0, 0, 30, 0, 0, 0), 1);
    VortanePhysicsStepReport r{};
    for (int i = 0; i < 20; ++i) ASSERT_EQ(vortane_physics_step(world, 2, &r, 1.0 / 240, 0, 0, 30, 0, 0, 0, 82, 38, 0.35), 1);
    EXPECT_GT(r.position[2], 40);
    vortane_physics_destroy(world);
    EXPECT_EQ(createWith(broken), nullptr);
    EXPECT_EQ(createWith(huge), nullptr);
}

TEST(VortanePhysicsBridgeTest, ResetAndStepRefuseBadArguments) {
    auto world = VortanePhysicsWorld::create(corridor());
    ASSERT_NE(world, nullptr);
    auto* h = world->handle();
    struct ResetCase {
        double p, q, v;
        int expected;
    };
    for (const ResetCase c : {ResetCase{0, 1, 0, 1}, ResetCase{nan, 1, 0, 0}, ResetCase{0, nan, 0, 0},
                              ResetCase{0, 1, inf, 0}, ResetCase{0, 1e-7, 0, 0}, ResetCase{0, 0, 0, 0}})
        EXPECT_EQ(vortane_physics_reset(h, c.p, 0, 40, 0, 0, 0, c.q, c.v, 0, 0, 0, 0, 0), c.expected)
            << c.p << " " << c.q << " " << c.v;
    EXPECT_EQ(vortane_physics_reset(nullptr, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0), 0);

    VortanePhysicsStepReport r{};
    struct StepCase {
        double dt, target, maxLinear;
        int expected;
    };
    for (const StepCase c : {StepCase{1.0 / 240, 1, 82, 1}, StepCase{0, 1, 82, 0}, StepCase{-1, 1, 82, 0},
                             StepCase{inf, 1, 82, 0}, StepCase{nan, 1, 82, 0}, StepCase{1.0 / 240, nan, 82, 0},
                             StepCase{1.0 / 240, 1, inf, 0}})
        EXPECT_EQ(vortane_physics_step(h, 1, &r, c.dt, c.target, 0, 0, 0, 0, 0, c.maxLinear, 38, 0.35), c.expected)
            << c.dt << " " << c.target << " " << c.maxLinear;
    EXPECT_EQ(vortane_physics_step(h, 1, nullptr, 0.01, 0, 0, 0, 0, 0, 0, 82, 38, 0.35), 0);

    // The clamps: 82 m/s^2 at most, none at 0; collision steps 0 run one step.
    ASSERT_EQ(vortane_physics_reset(h, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0), 1);
    ASSERT_EQ(vortane_physics_step(h, 0, &r, 1.0 / 240, 0, 0, 50, 0, 0, 0, 82, 38, 0.35), 1);
    EXPECT_NEAR(r.appliedForce[2], 82 * 940, 1);
    ASSERT_EQ(vortane_physics_reset(h, 0, 0, 40, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0), 1);
    ASSERT_EQ(vortane_physics_step(h, 1, &r, 1.0 / 240, 0, 0, 50, 0, 1, 0, 0, 0, 0.35), 1);
    EXPECT_NEAR(r.appliedForce[2], 50 * 240 * 940, 50);
    EXPECT_GT(r.appliedTorque[1], 0);
    EXPECT_EQ(r.updateErrors, 0u);

    const std::uint64_t serial = world->mutationSerial;
    EXPECT_FALSE(world->step(1, 0, {}, {}));
    EXPECT_FALSE(world->applyImpulse({nan, 0, 0}));
    EXPECT_EQ(world->mutationSerial, serial + 2);
    const auto pushed = world->applyImpulse({0, 940, 0});
    ASSERT_TRUE(pushed);
    EXPECT_GT(pushed->linearVelocity.y, 0.9);
}

TEST(VortanePhysicsBridgeTest, ShipDrivenIntoAWallStopsAndKeepsOffIt) {
    auto world = VortanePhysicsWorld::create(corridor());
    ASSERT_NE(world, nullptr);
    auto* h = world->handle();
    ASSERT_EQ(vortane_physics_reset(h, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0), 1);
    std::optional<VortanePhysicsWorld::StepResult> touch;
    std::optional<VortanePhysicsWorld::StepResult> after;
    VortanePhysicsWorld::StepResult last;
    for (int i = 0; i < 480; ++i) {
        const auto r = world->step(2, 1.0 / 240, {20, 0, 0}, {});
        ASSERT_TRUE(r);
        if (r->contactTouching && !touch) touch = r;
        else if (touch && !after) after = r;
        last = *r;
    }
    ASSERT_TRUE(touch);
    ASSERT_TRUE(after);
    EXPECT_LT(last.position.x, 5);
    EXPECT_GT(last.position.x, 3);
    EXPECT_LT(std::fabs(last.linearVelocity.x), 0.5);
    EXPECT_LT(touch->contactNormal.x, -0.9);
    EXPECT_GT(touch->contactImpactSpeed, 5);
    EXPECT_EQ(touch->contactRegion, static_cast<std::uint32_t>(VortaneFighterRegion::rightWing));
    // Pressing on: no force into the wall once it has been touched.
    EXPECT_LE(after->appliedForce.x, 1e-3);
    EXPECT_LE(last.appliedForce.x, 1e-3);
    ASSERT_EQ(vortane_physics_reset(h, 0, 0, 100, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0), 1);
    const auto fresh = world->step(1, 1.0 / 240, {20, 0, 0}, {});
    ASSERT_TRUE(fresh);
    EXPECT_GT(fresh->appliedForce.x, 1000);
}

TEST(VortanePhysicsReplayTest, ScriptedRunsRepeatBitForBit) {
    const auto snapshot = VortaneTrack::assemble(VortaneTrack::builtInNodes(),
                                                 VortaneTrack::makeRings(VortaneTrack::builtInNodes(), 12),
                                                 VortaneTrack::builtInLayoutName, 0, 12);
    const auto run = [&] {
        std::vector<VortanePhysicsStepReport> reports;
        auto world = VortanePhysicsWorld::create(snapshot);
        EXPECT_NE(world, nullptr);
        if (!world) return reports;
        const auto& ring = snapshot.rings[10];
        EXPECT_EQ(vortane_physics_reset(world->handle(), ring.center.x, ring.center.y, ring.center.z, 0, 0, 0, 1, 0,
                                        0, 0, 0, 0, 0),
                  1);
        reports.reserve(10000);
        for (int i = 0; i < 10000; ++i) {
            VortanePhysicsStepReport r{};
            const double t = i / 240.0;
            EXPECT_EQ(vortane_physics_step(world->handle(), 1 + i % 3, &r, 1.0 / 240, 12 * std::sin(0.7 * t),
                                           3 * std::cos(1.3 * t), 35, 0.2 * std::sin(0.4 * t), 0.9 * std::sin(0.25 * t),
                                           0, 82, 38, 0.35),
                      1);
            r.stepSeconds = 0;  // wall-clock time is the only thing allowed to differ
            reports.push_back(r);
        }
        return reports;
    };
    const auto first = run();
    const auto second = run();
    ASSERT_EQ(first.size(), second.size());
    int touching = 0;
    for (std::size_t i = 0; i < first.size(); ++i) {
        ASSERT_EQ(std::memcmp(&first[i], &second[i], sizeof(VortanePhysicsStepReport)), 0) << i;
        touching += first[i].contactTouching;
    }
    EXPECT_GT(touching, 0);
}

}  // namespace
}  // namespace tarvello::testing
