// Listing a dropped tree of 20,000 files and building their entries, beside
// `find … | sort -V` selecting the same files in version order. The ratio peer
// time / our time is printed after the runs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>


#include "Tarvello/App/Intake/DroppedMediaEntry.h"

namespace {

namespace fs = std::filesystem;

constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 500;

// 40 folders of 500 files (wav, mov, aaf and some text), plus hidden files and
// archive residue that the listing skips; made once.
const fs::path& tree() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / "tarvello-bench-dropped" / "Drop";
        const fs::path done = dir / ".complete";
        if (fs::exists(done)) return dir;
        fs::remove_all(dir);
        const char* extensions[] = {".wav", ".mov", ".aaf", ".txt", ".WAV"};
        for (int f = 0; f < kFolders; ++f) {
            const fs::path folder = dir / ("Reel " + std::to_string(f + 1)) / "Audio";
            fs::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i)
                std::ofstream(folder / ("Take " + std::to_string(i + 1) + extensions[i % 5])) << "x";
            std::ofstream(folder / ".DS_Store") << "x";
            fs::create_directories(dir / ("Reel " + std::to_string(f + 1)) / "__MACOSX");
        }
        std::ofstream(done) << "x";
        return dir;
    }();
    return root;
}

bool runShell(const std::string& script, const std::string& argument) {
    return tarvello::bench::runProgram({"/bin/sh", "-c", script, "sh", argument});
}

void BM_TarvelloDroppedEntries(benchmark::State& state) {
    std::size_t count = 0;
    for (auto _ : state) {
        const auto files = tarvello::DroppedMedia::enumerateDroppedFolder(tree());
        std::vector<tarvello::DroppedURL> urls;
        urls.reserve(files.size());
        for (const auto& file : files) urls.push_back({file, true});
        const auto entries = tarvello::DroppedMedia::makeDroppedMediaEntries(urls);
        count = entries.size();
        benchmark::DoNotOptimize(entries.data());
    }
    state.counters["files"] = double(count);
}

void BM_FindSortV(benchmark::State& state) {
    const std::string script =
        "find \"$1\" -mindepth 1 \\( -name '.*' -o -name __MACOSX \\) -prune -o -type f \\( -iname '*.wav' -o "
        "-iname '*.mov' -o -iname '*.aaf' \\) -print | LC_ALL=C sort -V >/dev/null";
    for (auto _ : state)
        if (!runShell(script, tree().string())) state.SkipWithError("find failed");
}

BENCHMARK(BM_TarvelloDroppedEntries)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();
BENCHMARK(BM_FindSortV)->Unit(benchmark::kMillisecond)->Iterations(10)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tree();  // made once, outside the timing
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_FindSortV/iterations:10/real_time", "BM_TarvelloDroppedEntries/iterations:10/real_time",
                        "dropped tree of 20,000 files listed");
    benchmark::Shutdown();
}
