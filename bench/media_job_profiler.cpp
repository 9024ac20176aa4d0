// The media job profiler over 50 files (a fresh cache each time, so every file
// is probed) against `ffprobe -show_streams -show_format` over the same files.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "Tarvello/Jobs/Profiling/MediaJobProfiler.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

const std::vector<fs::path>& files() {
    static const std::vector<fs::path> made = [] {
        const auto folder = bench::keptFolder("tarvello-bench-profiler");
        std::vector<fs::path> paths;
        for (int i = 0; i < 50; ++i) {
            const std::string stem = "f" + std::to_string(i);
            switch (i % 3) {
                case 0:
                    paths.push_back(bench::madeByFFmpeg(folder, (stem + ".wav").c_str(),
                                                        {"-f", "lavfi", "-i", "sine=f=440:d=20", "-ac", "2"}));
                    break;
                case 1:
                    paths.push_back(bench::madeByFFmpeg(
                        folder, (stem + ".mov").c_str(),
                        {"-f", "lavfi", "-i", "testsrc2=s=320x240:r=25:d=4", "-f", "lavfi", "-i", "sine=d=4",
                         "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "pcm_s16le", "-shortest"}));
                    break;
                default:
                    paths.push_back(bench::madeByFFmpeg(folder, (stem + ".m4a").c_str(),
                                                        {"-f", "lavfi", "-i", "sine=d=20", "-c:a", "aac"}));
                    break;
            }
        }
        return paths;
    }();
    return made;
}

bool ffprobe(const fs::path& file) {
    return bench::runTool({"/usr/bin/ffprobe", "-v", "error", "-show_streams", "-show_format", file.string()});
}

void BM_Profiler50Files(benchmark::State& state) {
    const auto& paths = files();
    for (auto _ : state) {
        MediaJobProfiler::AssetInfoCoordinator coordinator(MediaJobProfiler::probeAsset);
        std::uint64_t bytes = 0;
        for (const auto& path : paths) bytes += MediaJobProfiler::assetInfo(path, coordinator).decodedAudioBytes;
        benchmark::DoNotOptimize(bytes);
    }
}
BENCHMARK(BM_Profiler50Files)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FFprobe50Files(benchmark::State& state) {
    const auto& paths = files();
    for (auto _ : state) {
        for (const auto& path : paths)
            if (!ffprobe(path)) state.SkipWithError("ffprobe failed");
    }
}
BENCHMARK(BM_FFprobe50Files)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    files();
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_FFprobe50Files/real_time", "BM_Profiler50Files/real_time",
                        "profiler over 50 files vs ffprobe");
    benchmark::Shutdown();
    return 0;
}
