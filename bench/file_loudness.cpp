// Loudness of long files from disk: our file measurement beside decoding alone
// (the reader delivering floats and nothing else), beside ffmpeg's ebur128 filter
// and beside libebur128 fed the same decoded samples, for a 48 kHz 24-bit stereo
// WAV and a 5.1 WAV, with one thread and with as many as the processors allowed
// (run it under taskset to choose them); a gain-budget trial beside one render
// through gain and limiter alone, and its output read on the high-precision
// true-peak meter (as the gain budget reads it) beside the standard one; our
// gain budget beside ffmpeg's two-pass
// loudnorm. Prints the time ratios after the runs, then the same pairs run in
// turn and repeated, with the median wall and processor-time ratios.
// TARVELLO_BENCH_MINUTES sets the length of both files (they are written once
// to the temporary folder and kept: delete them after long runs).
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>
#include <ebur128.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Tarvello/Media/Export/AudioExport.h"
#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"
#include "Platform/System/SystemInfo.h"
#include "VadeziMixer/Engine/TruePeakLimiter.h"

extern char** environ;

namespace {

namespace LA = tarvello::LoudnessAnalyzer;

constexpr int kRate = 48000;
constexpr int kStereoSeconds = 600;
constexpr int kSurroundSeconds = 180;

std::filesystem::path benchFolder() {
    auto dir = std::filesystem::temp_directory_path() / "tarvello-bench-file-loudness";
    std::filesystem::create_directories(dir);
    return dir;
}

// Noise and a tone that pauses every third second, so that gating has work to do,
// with sparse peaks for the limiter; 24-bit PCM.
std::filesystem::path programmeFile(int channels, int seconds) {
    const auto path =
        benchFolder() / ("programme-v3-" + std::to_string(channels) + "ch-" + std::to_string(seconds) + "s.wav");
    const std::int64_t frames = std::int64_t{kRate} * seconds;
    const std::uint64_t dataBytes = static_cast<std::uint64_t>(frames) * channels * 3;
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == dataBytes + 68) return path;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    // L R C LFE Ls Rs, or L R.
    tarvello::bench::write24BitWavHeader(out, channels, kRate, channels == 6 ? 0x3F : 0x3, dataBytes);
    std::mt19937 gen(7);
    std::normal_distribution<float> noise(0, 0.015f);
    std::vector<char> block;
    for (std::int64_t i = 0; i < frames; ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double tone = (i / kRate) % 3 == 2 ? 0 : 0.06 * std::sin(2 * M_PI * 440 * t);
        for (int c = 0; c < channels; ++c) {
            double x = tone + noise(gen);
            if (i % (kRate * 5) == 100) x = 0.35;
            tarvello::bench::put24BitSample(out, block, x);
        }
    }
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
    return path;
}

const std::filesystem::path& fileFor(int channels) {
    static std::map<int, std::filesystem::path> files;
    auto& f = files[channels];
    const char* minutes = std::getenv("TARVELLO_BENCH_MINUTES");
    const int seconds = minutes && std::atoi(minutes) > 0 ? std::atoi(minutes) * 60
                                                          : (channels == 2 ? kStereoSeconds : kSurroundSeconds);
    if (f.empty()) f = programmeFile(channels, seconds);
    return f;
}

std::string runFFmpeg(const std::vector<std::string>& arguments) {
    return tarvello::bench::runFFmpeg(benchFolder() / "ffmpeg-stderr.txt", arguments);
}

// The text right after `key` up to the next quote or end of line ("-14.2", "-inf").
std::string valueAfter(const std::string& text, const std::string& key) {
    auto at = text.rfind(key);
    if (at == std::string::npos) return "0";
    at += key.size();
    const auto end = text.find_first_of("\"\n", at);
    return text.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<double> weightsFor(int channels) {
    if (channels == 6) return {1, 1, 1, 0, 1.41, 1.41};
    return std::vector<double>(static_cast<std::size_t>(channels), 1.0);
}

// The threads a measurement gets here: every processor this process may use.
std::int64_t processors() { return tarvello::systemInfo()->activeProcessorCount(); }

LA::ThreadBudget budgetFor(std::int64_t threads) { return {threads == 1 ? 1 : processors(), nullptr}; }

double measureOurs(int channels, std::int64_t threads) {
    return LA::measureFile(fileFor(channels), std::nullopt, {}, {}, budgetFor(threads)).integratedLUFS;
}

std::size_t decodeOnly(int channels) {
    tarvello::LoudnessTrackReader reader(fileFor(channels), {});
    std::size_t samples = 0;
    while (auto chunk = reader.next()) samples += chunk->samples.size();
    return samples;
}

double libebur128(int channels) {
    const auto weights = weightsFor(channels);
    tarvello::LoudnessTrackReader reader(fileFor(channels), {});
    ebur128_state* st = ebur128_init(static_cast<unsigned>(channels), kRate,
                                     EBUR128_MODE_I | EBUR128_MODE_TRUE_PEAK | EBUR128_MODE_SAMPLE_PEAK);
    for (int c = 0; c < channels; ++c)
        ebur128_set_channel(st, static_cast<unsigned>(c),
                            weights[static_cast<std::size_t>(c)] <= 0
                                ? EBUR128_UNUSED
                                : (weights[static_cast<std::size_t>(c)] > 1 ? EBUR128_LEFT_SURROUND : EBUR128_LEFT));
    while (auto chunk = reader.next())
        ebur128_add_frames_float(st, chunk->samples.data(), chunk->samples.size() / static_cast<std::size_t>(channels));
    double loudness = 0;
    ebur128_loudness_global(st, &loudness);
    ebur128_destroy(&st);
    return loudness;
}

// range(0) channels; the pairs run in turn.
void BM_InTurn(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    const std::string layout = std::to_string(channels) + " ch, ";
    fileFor(channels);  // written before the clock
    const int rounds = tarvello::bench::roundsOr(3);
    using tarvello::bench::compareInterleaved;
    switch (state.range(1)) {
        case 0:
            compareInterleaved(state, layout + "all threads, decoding alone", [&] { measureOurs(channels, 0); },
                               [&] { benchmark::DoNotOptimize(decodeOnly(channels)); }, rounds);
            break;
        case 1:
            compareInterleaved(state, layout + "one thread, libebur128", [&] { measureOurs(channels, 1); },
                               [&] { libebur128(channels); }, rounds);
            break;
        case 2:
            compareInterleaved(state, layout + "all threads, libebur128", [&] { measureOurs(channels, 0); },
                               [&] { libebur128(channels); }, rounds);
            break;
        default:
            // What a dropped file shows beside what an export measures.
            compareInterleaved(
                state, layout + "dropped file beside export measurement",
                [&] { LA::measureFile(fileFor(channels), std::nullopt, {}, {}, LA::processorBudget()); },
                [&] { LA::measure(fileFor(channels), {}, {}, false, tarvello::AudioExporter::activeProcessorBudget()); },
                rounds);
    }
}

// range(1): 1 for one thread, 0 for all processors.
void BM_Tarvello(benchmark::State& state) {
    const int channels = static_cast<int>(state.range(0));
    for (auto _ : state) state.counters["LUFS"] = measureOurs(channels, state.range(1));
    state.counters["threads"] = static_cast<double>(LA::MeasurementCrew(budgetFor(state.range(1))).threads());
}

// Decoding alone: the reader a measurement uses, at the track's rate, doing nothing else.
void BM_DecodeOnly(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(decodeOnly(static_cast<int>(state.range(0))));
}

// Nothing when the programme is longer than the reader keeps in memory.
const LA::InMemorySource* stereoInMemory(benchmark::State& state) {
    static const auto source = LA::loadSamples(fileFor(2), std::nullopt);
    if (!source) state.SkipWithError("the stereo programme does not fit in memory: set fewer TARVELLO_BENCH_MINUTES");
    return source ? &*source : nullptr;
}

// One gain-budget trial of the stereo file in memory: gain, limiter and
// measurement; `shared`: as the gain budget runs it, on the detector's readings
// of the source, read once before the clock for every gain.
void trial(benchmark::State& state, bool shared,
           tarvello::LoudnessTruePeakPrecision precision = tarvello::LoudnessTruePeakPrecision::high) {
    const auto* in = stereoInMemory(state);
    if (!in) return;
    const auto& source = *in;
    const std::int64_t threads = state.range(0) == 1 ? 1 : processors();
    const LA::MeasurementCrew helpers({threads, nullptr});
    const auto peaks = shared ? LA::readLimiterPeaks(source.samples, source.channels, source.sampleRate, helpers.crew())
                              : std::vector<float>{};
    for (auto _ : state) {
        const auto r = LA::renderTrial(source.samples, source.channels, source.weights, source.sampleRate, 6, -1, 1, 1,
                                       {}, helpers.crew(), peaks, precision);
        state.counters["LUFS"] = r.integratedLUFS;
    }
    state.counters["threads"] = helpers.threads();
}

void BM_TarvelloTrial(benchmark::State& state) { trial(state, false); }
void BM_TarvelloTrialSharedReading(benchmark::State& state) { trial(state, true); }
void BM_TarvelloTrialStandardMeter(benchmark::State& state) {
    trial(state, false, tarvello::LoudnessTruePeakPrecision::standard);
}

// The reading itself, in pieces on the helpers.
void BM_TarvelloReadPeaks(benchmark::State& state) {
    const auto* in = stereoInMemory(state);
    if (!in) return;
    const auto& source = *in;
    const std::int64_t threads = state.range(0) == 1 ? 1 : processors();
    const LA::MeasurementCrew helpers({threads, nullptr});
    for (auto _ : state)
        benchmark::DoNotOptimize(LA::readLimiterPeaks(source.samples, source.channels, source.sampleRate, helpers.crew()));
    state.counters["threads"] = helpers.threads();
}

// One render of the same samples through gain and limiter, not measured.
void BM_OneRender(benchmark::State& state) {
    const auto* in = stereoInMemory(state);
    if (!in) return;
    const auto& source = *in;
    std::vector<float> block(static_cast<std::size_t>(LA::trialBlockFrames * source.channels));
    const float gain = std::pow(10.0f, 6 / 20.0f);
    for (auto _ : state) {
        tarvello::TruePeakLimiter limiter(source.sampleRate, static_cast<int>(source.channels), -1, 1.5, 120);
        for (std::size_t at = 0; at < source.samples.size(); at += block.size()) {
            const std::size_t n = std::min(block.size(), source.samples.size() - at);
            for (std::size_t i = 0; i < n; ++i) block[i] = source.samples[at + i] * gain;
            limiter.processFrames(block.data(), static_cast<int>(n / static_cast<std::size_t>(source.channels)));
        }
        benchmark::DoNotOptimize(limiter.flush());
    }
}

void BM_FFmpegEbur128(benchmark::State& state) {
    const auto& file = fileFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto log = runFFmpeg({"-i", file.string(), "-af", "ebur128=peak=true", "-f", "null", "-"});
        // The summary's "I:         -23.0 LUFS".
        const auto summary = log.rfind("Integrated loudness:");
        if (summary != std::string::npos)
            state.counters["LUFS"] = std::strtod(valueAfter(log.substr(summary), "I:").c_str(), nullptr);
    }
}

// libebur128 over the file decoded by the same reader.
void BM_Libebur128(benchmark::State& state) {
    for (auto _ : state) state.counters["LUFS"] = libebur128(static_cast<int>(state.range(0)));
}

void BM_TarvelloGainBudget(benchmark::State& state) {
    const auto& file = fileFor(2);
    const LA::ThreadBudget threads{processors(), nullptr};
    tarvello::LoudnessTarget target;
    target.lufs = -14;
    target.truePeakCeiling = -1;
    target.truePeakLimited = true;
    for (auto _ : state) {
        const auto m = LA::measureFile(file, std::nullopt, {}, {}, threads);
        const auto budget = LA::gainBudget(file, std::nullopt, target, m.integratedLUFS, m.truePeakDBTP, {}, {}, {},
                                           std::nullopt, threads);
        state.counters["gainDB"] = budget.gainDB;
        state.counters["predictedLUFS"] = budget.predictedLUFS;
    }
}

void BM_FFmpegLoudnormTwoPass(benchmark::State& state) {
    const auto& file = fileFor(2);
    for (auto _ : state) {
        const auto first = runFFmpeg({"-i", file.string(), "-af", "loudnorm=I=-14:TP=-1:print_format=json", "-f", "null", "-"});
        auto value = [&](const std::string& key) { return valueAfter(first, "\"" + key + "\" : \""); };
        const std::string second = "loudnorm=I=-14:TP=-1:measured_I=" + value("input_i") +
                                    ":measured_TP=" + value("input_tp") + ":measured_LRA=" + value("input_lra") +
                                    ":measured_thresh=" + value("input_thresh") + ":offset=" + value("target_offset") +
                                    ":linear=true:print_format=json";
        const auto log = runFFmpeg({"-i", file.string(), "-af", second, "-f", "null", "-"});
        state.counters["outputLUFS"] = std::strtod(valueAfter(log, "\"output_i\" : \"").c_str(), nullptr);
    }
}

BENCHMARK(BM_InTurn)->ArgsProduct({{2, 6}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_DecodeOnly)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Tarvello)->Args({2, 1})->Args({2, 0})->Args({6, 1})->Args({6, 0})->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegEbur128)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Libebur128)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_OneRender)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarvelloTrial)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarvelloTrialStandardMeter)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarvelloTrialSharedReading)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarvelloReadPeaks)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TarvelloGainBudget)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FFmpegLoudnormTwoPass)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const std::string runs = "/iterations:2/real_time";
    for (const std::string layout : {"2", "6"}) {
        for (const std::string threads : {"1", "0"}) {
            const std::string ours = "BM_Tarvello/" + layout + "/" + threads + runs;
            const std::string what = layout + " ch, " + (threads == "1" ? "1 thread" : "all threads") + ", ";
            reporter.printRatio("BM_DecodeOnly/" + layout + runs, ours, what + "decoding alone");
            reporter.printRatio("BM_FFmpegEbur128/" + layout + runs, ours, what + "ffmpeg ebur128");
            reporter.printRatio("BM_Libebur128/" + layout + runs, ours, what + "libebur128");
        }
    }
    reporter.printRatio("BM_OneRender/iterations:1/real_time", "BM_TarvelloTrial/1/iterations:1/real_time",
                        "trial, 1 thread, one render");
    reporter.printRatio("BM_OneRender/iterations:1/real_time", "BM_TarvelloTrial/0/iterations:1/real_time",
                        "trial, all threads, one render");
    for (const std::string threads : {"1", "0"})
        reporter.printRatio("BM_TarvelloTrialStandardMeter/" + threads + "/iterations:1/real_time",
                            "BM_TarvelloTrial/" + threads + "/iterations:1/real_time",
                            std::string("trial, ") + (threads == "1" ? "1 thread" : "all threads") +
                                ", high-precision true peak beside standard");
    reporter.printRatio("BM_OneRender/iterations:1/real_time",
                        "BM_TarvelloTrialSharedReading/1/iterations:1/real_time",
                        "trial on shared readings, 1 thread, one render");
    reporter.printRatio("BM_OneRender/iterations:1/real_time",
                        "BM_TarvelloTrialSharedReading/0/iterations:1/real_time",
                        "trial on shared readings, all threads, one render");
    reporter.printRatio("BM_FFmpegLoudnormTwoPass/iterations:1/real_time", "BM_TarvelloGainBudget/iterations:1/real_time",
          "gain budget, ffmpeg two-pass loudnorm");
    tarvello::bench::printComparisons();
    benchmark::Shutdown();
}
