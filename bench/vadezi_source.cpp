// The cinema upmix's first steps beside their peer tools, side by side and as
// ratios (peer time / our time, above 1 when ours is cheaper):
// - analysis of a 10-minute stereo programme at 48 kHz (read, STFT analysis,
//   Leq(m), loudness and true peak) against `ffmpeg -af ebur128=peak=true`;
// - 44.1 -> 48 kHz conversion of a 2-minute stereo programme (read and
//   resample) against `sox FILE -n rate -v 48000`.
// The files are made in a temporary folder and removed at the end.
// TARVELLO_BENCH_ANALYSIS_SECONDS and TARVELLO_BENCH_RESAMPLE_SECONDS set other lengths.
#include "BenchSupport.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "VadeziMixer/Engine/VadeziAudioReader.h"
#include "VadeziMixer/Engine/VadeziProgramAnalyzer.h"

namespace {

namespace fs = std::filesystem;

int secondsFrom(const char* variable, int fallback) {
    const char* text = std::getenv(variable);
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : fallback;
}

// A programme of noise under a tone that comes and goes, 16-bit stereo.
void writeProgramme(const fs::path& path, int rate, int seconds) {
    std::mt19937 random(7);
    std::normal_distribution<float> noise(0, 2000);
    std::vector<std::int16_t> block(2 * std::size_t(rate));
    std::ofstream out(path, std::ios::binary);
    tarvello::bench::writePCMWavHeader(out, 2, rate, 16, std::uint64_t(block.size()) * 2 * std::uint64_t(seconds));
    for (int s = 0; s < seconds; ++s) {
        for (int i = 0; i < rate; ++i) {
            const double tone = (s % 3 ? 6000.0 : 0.0) * std::sin(2 * M_PI * 440 * i / rate);
            block[2 * std::size_t(i)] = std::int16_t(std::lround(tone + noise(random)));
            block[2 * std::size_t(i) + 1] = std::int16_t(std::lround(0.7 * tone + noise(random)));
        }
        out.write(reinterpret_cast<const char*>(block.data()), std::streamsize(block.size() * 2));
    }
}

struct Files {
    fs::path folder, analysis, resample;
    Files() {
        folder = fs::temp_directory_path() / ("tarvello-bench-vadezi-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        analysis = folder / "programme48.wav";
        resample = folder / "programme44.wav";
        writeProgramme(analysis, 48000, secondsFrom("TARVELLO_BENCH_ANALYSIS_SECONDS", 600));
        writeProgramme(resample, 44100, secondsFrom("TARVELLO_BENCH_RESAMPLE_SECONDS", 120));
    }
    ~Files() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Files& files() {
    static Files f;
    return f;
}

void BM_AnalysisVersusFFmpegEbur128(benchmark::State& state) {
    const auto& f = files();
    tarvello::bench::compareInterleaved(
        state, "10-min stereo analysis vs ffmpeg ebur128=peak=true",
        [&] {
            const auto source = tarvello::VadeziAudioReader::read(f.analysis);
            benchmark::DoNotOptimize(
                tarvello::VadeziProgramAnalyzer::analyze(source.left, source.right, 48000, std::nullopt));
        },
        [&] {
            if (!tarvello::bench::runProgram({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-i",
                                              f.analysis.string(), "-af", "ebur128=peak=true", "-f", "null", "-"}))
                state.SkipWithError("ffmpeg failed");
        },
        tarvello::bench::roundsOr(3));
}

void BM_ResampleVersusSoxRateV(benchmark::State& state) {
    const auto& f = files();
    tarvello::bench::compareInterleaved(
        state, "44.1 -> 48 kHz stereo conversion vs sox rate -v",
        [&] { benchmark::DoNotOptimize(tarvello::VadeziAudioReader::read(f.resample)); },
        [&] {
            if (!tarvello::bench::runProgram({"/usr/bin/sox", f.resample.string(), "-n", "rate", "-v", "48000"}))
                state.SkipWithError("sox failed");
        },
        tarvello::bench::roundsOr(3));
}

BENCHMARK(BM_AnalysisVersusFFmpegEbur128)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_ResampleVersusSoxRateV)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();  // made before any timing
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    return 0;
}
