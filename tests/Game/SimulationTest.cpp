#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "Game/SimulationFixtures.h"

namespace tarvello::testing {
namespace {

constexpr double fixedStep = VortaneSimulation::fixedStep;

TEST(VortaneSimulationTest, CreationPlacesReactorAndExit) {
    const auto longTrack = simulationCorridor();  // 39 tunnels: the 23rd holds the reactor
    VortaneSimulation sim = makeSimulation(longTrack);
    EXPECT_EQ(sim.reactorPosition, (longTrack->tunnels[22].startRing.center + longTrack->tunnels[22].endRing.center) * 0.5);
    EXPECT_EQ(sim.exitPosition, longTrack->rings[static_cast<std::size_t>(longTrack->startLineRingIndex)].center);
    EXPECT_EQ(sim.position, VortaneVector{});
    EXPECT_EQ(sim.energy, 100);
    EXPECT_EQ(sim.reactorHealth, VortaneBalance::standard().reactorHealth);
    EXPECT_EQ(sim.physicsSerial, sim.physicsWorld->mutationSerial);
    EXPECT_EQ(sim.physicsWorld->rejectedResets, 0);
    EXPECT_TRUE(std::isinf(sim.countdownSeconds));
    EXPECT_EQ(sim.debug.substeps, 1);

    auto shortTrack = std::make_shared<VortaneTrack::Snapshot>(straightTunnel(10, 8, 6, 5));
    shortTrack->startLineRingIndex = 500;
    const VortaneSimulation small = makeSimulation(shortTrack);
    EXPECT_EQ(small.reactorPosition, (VortaneVector{0, 0, 68}));
    EXPECT_EQ(small.exitPosition, shortTrack->rings.back().center);

    // No tunnels, or walls the physics engine cannot build: no state.
    auto bare = std::make_shared<VortaneTrack::Snapshot>(*shortTrack);
    for (auto& panel : bare->wallPanels) panel.corners.pop_back();
    EXPECT_FALSE(VortaneSimulation::create(bare));
    auto empty = std::make_shared<VortaneTrack::Snapshot>();
    EXPECT_FALSE(VortaneSimulation::create(empty));
    EXPECT_FALSE(VortaneSimulation::create(nullptr));
}

TEST(VortaneSimulationTest, SmallQueries) {
    VortaneSimulation sim = makeSimulation();
    EXPECT_EQ(sim.reactorOrientation(), VortaneQuaternion::identity());
    sim.elapsed = 10;
    const VortaneQuaternion q = sim.reactorOrientation();
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1, 1e-12);

    sim.enemies.resize(3);
    sim.enemies[0].health = 1;
    sim.enemies[1].health = 0;
    sim.enemies[2].health = -1;
    EXPECT_EQ(sim.aliveEnemyCount(), 1);

    sim.previousPresentationPosition = {0, 0, 0};
    sim.position = {0, 0, 4};
    sim.accumulator = 0;
    EXPECT_EQ(sim.presentationPosition(), (VortaneVector{0, 0, 0}));
    sim.accumulator = fixedStep / 4;
    EXPECT_DOUBLE_EQ(sim.presentationPosition().z, 1);
    sim.accumulator = 3 * fixedStep;
    EXPECT_EQ(sim.presentationPosition(), (VortaneVector{0, 0, 4}));

    for (int i = 0; i < 500; ++i) sim.applyMouseSteering(10, 10);
    EXPECT_EQ(sim.intent.mousePitchRaw, -1);
    EXPECT_EQ(sim.intent.mouseYawRaw, 1);
    sim.applyMouseSteering(std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::quiet_NaN());
    EXPECT_EQ(sim.intent.mouseYawRaw, 1);
    sim.gameOver = true;
    sim.applyMouseSteering(-1000, -1000);
    EXPECT_EQ(sim.intent.mousePitchRaw, -1);
    EXPECT_EQ(sim.intent.mouseYawRaw, 1);
}

TEST(VortaneSimulationTest, StepEntryTable) {
    VortaneSimulation sim = makeSimulation();
    sim.step({}, 0.004);
    EXPECT_EQ(sim.elapsed, 0);
    EXPECT_EQ(sim.accumulator, 0.004);
    sim.step({}, 0.0002);
    EXPECT_EQ(sim.elapsed, fixedStep);

    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                             -std::numeric_limits<double>::infinity(), 0.0, -0.01}) {
        const double accumulator = sim.accumulator;
        const double elapsed = sim.elapsed;
        sim.step({}, bad);
        EXPECT_EQ(sim.accumulator, accumulator) << bad;
        EXPECT_EQ(sim.elapsed, elapsed) << bad;
    }

    VortaneSimulation stall = makeSimulation();
    stall.step({}, 1);
    EXPECT_NEAR(stall.elapsed, 72 * fixedStep, 1e-12);
    EXPECT_NEAR(stall.accumulator, 0.7, 1e-9);
    stall.step({}, 1e-9);
    EXPECT_NEAR(stall.elapsed, 144 * fixedStep, 1e-12);

    // 1/60 s frames: four fixed steps and two cosmetic passes each.
    VortaneSimulation frames = makeSimulation();
    frames.sparks.push_back({{0, 0, 50}, {}, 10, 10, false});
    frames.step({}, 1.0 / 60);
    EXPECT_NEAR(frames.elapsed, 4 * fixedStep, 1e-15);
    EXPECT_NEAR(frames.sparks[0].life, 10 - 2 * VortaneSimulation::cosmeticPeriod, 1e-12);
    EXPECT_NEAR(frames.cosmeticAccumulator, 0, 1e-15);
}

TEST(VortaneSimulationTest, TerminalRunsKeepOnlyTimersEffectsAndClock) {
    VortaneSimulation sim = makeSimulation();
    placeCraft(sim, {0, 0, 100}, {0, 0, 30});
    sim.raceStarted = true;
    sim.gameOver = true;
    sim.wallImpact = 1;
    sim.sparks.push_back({{0, 0, 100}, {1, 0, 0}, 10, 10, false});
    sim.smoke.push_back({{0, 0, 100}, {}, 0.3, 10, 10, false});
    VortaneInput input;
    input.forward = 1;
    input.drift = true;
    sim.step(input, 0.5);
    EXPECT_EQ(sim.position, (VortaneVector{0, 0, 100}));
    EXPECT_EQ(sim.velocity, (VortaneVector{0, 0, 30}));
    EXPECT_FALSE(sim.drifting);
    EXPECT_EQ(sim.intent, VortaneIntent{});
    EXPECT_TRUE(sim.ghostTrace.empty());
    EXPECT_NEAR(sim.raceTime, 72 * fixedStep, 1e-12);
    EXPECT_NEAR(sim.elapsed, 72 * fixedStep, 1e-12);
    EXPECT_GT(sim.sparks[0].position.x, 0);
    EXPECT_LT(sim.smoke[0].life, 10);
    EXPECT_EQ(sim.wallImpact, 0);
}

TEST(VortaneSimulationTest, GhostSamplingAndDriftAuthority) {
    VortaneSimulation sim = makeSimulation();
    placeCraft(sim, {0, 0, 100});
    sim.raceStarted = true;
    sim.restartGhostTrace();
    for (int i = 0; i < 240; ++i) {
        const std::size_t before = sim.ghostTrace.size();
        sim.advanceFixedStep({}, fixedStep);
        EXPECT_LE(sim.ghostTrace.size(), before + 1);
    }
    EXPECT_EQ(sim.ghostTrace.size(), 31u);  // the start sample and 30 in a second
    for (std::size_t i = 1; i < sim.ghostTrace.size(); ++i)
        EXPECT_NEAR(sim.ghostTrace[i].time - sim.ghostTrace[i - 1].time, 1.0 / 30, 1e-9);

    VortaneInput drift;
    drift.drift = true;
    sim.advanceFixedStep(drift, fixedStep);
    EXPECT_EQ(sim.stabilizationAuthority, 0);
    for (int i = 0; i < 0.22 * 240 - 0.5; ++i) sim.advanceFixedStep({}, fixedStep);
    EXPECT_NEAR(sim.stabilizationAuthority, 1 - std::exp(-1.0), 0.01);
}

bool finiteState(const VortaneSimulation& s) {
    const auto q = [](const VortaneQuaternion& o) {
        return std::isfinite(o.x) && std::isfinite(o.y) && std::isfinite(o.z) && std::isfinite(o.w);
    };
    bool ok = isFinite(s.position) && isFinite(s.velocity) && isFinite(s.angularVelocity) && q(s.orientation) &&
              isFinite(s.previousPresentationPosition) && std::isfinite(s.energy) && std::isfinite(s.boostCharge) &&
              std::isfinite(s.elapsed) && std::isfinite(s.accumulator) && std::isfinite(s.raceTime) &&
              std::isfinite(s.wallImpact) && std::isfinite(s.stabilizationAuthority) &&
              std::isfinite(s.intent.forward) && std::isfinite(s.intent.pitch) && std::isfinite(s.intent.yaw) &&
              !std::isnan(s.countdownSeconds) &&
              isFinite(s.presentationPosition()) && std::isfinite(s.hullMinimumClearance) == !s.hullSamples.empty();
    for (const auto& p : s.sparks) ok = ok && isFinite(p.position) && isFinite(p.velocity) && std::isfinite(p.life);
    for (const auto& p : s.smoke) ok = ok && isFinite(p.position) && isFinite(p.velocity) && std::isfinite(p.life);
    for (const auto& p : s.debris) ok = ok && isFinite(p.position) && q(p.orientation);
    for (const auto& g : s.ghostTrace) ok = ok && isFinite(g.position) && std::isfinite(g.time);
    return ok;
}

TEST(VortaneFrameTimeFuzzTest, RandomFrameTimesKeepTheStateFiniteAndNeverCatchUp) {
    std::mt19937_64 random(20261219);
    const double odd[] = {0, -0.016, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 0.5, 1e-300};
    std::uniform_real_distribution<double> frame(0, 0.05);
    std::uniform_real_distribution<double> axis(-1.2, 1.2);
    // Fresh runs from two templates: a copy with its body put back at the start.
    const VortaneSimulation templates[] = {makeSimulation(simulationCorridor()), makeSimulation(builtInTrack())};
    for (int sequence = 0; sequence < 1000; ++sequence) {
        VortaneSimulation sim = templates[sequence % 2];
        placeCraft(sim, {});
        double simulated = 0;
        VortaneInput input;
        for (int f = 0; f < 16; ++f) {
            const double dt = random() % 4 == 0 ? odd[random() % std::size(odd)] : frame(random);
            if (f % 4 == 0) {
                input = {axis(random), axis(random), axis(random), axis(random), axis(random), axis(random),
                         random() % 2 == 0, random() % 5 == 0, random() % 3 == 0, VortaneWeapon::pulse};
            }
            // The view's rule: a gap of more than 0.3 s is a pause, never simulated afterwards.
            if (!(dt <= 0.3)) {
                sim.accumulator = 0;
                sim.cosmeticAccumulator = 0;
                continue;
            }
            const double before = sim.elapsed;
            sim.step(input, dt);
            if (std::isfinite(dt) && dt > 0) simulated += dt;
            ASSERT_LE(sim.elapsed - before, (std::isfinite(dt) && dt > 0 ? dt : 0) + fixedStep + 1e-9)
                << "sequence " << sequence << " frame " << f;
            ASSERT_TRUE(finiteState(sim)) << "sequence " << sequence << " frame " << f;
        }
        ASSERT_LE(sim.elapsed, simulated + 1e-9) << "sequence " << sequence;
    }
}

TEST(VortaneCosmeticsTest, SparkBursts) {
    VortaneSimulation sim = makeSimulation();
    const VortaneVector n{0, 0, 1};
    sim.emitSparks({0, 0, 50}, n, 0, false);
    ASSERT_EQ(sim.sparks.size(), 4u);
    const double lives[] = {0.2, 0.235, 0.27, 0.2};
    for (std::size_t i = 0; i < 4; ++i) {
        const VortaneSpark& s = sim.sparks[i];
        EXPECT_DOUBLE_EQ(s.life, lives[i]);
        EXPECT_EQ(s.maxLife, s.life);
        // 4.5 (0.75 d - 0.25 n): the ring part is 3.375 long, the back lean -1.125.
        EXPECT_NEAR(s.velocity.z, -1.125, 1e-12);
        EXPECT_NEAR(std::hypot(s.velocity.x, s.velocity.y), 3.375, 1e-12);
    }
    sim.sparks.clear();
    sim.emitSparks({}, {0, 1, 0}, 1, true);
    EXPECT_EQ(sim.sparks.size(), 12u);
    for (const auto& s : sim.sparks) EXPECT_TRUE(s.hostile);
    sim.sparks.clear();
    sim.emitSparks({}, {1, 0, 0}, 0.05, false);
    EXPECT_EQ(sim.sparks.size(), 4u);

    // 178 sparks and a burst of 12: the ten oldest go.
    sim.sparks.assign(178, {});
    for (std::size_t i = 0; i < 178; ++i) sim.sparks[i].life = static_cast<double>(i) + 1;
    sim.emitSparks({}, n, 1, false);
    ASSERT_EQ(sim.sparks.size(), 180u);
    EXPECT_EQ(sim.sparks.front().life, 11);
}

TEST(VortaneCosmeticsTest, PassAgesMovesAndRemovesInOrder) {
    VortaneSimulation sim = makeSimulation();
    const double dtc = VortaneSimulation::cosmeticPeriod;
    sim.sparks = {{{0, 0, 50}, {0, 0, 10}, 0.001, 1, false},
                  {{0, 0, 50}, {0, 0, 10}, 1, 1, false},
                  {{0, 0, 50}, {}, dtc, 1, false},
                  {{0, 0, 50}, {}, std::numeric_limits<double>::quiet_NaN(), 1, false},
                  {{0, 0, 50}, {}, 2, 2, true}};
    sim.impacts = {{{}, dtc / 2, false}, {{}, 1, true}};
    sim.explosions = {{{}, 0.5, 0.5, 3, false}};
    sim.playerDamagePulse = 0.5;
    sim.enemies.resize(1);
    sim.enemies[0].damageMarks.resize(2);
    sim.runCosmeticPass(dtc);
    ASSERT_EQ(sim.sparks.size(), 3u);
    EXPECT_EQ(sim.sparks[0].position.z, 50 + 10 * dtc);
    EXPECT_DOUBLE_EQ(sim.sparks[0].velocity.z, 10 * std::exp(-5.8 * dtc));
    EXPECT_TRUE(std::isnan(sim.sparks[1].life));
    EXPECT_TRUE(sim.sparks[2].hostile);
    ASSERT_EQ(sim.impacts.size(), 1u);
    EXPECT_TRUE(sim.impacts[0].hostile);
    EXPECT_EQ(sim.explosions[0].radius, 3);
    EXPECT_DOUBLE_EQ(sim.playerDamagePulse, 0.5 - 2.6 / 240);
    EXPECT_EQ(sim.enemies[0].damageMarks[1].age, dtc);

    // Smoke that would leave the tunnel stays and slows; more than 140 puffs keep the newest.
    sim.smoke = {{{5.99, 0, 50}, {100, 0, 0}, 0.3, 5, 5, false}, {{0, 0, 50}, {1, 0, 0}, 0.3, 5, 5, false}};
    sim.runCosmeticPass(dtc);
    EXPECT_EQ(sim.smoke[0].position, (VortaneVector{5.99, 0, 50}));
    EXPECT_LT(sim.smoke[0].velocity.x, 100 * 0.42 + 1e-9);
    EXPECT_GT(sim.smoke[1].position.x, 0);
    EXPECT_DOUBLE_EQ(sim.smoke[1].size, 0.3 + 0.58 * dtc);
    sim.smoke.assign(150, {{0, 0, 50}, {}, 0.3, 5, 5, false});
    sim.smoke.back().hostile = true;
    sim.runCosmeticPass(dtc);
    EXPECT_EQ(sim.smoke.size(), 140u);
    EXPECT_TRUE(sim.smoke.back().hostile);
}

TEST(VortaneCosmeticsTest, DebrisSpinsAndSparksOnlyAboveThreshold) {
    for (const double speed : {0.4, 0.41, 6.0}) {
        VortaneSimulation sim = makeSimulation();
        // A piece resting against the floor, hitting it at `speed`.
        const double r = std::max(0.42 * 0.2, 0.03);
        sim.debris = {{{0, -5 + r + 0.0005, 60}, {0, -speed, 0}, VortaneQuaternion::identity(), {}, 0.2, 5, 5, false}};
        sim.runCosmeticPass(VortaneSimulation::cosmeticPeriod);
        ASSERT_EQ(sim.debris.size(), 1u);
        const bool spun = length(sim.debris[0].angularVelocity) > 0;
        EXPECT_EQ(spun, speed > 0.4) << speed;
        EXPECT_EQ(!sim.sparks.empty(), speed > 0.4) << speed;
        EXPECT_GE(sim.debris[0].velocity.y, 0) << speed;
        EXPECT_TRUE(sim.trackSnapshot->contains(sim.debris[0].position, 0));
    }
}

TEST(VortaneWallCollisionTest, Table) {
    VortaneSimulation sim = makeSimulation();
    VortaneVector v{1, 2, 3};
    auto out = sim.collideWithWalls({0, 0, 50}, {0, 0, 51}, 0.5, 0.38, 0.22, v);
    EXPECT_EQ(out.position, (VortaneVector{0, 0, 51}));
    EXPECT_EQ(v, (VortaneVector{1, 2, 3}));
    EXPECT_FALSE(out.touching);
    EXPECT_EQ(out.impactSpeed, 0);

    // Ending 0.3 from the wall at x = 6 (inside): pushed to 0.506.
    v = {};
    out = sim.collideWithWalls({5.6, 0, 50}, {5.7, 0, 50}, 0.5, 0.38, 0, v);
    EXPECT_NEAR(out.position.x, 6 - 0.506, 1e-9);
    EXPECT_TRUE(out.touching);

    // Head-on at 10 m/s with restitution 0.38, no friction: 3.8 m/s back, normal into the wall.
    v = {10, 0, 0};
    out = sim.collideWithWalls({5.4, 0, 50}, {5.6, 0, 50}, 0.5, 0.38, 0, v);
    EXPECT_NEAR(v.x, -3.8, 1e-9);
    EXPECT_NEAR(out.impactSpeed, 10, 1e-9);
    EXPECT_NEAR(out.normal.x, 1, 1e-9);

    // Parallel to the wall, touching it.
    v = {0, 0, 5};
    out = sim.collideWithWalls({5.52, 0, 50}, {5.52, 0, 50.02}, 0.5, 0.38, 0.22, v);
    EXPECT_TRUE(out.touching);
    EXPECT_EQ(out.impactSpeed, 0);
    EXPECT_NEAR(out.normal.x, 1, 1e-9);
    EXPECT_NEAR(out.slideSpeed, 5, 1e-9);
    EXPECT_EQ(v, (VortaneVector{0, 0, 5}));

    // A graze at half the threshold ratio gets back part of what friction took; at the threshold nothing.
    const auto graze = [&](double ratio) {
        VortaneVector g{ratio * 10, 0, 10 * std::sqrt(1 - ratio * ratio)};
        sim.collideWithWalls({5.4, 0, 50}, {5.55, 0, 50}, 0.5, 0, 0.5, g);
        return g;
    };
    const VortaneVector half = graze(0.17);
    const double speedIn = 1.7;
    const double afterFriction = 10 * std::sqrt(1 - 0.17 * 0.17) - 0.5 * speedIn;
    EXPECT_GT(half.z, afterFriction + 1e-6);
    EXPECT_LE(half.z, afterFriction + 0.275 * speedIn + 1e-9);
    const VortaneVector full = graze(0.34);
    EXPECT_NEAR(full.z, 10 * std::sqrt(1 - 0.34 * 0.34) - 0.5 * 3.4, 1e-9);

    // Ending behind the wall: pushed back inside.
    v = {3, 0, 0};
    out = sim.collideWithWalls({5.0, 0, 50}, {6.2, 0, 50}, 0.5, 0.38, 0.22, v);
    EXPECT_TRUE(sim.trackSnapshot->contains(out.position, 0.4));
    EXPECT_LT(v.x, 0);
}

}  // namespace
}  // namespace tarvello::testing
