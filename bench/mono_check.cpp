// The mono check before a start over 100 five-minute stereo WAV files (48 kHz,
// 16 bit, both channels the same, so every file is read to its end): ours, four
// files at once as the start runs it, beside `sox FILE -n remix 1,2v-1 stat`
// over the same files through `xargs -P4`. The files are made in a temporary
// folder and removed at the end; both sides read them from the page cache after
// a first read. TARVELLO_BENCH_MONO_FILES sets another file count.
#include "BenchSupport.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "Tarvello/App/State/MonoCandidates.h"

namespace {

namespace fs = std::filesystem;

constexpr int kRate = 48000;
constexpr int kSeconds = 300;

int fileCount() {
    const char* text = std::getenv("TARVELLO_BENCH_MONO_FILES");
    const int count = text ? std::atoi(text) : 100;
    return count > 0 ? count : 100;
}

void writeMonoStereoWav(const fs::path& path, int hz) {
    std::vector<std::int16_t> second(2 * kRate);
    for (int i = 0; i < kRate; ++i) {
        const auto v = static_cast<std::int16_t>(std::lround(16000.0 * std::sin(2 * M_PI * hz * i / kRate)));
        second[2 * i] = second[2 * i + 1] = v;
    }
    const std::uint64_t dataBytes = std::uint64_t{second.size()} * 2 * kSeconds;
    std::ofstream out(path, std::ios::binary);
    tarvello::bench::writePCMWavHeader(out, 2, kRate, 16, dataBytes);
    for (int s = 0; s < kSeconds; ++s)
        out.write(reinterpret_cast<const char*>(second.data()), static_cast<std::streamsize>(second.size() * 2));
}

struct Corpus {
    fs::path folder;
    fs::path list;
    std::vector<fs::path> files;
    Corpus() {
        folder = fs::temp_directory_path() / ("tarvello-bench-mono-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        const int count = fileCount();
        for (int i = 0; i < count; ++i) {
            files.push_back(folder / ("mix-" + std::to_string(i) + ".wav"));
            writeMonoStereoWav(files.back(), 220 + i);
        }
        list = folder / "files.txt";
        std::ofstream out(list);
        for (const auto& file : files) out << file.string() << '\n';
    }
    ~Corpus() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

Corpus& corpus() {
    static Corpus c;
    return c;
}

void BM_SoxDifferenceStat_XargsP4(benchmark::State& state) {
    for (auto _ : state) {
        if (!tarvello::bench::runProgram({"/usr/bin/xargs", "-P4", "-I{}", "/usr/bin/sox", "{}", "-n", "remix",
                                          "1,2v-1", "stat"},
                                         {corpus().list.string(), "/dev/null", "/dev/null"}))
            state.SkipWithError("sox through xargs failed");
    }
    state.counters["files"] = static_cast<double>(corpus().files.size());
}

void BM_OurMonoCheck_FourAtOnce(benchmark::State& state) {
    for (auto _ : state) {
        const auto mono = tarvello::checkMonoCandidates(corpus().files, 4);
        if (mono.size() != corpus().files.size()) state.SkipWithError("a file was not found mono");
        benchmark::DoNotOptimize(mono);
    }
    state.counters["files"] = static_cast<double>(corpus().files.size());
}

BENCHMARK(BM_SoxDifferenceStat_XargsP4)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_OurMonoCheck_FourAtOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    corpus();  // made before any timing
    // Read once, so that both sides find the files in the page cache.
    tarvello::checkMonoCandidates(corpus().files, 4);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_SoxDifferenceStat_XargsP4/iterations:3/real_time",
                        "BM_OurMonoCheck_FourAtOnce/iterations:3/real_time", "mono check of the files");
    return 0;
}
