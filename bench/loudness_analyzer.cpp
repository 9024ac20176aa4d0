// Integrated loudness plus true peak of the same programme, measured by our
// analyzer (standard precision) and by libebur128, stereo and 5.1 at 48 kHz,
// run in turn and repeated; prints the median wall and processor-time ratios
// after the runs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "VadeziMixer/Engine/LoudnessAnalyzer.h"
#include "VadeziMixer/Engine/WorkerCrew.h"

namespace {

constexpr double kRate = 48000;
constexpr size_t kSeconds = 20;
constexpr size_t kChunkFrames = 4096;

// Built on the first call for a channel count and kept for the whole run, as interleaved samples.
// A std::map never moves its nodes, so a returned reference stays valid when another channel count
// is added later. Nothing locks the map, so call this from one thread. The fixed seed gives every
// run the same samples.
const std::vector<float>& programme(int channels) {
    static std::map<int, std::vector<float>> cache;
    auto& p = cache[channels];
    if (p.empty()) {
        std::mt19937 gen(42);
        std::normal_distribution<float> noise(0, 0.1f);
        const size_t frames = kSeconds * static_cast<size_t>(kRate);
        p.resize(frames * channels);
        for (size_t i = 0; i < frames; ++i) {
            const double t = static_cast<double>(i) / kRate;
            // The integer division gives the second the frame lies in, and every third second,
            // from 0 on, has noise alone: seconds 0, 3, 6 up to 18 of the 20, seven in all.
            const float tone = static_cast<float>(0.3 * std::sin(2 * M_PI * 440 * t) * (i / 48000 % 3 == 0 ? 0 : 1));
            for (int c = 0; c < channels; ++c) p[i * channels + c] = tone + noise(gen);
        }
    }
    return p;
}

std::vector<double> weightsFor(int channels) {
    // Index 3 is the LFE channel, whose weight of 0 keeps it out of the loudness; the last two are
    // the surrounds.
    if (channels == 6) return {1, 1, 1, 0, 1.41, 1.41};
    return std::vector<double>(channels, 1.0);
}

tarvello::LoudnessMeasurement analyze(int channels, const std::shared_ptr<tarvello::WorkerCrew>& crew = nullptr) {
    const auto& p = programme(channels);
    const size_t frames = p.size() / channels;
    tarvello::Analyzer a(channels, kRate, weightsFor(channels), tarvello::LoudnessTruePeakPrecision::standard, crew);
    // The offset counts samples and the length counts frames. 960000 frames make 234 full chunks
    // and a last one of 1536, which std::min keeps inside the buffer.
    for (size_t f = 0; f < frames; f += kChunkFrames) a.process(p.data() + f * channels, std::min(kChunkFrames, frames - f));
    return a.finish();
}

double ebur128(int channels) {
    const auto& p = programme(channels);
    const size_t frames = p.size() / channels;
    const auto weights = weightsFor(channels);
    ebur128_state* st = ebur128_init(channels, static_cast<unsigned long>(kRate), EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK);
    // Turns the weights into libebur128's channel roles so that both sides measure alike: 0
    // becomes unused, 1.41 a surround, 1 a front channel. Several channels may share a role, since
    // only its weight matters here. This has to precede the first frames.
    for (int c = 0; c < channels; ++c)
        ebur128_set_channel(st, c, weights[c] <= 0 ? EBUR128_UNUSED : (weights[c] > 1 ? EBUR128_LEFT_SURROUND : EBUR128_LEFT));
    for (size_t f = 0; f < frames; f += kChunkFrames)
        ebur128_add_frames_float(st, p.data() + f * channels, std::min(kChunkFrames, frames - f));
    double loudness = 0, peak = 0;
    ebur128_loudness_global(st, &loudness);
    // Index 3 counts towards the peak too, although it has no part in the loudness.
    for (int c = 0; c < channels; ++c) {
        double v = 0;
        ebur128_true_peak(st, c, &v);
        peak = std::max(peak, v);
    }
    ebur128_destroy(&st);
    // The sum of a level in LUFS and a linear peak means nothing as a measurement; it only makes
    // the result depend on both.
    return loudness + peak;
}

void BM_Analyzer(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const size_t frames = programme(channels).size() / channels;
    for (auto _ : state) benchmark::DoNotOptimize(analyze(channels));
    // Items are frames, not samples, so the rates for 2 and 6 channels compare directly.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
}

// One thread against libebur128, in turn.
void BM_AnalyzerVsLibebur128(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    programme(channels);  // made before the clock
    tarvello::bench::compareInterleaved(
        state, std::to_string(channels) + " ch, one thread, libebur128",
        [&] { benchmark::DoNotOptimize(analyze(channels)); }, [&] { benchmark::DoNotOptimize(ebur128(channels)); },
        tarvello::bench::roundsOr(7));
}

// The same with a crew of range(1) threads, the caller's included.
void BM_AnalyzerCrew(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const size_t frames = programme(channels).size() / channels;
    // Made before the loop, so starting the threads is not timed.
    const auto crew = std::make_shared<tarvello::WorkerCrew>(static_cast<int>(state.range(1)));
    for (auto _ : state) benchmark::DoNotOptimize(analyze(channels, crew));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * frames));
    state.counters["threads"] = crew->threads();
}

BENCHMARK(BM_Analyzer)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond);
// Wall time, because the processor time the library reports by default is the calling thread's
// alone and would miss the crew's work.
BENCHMARK(BM_AnalyzerCrew)->Args({2, 2})->Args({2, 4})->Args({6, 2})->Args({6, 4})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AnalyzerVsLibebur128)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
}
