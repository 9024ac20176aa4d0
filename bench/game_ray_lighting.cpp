// One CPU ray-lighting pass of the racing game's walls on the built-in track with a
// full field of drones: their hull faces shadow the walls and are lit themselves. Flying,
// every pass is traced; standing still, the settled light needs no pass.
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "Tarvello/Game/VortaneGameCore.h"

namespace {

using namespace tarvello;

void BM_RayLightingPassWithEveryDrone(benchmark::State& state) {
    VortaneTrack::install(VortaneTrack::builtInNodes(), VortaneTrack::builtInLayoutName, 12, true);
    VortaneGameHost host;
    VortaneGameCore core([] {}, host);
    // Drones along the tunnel ahead of the ship, every eighth ring.
    const auto& rings = core.simulation.trackSnapshot->rings;
    core.simulation.enemies.clear();
    for (std::size_t i = 4; i < rings.size() && core.simulation.enemies.size() < static_cast<std::size_t>(state.range(0)); i += 8) {
        VortaneEnemy drone;
        drone.id = static_cast<std::int64_t>(core.simulation.enemies.size());
        drone.position = rings[i].center;
        drone.radius = 1.2;
        drone.health = drone.maxHealth = 18;
        core.simulation.enemies.push_back(drone);
    }
    core.rayLighting = core.trackDerivedCache()->makeRayLighting(static_cast<std::int64_t>(core.simulation.enemies.size()));
    auto& lighting = *core.rayLighting;
    while (!lighting.isBootstrapComplete()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    double clock = 1000;
    const bool still = state.range(1) != 0;
    const auto settle = [&] {
        clock += 1;
        const bool started = lighting.dispatch(true, {}, core.lightingOccluderPoints(), core.lightingSurfaces(),
                                               core.simulation.position, core.simulation.forward(),
                                               core.simulation.reactorPosition, 0.5, clock);
        while (lighting.inFlight()) {
            lighting.collectCompletedResults();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        return started;
    };
    // Standing still: the passes the light needs to settle come before the measured frames.
    for (int i = 0; still && i < 40 && settle(); ++i) {
    }
    std::int64_t passes = 0;
    for (auto _ : state) {
        clock += 1;
        // Flying: the ship a hair further on every pass, so that each pass is traced.
        VortaneVector ship = core.simulation.position;
        if (!still) ship.x += 1e-3 * static_cast<double>(passes % 2);
        passes += lighting.dispatch(true, {}, core.lightingOccluderPoints(), core.lightingSurfaces(), ship,
                                    core.simulation.forward(), core.simulation.reactorPosition, 0.5, clock);
        while (lighting.inFlight()) {
            lighting.collectCompletedResults();
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    state.counters["samples"] = static_cast<double>(lighting.sampleCount);
    state.counters["drones"] = static_cast<double>(core.simulation.enemies.size());
    state.counters["traced"] = static_cast<double>(passes) / static_cast<double>(state.iterations());
}
// Second argument 1: the ship stands still, and passes stop once the light has settled.
BENCHMARK(BM_RayLightingPassWithEveryDrone)->Args({24, 0})->Args({24, 1})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
