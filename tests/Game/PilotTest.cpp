#include <gtest/gtest.h>

#include "Game/SimulationFixtures.h"
#include "Tarvello/Game/VortaneLab.h"
#include "Tarvello/Game/VortanePilot.h"
#include "Tarvello/Game/Tracks/VortaneRacetrackLibrary.h"
#include "support/ScopedEnvironment.h"

namespace tarvello::testing {
namespace {

struct PilotedLap {
    bool completed = false;
    double lapTime = 0;
    bool stayedInside = true;
    double seconds = 0;
};

// Flies the demo pilot on the current track at 60 frames a second until a lap ends.
PilotedLap flyDemoLap(double limitSeconds) {
    PilotedLap out;
    auto sim = VortaneSimulation::create(VortaneTrack::current());
    if (!sim) return out;
    VortanePilot pilot = VortanePilot::demo();
    const int frames = static_cast<int>(limitSeconds * 60);
    for (int f = 0; f < frames && sim->isLive(); ++f) {
        const VortaneInput input = pilot.update(*sim, 1.0 / 60);
        sim->step(input, 1.0 / 60);
        if (!sim->trackSnapshot->contains(sim->position, 0)) out.stayedInside = false;
        if (sim->lapsCompleted >= 1) {
            out.completed = true;
            out.lapTime = sim->lastLapTime;
            break;
        }
        out.seconds = sim->elapsed;
    }
    return out;
}

// Flying level along +z down a tube whose axes are the world's.
VortaneSensorSample levelSample(const VortaneVector& at, std::int64_t ring, double speed) {
    VortaneSensorSample s;
    s.position = at;
    s.ringIndex = ring;
    s.speed = speed;
    s.velocity = {0, 0, speed};
    s.forward = {0, 0, 1};
    s.right = {1, 0, 0};
    s.up = {0, 1, 0};
    s.tunnelUp = {0, 1, 0};
    s.tunnelRight = {1, 0, 0};
    return s;
}

void installBuiltIn() {
    ASSERT_TRUE(VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true));
}

TEST(VortaneLabRandomTest, XorshiftStepsAndDraws) {
    VortaneLabRandom one(1);
    EXPECT_EQ(one.step(), 0x40822041u);
    VortaneLabRandom again(1);
    EXPECT_EQ(again.nextSigned(), static_cast<double>(0x40822041u >> 11) * 0x1.0p-53 * 2 - 1);
    EXPECT_EQ(VortaneLabRandom(0), VortaneLabRandom(0x4d595df4d0f33173ull));
    VortaneLabRandom r(99);
    for (int i = 0; i < 1000; ++i) {
        const double u = r.nextUnit();
        const double s = r.nextSigned();
        const double n = r.nextNoise();
        ASSERT_TRUE(u >= 0 && u <= 1);
        ASSERT_TRUE(s >= -1 && s <= 1);
        ASSERT_TRUE(std::abs(n) <= 1.7322);
    }
}

TEST(VortaneLabWorldTest, SegmentsOfAStraightTubeAndLookups) {
    const auto tube = straightTunnel(100, 8, 6, 5);
    const auto segments = VortaneLabWorld::buildSegments(tube);
    ASSERT_EQ(segments.size(), 4u);
    const char* ids[] = {"DZ_000_STRAIGHT_R000", "DZ_001_STRAIGHT_R027", "DZ_002_STRAIGHT_R054", "DZ_003_STRAIGHT_R081"};
    const std::int64_t ends[] = {27, 54, 81, 99};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(segments[i].id, ids[i]);
        EXPECT_EQ(segments[i].endRing, ends[i]);
        EXPECT_EQ(segments[i].kind, VortaneSegmentKind::straight);
        EXPECT_NEAR(segments[i].length, 8.0 * static_cast<double>(segments[i].endRing - segments[i].startRing), 1e-9);
        EXPECT_GT(segments[i].sightline, 0);
    }
    // A shared boundary ring belongs to the earlier segment.
    EXPECT_EQ(VortaneLabWorld::segment(27, segments)->index, 0);
    EXPECT_EQ(VortaneLabWorld::segment(28, segments)->index, 1);
    EXPECT_FALSE(VortaneLabWorld::segment(100, segments));
    EXPECT_TRUE(VortaneLabWorld::buildSegments(straightTunnel(4, 8, 6, 5)).empty());
    EXPECT_EQ(vortaneSegmentKindFromRaw("BANKED_TURN"), VortaneSegmentKind::bankedTurn);
    EXPECT_FALSE(vortaneSegmentKindFromRaw("banked_turn"));

    // A two-ring turn after ten straight rings splits where it starts, not where it ends
    // (its run is too short); three turning rings split at both ends.
    for (const int turning : {2, 3}) {
        std::vector<VortaneRouteRing> bent;
        VortaneVector at;
        double heading = 0;
        for (int k = 0; k < 40; ++k) {
            const VortaneVector t{std::sin(heading), 0, std::cos(heading)};
            bent.push_back({at, {t.z, 0, -t.x}, {0, 1, 0}, t, 6, 5});
            if (k >= 10 && k < 10 + turning) heading += 0.05;
            at += VortaneVector{std::sin(heading), 0, std::cos(heading)} * 8;
        }
        // The turn angle of ring k is between its tangent and the next one's.
        const auto cut = VortaneLabWorld::buildSegments(VortaneTrack::assemble({}, bent, "BENT", 0, 1));
        ASSERT_GE(cut.size(), 2u);
        EXPECT_EQ(cut[1].startRing, 10);
        EXPECT_EQ(cut.size() > 2 && cut[2].startRing == 10 + turning, turning == 3);
    }

    // The window around the hint wraps; a far point falls back to the full scan.
    const auto rings = straightTunnel(300, 8, 6, 5).rings;
    EXPECT_EQ(VortaneLabWorld::nearestRing(rings[200].center, 5, rings), 200);
    EXPECT_EQ(VortaneLabWorld::nearestRing(rings[297].center, 5, rings), 297);
    EXPECT_EQ(VortaneLabWorld::nearestRing(rings[40].center + VortaneVector{1, 0, 0}, 5, rings), 40);
}

TEST(VortaneLabRoutesTest, KindsSeedsAndWaypointRule) {
    EXPECT_EQ(VortaneLabRoutes::waypoints({10, 30}, 0, 399, 25), (std::vector<std::int64_t>{0, 30}));
    EXPECT_EQ(VortaneLabRoutes::waypoints({10, 500}, 0, 399, 25), (std::vector<std::int64_t>{0, 399}));
    EXPECT_EQ(VortaneLabRoutes::waypoints({10}, 0, 30, 25), (std::vector<std::int64_t>{0, 30}));

    const auto track = straightTunnel(400, 8, 6, 5);
    const auto segments = VortaneLabWorld::buildSegments(track);
    const auto demo = VortaneLabRoutes::route(VortaneRouteKind::hotLap, 20260821, 0, track, segments, 0);
    EXPECT_EQ(demo.id, "ROUTE_HOT_LAP_0000");
    EXPECT_EQ(demo.waypoints, (std::vector<std::int64_t>{0, 99, 198, 297, 390}));
    EXPECT_EQ(demo.lineBias, 0);
    EXPECT_EQ(demo.speedFraction, 1.0);
    EXPECT_EQ(demo.seed, 20260821u);
    EXPECT_EQ(VortaneLabRoutes::route(VortaneRouteKind::hotLap, 1, 0, straightTunnel(100, 8, 6, 5), {}, 0).waypoints,
              (std::vector<std::int64_t>{0, 30, 60, 90}));  // 99 is too close to 90

    const auto reverse = VortaneLabRoutes::route(VortaneRouteKind::reverse, 7, 0, track, segments, 3);
    ASSERT_EQ(reverse.waypoints.size(), 3u);
    EXPECT_GE(reverse.waypoints[1], 93);
    EXPECT_LE(reverse.waypoints[1], 152);
    EXPECT_EQ(reverse.waypoints[2], reverse.waypoints[1] - 70);
    EXPECT_EQ(VortaneLabRoutes::route(VortaneRouteKind::regression, 5, 3, track, segments, 0).id,
              "ROUTE_REGRESSION_BASELINE");

    // Seed 0 is the default state; another seed or index gives another route; the same gives the same.
    for (const VortaneRouteKind kind : allVortaneRouteKinds) {
        const auto a = VortaneLabRoutes::route(kind, 0, 0, track, segments, 0);
        EXPECT_EQ(a, VortaneLabRoutes::route(kind, 0x4d595df4d0f33173ull, 0, track, segments, 0));
        EXPECT_EQ(a, VortaneLabRoutes::route(kind, 0, 0, track, segments, 0));
        EXPECT_EQ(vortaneRouteKindFromRaw(vortaneRouteKindRaw(kind)), kind);
    }
    EXPECT_NE(VortaneLabRoutes::route(VortaneRouteKind::mixed, 11, 0, track, segments, 0).waypoints,
              VortaneLabRoutes::route(VortaneRouteKind::mixed, 12, 0, track, segments, 0).waypoints);
    EXPECT_NE(VortaneLabRoutes::route(VortaneRouteKind::hotLap, 11, 0, track, segments, 0),
              VortaneLabRoutes::route(VortaneRouteKind::hotLap, 11, 1, track, segments, 0));
}

TEST(VortaneLabRoutesTest, EveryKindOverEveryBundledTrackStaysInsideTheTrack) {
    ScopedEnvironment env("TARVELLO_RACETRACKS", "");
    std::vector<std::shared_ptr<const VortaneTrack::Snapshot>> tracks{builtInTrack()};
    for (const auto& [name, label] : VortaneRacetrackLibrary::menuEntries()) {
        const auto loaded = VortaneRacetrackLibrary::loadTrack(name);
        ASSERT_TRUE(loaded) << name;
        tracks.push_back(std::make_shared<const VortaneTrack::Snapshot>(VortaneTrack::assemble(
            loaded->nodes, VortaneTrack::makeRings(loaded->nodes, 3), loaded->layoutName, 0, 3)));
    }
    // 17 rings, the fewest a track may have.
    tracks.push_back(std::make_shared<const VortaneTrack::Snapshot>(straightTunnel(17, 8, 6, 5)));
    for (const auto& track : tracks) {
        const auto segments = VortaneLabWorld::buildSegments(*track);
        const auto n = static_cast<std::int64_t>(track->rings.size());
        const std::int64_t spawn = VortaneLabWorld::nearestRing({}, 0, track->rings);
        for (const VortaneRouteKind kind : allVortaneRouteKinds)
            for (const std::uint64_t seed : {0ull, 1ull, 20260821ull, 0xffffffffffffffffull})
                for (const std::int64_t index : {0, 1, 7}) {
                    const auto r = VortaneLabRoutes::route(kind, seed, index, *track, segments, spawn);
                    ASSERT_GE(r.waypoints.size(), 2u) << track->layoutName;
                    EXPECT_EQ(r.waypoints.front(), spawn);
                    for (const auto w : r.waypoints) ASSERT_TRUE(w >= 0 && w < n) << track->layoutName << " " << r.id;
                    EXPECT_LE(std::abs(r.lineBias), 0.85);
                }
    }
}

TEST(VortanePilotTest, CreationDelayLineAndInputShaping) {
    VortaneRoute back;
    back.waypoints = {120, 40};
    const VortanePilot reverse(VortanePilotProfile::aerobatic(), back, 0);
    EXPECT_EQ(reverse.legDirection, -1);
    EXPECT_EQ(reverse.targetRing, 40);
    EXPECT_EQ(reverse.ringHint, 120);
    EXPECT_EQ(reverse.rng.state, VortaneLabRandom::defaultState);
    EXPECT_EQ(reverse.ambition, 1);
    EXPECT_TRUE(std::isinf(reverse.lastSample.obstacleDistance));
    EXPECT_EQ(reverse.lastSample.segmentIndex, -1);

    VortaneSimulation sim = makeSimulation();
    // Key mode: a steady 0.3 presses the key on three ticks of ten; a steady 1 on every tick.
    VortanePilot keys(VortanePilotProfile::aerobatic(), {}, 5);
    int pressed = 0;
    for (int tick = 0; tick < 10; ++tick) {
        keys.command.pitch = 0.3;
        keys.command.yaw = 1;
        keys.keyTimer = 0;
        keys.decisionTimer = 1e9;  // hold the command
        const VortaneInput in = keys.update(sim, 1.0 / 60);
        pressed += in.pitch == 1;
        EXPECT_EQ(in.yaw, 1);
        EXPECT_FALSE(in.fire);
        EXPECT_EQ(in.weapon, VortaneWeapon::pulse);
    }
    EXPECT_EQ(pressed, 3);

    // Analogue mode moves an axis by at most rate x frame time.
    VortanePilotProfile analogue = VortanePilotProfile::aerobatic();
    analogue.binaryInputs = false;
    VortanePilot smooth(analogue, {}, 5);
    smooth.decisionTimer = 1e9;
    smooth.command.forward = 1;
    EXPECT_NEAR(smooth.update(sim, 1.0 / 60).forward, 0.3, 1e-12);

    // Reaction delay: a decision sees the newest sample at least that old, or the oldest one.
    VortanePilotProfile slow = VortanePilotProfile::aerobatic();
    slow.reactionDelay = 0.105;
    VortanePilot late(slow, {}, 5);
    VortaneSimulation moving = makeSimulation();
    for (int f = 0; f < 30; ++f) {
        moving.elapsed = (f + 1) / 60.0;
        late.update(moving, 1.0 / 60);
        const double expected = std::max(1.0, std::floor((moving.elapsed - 0.105) * 60)) / 60;
        ASSERT_NEAR(late.perceivedSampleTime, expected, 1e-9) << f;
    }
}

TEST(VortanePilotTest, SensingAndDecisions) {
    VortaneSimulation sim = makeSimulation();
    // Speed 10 along the tube: march of 25 m in 3 m steps; the aim ring is two rings ahead.
    sim.velocity = {0, 0, 10};
    auto s = VortanePilot::sense(sim, nullptr, 0, 1.0 / 60);
    EXPECT_EQ(s.ringIndex, 0);
    EXPECT_NEAR(s.forwardClearance, 27, 1e-9);
    EXPECT_NEAR(s.timeToContact, 2.7, 1e-9);
    EXPECT_NEAR(s.clearanceRight, 6 - 0.66, 1e-9);
    sim.velocity = {0, 0, 0.1};
    s = VortanePilot::sense(sim, nullptr, 0, 1.0 / 60);
    EXPECT_EQ(s.forwardClearance, 0);
    EXPECT_TRUE(std::isinf(s.timeToContact));
    // Outside every tunnel: all clearances 0.
    sim.position = {50, 0, 0};
    s = VortanePilot::sense(sim, nullptr, 0, 1.0 / 60);
    EXPECT_EQ(s.minimumClearance, 0);

    // A straight tube with no racing line plans the capped top speed; the built-in profile draws nothing.
    const auto tube = straightTunnel(40, 8, 6, 5);
    VortaneRoute r;
    r.waypoints = {0, 39};
    VortanePilot pilot(VortanePilotProfile::aerobatic(), r, 77);
    VortaneSensorSample here = levelSample({}, 0, 10);
    here.clearanceLeft = here.clearanceRight = here.clearanceUp = here.clearanceDown = 4;
    pilot.decide(here, 1.0 / 240, tube.rings, VortaneRacingLine{}, 8);
    EXPECT_NEAR(pilot.targetSpeed, 94.30555555555556, 1e-9);
    EXPECT_EQ(pilot.rng.state, 77u);
    EXPECT_NEAR(pilot.command.forward, 1, 1e-12);
    // Closing on a wall: speed is limited by the free distance ahead.
    here.timeToContact = 1;
    here.forwardClearance = 20;
    pilot.decide(here, 1.0 / 240, tube.rings, VortaneRacingLine{}, 8);
    EXPECT_NEAR(pilot.targetSpeed, 20 / 1.35, 1e-9);
    // Moving backwards at 5 m/s along the nose: throttle 0.6.
    here.velocity = {0, 0, -5};
    here.speed = 5;
    here.timeToContact = VortaneSensorSample::inf;
    pilot.decide(here, 1.0 / 240, tube.rings, VortaneRacingLine{}, 8);
    EXPECT_NEAR(pilot.command.forward, 0.6, 1e-12);
    // Aim straight behind: a full yaw before damping.
    pilot.targetRing = 0;
    pilot.legDirection = -1;
    here.ringIndex = 20;
    here.position = tube.rings[20].center;
    here.velocity = {};
    here.speed = 0;
    pilot.decide(here, 1.0 / 240, tube.rings, VortaneRacingLine{}, 8);
    EXPECT_EQ(std::abs(pilot.command.yaw), 1);
}

TEST(VortanePilotHostileTest, TinyTracksAndShortRacingLines) {
    // 8 nodes, 2 subdivisions: 17 rings, the fewest a track may have.
    ASSERT_TRUE(VortaneTrack::install(levelCircle(8, 60), "TINY", 2, false));
    ASSERT_EQ(VortaneTrack::current()->rings.size(), 17u);
    for (const VortaneRouteKind kind : allVortaneRouteKinds)
        for (const auto w : VortaneLabRoutes::route(kind, 3, 0).waypoints) ASSERT_TRUE(w >= 0 && w < 17);
    auto sim = VortaneSimulation::create(VortaneTrack::current());
    ASSERT_TRUE(sim);
    VortanePilot pilot = VortanePilot::demo();
    pilot.targetRing = 400;  // beyond the last ring: pulled back
    for (int f = 0; f < 1200; ++f) {
        const VortaneInput in = pilot.update(*sim, 1.0 / 60);
        ASSERT_TRUE(std::isfinite(in.forward) && std::isfinite(in.pitch) && std::isfinite(in.yaw)) << f;
        sim->step(in, 1.0 / 60);
        ASSERT_TRUE(isFinite(sim->position)) << f;
        ASSERT_LE(pilot.targetRing, 16);
        ASSERT_LE(pilot.ringHint, 16);
    }

    // Racing lines of eight points or fewer wrap; an empty one falls back on the corner scan.
    const auto tube = straightTunnel(40, 8, 6, 5);
    for (const std::size_t points : {0u, 1u, 2u, 8u}) {
        VortaneRacingLine line;
        for (std::size_t i = 0; i < points; ++i)
            line.points.push_back({tube.rings[i].center, {0, 0, 1}, 0, 0, 0, 40, 40, VortaneRacingLine::State::accelerate});
        VortanePilot p(VortanePilotProfile::aerobatic(), {}, 9);
        p.targetRing = 39;
        const VortaneSensorSample s = levelSample(tube.rings[30].center, 30, 60);
        p.decide(s, 1.0 / 240, tube.rings, line, 8);
        EXPECT_TRUE(std::isfinite(p.targetSpeed) && p.targetSpeed >= 4) << points;
        EXPECT_TRUE(std::isfinite(p.command.pitch) && std::isfinite(p.command.yaw) && std::isfinite(p.command.roll));
        EXPECT_TRUE(std::isfinite(p.command.strafe) && std::isfinite(p.command.forward));
    }
    installBuiltIn();
}

TEST(VortaneDemoLapTest, DemoPilotFliesALapOfEveryTrackTheSameWayTwice) {
    ScopedEnvironment env("TARVELLO_RACETRACKS", "");
    installBuiltIn();
    const PilotedLap first = flyDemoLap(240);
    ASSERT_TRUE(first.completed) << "stopped after " << first.seconds << " s";
    EXPECT_TRUE(first.stayedInside);
    const PilotedLap second = flyDemoLap(240);
    ASSERT_TRUE(second.completed);
    EXPECT_EQ(first.lapTime, second.lapTime);

    for (const auto& [name, label] : VortaneRacetrackLibrary::menuEntries()) {
        const auto loaded = VortaneRacetrackLibrary::loadTrack(name);
        ASSERT_TRUE(loaded);
        ASSERT_TRUE(VortaneTrack::install(loaded->nodes, loaded->layoutName, 3, false));
        const PilotedLap lap = flyDemoLap(300);
        EXPECT_TRUE(lap.completed) << name << " stopped after " << lap.seconds << " s";
        EXPECT_TRUE(lap.stayedInside) << name;
    }
    installBuiltIn();
}

}  // namespace
}  // namespace tarvello::testing
