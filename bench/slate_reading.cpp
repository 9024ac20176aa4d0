// Slate reading of 100 short movies that open with a slate card, per movie,
// beside the tesseract command reading the first frame of each (extracted by
// ffmpeg, as a peer would). Prints the time ratio after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Media/LocalIntelligence/SlateOCRProbe.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int movieCount = 100;

const std::vector<fs::path>& movies() {
    static const std::vector<fs::path> made = [] {
        const fs::path folder = bench::keptFolder("tarvello-bench-slate-reading");
        std::vector<fs::path> paths;
        const char* languages[] = {"DE", "EN"};
        for (int i = 0; i < movieCount; ++i) {
            const std::string slate = "SPOT " + std::to_string(10 + 5 * (i % 6)) + "s " + languages[i % 2] + " V" +
                                      std::to_string(1 + i % 4);
            const std::string name = "movie" + std::to_string(i) + ".mp4";
            paths.push_back(bench::madeByFFmpeg(
                folder, name.c_str(),
                {"-f", "lavfi", "-i", "color=c=black:s=1280x720:r=25:d=1.2", "-vf",
                 "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:text='" + slate +
                     "':fontcolor=white:fontsize=64:x=(w-text_w)/2:y=300",
                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}));
        }
        return paths;
    }();
    return made;
}

void BM_TarvelloSlateReading(benchmark::State& state) {
    const auto& files = movies();
    for (auto _ : state) {
        int read = 0;
        for (const auto& movie : files) read += SlateOCRProbe::probe(movie, {}, DeduzEzuruEngine::slateEvidence) ? 1 : 0;
        if (read < movieCount * 9 / 10) state.SkipWithError("fewer than nine in ten slates read");
    }
    state.counters["per_movie_ms"] = benchmark::Counter(
        double(movieCount) * double(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TesseractFirstFrame(benchmark::State& state) {
    const auto& files = movies();
    const fs::path folder = bench::keptFolder("tarvello-bench-slate-reading");
    const fs::path log = folder / "ffmpeg.log";
    const fs::path frame = folder / "frame.png";
    for (auto _ : state) {
        for (const auto& movie : files) {
            bench::runFFmpeg(log, {"-y", "-i", movie.string(), "-frames:v", "1", frame.string()});
            benchmark::DoNotOptimize(bench::runTool({"/usr/bin/tesseract", frame.string(), (folder / "out").string()}));
        }
    }
}

BENCHMARK(BM_TarvelloSlateReading)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_TesseractFirstFrame)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    movies();  // made before any timing
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_TesseractFirstFrame/iterations:1/real_time", "BM_TarvelloSlateReading/iterations:1/real_time",
                        "slate reading of 100 short movies");
    benchmark::Shutdown();
    return 0;
}
