// One whole matching pass over a series' scenes: the mixes of scenes 1…N of an
// episode, 30 s each, and the pictures of every third scene, named as a
// series names them ("SHOW_E01_S003_MIX_ST.wav", "SHOW_E01_S003_PIC.mov").
// N = 100, 300, 1,000 and 3,000 (with 33, 100, 333 and 1,000 pictures); after the runs the
// time per file at each size against the smallest, which stays near 1 while
// the pass grows with the files, and twice the files' ratio for pairs. At
// 1,000 and 3,000 also with version automation on.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace {

namespace E = tarvello::DeduzEzuruEngine;

std::string sceneFile(int scene, const char* role, const char* extension) {
    char text[96];
    std::snprintf(text, sizeof text, "/series/SHOW_E01_S%03d_%s.%s", scene, role, extension);
    return text;
}

struct Series {
    std::vector<tarvello::MatchItem> videos, audios;
    explicit Series(int mixes) {
        for (int scene = 1; scene <= mixes; ++scene) {
            tarvello::MatchItem mix{sceneFile(scene, "MIX_ST", "wav")};
            mix.duration = 30;
            audios.push_back(std::move(mix));
            if (scene % 3 != 0) continue;
            tarvello::MatchItem picture{sceneFile(scene, "PIC", "mov")};
            picture.duration = 30;
            picture.frameRate = 25;
            picture.pixelWidth = 1920;
            picture.pixelHeight = 1080;
            videos.push_back(std::move(picture));
        }
    }
};

void seriesPass(benchmark::State& state, bool versionAutomation) {
    const Series series(static_cast<int>(state.range(0)));
    std::size_t pairs = 0;
    for (auto _ : state) {
        const tarvello::MatchResult result =
            E::match(series.videos, series.audios, {}, 0, std::nullopt, false, versionAutomation, {}, {});
        pairs = result.pairs.size();
        benchmark::DoNotOptimize(pairs);
    }
    state.counters["pairs"] = static_cast<double>(pairs);
    state.counters["files"] = static_cast<double>(series.videos.size() + series.audios.size());
}

void BM_SeriesPass(benchmark::State& state) { seriesPass(state, false); }
BENCHMARK(BM_SeriesPass)->Arg(100)->Arg(300)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same with version automation on, whose further versions weigh the mixes
// left over against the pictures left over.
void BM_SeriesPassVersionAutomation(benchmark::State& state) { seriesPass(state, true); }
BENCHMARK(BM_SeriesPassVersionAutomation)->Arg(1000)->Arg(3000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double small = reporter.times["BM_SeriesPass/100/real_time"];
    for (const int mixes : {300, 1000, 3000}) {
        const double time = reporter.times["BM_SeriesPass/" + std::to_string(mixes) + "/real_time"];
        if (small > 0 && time > 0)
            std::printf("%d mixes: %.2fx the time of 100 for %.0fx the files (%.2f per file against 100)\n", mixes,
                        time / small, mixes / 100.0, time / small / (mixes / 100.0));
    }
    benchmark::Shutdown();
    return 0;
}
