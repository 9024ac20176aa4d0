// The cinema upmix render beside ffmpeg's surround filter, side by side and as
// ratios (peer time / our time, above 1 when ours is cheaper), and as
// multiples of real time: a 10-minute stereo programme at 48 kHz rendered to
// 5.1 and to 7.1 (the render alone, the source already in memory and analysed)
// against `ffmpeg -af surround=chl_out=5.1` (and 7.1) on the same file.
// TARVELLO_BENCH_UPMIX_SECONDS sets another length.
#include "BenchSupport.h"
#include "VadeziBenchProgramme.h"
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
#include "VadeziMixer/Engine/VadeziUpmixEngine.h"

namespace {

namespace fs = std::filesystem;

int upmixSeconds() {
    const char* text = std::getenv("TARVELLO_BENCH_UPMIX_SECONDS");
    const int seconds = text ? std::atoi(text) : 0;
    return seconds > 0 ? seconds : 600;
}

struct UpmixInputs {
    fs::path folder, file;
    tarvello::VadeziSourceAudio source;
    tarvello::VadeziSourceAnalysis analysis;
    int seconds = 0;
    UpmixInputs() {
        folder = fs::temp_directory_path() / ("tarvello-bench-upmix-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        file = folder / "programme.wav";
        seconds = upmixSeconds();
        tarvello::bench::writeUpmixProgramme(file, 48000, seconds);
        source = tarvello::VadeziAudioReader::read(file);
        analysis = tarvello::VadeziProgramAnalyzer::analyze(source.left, source.right, 48000, std::nullopt);
    }
    ~UpmixInputs() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

UpmixInputs& inputs() {
    static UpmixInputs i;
    return i;
}

void compareRender(benchmark::State& state, tarvello::VadeziLayout layout, const char* label, const char* peerLayout) {
    auto& in = inputs();
    const tarvello::VadeziUpmixConfiguration configuration{layout, tarvello::VadeziUpmixStyle::cinematic, false};
    const auto medians = tarvello::bench::compareInterleaved(
        state, label,
        [&] {
            benchmark::DoNotOptimize(tarvello::VadeziUpmixEngine::render(in.source.left, in.source.right, in.analysis,
                                                                         configuration, std::nullopt));
        },
        [&] {
            if (!tarvello::bench::runProgram({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-i",
                                              in.file.string(), "-af", std::string("surround=chl_out=") + peerLayout,
                                              "-f", "null", "-"}))
                state.SkipWithError("ffmpeg failed");
        },
        tarvello::bench::roundsOr(3));
    state.counters["programme_seconds"] = in.seconds;
    state.counters["ours_x_realtime"] = medians.ourWall > 0 ? in.seconds / medians.ourWall : 0;
    state.counters["ffmpeg_x_realtime"] = medians.peerWall > 0 ? in.seconds / medians.peerWall : 0;
}

void BM_UpmixFiveOneVersusFFmpegSurround(benchmark::State& state) {
    compareRender(state, tarvello::VadeziLayout::fiveOne, "10-min stereo render to 5.1 vs ffmpeg surround", "5.1");
}

void BM_UpmixSevenOneVersusFFmpegSurround(benchmark::State& state) {
    compareRender(state, tarvello::VadeziLayout::sevenOne, "10-min stereo render to 7.1 vs ffmpeg surround", "7.1");
}

BENCHMARK(BM_UpmixFiveOneVersusFFmpegSurround)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_UpmixSevenOneVersusFFmpegSurround)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    inputs();  // made before any timing
    benchmark::RunSpecifiedBenchmarks();
    tarvello::bench::printComparisons();
    return 0;
}
