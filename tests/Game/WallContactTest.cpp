/*
 * Checks how the simulation turns wall contact into impacts, damage, pulses, near misses and
 * warnings, and how the reactor, smoke and debris behave. Some tests hand prepared contacts or
 * damage straight to the simulation, so the rules can be checked with exact numbers. Others place
 * the craft in the track and run fixed steps, so the physics world has to find the contact itself.
 * State carries over within a test: energy, the protection time, the last impact and the cooldowns
 * left by one call decide what the next call does, so the order of the calls matters.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "Game/SimulationFixtures.h"

namespace tarvello::testing {
namespace {

constexpr double contactStep = VortaneSimulation::fixedStep;

// Contact as the physics world would report it for a wall on the craft's +x side: the normal
// points back at the craft and the touch lies at x = 6. Region 4 has to come out of handleContact
// as rightWing.
VortanePhysicsWorld::StepResult touching(double impact, double slide, double impulse) {
    VortanePhysicsWorld::StepResult r;
    r.contactTouching = true;
    r.contactImpactSpeed = impact;
    r.contactSlideSpeed = slide;
    r.estimatedNormalImpulse = impulse;
    r.contactNormal = {-1, 0, 0};
    r.contactPoint = {6, 0, 100};
    r.contactRegion = 4;
    return r;
}

TEST(VortaneWallContactTest, ClassificationAndStrongestImpact) {
    VortaneSimulation sim = makeSimulation();
    placeCraft(sim, {5, 0, 100}, {0, 0, 30});
    // Impact 3 against slide 30 is mostly sliding, so it counts as a scrape and costs no energy.
    sim.handleContact(touching(3, 30, 0), contactStep);
    ASSERT_TRUE(sim.impactEvent);
    EXPECT_TRUE(sim.impactEvent->isScrape);
    EXPECT_NEAR(sim.impactEvent->severity, 0.035, 1e-12);
    EXPECT_EQ(sim.impactEvent->region, VortaneFighterRegion::rightWing);
    EXPECT_EQ(sim.energy, 100);
    EXPECT_EQ(sim.wallContactDuration, contactStep);
    EXPECT_EQ(sim.lastContactNormal, (VortaneVector{-1, 0, 0}));

    // Impacts are stamped with elapsed, and handleContact is called without a step, so the test
    // moves the clock by hand.
    sim.elapsed = 1;
    sim.handleContact(touching(12, 0, 11280), contactStep);
    EXPECT_FALSE(sim.impactEvent->isScrape);
    EXPECT_DOUBLE_EQ(sim.impactEvent->severity, 1.0);
    EXPECT_LT(sim.energy, 100);
    EXPECT_EQ(sim.lastImpactTime, 1);
    // A weaker impact 0.1 s later keeps the strong one; after 0.2 s it takes over.
    sim.elapsed = 1.1;
    sim.handleContact(touching(3, 30, 0), contactStep);
    EXPECT_EQ(sim.lastImpactTime, 1);
    // 1.31 is 0.31 s after the impact stamped 1, past the 0.2 s for which the stronger one is
    // kept.
    sim.elapsed = 1.31;
    sim.handleContact(touching(3, 30, 0), contactStep);
    EXPECT_EQ(sim.lastImpactTime, 1.31);
    EXPECT_TRUE(sim.lastImpactEvent->isScrape);

    // A step without contact ends the touch: duration and normal return to zero.
    sim.handleContact(std::nullopt, contactStep);
    EXPECT_EQ(sim.wallContactDuration, 0);
    EXPECT_EQ(sim.lastContactNormal, VortaneVector{});
}

TEST(VortaneWallContactTest, DamageTable) {
    VortaneSimulation sim = makeSimulation();
    sim.energy = 30;
    // The hit takes 28.8 of the 30 energy, which is 0.72 of the 40 asked for. Some energy is left,
    // so no mercy save is spent.
    sim.applyPlayerDamage(false, 40);
    EXPECT_NEAR(sim.energy, 1.2, 1e-12);
    EXPECT_EQ(sim.mercySavesUsed, 0);
    // Inside the 0.22 s protection only a bypass counts.
    sim.applyPlayerDamage(false, 1);
    EXPECT_NEAR(sim.energy, 1.2, 1e-12);

    VortaneSimulation mercy = makeSimulation();
    for (int save = 1; save <= 3; ++save) {
        mercy.energy = 25;
        // Each save leaves 0.62 s of protection, which would swallow the next hit of the loop, so
        // it is cleared by hand. Two hits that would kill leave 9 energy instead; the third finds
        // no save left, and the checks after the loop see its result.
        mercy.damageInvulnerability = 0;
        mercy.applyPlayerDamage(false, 60);
        if (save <= 2) {
            EXPECT_EQ(mercy.energy, 9);
            EXPECT_EQ(mercy.damageInvulnerability, 0.62);
            EXPECT_EQ(mercy.mercySavesUsed, save);
            EXPECT_FALSE(mercy.gameOver);
        }
    }
    EXPECT_EQ(mercy.energy, 0);
    EXPECT_TRUE(mercy.gameOver);

    VortaneSimulation low = makeSimulation();
    low.energy = 9;
    // With true the hit bypasses the protection. A fresh craft at 9 energy is lost to it, although
    // no mercy save has been used.
    low.applyPlayerDamage(true, 30);
    EXPECT_TRUE(low.gameOver);
    const auto pulses = low.hapticPulseSerial;
    low.applyPlayerDamage(true, 0);
    low.applyPlayerDamage(true, -3);
    EXPECT_EQ(low.hapticPulseSerial, pulses);
}

TEST(VortaneWallContactTest, HitAtSixtyDamagesAndPulsesOnce) {
    VortaneSimulation sim = makeSimulation();
    placeCraft(sim, {0, 0, 100}, {60, 0, 0});
    const auto pulses = sim.hapticPulseSerial;
    int hitStep = -1;
    for (int i = 0; i < 60 && hitStep < 0; ++i) {
        sim.advanceFixedStep({}, contactStep);
        if (sim.energy < 100) hitStep = i;
    }
    ASSERT_GE(hitStep, 0);
    ASSERT_TRUE(sim.lastImpactEvent);
    EXPECT_NE(sim.lastImpactEvent->region, VortaneFighterRegion::unknown);
    EXPECT_FALSE(sim.lastImpactEvent->isScrape);
    EXPECT_GT(sim.lastImpactEvent->normalSpeed, 30);
    EXPECT_GT(sim.wallImpact, 0.4);
    EXPECT_FALSE(sim.debris.empty());
    EXPECT_EQ(sim.hapticPulseSerial, pulses + 1);
    // The pulse belongs to the hit, not to the time in contact: 16 more steps near the wall add
    // none.
    for (int i = 0; i < 16; ++i) sim.advanceFixedStep({}, contactStep);
    EXPECT_EQ(sim.hapticPulseSerial, pulses + 1);
    EXPECT_LT(sim.velocity.x, 30);

    // Hit after hit (at most 18 each, so no mercy save from the walls): the craft is lost and freezes.
    int hits = 0;
    // Energy carries over from pass to pass. The limit of 40 makes a craft that never dies fail
    // the test instead of looping for ever.
    while (!sim.gameOver && hits < 40) {
        placeCraft(sim, {0, 0, 100}, {60, 0, 0});
        for (int i = 0; i < 240 && !sim.gameOver; ++i) sim.advanceFixedStep({}, contactStep);
        ++hits;
    }
    EXPECT_TRUE(sim.gameOver);
    EXPECT_GT(hits, 3);
    EXPECT_EQ(sim.mercySavesUsed, 0);
    EXPECT_EQ(sim.energy, 0);
    const VortaneVector frozen = sim.position;
    sim.step({}, 0.1);
    EXPECT_EQ(sim.position, frozen);
}

TEST(VortaneWallContactTest, NearMissAndHullWarning) {
    VortaneSimulation sim = makeSimulation();
    // The hull's farthest reach towards +x. Taking it and the gap from the wall at x = 6 gives the
    // centre that leaves exactly that gap, here 0.5.
    const double reach = VortaneHullProximity::supportPoint({1, 0, 0}).x;
    placeCraft(sim, {6 - 0.5 - reach, 0, 20}, {0, 0, 30});
    sim.advanceFixedStep({}, contactStep);
    EXPECT_NEAR(sim.hullMinimumClearance, 0.5, 0.02);
    EXPECT_EQ(sim.nearMissSerial, 1u);
    EXPECT_EQ(sim.hapticPulseSerial, 1u);
    for (int i = 0; i < 240; ++i) sim.advanceFixedStep({}, contactStep);
    EXPECT_EQ(sim.nearMissSerial, 1u);  // 1.1 s of cooldown
    for (int i = 0; i < 30 && sim.nearMissSerial == 1; ++i) sim.advanceFixedStep({}, contactStep);
    EXPECT_EQ(sim.nearMissSerial, 2u);

    // Closing in on the wall at 2 m/s from 1 m: a warning, and the predicted impact ahead.
    placeCraft(sim, {6 - 1 - reach, 0, 20}, {2, 0, 20});
    // Sampled directly, so that no step moves the craft before the measurement. 1 m at 2 m/s gives
    // the 0.5 s expected below.
    sim.sampleHullProximity();
    ASSERT_TRUE(sim.hullWarning);
    EXPECT_NEAR(sim.hullWarning->approach, 2, 1e-6);
    EXPECT_NEAR(sim.hullWarning->normal.x, -1, 1e-9);
    const auto impact = sim.predictedHullImpact(1.0);
    ASSERT_TRUE(impact);
    EXPECT_NEAR(impact->time, 0.5, 0.02);
    // Far from the walls and slow: nothing to warn of.
    placeCraft(sim, {0, 0, 20}, {0.01, 0, 0});
    sim.sampleHullProximity();
    EXPECT_FALSE(sim.hullWarning);
}

TEST(VortaneWallContactTest, ReactorSmokeAndDebris) {
    VortaneSimulation sim = makeSimulation();
    // The reactor collides as an octahedron, |x| + |y| + |z| = 2.2, and the normal takes the signs
    // of the offset. The offset sums to 0.6, so the point starts 0.6 * s out along the normal and
    // is pushed to the face at 2.2 * s, plus the radius 0.66: about 1.93 from the centre.
    const auto inside = sim.resolveReactorContact(sim.reactorPosition + VortaneVector{0.1, -0.2, 0.3}, {0, 1, 0}, 0.66);
    ASSERT_TRUE(inside.hit);
    const double s = 1 / std::sqrt(3.0);
    EXPECT_NEAR(inside.normal.x, s, 1e-12);
    EXPECT_NEAR(inside.normal.y, -s, 1e-12);
    EXPECT_NEAR(inside.normal.z, s, 1e-12);
    EXPECT_NEAR(dot(inside.position - sim.reactorPosition, inside.normal), 0.6 * s + 0.66 + (2.2 - 0.6) * s, 1e-9);
    // The tip is at 2.2, so 3 leaves a gap of 0.8, more than the radius. At 2.5 the gap is 0.3: a
    // hit, pushed out to 2.86 with the inward speed turned round.
    EXPECT_FALSE(sim.resolveReactorContact(sim.reactorPosition + VortaneVector{3, 0, 0}, {}, 0.66).hit);
    const auto outside = sim.resolveReactorContact(sim.reactorPosition + VortaneVector{2.5, 0, 0}, {-4, 0, 0}, 0.66);
    ASSERT_TRUE(outside.hit);
    EXPECT_NEAR(outside.position.x - sim.reactorPosition.x, 2.2 + 0.66, 1e-9);
    EXPECT_GT(outside.velocity.x, 0);

    // One second of smoke in 240 steps, starting with half a puff saved up. At 62 energy nothing
    // is emitted and the saved half is dropped too.
    const auto puffsIn = [](double energy) {
        VortaneSimulation s2 = makeSimulation();
        s2.energy = energy;
        s2.playerSmokeAccumulator = 0.5;
        for (int i = 0; i < 240; ++i) s2.emitDamageSmoke(1.0 / 240);
        return std::make_pair(s2.smoke.size(), s2.playerSmokeAccumulator);
    };
    EXPECT_EQ(puffsIn(61).first, 3u);  // 0.5 + 3.028
    EXPECT_EQ(puffsIn(62).first, 0u);
    EXPECT_NEAR(puffsIn(62).second, 0, 1e-12);

    sim.spawnImpactDebris({}, {}, 100);
    EXPECT_EQ(sim.debris.size(), 5u);
    sim.spawnImpactDebris({}, {0, 1, 0}, 1);
    EXPECT_EQ(sim.debris.size(), 6u);
    // The total stops at 100 however many more impacts follow.
    for (int i = 0; i < 30; ++i) sim.spawnImpactDebris({}, {1, 0, 0}, 20);
    EXPECT_EQ(sim.debris.size(), 100u);
}

}  // namespace
}  // namespace tarvello::testing
