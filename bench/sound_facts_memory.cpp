// The resident memory the intake's reading leaves behind: 4,000 sound files
// (a tenth of a second of 24-bit stereo under as many names, each its own
// file to the facts) inspected and measured as the intake does, one after the
// other, with the process's resident memory read after every 1,000 once the
// freed memory is given back, as a batch's end gives it back. What the facts
// keep of the files read must not grow with their number.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "Platform/System/AllocatorTuning.h"
#include "Tarvello/Media/Loudness/LoudnessAnalyzer.h"
#include "Tarvello/Media/MediaInspector.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFiles = 4000;
constexpr int kStep = 1000;

// One seed under kFiles names, hard links of one another: made once.
const std::vector<fs::path>& soundFiles() {
    static const std::vector<fs::path> made = [] {
        const auto folder = tarvello::bench::keptFolder("tarvello-bench-sound-facts-memory");
        const fs::path seed = tarvello::bench::madeByFFmpeg(
            folder, "seed.wav", {"-f", "lavfi", "-i", "sine=f=440:d=0.1", "-ac", "2", "-ar", "48000", "-c:a", "pcm_s24le"});
        std::vector<fs::path> paths;
        for (int i = 0; i < kFiles; ++i) {
            const fs::path name = folder / ("Take " + std::to_string(i) + ".wav");
            if (!fs::exists(name)) fs::create_hard_link(seed, name);
            paths.push_back(name);
        }
        return paths;
    }();
    return made;
}

void BM_FactsOfManyFiles(benchmark::State& state) {
    const auto& files = soundFiles();
    for (auto _ : state) {
        tarvello::giveBackFreedMemory();
        const double start = tarvello::bench::residentMiB();
        double grown = 0;
        for (int i = 0; i < kFiles; ++i) {
            if (!tarvello::MediaInspector::inspect(files[std::size_t(i)], tarvello::MediaKind::audio).audio)
                return state.SkipWithError("a file could not be inspected");
            benchmark::DoNotOptimize(tarvello::LoudnessAnalyzer::measureFile(files[std::size_t(i)]));
            if ((i + 1) % kStep == 0) {
                tarvello::giveBackFreedMemory();
                grown = tarvello::bench::residentMiB() - start;
                state.counters["MiB_after_" + std::to_string(i + 1)] = grown;
            }
        }
        state.counters["KiB_per_file"] = grown * 1024 / kFiles;
    }
}

BENCHMARK(BM_FactsOfManyFiles)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    tarvello::tuneAllocatorForLongRuns();  // as the program does at its start
    soundFiles();                          // made once, outside the reading
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
