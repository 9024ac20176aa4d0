// The true-peak limiter on stereo noise driven 10 dB over a -1 dBTP ceiling at
// 48 kHz, beside libebur128 measuring the true peak of the same programme (the
// meter a delivery check runs over the limiter's output). Prints the ratio.
#include "BenchSupport.h"
#include "TruePeakBench.h"
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cstdio>
#include <random>
#include <vector>

#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace {

constexpr double kRate = 48000;
constexpr size_t kFrames = 10 * 48000;
constexpr size_t kBlock = 4096;

const std::vector<float>& programme() {
    static const std::vector<float> p = tarvello::bench::stereoNoise(kFrames, 5, 1.0f);
    return p;
}

void BM_TruePeakLimiter(benchmark::State& state) {
    std::vector<float> work(programme().size());
    for (auto _ : state) {
        work = programme();
        tarvello::TruePeakLimiter limiter(kRate, 2, -1.0);
        for (size_t f = 0; f < kFrames; f += kBlock)
            limiter.processFrames(work.data() + f * 2, static_cast<int>(std::min(kBlock, kFrames - f)));
        auto tail = limiter.flush();
        benchmark::DoNotOptimize(tail.data());
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kFrames));
}

void BM_Ebur128TruePeak(benchmark::State& state) {
    const auto& p = programme();
    tarvello::bench::runEbur128(state, p.data(), kFrames, static_cast<unsigned long>(kRate), kBlock, EBUR128_MODE_TRUE_PEAK);
}

BENCHMARK(BM_TruePeakLimiter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ebur128TruePeak)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    if (t.count("BM_TruePeakLimiter") && t.count("BM_Ebur128TruePeak"))
        std::printf("limiter / libebur128 true peak: %.2f\n", t.at("BM_TruePeakLimiter") / t.at("BM_Ebur128TruePeak"));
    benchmark::Shutdown();
    return 0;
}
