// Cost of taking and giving back a task-limiter slot and a media I/O lane under
// contention, beside a plain counting semaphore of the same width. The gates
// add first-come order and cancellation; the semaphore has neither.
#include <benchmark/benchmark.h>

#include <semaphore>
#include <stop_token>

#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Media/MediaIO.h"

namespace {

using tarvello::TaskLimiter;
namespace MediaIO = tarvello::MediaIO;

constexpr int width = 4;

void limiterSlot(benchmark::State& state) {
    static TaskLimiter limiter(width);
    std::stop_source stop;  // a live token, as real callers pass
    for (auto _ : state) {
        benchmark::DoNotOptimize(limiter.acquire(stop.get_token()));
        limiter.release();
    }
}
BENCHMARK(limiterSlot)->ThreadRange(1, 16)->UseRealTime();

void semaphoreSlot(benchmark::State& state) {
    static std::counting_semaphore<> semaphore(width);
    for (auto _ : state) {
        semaphore.acquire();
        semaphore.release();
    }
}
BENCHMARK(semaphoreSlot)->ThreadRange(1, 16)->UseRealTime();

void poolLane(benchmark::State& state) {
    static MediaIO::Pool pool(width);
    std::stop_source stop;
    for (auto _ : state) {
        auto lanes = pool.acquire(1, stop.get_token());
        benchmark::DoNotOptimize(lanes.data());
        pool.release(lanes);
    }
}
BENCHMARK(poolLane)->ThreadRange(1, 16)->UseRealTime();

void semaphoreLane(benchmark::State& state) {
    static std::counting_semaphore<> semaphore(width);
    for (auto _ : state) {
        semaphore.acquire();
        semaphore.release();
    }
}
BENCHMARK(semaphoreLane)->ThreadRange(1, 16)->UseRealTime();

// A whole trip of empty work through a lane: take a lane, hop to its thread, come back.
void laneRunnerTrip(benchmark::State& state) {
    static MediaIO::Pool pool(width);
    for (auto _ : state) benchmark::DoNotOptimize(tarvello::runOnMediaIOLane(pool, {}, [] { return 1; }));
}
BENCHMARK(laneRunnerTrip)->ThreadRange(1, 16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
