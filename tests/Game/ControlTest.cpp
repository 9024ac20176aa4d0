/*
 * Pins the numbers and edge cases of the control helpers with small objects built inside each
 * test, without a running simulation. Input is followed from the response curve through eased
 * intents to translation and rotation commands, then come velocity alignment, wall avoidance, the
 * idle demo gate and the enemy hull tables. The tests share only a NaN constant, so they can run
 * in any order. Within a test the order matters where an intent or gate is reused, because each
 * update builds on the state left by the one before.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Tarvello/Game/VortaneControl.h"
#include "Tarvello/Game/VortaneEntities.h"
#include "Tarvello/Game/VortaneSimulation.h"

namespace tarvello::testing {
namespace {

// Used as a broken input. NaN never equals anything, so a result into which it leaked would fail
// the equality checks.
constexpr double intentNaN = std::numeric_limits<double>::quiet_NaN();

TEST(VortaneIntentTest, ResponseCurveTable) {
    // The input 0.5 rescaled past the dead zone: (0.5 - 0.045) / (1 - 0.045), about 0.476. Mixed
    // as 0.45 t + 0.55 t³ it gives about 0.274, and the table expects the negative of that for
    // -0.5.
    const double t = 0.455 / 0.955;
    const struct {
        double in, out;
    } cases[] = {{0, 0}, {0.045, 0}, {-0.045, 0}, {1, 1}, {-1, -1}, {3, 1}, {-0.5, -(0.45 * t + 0.55 * t * t * t)},
                 {intentNaN, 0}};
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(vortaneResponseCurve(c.in), c.out) << c.in;
    // Continuous just past the dead zone.
    EXPECT_LT(vortaneResponseCurve(0.0451), 1e-3);
}

TEST(VortaneIntentTest, EasingTimeConstants) {
    const double dt = 1.0 / 240;
    // Share of the remaining gap closed in one step. With tau 0.01 it is about 0.34, so a release
    // from 1 lands near 0.66.
    const auto step = [dt](double tau) { return 1 - std::exp(-dt / tau); };
    // The time constant depends on the kind of change: 0.01 for release to zero, 0.082 for
    // building up, 0.032 for reversing sign, 0.043 for easing off on the same side. The last row
    // also shows a target of 3 being clamped to 1.
    const struct {
        double from, to, tau;
    } cases[] = {{1, 0, 0.01}, {0, 1, 0.082}, {0.5, -1, 0.032}, {-0.5, 1, 0.032}, {1, 0.5, 0.043}, {0.2, 3, 0.082}};
    for (const auto& c : cases) {
        const double target = std::clamp(c.to, -1.0, 1.0);
        EXPECT_DOUBLE_EQ(VortaneIntent::approach(c.from, c.to, dt), c.from + (target - c.from) * step(c.tau))
            << c.from << " -> " << c.to;
    }
}

TEST(VortaneIntentTest, TranslationIsCappedAndMouseDecays) {
    VortaneIntent intent;
    VortaneInput input;
    input.strafe = 1;
    input.forward = 1;
    // About 8.3 s, roughly a hundred build-up time constants, so the easing remainder is far below
    // the 1e-9 tolerance.
    for (int i = 0; i < 2000; ++i) intent.update(input, 1.0 / 240);
    EXPECT_NEAR(length(intent.translation().command), 1, 1e-9);
    // The stored axis itself settles at 0.707, so the diagonal is limited in the intent and not
    // only in the returned command.
    EXPECT_NEAR(intent.strafe, std::sqrt(0.5), 1e-9);

    intent.mousePitchRaw = 0.8;
    intent.mouseYawRaw = -0.3;
    EXPECT_DOUBLE_EQ(intent.rotation().pitch, vortaneResponseCurve(0.8));
    EXPECT_DOUBLE_EQ(intent.rotation().yaw, vortaneResponseCurve(-0.3));
    for (int i = 0; i < 2000; ++i) intent.update(input, 1.0 / 240);
    EXPECT_EQ(intent.mousePitchRaw, 0);
    EXPECT_EQ(intent.mouseYawRaw, 0);

    // A full rotation input with the rotation already at its target stays put; the pointer adds on top, capped.
    intent.pitch = 1;
    intent.mousePitchRaw = 1;
    EXPECT_EQ(intent.rotation().pitch, 1);
}

TEST(VortaneFlightAssistTest, AlignmentCases) {
    const VortaneVector f{0, 0, 1};
    const double dt = 1.0 / 240;
    // These four must come back exactly unchanged: a slow sideways slide, flight already along the
    // nose, and an assist of NaN or 0.
    EXPECT_EQ(VortaneFlightAssist::alignVelocity({2.9, 0, 0}, f, 1, 0, dt), (VortaneVector{2.9, 0, 0}));
    EXPECT_EQ(VortaneFlightAssist::alignVelocity({0, 0, 40}, f, 1, 0, dt), (VortaneVector{0, 0, 40}));
    EXPECT_EQ(VortaneFlightAssist::alignVelocity({10, 0, 10}, f, intentNaN, 0, dt), (VortaneVector{10, 0, 10}));
    EXPECT_EQ(VortaneFlightAssist::alignVelocity({10, 0, 10}, f, 0, 0, dt), (VortaneVector{10, 0, 10}));

    // Turned toward the nose, keeping its speed, by the rate the telemetry reports.
    const VortaneVector v{10, 0, 10};
    const VortaneVector a = VortaneFlightAssist::alignVelocity(v, f, 1, 0, dt);
    EXPECT_NEAR(length(a), length(v), 1e-9);
    const double turned = std::acos(dot(normalized(a), normalized(v)));
    EXPECT_NEAR(turned, dt * VortaneFlightAssist::alignmentRate(v, f, 1, 0), 1e-9);
    EXPECT_GT(a.z, v.z);
    // Closer to the walls, faster.
    EXPECT_GT(VortaneFlightAssist::alignmentRate(v, f, 1, 1), VortaneFlightAssist::alignmentRate(v, f, 1, 0));

    // Sliding backwards with a negative assist aligns with the tail.
    const VortaneVector back{3, 0, -20};
    const VortaneVector r = VortaneFlightAssist::alignVelocity(back, f, -1, 0, dt);
    EXPECT_LT(std::abs(r.x), std::abs(back.x));
    EXPECT_LT(r.z, 0);
}

TEST(VortaneHullProximityTest, SupportAndAvoidance) {
    EXPECT_EQ(VortaneHullProximity::supportPoint({1, 0, 0}, {}), VortaneVector{});
    // With no points the radius falls back to 2.3 instead of 0.
    EXPECT_EQ(VortaneHullProximity::radiusOf({}), 2.3);
    const std::vector<VortaneVector> pts{{1, 0, 0}, {2, 0, 0}, {2, 1, 0}};
    // Ties keep the earlier point.
    EXPECT_EQ(VortaneHullProximity::supportPoint({1, 0, 0}, pts), (VortaneVector{2, 0, 0}));
    EXPECT_GT(VortaneHullProximity::hullPoints().size(), 8u);
    EXPECT_GT(VortaneHullProximity::hullRadius(), 1.0);
    EXPECT_LT(VortaneHullProximity::hullRadius(), 10.0);

    const VortaneVector n{0, 1, 0};  // floor below, normal into the tunnel
    // Moving along or away from the wall: no push.
    EXPECT_EQ(VortaneHullProximity::avoidance({{0.5, {}, n, 0}}, {}, {0, -0.05, 20}), VortaneVector{});
    // Sinking at 3 earns a push, whereas the 0.05 sink above earned none, so very small closing
    // speeds count as flying along the wall.
    const VortaneVector one = VortaneHullProximity::avoidance({{0.5, {}, n, 0}}, {}, {0, -3, 20});
    EXPECT_GT(one.y, 0);
    // Many samples on one wall push no harder than the strongest.
    const VortaneVector many = VortaneHullProximity::avoidance(
        {{0.5, {}, n, 0}, {0.5, {}, n, 0}, {1.0, {}, n, 0}, {0.2, {}, n, 0}}, {}, {0, -3, 20});
    // The sample at 0.2 is the closest of the four, so it alone must account for the combined
    // push.
    const VortaneVector strongest = VortaneHullProximity::avoidance({{0.2, {}, n, 0}}, {}, {0, -3, 20});
    EXPECT_NEAR(many.y, strongest.y, 1e-12);
    // Pushing toward the wall gets less help; the total never passes 13.
    EXPECT_LT(VortaneHullProximity::avoidance({{0.5, {}, n, 0}}, {0, -1, 0}, {0, -3, 20}).y, one.y);
    // Three perpendicular walls touched at once, each approached at 40, drive the summed push into
    // its cap.
    const VortaneVector hard = VortaneHullProximity::avoidance(
        {{0, {}, n, 0}, {0, {}, {1, 0, 0}, 0}, {0, {}, {0, 0, 1}, 0}}, {}, {-40, -40, -40});
    EXPECT_NEAR(length(hard), 13, 1e-9);
}

TEST(VortaneDemoGateTest, IdleSuspendAndAction) {
    VortaneDemoGate gate;
    // 19.9 is just short of the limit; the next 0.1 reaches 20 and starts the demo. The negative
    // step after it must not stop it.
    EXPECT_FALSE(gate.update(false, false, 19.9));
    EXPECT_TRUE(gate.update(false, false, 0.1));
    EXPECT_TRUE(gate.update(false, false, -5));
    EXPECT_FALSE(gate.update(true, false, 1));
    EXPECT_EQ(gate.idle, 0);
    EXPECT_FALSE(gate.isDemoRunning);
    // Idle time counts while suspended; the demo starts on the first free update.
    EXPECT_FALSE(gate.update(false, true, 25));
    EXPECT_FALSE(gate.isDemoRunning);
    EXPECT_TRUE(gate.update(false, false, 0));
    EXPECT_TRUE(gate.update(false, false, intentNaN));
    // The 25 gathered while suspended is intact: steps of 0 and NaN added nothing.
    EXPECT_EQ(gate.idle, 25);

    VortaneThrottleController cruise;
    EXPECT_FALSE(cruise.targetSpeed);
}

TEST(VortaneEnemyHullTest, TablesFromTheFaces) {
    // Twelve triangles with each edge shared by two give 12 * 3 / 2 = 18 edges, lower index first.
    // The order is part of the check, since edge directions are looked up by the same index.
    const std::array<std::array<int, 2>, 18> edges = {{{0, 2}, {2, 3}, {0, 3}, {3, 4}, {0, 4}, {4, 5},
                                                       {0, 5}, {5, 6}, {0, 6}, {6, 7}, {0, 7}, {2, 7},
                                                       {1, 3}, {1, 2}, {1, 4}, {1, 5}, {1, 6}, {1, 7}}};
    EXPECT_EQ(VortaneEnemyHull::edges(), edges);
    // The winding makes every face normal point into the hull: toward the hull's middle.
    const auto& v = VortaneEnemyHull::vertices();
    VortaneVector centre;
    for (const auto& p : v) centre += p / 8.0;
    for (std::size_t i = 0; i < 12; ++i) {
        const auto& f = VortaneEnemyHull::faces()[i];
        const VortaneVector faceCentre = (v[f[0]] + v[f[1]] + v[f[2]]) / 3.0;
        EXPECT_NEAR(length(VortaneEnemyHull::faceNormals()[i]), 1, 1e-12);
        // The vector from the middle to the face points outward, so a negative product means an
        // inward normal.
        EXPECT_LT(dot(VortaneEnemyHull::faceNormals()[i], faceCentre - centre), 0) << i;
    }
    EXPECT_EQ(VortaneEnemyHull::edgeDirections()[0], normalized(v[2] - v[0]));
    EXPECT_FALSE(vortaneFighterRegionFromRaw(8));
    EXPECT_FALSE(vortaneFighterRegionFromRaw(-1));
    EXPECT_EQ(vortaneFighterRegionFromRaw(7), VortaneFighterRegion::tail);
    EXPECT_EQ(vortaneBoostStateName(VortaneBoostState::recharging), "recharging");

    using Target = VortaneSimulation::ShotTarget;
    EXPECT_EQ(Target::enemy(3), Target::enemy(3));
    EXPECT_FALSE(Target::enemy(3) == Target::enemy(4));
    EXPECT_FALSE(Target::enemy(3) == Target::drift(3));
    // The index is ignored for walls, unlike for enemies, where 3 and 4 differ.
    EXPECT_EQ(Target::wall(), (Target{Target::Kind::wall, 9}));

    VortaneEnemy e;
    e.position = {2, 0, 0};
    // Without a previous position there is nothing to blend from, so the current one is returned.
    EXPECT_EQ(e.presentationPosition(0.5), (VortaneVector{2, 0, 0}));
    e.previousPresentationPosition = VortaneVector{0, 0, 0};
    // A factor above 1 extrapolates: 0 + 1.5 * (2 - 0) = 3.
    EXPECT_EQ(e.presentationPosition(1.5), (VortaneVector{3, 0, 0}));
}

}  // namespace
}  // namespace tarvello::testing
