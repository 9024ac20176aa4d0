// The racing game's fight: one fixed step with every drone engaged around the craft and a
// full sky of bolts, and one decision of the computer pilot (with and without the racing
// line lookup of the current track), in microseconds.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "Tarvello/Game/VortanePilot.h"
#include "Tarvello/Game/VortaneSimulation.h"

namespace {

using namespace tarvello;

// Holding the pulse trigger keeps 18 bolts in flight (1.75 s life, 0.102 s interval) and nine drones
// at their quickest (0.42 s charge, 0.9 s cooldown, 2.25 s life) about 18 more: 40 is the most a
// fight sustains; 256 shows how the step grows with them.

std::shared_ptr<const VortaneTrack::Snapshot> builtInTrack() {
    static const auto track = [] {
        if (!VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true))
            std::abort();
        return VortaneTrack::current();
    }();
    return track;
}

// The craft a little into the track, every drone within 30 m of it, bolts of both sides in flight;
// started again every 60 steps (a quarter second) so the bolts stay near their number.
VortaneSimulation engagedFight(std::size_t boltsInFlight) {
    auto made = VortaneSimulation::create(builtInTrack());
    if (!made) std::abort();
    VortaneSimulation sim = std::move(*made);
    const auto& rings = sim.trackSnapshot->rings;
    const VortaneRouteRing& here = rings[40];
    sim.position = sim.previousPresentationPosition = here.center;
    sim.physicsWorld->resetPlayer(sim.position, sim.orientation, {}, {});
    sim.physicsSerial = sim.physicsWorld->mutationSerial;
    sim.energy = 1e9;  // the craft outlives every hit
    for (std::size_t i = 0; i < sim.enemies.size(); ++i) {
        const double side = (static_cast<double>(i % 3) - 1) * 0.4;
        const VortaneRouteRing& at = rings[44 + 2 * i];
        sim.enemies[i].position = sim.enemies[i].patrolCenter = at.center + at.right * (side * at.halfWidth);
        sim.enemies[i].fireCooldown = 0;
        // Nobody falls: the step keeps every drone to handle.
        sim.enemies[i].health = sim.enemies[i].maxHealth = 1e9;
    }
    while (sim.bolts.size() < boltsInFlight) {
        const double k = static_cast<double>(sim.bolts.size());
        VortaneBolt b;
        b.position = here.center + here.tangent * (2 + 0.1 * k) + here.right * std::sin(k);
        b.velocity = here.tangent * (sim.bolts.size() % 2 ? -22.5 : 180.0) + here.up * std::cos(k);
        b.life = 1.5;
        b.hostile = sim.bolts.size() % 2 == 1;
        b.damage = b.hostile ? 12 : 2.25;
        b.impulseStrength = 1;
        b.visualScale = 1;
        sim.bolts.push_back(b);
    }
    return sim;
}

void BM_EngagedFixedStep(benchmark::State& state) {
    const auto bolts = static_cast<std::size_t>(state.range(0));
    VortaneSimulation sim = engagedFight(bolts);
    VortaneInput fire;
    fire.fire = true;
    int steps = 0;
    for (auto _ : state) {
        if (++steps % 60 == 0 || !sim.isLive()) {
            state.PauseTiming();
            sim = engagedFight(bolts);
            state.ResumeTiming();
        }
        sim.advanceFixedStep(fire, VortaneSimulation::fixedStep);
        benchmark::DoNotOptimize(sim.bolts.data());
    }
    state.counters["bolts"] = static_cast<double>(sim.bolts.size());
}
BENCHMARK(BM_EngagedFixedStep)->Arg(40)->Arg(256)->Unit(benchmark::kMicrosecond);

VortaneSensorSample flyingSample(VortanePilot& pilot, const VortaneSimulation& sim) {
    return VortanePilot::sense(sim, nullptr, pilot.ringHint, 1.0 / 60);
}

VortaneSimulation cruising() {
    auto made = VortaneSimulation::create(builtInTrack());
    if (!made) std::abort();
    VortaneSimulation sim = std::move(*made);
    sim.velocity = sim.trackSnapshot->rings[0].tangent * 60;
    return sim;
}

void BM_PilotDecision(benchmark::State& state) {
    const VortaneSimulation sim = cruising();
    VortanePilot pilot = VortanePilot::demo();
    const VortaneSensorSample sample = flyingSample(pilot, sim);
    for (auto _ : state) {
        pilot.decide(sample, pilot.profile.decisionInterval);
        benchmark::DoNotOptimize(pilot.command);
    }
}
BENCHMARK(BM_PilotDecision)->Unit(benchmark::kMicrosecond);

void BM_PilotDecisionGivenLine(benchmark::State& state) {
    const VortaneSimulation sim = cruising();
    VortanePilot pilot = VortanePilot::demo();
    const VortaneSensorSample sample = flyingSample(pilot, sim);
    const VortaneRacingLine line = VortaneRacingLine::current();
    const double spacing = VortaneTrack::currentMeanRingSpacing();
    for (auto _ : state) {
        pilot.decide(sample, pilot.profile.decisionInterval, sim.trackSnapshot->rings, line, spacing);
        benchmark::DoNotOptimize(pilot.command);
    }
}
BENCHMARK(BM_PilotDecisionGivenLine)->Unit(benchmark::kMicrosecond);

// Sensing and deciding, as the view calls it once a frame.
void BM_PilotFrame(benchmark::State& state) {
    const VortaneSimulation sim = cruising();
    VortanePilot pilot = VortanePilot::demo();
    for (auto _ : state) benchmark::DoNotOptimize(pilot.update(sim, 1.0 / 60));
}
BENCHMARK(BM_PilotFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
