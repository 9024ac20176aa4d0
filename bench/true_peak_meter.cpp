// The high-precision true-peak meter (an ideal band-limited reading) beside
// the standard BS.1770 meter and libebur128's true peak, on ten seconds of
// stereo white noise at 48 kHz: the material on which every stretch must be
// read, since its peaks are spread over the whole programme. Prints the ratios.
#include "BenchSupport.h"
#include "TruePeakBench.h"
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cstdio>
#include <random>
#include <vector>

#include "VadeziMixer/Engine/LoudnessAnalyzer.h"

namespace {

constexpr double kMeterRate = 48000;
constexpr size_t kMeterFrames = 10 * 48000;
constexpr size_t kMeterBlock = 4096;

const std::vector<float>& meterProgramme() {
    static const std::vector<float> p = tarvello::bench::stereoNoise(kMeterFrames, 9, 0.25f);
    return p;
}

void meterRun(benchmark::State& state, tarvello::LoudnessTruePeakPrecision precision) {
    const auto& p = meterProgramme();
    for (auto _ : state) {
        tarvello::Analyzer a(2, kMeterRate, std::nullopt, precision);
        for (size_t f = 0; f < kMeterFrames; f += kMeterBlock) a.process(p.data() + f * 2, std::min(kMeterBlock, kMeterFrames - f));
        benchmark::DoNotOptimize(a.finish().truePeakDBTP);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMeterFrames));
}

void BM_HighPrecisionMeter(benchmark::State& state) { meterRun(state, tarvello::LoudnessTruePeakPrecision::high); }
void BM_StandardMeter(benchmark::State& state) { meterRun(state, tarvello::LoudnessTruePeakPrecision::standard); }

void BM_Ebur128Meter(benchmark::State& state) {
    const auto& p = meterProgramme();
    tarvello::bench::runEbur128(state, p.data(), kMeterFrames, static_cast<unsigned long>(kMeterRate), kMeterBlock, EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_I);
}

BENCHMARK(BM_HighPrecisionMeter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardMeter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ebur128Meter)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    if (t.count("BM_HighPrecisionMeter") && t.count("BM_StandardMeter") && t.count("BM_Ebur128Meter")) {
        std::printf("high precision / standard meter: %.2f\n", t.at("BM_HighPrecisionMeter") / t.at("BM_StandardMeter"));
        std::printf("high precision / libebur128: %.2f\n", t.at("BM_HighPrecisionMeter") / t.at("BM_Ebur128Meter"));
    }
    benchmark::Shutdown();
    return 0;
}
