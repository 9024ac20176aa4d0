#pragma once

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>
#include <ebur128.h>

namespace tarvello::bench {

// Interleaved stereo Gaussian noise: broadband material with peaks between samples.
inline std::vector<float> stereoNoise(std::size_t frames, unsigned seed, float deviation) {
    std::mt19937 gen(seed);
    std::normal_distribution<float> noise(0, deviation);
    std::vector<float> v(frames * 2);
    for (auto& x : v) x = noise(gen);
    return v;
}

// libebur128 measuring an interleaved stereo programme in blocks of `block`
// frames, the reference the true-peak benches are read beside.
inline void runEbur128(benchmark::State& state, const float* stereo, std::size_t frames, unsigned long rate,
                       std::size_t block, int mode) {
    for (auto _ : state) {
        ebur128_state* st = ebur128_init(2, rate, mode);
        for (std::size_t f = 0; f < frames; f += block)
            ebur128_add_frames_float(st, stereo + f * 2, std::min(block, frames - f));
        double peak = 0;
        ebur128_true_peak(st, 0, &peak);
        benchmark::DoNotOptimize(peak);
        ebur128_destroy(&st);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

}  // namespace tarvello::bench
