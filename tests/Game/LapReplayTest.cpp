#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "Game/LapScript.h"
#include "Game/SimulationFixtures.h"
#include "support/TempDir.h"

namespace tarvello::testing {
namespace {

// Every value the step computes that a replay must reproduce, as bits.
std::vector<std::uint64_t> fingerprint(const VortaneSimulation& s) {
    std::vector<std::uint64_t> out;
    const auto add = [&](double v) { out.push_back(std::bit_cast<std::uint64_t>(v)); };
    const auto vec = [&](const VortaneVector& v) {
        add(v.x);
        add(v.y);
        add(v.z);
    };
    vec(s.position);
    vec(s.velocity);
    vec(s.angularVelocity);
    add(s.orientation.x);
    add(s.orientation.y);
    add(s.orientation.z);
    add(s.orientation.w);
    for (const double v : {s.energy, s.boostCharge, s.elapsed, s.accumulator, s.raceTime, s.wallImpact,
                           s.hullMinimumClearance, s.wallContactDuration, s.stabilizationAuthority, s.intent.forward,
                           s.intent.pitch, s.intent.yaw, s.weathervanePitchHold, s.playerScrapeAccumulator,
                           s.countdownSeconds, s.hapticCooldown})
        add(v);
    for (const auto n : {s.hapticPulseSerial, s.nearMissSerial, s.sectorSerial, s.completedLapSerial,
                         static_cast<std::uint64_t>(s.sparks.size()), static_cast<std::uint64_t>(s.debris.size()),
                         static_cast<std::uint64_t>(s.smoke.size()), static_cast<std::uint64_t>(s.ghostTrace.size())})
        out.push_back(n);
    for (const auto& p : s.sparks) vec(p.position);
    for (const auto& p : s.debris) vec(p.position);
    return out;
}

struct ScriptedRun {
    std::vector<std::vector<std::uint64_t>> frames;
    std::optional<VortaneSimulation> end;
};

ScriptedRun fly(const std::vector<ScriptStep>& script) {
    ScriptedRun run;
    run.end = makeSimulation(builtInTrack());
    // The script flies a clear tunnel: it was recorded with no drones or drifting bodies aboard.
    run.end->enemies.clear();
    run.end->driftBodies.clear();
    for (const auto& s : script) {
        for (int f = 0; f < s.frames; ++f) {
            run.end->step(s.input, 1.0 / 60);
            run.frames.push_back(fingerprint(*run.end));
        }
    }
    return run;
}

TEST(VortaneLapReplayTest, ScriptedLapReplaysBitForBitAndBecomesAGhost) {
    const auto script = lapScript();
    ASSERT_GT(script.size(), 100u);
    const ScriptedRun first = fly(script);
    const ScriptedRun second = fly(script);
    ASSERT_EQ(first.frames.size(), second.frames.size());
    for (std::size_t f = 0; f < first.frames.size(); ++f) ASSERT_EQ(first.frames[f], second.frames[f]) << "frame " << f;

    const VortaneSimulation& a = *first.end;
    const VortaneSimulation& b = *second.end;
    ASSERT_EQ(a.lapsCompleted, 1);
    EXPECT_FALSE(a.gameOver);
    ASSERT_TRUE(a.lastCompletedLap);
    ASSERT_TRUE(b.lastCompletedLap);
    EXPECT_EQ(a.lastCompletedLap->samples, b.lastCompletedLap->samples);
    EXPECT_EQ(a.lastCompletedLap->lapTime, b.lastCompletedLap->lapTime);
    const VortaneGhostLap& lap = *a.lastCompletedLap;
    EXPECT_EQ(lap.lapTime, *a.bestRaceTime);
    EXPECT_GT(lap.samples.size(), static_cast<std::size_t>(lap.lapTime * 30) - 2);
    EXPECT_TRUE(VortaneGhostLap::isUsable(lap, VortaneTrack::builtInLayoutName));

    TempDir tmp;
    ASSERT_TRUE(VortaneGhostLap::save(lap, tmp.path()));
    const auto back = VortaneGhostLap::load(VortaneTrack::builtInLayoutName, tmp.path());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, lap);

    for (std::size_t i = 0; i + 1 < lap.samples.size(); ++i) {
        const VortaneGhostSample& s0 = lap.samples[i];
        const VortaneGhostSample& s1 = lap.samples[i + 1];
        const auto at = back->sample(s0.time);
        ASSERT_TRUE(at);
        EXPECT_EQ(at->position, s0.position) << i;
        EXPECT_NEAR(at->orientation.w, s0.orientation[3], 1e-12) << i;
        if (s1.time - s0.time < 1e-6) continue;
        const auto quarter = back->sample(s0.time + 0.25 * (s1.time - s0.time));
        ASSERT_TRUE(quarter);
        const VortaneVector expected = s0.position + (s1.position - s0.position) * 0.25;
        EXPECT_NEAR(length(quarter->position - expected), 0, 1e-9) << i;
    }
    const auto last = back->sample(lap.lapTime);
    ASSERT_TRUE(last);
    EXPECT_NEAR(length(last->position - lap.samples.back().position), 0, 1e-9);
}

}  // namespace
}  // namespace tarvello::testing
