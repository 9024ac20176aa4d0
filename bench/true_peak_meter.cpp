// The high-precision true-peak meter (an ideal band-limited reading) beside
// the standard BS.1770 meter and libebur128's true peak, on ten seconds of
// stereo white noise at 48 kHz, whose peaks are spread over the whole
// programme, and on the same noise limited at -1 dBTP, where every stretch
// reads near the ceiling and the standard pass screens out least, and on a
// programme of tones with loud bursts. Prints the ratios.
#include "BenchSupport.h"
#include "TruePeakBench.h"
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

namespace {

constexpr double kMeterRate = 48000;
constexpr size_t kMeterFrames = 10 * 48000;
constexpr size_t kMeterBlock = 4096;

const std::vector<float>& meterProgramme() {
    static const std::vector<float> p = tarvello::bench::stereoNoise(kMeterFrames, 9, 0.25f);
    return p;
}

const std::vector<float>& limitedProgramme() {
    static const std::vector<float> p = [] {
        auto x = tarvello::bench::stereoNoise(kMeterFrames, 9, 0.5f);
        tarvello::TruePeakLimiter limiter(kMeterRate, 2, -1.0);
        limiter.process(x);
        return x;
    }();
    return p;
}

// The export bench's programme: two tones over noise with short loud bursts
// every half second, whose blocks the standard pass cannot all screen out.
const std::vector<float>& burstProgramme() {
    static const std::vector<float> p = [] {
        std::mt19937 random(7);
        std::normal_distribution<double> noise(0, 0.01);
        std::vector<float> x(kMeterFrames * 2);
        for (size_t i = 0; i < kMeterFrames; ++i) {
            const double t = double(i) / kMeterRate;
            double v = 0.05 * std::sin(2 * M_PI * 220 * t) + 0.03 * std::sin(2 * M_PI * 331 * t);
            if (i % 24000 < 96) v += 0.3 * std::sin(2 * M_PI * 1000 * t);
            for (int c = 0; c < 2; ++c) x[2 * i + c] = static_cast<float>(v + noise(random));
        }
        return x;
    }();
    return p;
}

void meterRun(benchmark::State& state, tarvello::LoudnessTruePeakPrecision precision,
              const std::vector<float>& p = meterProgramme()) {
    for (auto _ : state) {
        tarvello::Analyzer a(2, kMeterRate, std::nullopt, precision);
        for (size_t f = 0; f < kMeterFrames; f += kMeterBlock) a.process(p.data() + f * 2, std::min(kMeterBlock, kMeterFrames - f));
        benchmark::DoNotOptimize(a.finish().truePeakDBTP);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kMeterFrames));
}

void BM_HighPrecisionMeter(benchmark::State& state) { meterRun(state, tarvello::LoudnessTruePeakPrecision::high); }
void BM_StandardMeter(benchmark::State& state) { meterRun(state, tarvello::LoudnessTruePeakPrecision::standard); }
void BM_HighPrecisionMeterLimited(benchmark::State& state) {
    meterRun(state, tarvello::LoudnessTruePeakPrecision::high, limitedProgramme());
}
void BM_StandardMeterLimited(benchmark::State& state) {
    meterRun(state, tarvello::LoudnessTruePeakPrecision::standard, limitedProgramme());
}

void BM_HighPrecisionMeterBursts(benchmark::State& state) {
    meterRun(state, tarvello::LoudnessTruePeakPrecision::high, burstProgramme());
}
void BM_StandardMeterBursts(benchmark::State& state) {
    meterRun(state, tarvello::LoudnessTruePeakPrecision::standard, burstProgramme());
}

void BM_Ebur128Meter(benchmark::State& state) {
    const auto& p = meterProgramme();
    tarvello::bench::runEbur128(state, p.data(), kMeterFrames, static_cast<unsigned long>(kMeterRate), kMeterBlock, EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_I);
}

BENCHMARK(BM_HighPrecisionMeter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardMeter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ebur128Meter)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HighPrecisionMeterLimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardMeterLimited)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HighPrecisionMeterBursts)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StandardMeterBursts)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const auto& t = reporter.times;
    if (t.count("BM_HighPrecisionMeter") && t.count("BM_StandardMeter") && t.count("BM_Ebur128Meter")) {
        std::printf("high precision / standard meter: %.2f\n", t.at("BM_HighPrecisionMeter") / t.at("BM_StandardMeter"));
        std::printf("high precision / libebur128: %.2f\n", t.at("BM_HighPrecisionMeter") / t.at("BM_Ebur128Meter"));
        std::printf("high precision x real time: %.0f\n", 1000.0 * kMeterFrames / kMeterRate / t.at("BM_HighPrecisionMeter"));
    }
    if (t.count("BM_HighPrecisionMeterLimited") && t.count("BM_StandardMeterLimited"))
        std::printf("limited: high precision / standard meter: %.2f\n",
                    t.at("BM_HighPrecisionMeterLimited") / t.at("BM_StandardMeterLimited"));
    if (t.count("BM_HighPrecisionMeterBursts") && t.count("BM_StandardMeterBursts"))
        std::printf("bursts: high precision / standard meter: %.2f\n",
                    t.at("BM_HighPrecisionMeterBursts") / t.at("BM_StandardMeterBursts"));
    benchmark::Shutdown();
    return 0;
}
