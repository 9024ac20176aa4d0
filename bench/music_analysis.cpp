// Music analysis of a 4-minute track beside aubio's tempo tool reading the same
// file. Prints the time ratio and both tempi after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalysis.h"
#include "Tarvello/Media/LocalIntelligence/ZizurOrerAnalyzer.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

bool sox(std::vector<std::string> arguments) {
    // Callers pass just SoX's own arguments; the program path is put in front here.
    arguments.insert(arguments.begin(), "/usr/bin/sox");
    return bench::runTool(std::move(arguments));
}

// 240 s of stereo 44.1 kHz music at 124 BPM: kick and hat on every beat, a chord on every bar.
const fs::path& track() {
    // The lambda runs once, on the first call, and later calls return the stored path.
    static const fs::path made = [] {
        const fs::path folder = bench::keptFolder("tarvello-bench-music-analysis");
        const fs::path out = folder / "track.wav";
        // A track kept from an earlier run is taken as it is, so a changed recipe below shows up
        // only after track.wav is deleted.
        if (fs::exists(out)) return out;
        // One beat is 60 / 124 = 0.484 s and a bar of four is 1.935 s. Each sound is padded with
        // silence to fill its slot: the kick is 0.1 s plus beat - 0.1, the chord one beat plus
        // three silent ones.
        const double beat = 60.0 / 124;
        const auto text = [](double v) { return std::to_string(v); };
        const auto f = [&](const char* name) { return (folder / name).string(); };
        // Each step reads files the earlier ones wrote, and && stops at the first failure. 240 s
        // hold 124 bars; `repeat` adds that many to the first, and `trim` cuts the surplus.
        const bool ok =
            sox({"-n", "-r", "44100", "-c", "1", f("kick.wav"), "synth", "0.1", "sine", "150:50", "fade", "0", "0.1",
                 "0.08", "vol", "0.9", "pad", "0", text(beat - 0.1)}) &&
            sox({"-n", "-r", "44100", "-c", "1", f("hat.wav"), "synth", "0.03", "whitenoise", "highpass", "6000", "vol",
                 "0.4", "pad", "0", text(beat - 0.03)}) &&
            sox({"-m", f("kick.wav"), f("hat.wav"), f("beat.wav")}) &&
            sox({f("beat.wav"), f("beat.wav"), f("beat.wav"), f("beat.wav"), f("beats.wav")}) &&
            sox({"-n", "-r", "44100", "-c", "4", f("chord.wav"), "synth", text(beat), "sine", "82.4", "sine", "220",
                 "sine", "277.2", "sine", "329.6", "remix", "-", "fade", "0.005", text(beat), text(0.4 * beat), "vol",
                 "0.3", "pad", "0", text(3 * beat)}) &&
            sox({"-m", f("beats.wav"), f("chord.wav"), f("bar.wav")}) &&
            sox({f("bar.wav"), "-c", "2", out.string(), "repeat", std::to_string(int(std::ceil(240 / (4 * beat)))),
                 "trim", "0", "240"});
        if (!ok) std::fprintf(stderr, "could not make %s\n", out.c_str());
        return out;
    }();
    return made;
}

void BM_TarvelloMusicAnalysis(benchmark::State& state) {
    double bpm = 0;
    for (auto _ : state) {
        const auto analysis = ZizurOrerAnalyzer::analyze(track(), false, 1.0, nullptr);
        // 60 / 0.484 s gives back about 124, which shows whether the analysis found the right
        // beat.
        bpm = 60 / analysis.beatDuration;
        benchmark::DoNotOptimize(analysis);
    }
    state.counters["bpm"] = bpm;
}

void BM_AubioTempo(benchmark::State& state) {
    const fs::path output = bench::keptFolder("tarvello-bench-music-analysis") / "aubio.txt";
    for (auto _ : state) bench::runProgram({"/usr/bin/aubio", "tempo", track().string()}, {"", output.string(), "/dev/null"});
    // The tempo is read back after the timed loop, from the last run's output; it stays 0 if no
    // number can be read.
    std::ifstream in(output);
    double bpm = 0;
    in >> bpm;
    state.counters["bpm"] = bpm;
}

// Wall time is needed because aubio works in a child process. The iteration count becomes part of
// the reported name, which main repeats word for word.
BENCHMARK(BM_TarvelloMusicAnalysis)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AubioTempo)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    track();  // made before any timing
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_AubioTempo/iterations:3/real_time", "BM_TarvelloMusicAnalysis/iterations:3/real_time",
                        "music analysis of a 4-minute track");
    benchmark::Shutdown();
    return 0;
}
