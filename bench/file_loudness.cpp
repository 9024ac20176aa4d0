// Loudness of long files from disk: our file measurement beside ffmpeg's ebur128
// filter and beside libebur128 fed the same decoded samples, for a 48 kHz 24-bit
// stereo WAV and a 5.1 WAV; and our gain budget beside ffmpeg's two-pass loudnorm.
// Prints the time ratios after the runs.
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

#include "Tarvello/Media/Loudness/GainBudget.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/Loudness/LoudnessTrackReader.h"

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
    const auto path = benchFolder() / ("programme-v3-" + std::to_string(channels) + "ch.wav");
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
    if (f.empty()) f = programmeFile(channels, channels == 2 ? kStereoSeconds : kSurroundSeconds);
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

void BM_Tarvello(benchmark::State& state) {
    const auto& file = fileFor(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        auto m = LA::measureFile(file);
        benchmark::DoNotOptimize(m);
        state.counters["LUFS"] = m.integratedLUFS;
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
    const int channels = static_cast<int>(state.range(0));
    const auto& file = fileFor(channels);
    const auto weights = weightsFor(channels);
    for (auto _ : state) {
        tarvello::LoudnessTrackReader reader(file, {});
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
        state.counters["LUFS"] = loudness;
    }
}

void BM_TarvelloGainBudget(benchmark::State& state) {
    const auto& file = fileFor(2);
    tarvello::LoudnessTarget target;
    target.lufs = -14;
    target.truePeakCeiling = -1;
    target.truePeakLimited = true;
    for (auto _ : state) {
        const auto m = LA::measureFile(file);
        const auto budget = LA::gainBudget(file, std::nullopt, target, m.integratedLUFS, m.truePeakDBTP);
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

BENCHMARK(BM_Tarvello)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegEbur128)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_Libebur128)->Arg(2)->Arg(6)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TarvelloGainBudget)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FFmpegLoudnormTwoPass)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* layout : {"2", "6"}) {
        const std::string suffix = std::string("/") + layout + "/iterations:2/real_time";
        reporter.printRatio("BM_FFmpegEbur128" + suffix, "BM_Tarvello" + suffix, (std::string(layout) + " ch, ffmpeg ebur128").c_str());
        reporter.printRatio("BM_Libebur128" + suffix, "BM_Tarvello" + suffix, (std::string(layout) + " ch, libebur128").c_str());
    }
    reporter.printRatio("BM_FFmpegLoudnormTwoPass/iterations:1/real_time", "BM_TarvelloGainBudget/iterations:1/real_time",
          "gain budget, ffmpeg two-pass loudnorm");
    benchmark::Shutdown();
}
