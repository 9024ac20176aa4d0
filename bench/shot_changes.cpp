// Shot-change detection of a 10-minute 1080p movie beside ffmpeg's scdet filter
// reading the same movie. Prints the time ratio after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "Tarvello/Media/LocalIntelligence/ShotChangeDetector.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

const fs::path& movie() {
    static const fs::path made = [] {
        const fs::path folder = bench::keptFolder("tarvello-bench-shot-changes");
        // 600 s of moving test picture with a cut every 5 s: hue, brightness and contrast jump.
        return bench::madeByFFmpeg(
            folder, "movie.mp4",
            {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25:d=600", "-vf",
             "hue=h='360*floor(t/5)*0.37',eq=brightness='0.25*mod(floor(t/5)\\,2)-0.1':"
             "contrast='1.3-0.3*mod(floor(t/5)\\,2)':eval=frame",
             "-c:v", "libx264", "-preset", "veryfast", "-g",
             "50", "-pix_fmt", "yuv420p"});
    }();
    return made;
}

void BM_TarvelloShotChanges(benchmark::State& state) {
    std::size_t found = 0;
    for (auto _ : state) {
        const auto cuts = ShotChangeDetector::cutTimes(movie());
        if (cuts.empty()) state.SkipWithError("no cuts found");
        found = cuts.size();
        benchmark::DoNotOptimize(cuts);
    }
    state.counters["cuts"] = double(found);
}

void BM_FFmpegScdet(benchmark::State& state) {
    const fs::path log = bench::keptFolder("tarvello-bench-shot-changes") / "scdet.log";
    std::string output;
    for (auto _ : state) {
        output = bench::runFFmpeg(log, {"-i", movie().string(), "-vf", "scdet=threshold=10", "-f", "null", "-"});
        benchmark::DoNotOptimize(output);
    }
    std::size_t found = 0;
    for (auto at = output.find("lavfi.scd.time"); at != std::string::npos; at = output.find("lavfi.scd.time", at + 1))
        ++found;
    state.counters["cuts"] = double(found);
}

BENCHMARK(BM_TarvelloShotChanges)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_FFmpegScdet)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    movie();  // made before any timing
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_FFmpegScdet/iterations:2/real_time", "BM_TarvelloShotChanges/iterations:2/real_time",
                        "shot changes of a 10-minute 1080p movie");
    benchmark::Shutdown();
    return 0;
}
