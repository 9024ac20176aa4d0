#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <numbers>

#include "Game/SimulationFixtures.h"

namespace tarvello::testing {
namespace {

constexpr double dt = VortaneSimulation::fixedStep;

// The nose along a direction, no roll.
VortaneQuaternion facing(const VortaneVector& dir) {
    const VortaneVector t = normalized(dir);
    const double yaw = std::atan2(t.x, t.z);
    const double pitch = std::asin(std::clamp(t.y, -1.0, 1.0));
    const VortaneQuaternion qy{0, std::sin(yaw / 2), 0, std::cos(yaw / 2)};
    const VortaneQuaternion qp = VortaneQuaternion::fromAxisAngle(rotate({1, 0, 0}, qy), -pitch);
    return VortaneQuaternion::product(qp, qy).normalized();
}

VortaneEnemy drone(std::int64_t id, const VortaneVector& at, const VortaneQuaternion& q = VortaneQuaternion::identity()) {
    VortaneEnemy e = VortaneSimulation::makeInitialEnemies(VortaneBalance::standard(), *builtInTrack())[0];
    e.id = id;
    e.position = e.patrolCenter = at;
    e.patrolForward = rotate({0, 0, 1}, q);
    e.orientation = q;
    e.fireCooldown = 0;
    e.phase = 0;
    return e;
}

// A corridor run with nothing in it but what a test adds.
VortaneSimulation emptyCorridor() {
    VortaneSimulation sim = makeSimulation();
    sim.enemies.clear();
    sim.driftBodies.clear();
    sim.reactorPosition = {0, 0, 1000};  // out of the way
    return sim;
}

TEST(VortanePlacementTest, DronesAndBodiesOnTheBuiltInAndANarrowTrack) {
    const auto track = builtInTrack();
    const auto enemies = VortaneSimulation::makeInitialEnemies(VortaneBalance::standard(), *track);
    ASSERT_EQ(enemies.size(), 9u);
    const double cooldowns[] = {0.72, 0.89, 1.06, 1.23};
    for (std::size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(enemies[i].id, static_cast<std::int64_t>(i));
        EXPECT_NEAR(enemies[i].fireCooldown, cooldowns[i % 4], 1e-12);
        EXPECT_NEAR(enemies[i].phase, 0.67 * static_cast<double>(i), 1e-12);
        EXPECT_EQ(enemies[i].health, 18);
        EXPECT_NEAR(enemies[i].mass, 7.8 + 0.82 * enemies[i].radius, 1e-12);
        EXPECT_TRUE(track->contains(enemies[i].position, 0)) << i;
    }
    const auto bodies = VortaneSimulation::makeInitialDriftBodies(*track);
    ASSERT_EQ(bodies.size(), 28u);
    for (std::size_t i = 0; i < bodies.size(); ++i) {
        EXPECT_EQ(bodies[i].id, static_cast<std::int64_t>(i));
        EXPECT_EQ(bodies[i].clusterID, static_cast<std::int64_t>(i / 7));
        EXPECT_TRUE(track->contains(bodies[i].position, 0)) << i;
    }
    EXPECT_NEAR(bodies[0].radius, 0.44, 1e-12);
    EXPECT_NEAR(bodies[1].radius, 0.495, 1e-12);
    EXPECT_NEAR(bodies[2].radius, 0.55, 1e-12);

    // Eight narrow nodes: one cluster left, and drones beyond the last segment clamp onto it.
    std::vector<VortaneRouteNode> nodes;
    for (int i = 0; i < 8; ++i) nodes.push_back({{0, 0, 40.0 * i}, 2.6, 2.4, 0});
    const auto narrow = VortaneTrack::assemble(nodes, VortaneTrack::makeRings(nodes, 6), "NARROW", 0, 6);
    const auto few = VortaneSimulation::makeInitialDriftBodies(narrow);
    ASSERT_EQ(few.size(), 7u);
    for (std::size_t i = 0; i < few.size(); ++i) {
        EXPECT_EQ(few[i].id, static_cast<std::int64_t>(i));
        // Pulled in towards the ring centre where the corner does not hold them.
        EXPECT_TRUE(narrow.contains(few[i].position, 0)) << i;
    }
    const auto clamped = VortaneSimulation::makeInitialEnemies(VortaneBalance::standard(), narrow);
    const VortaneRouteRing seg6 = narrow.routeRing(6, 0.52);
    EXPECT_NEAR(clamped[2].position.z, seg6.center.z, 1e-9);
    // Level and heading +z: no turn at all.
    EXPECT_NEAR(clamped[0].orientation.w, 1, 1e-12);
    EXPECT_NEAR(length(rotate({0, 0, 1}, facing({1, 0, 0})) - VortaneVector{1, 0, 0}), 0, 1e-12);

    EXPECT_LE(VortaneEnemy::faceIndex({0, 0, 1}), 5);
    EXPECT_GE(VortaneEnemy::faceIndex({0, 0, -1}), 6);
    EXPECT_EQ(VortaneEnemy::faceIndex({}), 0);
    EXPECT_NEAR(length(VortaneEnemy::hullPoints(1)[0] - VortaneVector{0, 0, 0.985}), 0, 1e-15);
}

TEST(VortaneEnemyTest, PatrolEngageChargeAndFire) {
    // Variant by id: charge 0.42, 0.7, 0.52 s; cooldown 0.9, 1.06, 1.22 s at full energy.
    const double charge[] = {0.42, 0.7, 0.52};
    const double cooldown[] = {0.9, 1.06, 1.22};
    for (std::int64_t id = 0; id < 3; ++id) {
        VortaneSimulation sim = emptyCorridor();
        sim.enemies = {drone(id, {0, 0, 20}, facing({0, 0, -1}))};
        int firstShot = -1;
        for (int step = 0; step < 400 && firstShot < 0; ++step) {
            sim.updateEnemies(dt);
            if (!sim.bolts.empty()) firstShot = step + 1;
        }
        ASSERT_GT(firstShot, 0) << id;
        EXPECT_NEAR(firstShot * dt, charge[id], 1.5 * dt) << id;
        EXPECT_NEAR(sim.enemies[0].fireCooldown, cooldown[id], 1e-9) << id;
        const VortaneBolt& b = sim.bolts[0];
        EXPECT_TRUE(b.hostile);
        EXPECT_EQ(b.damage, 12);
        EXPECT_EQ(b.life, 2.25);
        // An empty craft makes the drones wait 1.35 times as long.
        sim.energy = 0;
        sim.enemies[0].fireCooldown = 0;
        sim.enemies[0].attackCharge = charge[id];
        sim.updateEnemies(dt);
        EXPECT_NEAR(sim.enemies[0].fireCooldown, cooldown[id] * 1.35, 1e-9) << id;
    }

    // 58 m away it patrols and never fires; closer it turns toward the craft.
    for (const double distance : {58.0, 57.9, 40.0}) {
        VortaneSimulation sim = emptyCorridor();
        sim.enemies = {drone(0, {0, 0, distance}, facing({1, 0, 0}))};
        for (int step = 0; step < 480; ++step) sim.updateEnemies(dt);
        const VortaneVector nose = rotate({0, 0, 1}, sim.enemies[0].orientation);
        EXPECT_TRUE(sim.bolts.empty()) << distance;
        if (distance >= 58)
            EXPECT_GT(nose.x, 0.5) << "patrols along its own heading";
        else
            EXPECT_LT(nose.z, -0.5) << distance;
    }

    // A destroyed drone is skipped: nothing of it moves on.
    VortaneSimulation sim = emptyCorridor();
    sim.enemies = {drone(0, {0, 0, 20})};
    sim.enemies[0].health = 0;
    const VortaneEnemy before = sim.enemies[0];
    sim.updateEnemies(dt);
    EXPECT_EQ(sim.enemies[0], before);
}

TEST(VortaneEnemyTest, WallsHurtOnlyHardHitsAndDamageShows) {
    // Straight into the right wall at 3 m/s and at 5 m/s (mass 10: 0.81 of health).
    for (const double speed : {3.0, 5.0}) {
        VortaneSimulation sim = emptyCorridor();
        sim.position = {0, 0, -100};  // patrol mode keeps drag small; engaged uses the same bounce
        sim.enemies = {drone(0, {6 - 0.86 * 0.985 * 3.2 - 0.004, 0, 100})};
        sim.enemies[0].mass = 10;
        sim.enemies[0].velocity = {speed, 0, 0};
        sim.position = {0, 0, 80};
        for (int step = 0; step < 6; ++step) sim.updateEnemies(dt);
        const double taken = 18 - sim.enemies[0].health;
        if (speed < 3.6)
            EXPECT_EQ(taken, 0);
        else
            EXPECT_NEAR(taken, (0.5 * 10 * 25 - 70) / 68, 0.05);
        EXPECT_LT(sim.enemies[0].velocity.x, 0) << speed;
        EXPECT_TRUE(sim.trackSnapshot->contains(sim.enemies[0].position, 0));
    }
    // Heavily damaged with no marks: the smoke leaves the tail.
    VortaneSimulation sim = emptyCorridor();
    sim.enemies = {drone(0, {0, 0, 100})};
    sim.enemies[0].health = 4;
    sim.enemies[0].brokenFaceMask = 0x3f;
    for (int step = 0; step < 120; ++step) sim.updateEnemyDamageEffects(0, dt);
    ASSERT_FALSE(sim.smoke.empty());
    EXPECT_LT(sim.smoke[0].position.z, 100 - 0.5 * 3.2);
    EXPECT_TRUE(sim.smoke[0].hostile);
}

TEST(VortaneEnemyDamageTest, MarksFacesDestructionAndChains) {
    VortaneSimulation sim = emptyCorridor();
    sim.enemies = {drone(0, {0, 0, 100})};
    const VortaneVector nose{0, 0, 100 + 3.2};
    sim.damageEnemy(0, 2.25, nose, {0, 0, -1}, 1);
    const VortaneEnemy& e = sim.enemies[0];
    ASSERT_EQ(e.damageMarks.size(), 1u);
    EXPECT_NEAR(e.damageMarks[0].radius, 0.27375, 1e-12);
    EXPECT_NEAR(e.damageMarks[0].severity, 0.54, 1e-12);
    EXPECT_EQ(e.brokenFaceMask, 0);
    EXPECT_EQ(e.health, 15.75);
    EXPECT_TRUE(sim.debris.empty());
    // Near the first: the mark deepens, within its caps.
    for (int i = 0; i < 4; ++i) sim.damageEnemy(0, 0.5, nose, {0, 0, -1}, 1);
    ASSERT_EQ(sim.enemies[0].damageMarks.size(), 1u);
    EXPECT_LE(sim.enemies[0].damageMarks[0].severity, 1.6);
    EXPECT_LE(sim.enemies[0].damageMarks[0].radius, 0.48 * 3.2);
    // Ignored: bad index, nothing to take.
    const VortaneEnemy held = sim.enemies[0];
    sim.damageEnemy(3, 5, nose, {}, 1);
    sim.damageEnemy(-1, 5, nose, {}, 1);
    sim.damageEnemy(0, 0, nose, {}, 1);
    sim.damageEnemy(0, std::nan(""), nose, {}, 1);
    EXPECT_EQ(sim.enemies[0], held);

    // At exactly 58 % a light hit still breaks nothing; below it every hit breaks the face.
    for (const bool below : {false, true}) {
        VortaneSimulation s = emptyCorridor();
        s.enemies = {drone(0, {0, 0, 100})};
        s.enemies[0].health = 0.58 * 18 + 1 + (below ? -0.01 : 0);
        s.damageEnemy(0, 1, {0, 3.2, 100}, {0, -1, 0}, 1);
        EXPECT_EQ(s.enemies[0].brokenFaceMask != 0, below);
        EXPECT_EQ(s.debris.size(), below ? 2u : 0u);
        if (below) {
            s.damageEnemy(0, 1, {0, 3.2, 100}, {0, -1, 0}, 1);
            EXPECT_EQ(s.debris.size(), 2u) << "a broken face sheds nothing more";
        }
    }

    // A heavy bolt's damage destroys a fresh drone: face debris, then the wreck.
    VortaneSimulation heavy = emptyCorridor();
    heavy.enemies = {drone(0, {0, 0, 100})};
    heavy.damageEnemy(0, 18, nose, {0, 0, -1}, 2.45);
    EXPECT_EQ(heavy.enemies[0].health, 0);
    EXPECT_EQ(heavy.enemies[0].brokenFaceMask, 4095);
    EXPECT_EQ(heavy.debris.size(), 22u);
    ASSERT_EQ(heavy.explosions.size(), 1u);
    EXPECT_EQ(heavy.explosions[0].radius, 6.4);
    EXPECT_EQ(heavy.smoke.size(), 10u);
    EXPECT_EQ(heavy.aliveEnemyCount(), 0);

    // Three weak drones 5 m apart: the blast of the first runs down the row.
    VortaneSimulation chain = emptyCorridor();
    chain.enemies = {drone(0, {0, 0, 100}), drone(1, {0, 0, 105}), drone(2, {0, 0, 110}), drone(3, {0, 0, 160})};
    for (auto& d : chain.enemies) d.health = 1;
    chain.destroyEnemy(0, {});
    EXPECT_EQ(chain.aliveEnemyCount(), 1);
    EXPECT_GT(chain.enemies[3].health, 0);
    EXPECT_EQ(chain.explosions.size(), 3u);
}

TEST(VortaneEnemyDamageTest, BlastOnTheCraft) {
    VortaneSimulation sim = emptyCorridor();
    const double s = 1 - (6 - 0.66) / 6.4;
    EXPECT_NEAR(sim.applyBlastToPlayer(true, {0, 0, 6}, 6.4, 46, 12.5), 46 * s * s * (3 - 2 * s), 1e-9);
    EXPECT_LT(sim.energy, 100);
    EXPECT_LT(sim.velocity.z, 0);
    // Behind a wall, or out of reach: nothing.
    VortaneSimulation walled = emptyCorridor();
    placeCraft(walled, {5, 0, 50});
    EXPECT_EQ(walled.applyBlastToPlayer(true, {8, 0, 50}, 6.4, 46, 12.5), 0);
    EXPECT_EQ(walled.applyBlastToPlayer(true, {0, 0, 57.1}, 6.4, 46, 12.5), 0);
    EXPECT_EQ(walled.energy, 100);
}

TEST(VortaneEnemyContactTest, PairsCraftAndBrokenHulls) {
    // Side by side, 0.12 into each other, closing at 3 then 7 m/s: damage only past 3.2 m/s along the normal.
    for (const double closing : {3.0, 7.0}) {
        VortaneSimulation sim = emptyCorridor();
        sim.enemies = {drone(0, {-2.65, 0, 100}), drone(1, {2.65, 0, 100})};
        for (auto& d : sim.enemies) d.mass = 10;
        sim.enemies[0].velocity = {closing / 2, 0, 0};
        sim.enemies[1].velocity = {-closing / 2, 0, 0};
        const auto c = sim.enemies[0].contact(sim.enemies[1]);
        ASSERT_TRUE(c);
        EXPECT_GT(c->normal.x, 0) << "from the first toward the second";
        const double S = dot(c->normal, sim.enemies[1].velocity - sim.enemies[0].velocity);
        sim.resolveEnemyContacts();
        EXPECT_FALSE(sim.sparks.empty());
        EXPECT_LT(sim.enemies[0].position.x, -2.65);
        EXPECT_GT(dot(c->normal, sim.enemies[1].velocity - sim.enemies[0].velocity), 0) << "they part";
        const double taken = S < -3.2 ? std::clamp((0.5 * 5 * S * S - 28) / 34, 0.25, 3.6) : 0;
        EXPECT_EQ(taken > 0, closing > 5);
        EXPECT_NEAR(18 - sim.enemies[0].health, taken, 1e-9);
        EXPECT_NEAR(18 - sim.enemies[1].health, taken, 1e-9);
    }

    // Ramming the nose at 10 m/s: the craft takes 10.5 and the drone 3.5; at 2.6 m/s nothing.
    for (const double speed : {2.6, 10.0}) {
        VortaneSimulation sim = emptyCorridor();
        sim.enemies = {drone(0, {0, 0, 100})};
        placeCraft(sim, {0, 0, 100 + 0.985 * 3.2 + 0.6}, {0, 0, -speed});
        sim.resolveEnemyContacts();
        EXPECT_NEAR(100 - sim.energy, speed > 2.6 ? 10.5 : 0, 1e-9) << speed;
        EXPECT_NEAR(18 - sim.enemies[0].health, speed > 2.6 ? 3.5 : 0, 1e-9) << speed;
        EXPECT_GT(sim.position.z, 100 + 0.985 * 3.2 + 0.6);
        EXPECT_GT(sim.velocity.z, -speed);
    }
    // Every face gone: the craft passes through.
    VortaneSimulation hollow = emptyCorridor();
    hollow.enemies = {drone(0, {0, 0, 100})};
    hollow.enemies[0].brokenFaceMask = 4095;
    placeCraft(hollow, {0, 0, 100 + 2.5});
    EXPECT_FALSE(hollow.playerContact(hollow.enemies[0]));

    // Pushed toward a wall, the craft stops with its hull 0.006 short of it.
    VortaneSimulation walled = emptyCorridor();
    const double reach = VortaneHullProximity::supportPoint({1, 0, 0}).x;
    placeCraft(walled, {6 - reach - 0.5, 0, 100});
    EXPECT_NEAR(walled.clipPlayerPush({1, 0, 0}).x, 0.5 - 0.006, 1e-9);
    EXPECT_EQ(walled.clipPlayerPush({-1, 0, 0}), (VortaneVector{-1, 0, 0}));
    EXPECT_EQ(walled.clipPlayerPush({1e-10, 0, 0}), (VortaneVector{1e-10, 0, 0}));

    // The reactor: a drone in its hull is pushed out along the normal away from it.
    VortaneSimulation core = emptyCorridor();
    core.reactorPosition = {0, 0, 100};
    const auto touching = core.reactorContact(drone(0, {0, 0, 104}));
    ASSERT_TRUE(touching);
    EXPECT_GT(touching->normal.z, 0.5);
    EXPECT_GT(touching->depth, 0);
    EXPECT_FALSE(core.reactorContact(drone(0, {0, 0, 106})));

    // Collision boxes 0.003 apart still count as touching.
    VortaneEnemy a = drone(0, {0, 0, 0});
    VortaneEnemy b = drone(1, {2 * 0.86 * 0.985 * 3.2 + 0.0029, 0, 0});
    EXPECT_TRUE(a.collisionBoxesOverlap(b));
    b.position.x += 0.002;
    EXPECT_FALSE(a.collisionBoxesOverlap(b));
}

TEST(VortaneWeaponTest, AimAssistRecoilAndShotCast) {
    VortaneSimulation sim = emptyCorridor();
    placeCraft(sim, {0, 0, 50});
    const VortaneBolt straight = sim.makePlayerBolt(VortaneWeapon::pulse);
    EXPECT_EQ(straight.position, (VortaneVector{0, 0, 50.82}));
    EXPECT_NEAR(straight.velocity.z, 680 / 3.6, 1e-9);
    EXPECT_NEAR(straight.velocity.x, 0, 1e-12);
    // 5 degrees off the nose with a clear line: bent by exactly 0.0593 rad toward it.
    const double off = 5 * std::numbers::pi / 180;
    sim.enemies = {drone(0, {40 * std::sin(off), 0, 50.82 + 40 * std::cos(off)})};
    for (const VortaneWeapon w : {VortaneWeapon::pulse, VortaneWeapon::heavy}) {
        const VortaneBolt bent = sim.makePlayerBolt(w);
        EXPECT_NEAR(std::acos(normalized(bent.velocity).z), 0.0593, 1e-9);
        EXPECT_GT(bent.velocity.x, 0);
    }
    // Behind the wall, beyond 74 m or outside the cone: straight again.
    const double behind = 5.5 * std::numbers::pi / 180;
    sim.enemies[0].position = {70 * std::sin(behind), 0, 50.82 + 70 * std::cos(behind)};
    ASSERT_GT(sim.enemies[0].position.x, 6);
    EXPECT_NEAR(sim.makePlayerBolt(VortaneWeapon::pulse).velocity.x, 0, 1e-12);
    sim.enemies[0].position = {0.5, 0, 130};
    EXPECT_NEAR(sim.makePlayerBolt(VortaneWeapon::pulse).velocity.x, 0, 1e-12);
    sim.enemies[0].position = {20, 0, 70};
    EXPECT_NEAR(sim.makePlayerBolt(VortaneWeapon::pulse).velocity.x, 0, 1e-12);

    // Heavy recoil takes 0.3 m/s off; a pulse shot nothing. One shot per interval.
    sim.enemies.clear();
    VortaneInput fire;
    fire.fire = true;
    fire.weapon = VortaneWeapon::heavy;
    sim.firePlayerWeapon(fire);
    EXPECT_NEAR(sim.velocity.z, -0.3, 1e-12);
    EXPECT_EQ(sim.muzzleFlash, 1.42);
    sim.firePlayerWeapon(fire);
    EXPECT_EQ(sim.bolts.size(), 1u);
    sim.playerFireCooldown = 0;
    fire.weapon = VortaneWeapon::pulse;
    sim.firePlayerWeapon(fire);
    EXPECT_NEAR(sim.velocity.z, -0.3, 1e-12);
    EXPECT_NEAR(sim.playerFireCooldown, 0.102, 1e-12);

    // Sphere segments: a zero-length one hits only from inside; one from inside hits at its start.
    EXPECT_TRUE(segmentSphereHit({0, 0, 0.5}, {0, 0, 0.5}, {}, 1));
    EXPECT_FALSE(segmentSphereHit({0, 0, 1.5}, {0, 0, 1.5}, {}, 1));
    EXPECT_EQ(*segmentSphereHit({0, 0, 0.5}, {0, 0, 5}, {}, 1), (VortaneVector{0, 0, 0.5}));
    EXPECT_EQ(*segmentSphereHit({0, 0, -5}, {0, 0, 5}, {}, 1), (VortaneVector{0, 0, -1}));

    // Cast order: the nearest wins; a tie goes to the wall; a fallen reactor lets shots pass.
    VortaneSimulation cast = emptyCorridor();
    cast.driftBodies = VortaneSimulation::makeInitialDriftBodies(*builtInTrack());
    cast.driftBodies.resize(1);
    cast.driftBodies[0].position = {0, 0, 80};
    cast.driftBodies[0].velocity = {};
    cast.enemies = {drone(0, {0, 0, 120})};
    auto hit = cast.castShot({0, 0, 60}, {0, 0, 140}, 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->target, VortaneSimulation::ShotTarget::drift(0));
    EXPECT_EQ(cast.castShot({0, 0, 80}, {0, 0, 90}, 0)->fraction, 0);
    cast.driftBodies.clear();
    hit = cast.castShot({0, 0, 60}, {0, 0, 140}, 0);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->target, VortaneSimulation::ShotTarget::enemy(0));
    EXPECT_NEAR(hit->point.z, 120 - 0.82 * 0.985 * 3.2, 1e-9);
    EXPECT_EQ(cast.castShot({0, 0, 60}, {12, 0, 60}, 0)->target, VortaneSimulation::ShotTarget::wall());
    cast.enemies.clear();
    cast.reactorPosition = {0, 0, 100};
    EXPECT_EQ(cast.castShot({0, 0, 60}, {0, 0, 140}, 0)->target, VortaneSimulation::ShotTarget::reactor());
    cast.reactorDestroyed = true;
    EXPECT_FALSE(cast.castShot({0, 0, 60}, {0, 0, 140}, 0));
}

TEST(VortaneBoltTest, SidesImpactsAndTheReactor) {
    VortaneSimulation sim = emptyCorridor();
    placeCraft(sim, {0, 0, 50});
    sim.enemies = {drone(0, {0, 0, 60})};
    VortaneBolt hostile;
    hostile.position = {0, 0, 56};
    hostile.velocity = {0, 0, -22.5};
    hostile.life = 2.25;
    hostile.hostile = true;
    hostile.damage = 12;
    hostile.impulseStrength = 0.82;
    hostile.visualScale = 0.9;
    // Through its own drone's hull it flies on; it stops in the craft.
    VortaneBolt own = hostile;
    own.position = {0, 0, 61};
    sim.bolts = {hostile, own};
    for (int step = 0; step < 120 && !sim.bolts.empty(); ++step) sim.updateBolts(dt);
    EXPECT_LT(sim.energy, 100);
    EXPECT_EQ(sim.enemies[0].health, 18);
    EXPECT_EQ(sim.impacts.size(), 2u) << "both stopped in the craft";

    // Into the wall it stops on it; a path ending outside clips to 0.08 inside (to 1/4096 of the step).
    VortaneSimulation wall = emptyCorridor();
    hostile.position = {5.5, 0, 100};
    hostile.velocity = {240, 0, 0};
    wall.bolts = {hostile};
    wall.updateBolts(dt);
    EXPECT_TRUE(wall.bolts.empty());
    ASSERT_EQ(wall.impacts.size(), 1u);
    EXPECT_NEAR(wall.impacts[0].position.x, 6, 1e-5);
    EXPECT_FALSE(wall.sparks.empty());
    EXPECT_NEAR(wall.clipToTunnel({5.5, 0, 100}, {6.5, 0, 100}).x, 6 - 0.08, 1.0 / 4096);
    EXPECT_EQ(wall.clipToTunnel({7, 0, 100}, {5, 0, 100}), (VortaneVector{7, 0, 100}));
    // Unhit, it fades after its life: about 50 m.
    VortaneSimulation far = emptyCorridor();
    hostile.position = {0, 0, 100};
    hostile.velocity = {0, 0, 22.5};
    far.bolts = {hostile};
    int steps = 0;
    while (!far.bolts.empty() && steps < 1000) {
        far.updateBolts(dt);
        ++steps;
    }
    EXPECT_NEAR(steps * dt, 2.25, 2 * dt);
    EXPECT_TRUE(far.impacts.empty());

    // The reactor: no damage while a drone lives, then six pulse bolts or one heavy.
    for (const bool heavy : {false, true}) {
        VortaneSimulation r = emptyCorridor();
        placeCraft(r, {0, 0, 60});
        r.reactorPosition = {0, 0, 80};
        r.enemies = {drone(0, {0, 3, 200})};
        VortaneInput in;
        in.fire = true;
        in.weapon = heavy ? VortaneWeapon::heavy : VortaneWeapon::pulse;
        const auto shoot = [&] {
            r.playerFireCooldown = 0;
            r.firePlayerWeapon(in);
            for (int k = 0; k < 60 && !r.bolts.empty(); ++k) r.updateBolts(dt);
        };
        shoot();
        EXPECT_EQ(r.reactorHealth, 12);
        EXPECT_FALSE(r.sparks.empty());
        r.enemies[0].health = 0;
        int shots = 0;
        while (!r.reactorDestroyed && shots < 20) {
            shoot();
            ++shots;
        }
        EXPECT_EQ(shots, heavy ? 1 : 6);
        EXPECT_EQ(r.reactorHealth, heavy ? -6 : -1.5);
    }
}

TEST(VortaneDriftBodyTest, FloatPushCollideBreak) {
    VortaneSimulation sim = emptyCorridor();
    sim.driftBodies = VortaneSimulation::makeInitialDriftBodies(*builtInTrack());
    sim.driftBodies.resize(2);
    for (auto& b : sim.driftBodies) {
        b.velocity = b.angularVelocity = {};
    }
    // Without cohesion there is no pull home.
    VortaneDriftBody& loose = sim.driftBodies[0];
    loose.homePosition = {0, 0, 100};
    loose.position = {0, 0, 104};
    loose.cohesion = 0.015;
    sim.driftBodies[1].position = sim.driftBodies[1].homePosition = {0, 3, 200};
    sim.position = {0, 0, -100};
    for (int step = 0; step < 240; ++step) sim.updateDriftBodies(dt);
    EXPECT_GT(sim.driftBodies[0].position.z, 103.9);
    sim.driftBodies[0].cohesion = 0.82;
    for (int step = 0; step < 240; ++step) sim.updateDriftBodies(dt);
    EXPECT_LT(sim.driftBodies[0].position.z, 103.8);

    // The craft's wake pushes it away and wears its cohesion.
    sim.driftBodies[0].position = {0, 0, 100};
    sim.driftBodies[0].velocity = {};
    sim.position = {0, 0, 98};
    sim.velocity = {0, 0, 40};
    const double cohesion = sim.driftBodies[0].cohesion;
    sim.updateDriftBodies(dt);
    EXPECT_GT(sim.driftBodies[0].velocity.z, 0);
    EXPECT_LT(sim.driftBodies[0].cohesion, cohesion);

    // Rammed at 10 m/s: 0.78 of health.
    VortaneSimulation ram = emptyCorridor();
    ram.driftBodies = sim.driftBodies;
    ram.driftBodies[0].position = {0, 0, 100.9};
    ram.driftBodies[0].velocity = {};
    ram.driftBodies[0].health = 2.4;
    placeCraft(ram, {0, 0, 100}, {0, 0, 10});
    ram.resolveDriftBodyContacts();
    EXPECT_NEAR(ram.driftBodies[0].health, 2.4 - 0.78, 1e-9);
    EXPECT_TRUE(ram.driftBodies[0].alive);
    EXPECT_GT(ram.driftBodies[0].velocity.z, 10);
    // A drone at 8 m/s: 0.36 to the body, the drone barely moves.
    ram.driftBodies[0].velocity = {};
    ram.driftBodies[0].position = {0, 0, 150};
    ram.position = {0, 0, 0};
    ram.enemies = {drone(0, {0, 0, 150 - 3.2 - 0.4})};
    ram.enemies[0].velocity = {0, 0, 8};
    const double health = ram.driftBodies[0].health;
    ram.resolveDriftBodyContacts();
    EXPECT_NEAR(health - ram.driftBodies[0].health, 0.36, 1e-9);
    EXPECT_NEAR(ram.enemies[0].velocity.z, 8 - 0.48, 1e-9);
    // Two bodies: pushed apart by mass; 46 % of the closing speed stays.
    VortaneSimulation pair = emptyCorridor();
    pair.driftBodies = sim.driftBodies;
    pair.driftBodies[0].position = {0, 0, 100};
    pair.driftBodies[1].position = {0, 0, 100.5};
    pair.driftBodies[0].velocity = {0, 0, 1};
    pair.driftBodies[1].velocity = {0, 0, -1};
    pair.resolveDriftBodyContacts();
    EXPECT_NEAR(pair.driftBodies[1].velocity.z - pair.driftBodies[0].velocity.z, -2 * 0.46, 1e-9);
    EXPECT_GE(pair.driftBodies[1].position.z - pair.driftBodies[0].position.z,
              pair.driftBodies[0].radius + pair.driftBodies[1].radius - 1e-9);
    // Broken: five pieces, and it stays broken.
    pair.damageDriftBody(0, 5, {0, 0, 1});
    EXPECT_FALSE(pair.driftBodies[0].alive);
    EXPECT_EQ(pair.debris.size(), 5u);
    pair.damageDriftBody(0, 5, {0, 0, 1});
    EXPECT_EQ(pair.debris.size(), 5u);
    EXPECT_FALSE(pair.driftBodyHit({0, 0, 90}, {0, 0, 110}) && pair.driftBodyHit({0, 0, 90}, {0, 0, 110})->index == 0);
}

// Every number of the fight that a replay must reproduce, as bits.
std::vector<std::uint64_t> fightPrint(const VortaneSimulation& s) {
    std::vector<std::uint64_t> out;
    const auto add = [&](double v) { out.push_back(std::bit_cast<std::uint64_t>(v)); };
    const auto vec = [&](const VortaneVector& v) {
        add(v.x);
        add(v.y);
        add(v.z);
    };
    vec(s.position);
    vec(s.velocity);
    add(s.energy);
    add(s.reactorHealth);
    for (const auto& e : s.enemies) {
        vec(e.position);
        vec(e.velocity);
        add(e.health);
        add(e.orientation.w);
        out.push_back(e.brokenFaceMask);
    }
    for (const auto& b : s.bolts) vec(b.position);
    for (const auto& b : s.driftBodies) {
        vec(b.position);
        add(b.health);
    }
    out.push_back(s.debris.size());
    out.push_back(s.sparks.size());
    return out;
}

struct FightRun {
    std::vector<std::vector<std::uint64_t>> prints;
    std::optional<VortaneSimulation> end;
};

// The fight script: for each target in turn the craft is set 14 m short of it, facing it, and
// fires heavy bolts for 90 fixed steps; then the reactor; then the exit.
FightRun fight() {
    FightRun run;
    run.end = makeSimulation(builtInTrack());
    VortaneSimulation& sim = *run.end;
    VortaneInput fire;
    fire.fire = true;
    fire.weapon = VortaneWeapon::heavy;
    const auto engage = [&](const VortaneVector& target, const VortaneVector& approach) {
        const VortaneVector from = target - approach * 14;
        placeCraft(sim, from, {}, facing(target - from));
        for (int step = 0; step < 90; ++step) {
            sim.advanceFixedStep(fire, dt);
            run.prints.push_back(fightPrint(sim));
        }
    };
    for (std::size_t i = 0; i < sim.enemies.size(); ++i) {
        const VortaneEnemy& e = sim.enemies[i];
        if (e.health > 0) engage(e.position, e.patrolForward);
    }
    const auto& track = *sim.trackSnapshot;
    const VortaneVector along = track.rings[static_cast<std::size_t>(track.nearestRingIndex(sim.reactorPosition))].tangent;
    engage(sim.reactorPosition, along);
    const VortaneRouteRing& exit = track.rings[static_cast<std::size_t>(track.startLineRingIndex)];
    placeCraft(sim, sim.exitPosition - exit.tangent * 1, {}, facing(exit.tangent));
    for (int step = 0; step < 10; ++step) sim.advanceFixedStep({}, dt);
    return run;
}

TEST(VortaneFightScriptTest, ScriptedFightReplaysBitForBitAndOpensTheExit) {
    const FightRun a = fight();
    const FightRun b = fight();
    ASSERT_EQ(a.prints.size(), b.prints.size());
    for (std::size_t i = 0; i < a.prints.size(); ++i) ASSERT_EQ(a.prints[i], b.prints[i]) << "step " << i;
    const VortaneSimulation& end = *a.end;
    EXPECT_EQ(end.aliveEnemyCount(), 0);
    EXPECT_TRUE(end.reactorDestroyed);
    EXPECT_FALSE(end.gameOver);
    EXPECT_TRUE(end.escaped);
}

TEST(VortaneCombatHostileTest, CrowdsOfDronesAndBolts) {
    VortaneSimulation sim = makeSimulation(builtInTrack());
    const VortaneEnemy model = sim.enemies[0];
    sim.enemies.clear();
    for (int i = 0; i < 200; ++i) {
        VortaneEnemy e = model;
        e.id = i;
        e.position = e.patrolCenter = sim.position;  // every drone on the craft
        sim.enemies.push_back(e);
    }
    for (int i = 0; i < 500; ++i) {
        VortaneBolt b;
        b.position = sim.position + VortaneVector{0, 0, 0.01 * i};
        b.velocity = {std::sin(i) * 30, std::cos(i) * 30, 10};
        b.life = 2;
        b.hostile = i % 2 == 0;
        b.damage = 12;
        b.impulseStrength = 1;
        b.visualScale = 1;
        sim.bolts.push_back(b);
    }
    VortaneInput fire;
    fire.fire = true;
    for (int step = 0; step < 6; ++step) sim.advanceFixedStep(fire, dt);
    ASSERT_TRUE(isFinite(sim.position));
    ASSERT_TRUE(isFinite(sim.velocity));
    for (const auto& e : sim.enemies) {
        ASSERT_TRUE(isFinite(e.position));
        ASSERT_TRUE(isFinite(e.velocity));
        ASSERT_TRUE(std::isfinite(e.health));
    }
    for (const auto& b : sim.bolts) ASSERT_TRUE(isFinite(b.position));
    EXPECT_LE(sim.debris.size(), VortaneSimulation::maximumDebris);
    EXPECT_LE(sim.explosions.size(), VortaneSimulation::maximumExplosions);
}

}  // namespace
}  // namespace tarvello::testing
