// The racing game's fixed step on the built-in track, flown by the committed lap
// script, beside the physics world's own step from the same states, so the game
// logic's share (intent, rotation, assists, hull probes, contacts, race progress,
// effects) shows as the gap; a minute of scripted play as a fraction of real time; and
// the demo's frame, the computer pilot flying among the drones and drift bodies.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Platform/Bundle/Bundle.h"
#include "Tarvello/Game/VortanePilot.h"
#include "Tarvello/Game/VortaneSimulation.h"

namespace {

using namespace tarvello;

std::vector<VortaneInput> scriptFrames() {
    static const std::vector<VortaneInput> frames = [] {
        std::vector<VortaneInput> out;
        // The tests' committed lap script, found beside the Resources the build
        // tree links to, so that no clone's path is compiled in.
        std::error_code error;
        const auto resources = std::filesystem::canonical(Bundle::resourceDirectory(), error);
        std::ifstream in(resources.parent_path() / "tests/Game/data/vortane-lap-script.txt");
        if (error || !in) throw std::runtime_error("The lap script is missing beside " + resources.string());
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty() || line[0] == '#') continue;
            std::istringstream f(line);
            int count = 0;
            VortaneInput input;
            f >> count >> input.strafe >> input.vertical >> input.forward >> input.pitch >> input.yaw;
            for (int i = 0; f && i < count; ++i) out.push_back(input);
        }
        if (out.empty()) std::abort();
        return out;
    }();
    return frames;
}

std::shared_ptr<const VortaneTrack::Snapshot> builtIn() {
    static const auto track = std::make_shared<const VortaneTrack::Snapshot>(VortaneTrack::assemble(
        VortaneTrack::builtInNodes(), VortaneTrack::makeRings(VortaneTrack::builtInNodes(), 12),
        VortaneTrack::builtInLayoutName, 0, 12));
    return track;
}

VortaneSimulation fresh() {
    auto sim = VortaneSimulation::create(builtIn());
    if (!sim) std::abort();
    // The lap script flies a clear tunnel; the fight has a bench of its own.
    sim->enemies.clear();
    sim->driftBodies.clear();
    return std::move(*sim);
}

// One fixed step of 1/240 s: four per scripted frame, the lap flown again when it ends.
void BM_FixedStep(benchmark::State& state) {
    const auto& frames = scriptFrames();
    VortaneSimulation sim = fresh();
    std::size_t step = 0;
    for (auto _ : state) {
        if (step / 4 >= frames.size()) {
            state.PauseTiming();
            sim = fresh();
            step = 0;
            state.ResumeTiming();
        }
        sim.advanceFixedStep(frames[step / 4], VortaneSimulation::fixedStep);
        ++step;
        benchmark::DoNotOptimize(sim.position);
    }
}
BENCHMARK(BM_FixedStep)->Unit(benchmark::kMicrosecond);

// The physics world alone, driven as the flight model drives it along the same lap.
void BM_PhysicsWorldStepAlone(benchmark::State& state) {
    const auto& frames = scriptFrames();
    VortaneSimulation sim = fresh();
    std::size_t step = 0;
    for (auto _ : state) {
        state.PauseTiming();
        if (step / 4 >= frames.size()) {
            sim = fresh();
            step = 0;
        }
        // The game's step moves the craft along the lap; only the world's step is timed.
        sim.advanceFixedStep(frames[step / 4], VortaneSimulation::fixedStep);
        ++step;
        const VortaneVector target = sim.velocity;
        const VortaneVector spin = sim.right() * sim.angularVelocity.x + sim.up() * sim.angularVelocity.y +
                                   sim.forward() * sim.angularVelocity.z;
        state.ResumeTiming();
        auto r = sim.physicsWorld->step(1, VortaneSimulation::fixedStep, target, spin);
        benchmark::DoNotOptimize(r);
        state.PauseTiming();
        sim.physicsWorld->resetPlayer(sim.position, sim.orientation, sim.velocity, spin);
        sim.physicsSerial = sim.physicsWorld->mutationSerial;
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PhysicsWorldStepAlone)->Unit(benchmark::kMicrosecond);

// 60 s of play at 60 frames a second through the step entry; "realTimeFraction" is
// the wall time it takes divided by the 60 s it simulates.
void BM_MinuteOfPlay(benchmark::State& state) {
    const auto& frames = scriptFrames();
    double seconds = 0;
    for (auto _ : state) {
        state.PauseTiming();
        VortaneSimulation sim = fresh();
        state.ResumeTiming();
        const auto start = std::chrono::steady_clock::now();
        for (std::size_t f = 0; f < 3600; ++f) sim.step(frames[f % frames.size()], 1.0 / 60);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        benchmark::DoNotOptimize(sim.position);
    }
    state.counters["realTimeFraction"] = seconds / static_cast<double>(state.iterations()) / 60.0;
}
BENCHMARK(BM_MinuteOfPlay)->Unit(benchmark::kMillisecond)->Iterations(5);

// One frame of the demo at 60 frames a second: the pilot senses and decides, then four
// fixed steps with the drones and drift bodies of the built-in track; a new lap after 200 s.
void BM_DemoPilotFrame(benchmark::State& state) {
    if (!VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true)) std::abort();
    const auto start = [] {
        auto sim = VortaneSimulation::create(VortaneTrack::current());
        if (!sim) std::abort();
        return std::move(*sim);
    };
    VortaneSimulation sim = start();
    VortanePilot pilot = VortanePilot::demo();
    for (auto _ : state) {
        if (!sim.isLive() || sim.elapsed > 200) {
            state.PauseTiming();
            sim = start();
            pilot = VortanePilot::demo();
            state.ResumeTiming();
        }
        sim.step(pilot.update(sim, 1.0 / 60), 1.0 / 60);
        benchmark::DoNotOptimize(sim.position);
    }
}
BENCHMARK(BM_DemoPilotFrame)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
