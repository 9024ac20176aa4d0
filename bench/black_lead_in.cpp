// Black head and tail probing of 100 short 1080p movies beside ffmpeg's
// blackdetect filter reading the same seconds: the first 2 s and one frame, and
// the last 2 s of each movie. Prints the time ratio after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Tarvello/Matching/BlackLeadInDetector.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int movieCount = 100;

const std::vector<fs::path>& movies() {
    // The lambda runs once, on the first call; later calls return the same list.
    static const std::vector<fs::path> made = [] {
        const fs::path folder = bench::keptFolder("tarvello-bench-black-lead-in");
        std::vector<fs::path> paths;
        for (int i = 0; i < movieCount; ++i) {
            // Heads and tails of 0 to 9 black frames around 3 s of picture.
            const int head = i % 10, tail = (i * 3) % 10, total = head + 75 + tail;
            const std::string name = "movie" + std::to_string(i) + ".mp4";
            // The box covers the whole picture while either test holds, their sum being non-zero.
            // Movie 7 has head 7, tail 21 % 10 = 1 and total 83, so frames 0 to 6 and frame 82 are
            // black.
            const std::string black = "drawbox=c=black:t=fill:enable='lt(n," + std::to_string(head) + ")+gte(n," +
                                      std::to_string(total - tail) + ")'";
            paths.push_back(bench::madeByFFmpeg(
                folder, name.c_str(),
                {"-f", "lavfi", "-i", "testsrc2=s=1920x1080:r=25,trim=end_frame=" + std::to_string(total), "-vf", black,
                 "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p"}));
        }
        return paths;
    }();
    return made;
}

void BM_TarvelloHeadAndTail(benchmark::State& state) {
    const auto& files = movies();
    for (auto _ : state) {
        int found = 0;
        for (const auto& movie : files) {
            auto [head, tail] = BlackLeadInDetector::detectLeadInAndOut(movie, 2.0);
            // Counts answers, not black frames: a movie with no black at an end must still give a
            // result there, so 100 movies have to yield 200.
            found += (head ? 1 : 0) + (tail ? 1 : 0);
        }
        if (found != 2 * movieCount) state.SkipWithError("a movie gave no answer");
    }
}

void BM_FFmpegBlackdetect(benchmark::State& state) {
    const auto& files = movies();
    const fs::path log = bench::keptFolder("tarvello-bench-black-lead-in") / "blackdetect.log";
    // With d=0 even a single black frame is reported; the filter's default minimum duration would
    // pass over these short heads and tails.
    const std::string filter = "blackdetect=d=0:pix_th=0.06";
    for (auto _ : state) {
        for (const auto& movie : files) {
            // 2.04 s is 51 frames at 25 a second, the 2 s and one frame more. Placed before -i, -t
            // limits what is read, not just what is written.
            benchmark::DoNotOptimize(
                bench::runFFmpeg(log, {"-t", "2.04", "-i", movie.string(), "-vf", filter, "-f", "null", "-"}));
            // Seeks to 2 s before the end, so that only the tail is decoded.
            benchmark::DoNotOptimize(
                bench::runFFmpeg(log, {"-sseof", "-2", "-i", movie.string(), "-vf", filter, "-f", "null", "-"}));
        }
    }
}

// The iteration count becomes part of the reported name, as in "/iterations:3/real_time". Change
// it here and the names given to printRatio must follow.
BENCHMARK(BM_TarvelloHeadAndTail)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_FFmpegBlackdetect)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    movies();  // made before any timing
    bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_FFmpegBlackdetect/iterations:3/real_time", "BM_TarvelloHeadAndTail/iterations:3/real_time",
                        "head and tail of 100 short 1080p movies");
    benchmark::Shutdown();
}
