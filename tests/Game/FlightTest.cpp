#include <gtest/gtest.h>

#include <cmath>

#include "Game/SimulationFixtures.h"

namespace tarvello::testing {
namespace {

constexpr double step240 = VortaneSimulation::fixedStep;

TEST(VortaneRotationControlTest, RestPitchReleaseAndClamp) {
    VortaneSimulation sim = makeSimulation();
    placeCraft(sim, {0, 0, 100});
    sim.commandAngularVelocity(step240);
    EXPECT_EQ(sim.angularVelocity, VortaneVector{});

    // Full pitch from rest rises by at most 12.6 dt a step toward 2.3 * 0.9 * 1.17.
    sim.intent.pitch = 1;
    double last = 0;
    for (int i = 0; i < 400; ++i) {
        sim.commandAngularVelocity(step240);
        EXPECT_LE(sim.angularVelocity.x - last, 12.6 * step240 + 1e-12);
        last = sim.angularVelocity.x;
    }
    EXPECT_NEAR(last, 2.3 * 0.9 * 1.17, 1e-9);

    // Yaw released from 2.0 at rest: falls by at most 20 dt a step and never passes 0.
    sim.intent = {};
    sim.angularVelocity = {0, 2.0, 0};
    sim.weathervanePitchHold = sim.weathervaneYawHold = 0;
    last = 2.0;
    for (int i = 0; i < 200; ++i) {
        sim.commandAngularVelocity(step240);
        EXPECT_GE(last - sim.angularVelocity.y, -1e-12);
        EXPECT_LE(last - sim.angularVelocity.y, 20.0 * step240 + 1e-12);
        EXPECT_GE(sim.angularVelocity.y, 0);
        last = sim.angularVelocity.y;
    }
    EXPECT_EQ(last, 0);

    sim.angularVelocity = {9, -9, 9};
    sim.intent.pitch = 1;
    sim.intent.yaw = -1;
    sim.intent.roll = 1;
    sim.commandAngularVelocity(step240);
    EXPECT_LE(std::abs(sim.angularVelocity.x), 4.2);
    EXPECT_LE(std::abs(sim.angularVelocity.y), 4.2);
    EXPECT_LE(std::abs(sim.angularVelocity.z), 4.2);
}

TEST(VortaneRotationControlTest, LevellingBankYawAndWeathervane) {
    VortaneSimulation sim = makeSimulation();
    // Rolled so that the right axis has 0.2 along the tunnel's up: levelled at most at 0.32 rad/s.
    const auto rolled = [&](double dotUpRight) {
        placeCraft(sim, {0, 0, 100}, {0, 0, 40}, VortaneQuaternion::fromAxisAngle({0, 0, 1}, std::asin(dotUpRight)));
    };
    rolled(0.2);
    const double level = sim.rollLevelingRate();
    EXPECT_LT(level, 0);
    EXPECT_LE(std::abs(level), 0.32);
    EXPECT_NEAR(sim.bankTurnYawRate(), 0.2 * -0.72, 1e-9);
    rolled(0.45);
    EXPECT_EQ(sim.rollLevelingRate(), 0);
    // Slow or outside every tunnel: no levelling.
    rolled(0.2);
    sim.velocity = {0, 0, 5};
    EXPECT_EQ(sim.rollLevelingRate(), 0);
    sim.position = {0, 0, -500};
    sim.velocity = {0, 0, 40};
    EXPECT_EQ(sim.rollLevelingRate(), 0);
    EXPECT_EQ(sim.bankTurnYawRate(), 0);

    // Flying with the nose off the flight path: the weathervane pulls it in, fading back over 0.28 s after a
    // pitch input.
    placeCraft(sim, {0, 0, 100}, {0, 10, 40});
    const double full = sim.weathervaneRates({}, {}).pitch;
    EXPECT_LT(full, 0);
    sim.intent.pitch = 0.5;
    sim.commandAngularVelocity(step240);
    EXPECT_EQ(sim.weathervaneRates(sim.intent.rotation(), {}).pitch, 0);
    sim.intent.pitch = 0;
    sim.commandAngularVelocity(step240);
    EXPECT_GT(sim.weathervaneRates({}, {}).pitch, full / 50);
    for (int i = 0; i < 67; ++i) sim.commandAngularVelocity(step240);
    EXPECT_DOUBLE_EQ(sim.weathervaneRates({}, {}).pitch, full);
    // Sliding suppresses it too.
    EXPECT_EQ(sim.weathervaneRates({}, {1, 0, 0}).pitch, 0);

    // Drifting (authority 0): only the pilot's rates.
    placeCraft(sim, {0, 0, 100}, {0, 10, 40}, VortaneQuaternion::fromAxisAngle({0, 0, 1}, 0.2));
    sim.stabilizationAuthority = 0;
    sim.intent = {};
    sim.weathervanePitchHold = sim.weathervaneYawHold = sim.weathervaneSlideHold = 0;
    sim.commandAngularVelocity(step240);
    EXPECT_EQ(sim.angularVelocity, VortaneVector{});
}

TEST(VortanePredictionTest, InterceptAndHullImpact) {
    EXPECT_DOUBLE_EQ(*VortaneSimulation::interceptTime({10, 0, 0}, {}, 5), 2);
    EXPECT_FALSE(VortaneSimulation::interceptTime({10, 0, 0}, {5, 0, 0}, 5));
    EXPECT_DOUBLE_EQ(*VortaneSimulation::interceptTime({10, 0, 0}, {-5, 0, 0}, 5), 1);
    EXPECT_FALSE(VortaneSimulation::interceptTime({10, 0, 0}, {0, 50, 0}, 5));
    // A slow target both roots of which lie ahead: the earlier one.
    const auto t = VortaneSimulation::interceptTime({10, 0, 0}, {-8, 0, 0}, 5);
    ASSERT_TRUE(t);
    EXPECT_NEAR(*t, 10.0 / 13, 1e-12);

    VortaneSimulation sim = makeSimulation();
    EXPECT_FALSE(sim.predictedHullImpact(1));
    sim.velocity = {3, 0, 0};
    sim.hullWarning = VortaneHullProximity::Sample{-0.1, {1, 2, 3}, {-1, 0, 0}, 2};
    const auto now = sim.predictedHullImpact(1);
    ASSERT_TRUE(now);
    EXPECT_EQ(now->time, 0);
    EXPECT_EQ(now->point, (VortaneVector{1, 2, 3}));
    sim.hullWarning = VortaneHullProximity::Sample{1, {1, 2, 3}, {-1, 0, 0}, 2};
    EXPECT_EQ(sim.predictedHullImpact(1)->point, (VortaneVector{2.5, 2, 3}));
    EXPECT_FALSE(sim.predictedHullImpact(0.4));
    sim.hullWarning->approach = 0.05;
    EXPECT_FALSE(sim.predictedHullImpact(1));
}

TEST(VortaneFlightModelTest, ThrustLimitsAndSubsteps) {
    VortaneSimulation sim = makeSimulation();
    sim.debugCaptureEnabled = true;
    placeCraft(sim, {0, 0, 100});
    sim.intent.forward = 1;
    sim.stepPlayerPhysics(step240, {});
    EXPECT_NEAR(sim.debug.targetVelocity.z, 18.72 * 0.62 * step240, 1e-12);
    EXPECT_NEAR(std::hypot(sim.debug.targetVelocity.x, sim.debug.targetVelocity.y), 0, 1e-12);
    EXPECT_EQ(sim.debug.substeps, 1);
    EXPECT_GT(sim.velocity.z, 0);

    // Braking from forward flight uses the brake factor; the curve factor is 1.
    placeCraft(sim, {0, 0, 100}, {0, 0, 20});
    sim.intent = {};
    sim.intent.forward = -1;
    sim.stepPlayerPhysics(step240, {});
    EXPECT_NEAR(sim.debug.desiredThrust.z, -18.72 * 4.0, 1e-9);

    // Too fast: the excess over the boost limit decays, and nothing faster than the safety limit goes out.
    placeCraft(sim, {0, 0, 100}, {0, 0, 200});
    sim.intent = {};
    sim.stepPlayerPhysics(step240, {});
    EXPECT_LE(length(sim.debug.targetVelocity), 380 / 3.6 + 1e-9);
    placeCraft(sim, {0, 0, 100}, {0, 0, 100});
    sim.stepPlayerPhysics(step240, {});
    const double limit = 335 / 3.6 + 1.25;
    EXPECT_LT(length(sim.debug.targetVelocity), 100);
    EXPECT_GT(length(sim.debug.targetVelocity), limit);

    // Substeps follow the fastest spin: 4.2 rad/s at 1/240 s takes 4.
    placeCraft(sim, {0, 0, 100});
    sim.stepPlayerPhysics(step240, {0, 4.2, 0});
    EXPECT_EQ(sim.debug.substeps, 4);
    EXPECT_EQ(sim.debug.targetAngularVelocity, (VortaneVector{0, 4.2, 0}));
}

TEST(VortaneFlightModelTest, CruiseSettlesBelowTheEngineLimit) {
    VortaneSimulation sim = makeSimulation();
    placeCraft(sim, {0, 0, 10}, {0, 0, 66});
    VortaneInput full;
    full.forward = 1;
    double top = 0;
    for (int i = 0; i < 240 && sim.position.z < 280; ++i) {
        sim.advanceFixedStep(full, step240);
        top = std::max(top, length(sim.velocity));
    }
    EXPECT_GT(top, 66);
    EXPECT_LT(top, 250 / 3.6 + 1.963333333333324);
}

TEST(VortaneFlightModelTest, BoostMachine) {
    VortaneSimulation sim = makeSimulation();
    const double dt = step240;
    for (int i = 0; i < 100; ++i) sim.updateBoost(true, dt, 0.05);
    EXPECT_EQ(sim.boostCharge, 1);
    EXPECT_EQ(sim.boostState, VortaneBoostState::ready);

    int burnSteps = 0;
    while (sim.boostState != VortaneBoostState::empty && burnSteps < 2000) {
        sim.updateBoost(true, dt, 1);
        ++burnSteps;
    }
    EXPECT_NEAR(burnSteps * dt, 4.5, 2 * dt);
    EXPECT_TRUE(sim.boostRestartLocked);
    EXPECT_EQ(sim.boostRechargeDelayRemaining, 0.6);
    // Held all along: no burn until the charge is back at 0.2, after the 0.6 s delay.
    int waited = 0;
    while (!sim.boostActive && waited < 3000) {
        sim.updateBoost(true, dt, 1);
        ++waited;
    }
    EXPECT_NEAR(waited * dt, 0.6 + 1.2, 3 * dt);

    // Releasing restarts the delay; then 1/6 per second.
    sim.updateBoost(false, dt, 1);
    EXPECT_EQ(sim.boostRechargeDelayRemaining, 0.6);
    EXPECT_EQ(sim.boostState, VortaneBoostState::recharging);
    const double charge = sim.boostCharge;
    for (int i = 0; i < 0.6 * 240 + 240; ++i) sim.updateBoost(false, dt, 1);
    EXPECT_NEAR(sim.boostCharge, charge + 1.0 / 6, 2 * dt / 6);
}

TEST(VortaneFlightModelTest, LaterChangesReachTheWorldAndCopiesNotice) {
    VortaneSimulation sim = makeSimulation();
    placeCraft(sim, {0, 0, 100}, {0, 0, 20});
    sim.stepPlayerPhysics(step240, {});
    const VortaneVector saved = sim.velocity;
    const VortaneVector savedPosition = sim.position;
    sim.velocity += VortaneVector{0, 1, 0};
    sim.reconcilePhysicsBody(savedPosition, saved);
    EXPECT_NEAR(sim.velocity.y - saved.y, 1, 1e-3);  // an impulse of 940 on a 940 kg craft
    EXPECT_FALSE(sim.physicsWorldDiverged);

    // A moved craft resets the body.
    sim.position += VortaneVector{1, 0, 0};
    const VortaneVector moved = sim.position;
    sim.reconcilePhysicsBody(savedPosition, sim.velocity);
    sim.stepPlayerPhysics(step240, {});
    EXPECT_NEAR(sim.position.x, moved.x, 0.05);

    // A refused reset only counts; the state keeps its own values.
    const auto refused = sim.physicsWorld->rejectedResets;
    sim.physicsWorld->resetPlayer({std::nan(""), 0, 0}, VortaneQuaternion::identity(), {}, {});
    EXPECT_EQ(sim.physicsWorld->rejectedResets, refused + 1);
    sim.physicsSerial = sim.physicsWorld->mutationSerial;

    // Telemetry is written only while capture is on.
    sim.debugCaptureEnabled = false;
    sim.intent.forward = 1;
    sim.advanceFixedStep({}, step240);
    EXPECT_EQ(sim.debug, VortaneDebugTelemetry{});

    VortaneSimulation copy = sim;
    copy.advanceFixedStep({}, step240);
    EXPECT_FALSE(copy.physicsWorldDiverged);
    sim.advanceFixedStep({}, step240);
    EXPECT_TRUE(sim.physicsWorldDiverged);
}

}  // namespace
}  // namespace tarvello::testing
