#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "Game/SimulationFixtures.h"

namespace tarvello::testing {
namespace {

// Flies the craft through ring `index` (from 1 m behind to 1 m in front), `lateral` of its half width off centre.
void crossRing(VortaneSimulation& sim, std::int64_t index, double lateral = 0, bool backwards = false) {
    const VortaneRouteRing& ring = sim.trackSnapshot->rings[static_cast<std::size_t>(index)];
    const VortaneVector side = ring.right * (lateral * ring.halfWidth);
    VortaneVector from = ring.center - ring.tangent + side;
    VortaneVector to = ring.center + ring.tangent + side;
    if (backwards) std::swap(from, to);
    sim.position = to;
    sim.updateRaceProgress(from, to);
}

// The rings a lap must pass after the start, in the order they come.
std::vector<std::int64_t> lapGates(const VortaneTrack::Snapshot& t) {
    std::vector<std::int64_t> gates = t.checkpointNodeIndices;
    gates.insert(gates.end(), t.sectorBoundaryRings.begin(), t.sectorBoundaryRings.end());
    const auto n = static_cast<std::int64_t>(t.rings.size());
    const auto after = [&](std::int64_t i) { return (i - t.startLineRingIndex + n) % n; };
    std::sort(gates.begin(), gates.end(), [&](auto a, auto b) { return after(a) < after(b); });
    gates.erase(std::unique(gates.begin(), gates.end()), gates.end());
    return gates;
}

void flyLap(VortaneSimulation& sim, double secondsPerGate = 5, std::int64_t skip = -1) {
    for (const auto gate : lapGates(*sim.trackSnapshot)) {
        sim.raceTime += secondsPerGate;
        if (gate != skip) crossRing(sim, gate);
    }
    sim.raceTime += secondsPerGate;
    crossRing(sim, sim.trackSnapshot->startLineRingIndex);
}

TEST(VortaneRaceProgressTest, CountdownAndStart) {
    VortaneSimulation sim = makeSimulation(builtInTrack());
    const auto& track = *sim.trackSnapshot;
    const VortaneRouteRing& start = track.rings[static_cast<std::size_t>(track.startLineRingIndex)];
    const VortaneVector before = start.center - start.tangent * 100;
    sim.velocity = start.tangent * 20;
    sim.updateRaceProgress(before, before);
    EXPECT_NEAR(sim.countdownSeconds, 5, 1e-9);
    EXPECT_NEAR(sim.distanceToStartLine, 100, 1e-9);
    sim.velocity = {};
    sim.updateRaceProgress(before, before);
    EXPECT_NEAR(sim.countdownSeconds, 200, 1e-9);

    crossRing(sim, track.startLineRingIndex, 0, true);
    EXPECT_FALSE(sim.raceStarted);
    crossRing(sim, track.startLineRingIndex, 0.93);
    EXPECT_FALSE(sim.raceStarted);
    crossRing(sim, track.startLineRingIndex, 0.9);
    EXPECT_TRUE(sim.raceStarted);
    EXPECT_EQ(sim.countdownSeconds, 0);
    EXPECT_EQ(sim.ghostTrace.size(), 1u);
    EXPECT_EQ(sim.lapGeneration, track.generation);
    EXPECT_EQ(sim.hapticPulseSerial, 1u);
    EXPECT_FALSE(vortaneRingIsCrossed(start, start.center, start.center + start.tangent));
}

TEST(VortaneRaceProgressTest, LapsSplitsRecordsAndGhost) {
    VortaneSimulation sim = makeSimulation(builtInTrack());
    const auto& track = *sim.trackSnapshot;
    ASSERT_EQ(track.sectorBoundaryRings.size(), 2u);
    ASSERT_FALSE(track.checkpointNodeIndices.empty());
    crossRing(sim, track.startLineRingIndex);
    sim.ghostTrace.push_back({1, sim.position, {0, 0, 0, 1}});

    // Skipping a checkpoint blocks the lap until the craft comes back through it.
    const std::int64_t skipped = track.checkpointNodeIndices[2];
    flyLap(sim, 5, skipped);
    EXPECT_EQ(sim.lapsCompleted, 0);
    sim.raceTime += 1;
    crossRing(sim, skipped);
    for (std::size_t k = 3; k < track.checkpointNodeIndices.size(); ++k) crossRing(sim, track.checkpointNodeIndices[k]);
    sim.raceTime += 1;
    crossRing(sim, track.startLineRingIndex);
    EXPECT_EQ(sim.lapsCompleted, 1);
    EXPECT_EQ(sim.sectorSerial, 3u);
    ASSERT_TRUE(sim.bestRaceTime);
    EXPECT_EQ(*sim.bestRaceTime, sim.lastLapTime);
    EXPECT_EQ(sim.bestLapSectorTimes.size(), 3u);
    ASSERT_TRUE(sim.lastCompletedLap);
    EXPECT_EQ(sim.completedLapSerial, 1u);
    EXPECT_EQ(sim.lastCompletedLap->version, 2);
    EXPECT_EQ(sim.lastCompletedLap->layoutName, "VORTANE_ORIGINAL");
    EXPECT_EQ(sim.lastCompletedLap->lapTime, sim.lastLapTime);
    EXPECT_EQ(sim.lastCompletedLap->samples.back().time, sim.lastLapTime);
    EXPECT_TRUE(VortaneGhostLap::isUsable(*sim.lastCompletedLap, "VORTANE_ORIGINAL"));
    EXPECT_EQ(sim.raceTime, 0);
    EXPECT_EQ(sim.ghostTrace.size(), 1u);

    // A faster lap: deltas against the best splits; the best is replaced.
    flyLap(sim, 4);
    EXPECT_EQ(sim.lapsCompleted, 2);
    ASSERT_TRUE(sim.lastSectorDelta);
    EXPECT_LT(*sim.lastSectorDelta, 0);
    EXPECT_EQ(*sim.bestRaceTime, sim.lastLapTime);
    EXPECT_EQ(sim.completedLapSerial, 2u);

    // Under the autopilot: counted, but no record and no ghost.
    sim.autopilotEngaged = true;
    sim.restartGhostTrace();
    const double best = *sim.bestRaceTime;
    flyLap(sim, 1);
    EXPECT_EQ(sim.lapsCompleted, 3);
    EXPECT_FALSE(sim.lastLapWasRecordEligible);
    EXPECT_EQ(*sim.bestRaceTime, best);
    EXPECT_EQ(sim.completedLapSerial, 2u);
}

TEST(VortaneRaceProgressTest, TrackChangeMidLapAndEscape) {
    VortaneSimulation sim = makeSimulation(builtInTrack());
    crossRing(sim, sim.trackSnapshot->startLineRingIndex);
    auto changed = std::make_shared<VortaneTrack::Snapshot>(*sim.trackSnapshot);
    changed->generation += 1;
    sim.raceTime = 10;
    crossRing(sim, lapGates(*changed).front());
    sim.trackSnapshot = changed;
    const auto splits = sim.sectorSerial;
    flyLap(sim);
    EXPECT_EQ(sim.lapsCompleted, 0);
    EXPECT_FALSE(sim.lastLapWasRecordEligible);
    EXPECT_EQ(sim.sectorSerial, splits + 2);  // the boundaries, but no final split
    EXPECT_FALSE(sim.lastCompletedLap);
    EXPECT_EQ(sim.lapGeneration, changed->generation);
    flyLap(sim);
    EXPECT_EQ(sim.lapsCompleted, 1);
    EXPECT_TRUE(sim.lastCompletedLap);

    // Splits of 0.05 s or less are dropped.
    const auto serial = sim.sectorSerial;
    sim.recordSectorSplit(sim.sectorStartTime + 0.05);
    EXPECT_EQ(sim.sectorSerial, serial);

    sim.velocity = {1, 2, 3};
    sim.position = sim.exitPosition + VortaneVector{3.1, 0, 0};
    sim.checkEscape();
    EXPECT_FALSE(sim.escaped);
    sim.reactorDestroyed = true;
    sim.boostActive = true;
    sim.checkEscape();
    EXPECT_TRUE(sim.escaped);
    EXPECT_EQ(sim.velocity, VortaneVector{});
    EXPECT_FALSE(sim.boostActive);
}

}  // namespace
}  // namespace tarvello::testing
