// Importing a 500-clip, 45-minute project (five tracks of a hundred 27-second
// clips over three external files at 8 kHz), with the time of each phase as
// counters, against sox mixing the rendered stems into one file: the baseline
// of reading and summing the same amount of audio once.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>

#include <benchmark/benchmark.h>

#include "AAFTool/AAFBuilder.h"
#include "BenchSupport.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/AAF/Import/AAFImportEngine.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"
#include "ToolBenchFolder.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::AAFBuilder;

constexpr int rate = 8000;
constexpr int clipSeconds = 27;
// 100 clips of 27 s make a track of 2700 s, the 45 minutes.
constexpr int clipsPerTrack = 100;

struct ImportFixture {
    bench::ToolBenchFolder folder{"aaf-import"};
    // Initialised from folder, which therefore has to be declared first.
    fs::path project = folder.dir / "Feature.aaf";
    bool ok = true;

    ImportFixture() {
        // Without the variable the script is looked for below the current directory, so the bench
        // then has to start in the checkout.
        const char* root = std::getenv("TARVELLO_SOURCE_ROOT");
        const fs::path clips = folder.dir / "clips";
        ok = bench::runProgram({"/usr/bin/python3",
                                (fs::path(root ? root : ".") / "tools/localintelligence/audio_classifier.py").string(),
                                "heldout", clips.string()},
                               {"", "/dev/null", "/dev/null"});
        AAFBuilder aaf;
        // The map iterates by key: effects, music, speech. So n is 1, 2, 3, the file mobs are 41
        // to 43, the master mobs 81 to 83, and the tracks run SFX, Ambience, Music, Dialog A,
        // Dialog B.
        const std::map<std::string, std::vector<std::string>> tracksOf = {
            {"music", {"Music"}}, {"speech", {"Dialog A", "Dialog B"}}, {"effects", {"SFX", "Ambience"}}};
        std::vector<AAFBuilder::Track> tracks;
        std::uint8_t n = 0;
        for (const auto& [kind, names] : tracksOf) {
            ++n;
            const fs::path media = folder.dir / (kind + ".wav");
            std::vector<std::string> join = {"/usr/bin/sox"};
            // Without -m sox joins its inputs end to end. Speech and music use pieces 1 to 9,
            // effects piece 1 nine times; nine pieces fill the 27 s declared for the master mob if
            // each lasts 3 s.
            for (int i = 1; i <= 9; ++i) join.push_back((clips / (kind + "-" + std::to_string(kind == "effects" ? 1 : i) + ".wav")).string());
            join.insert(join.end(), {media.string(), "rate", std::to_string(rate)});
            // After one failure the && skips the remaining sox runs, but the project is still
            // written; callers have to check ok before using it.
            ok = ok && bench::runProgram(join, {"", "/dev/null", "/dev/null"});
            const auto file = AAFBuilder::mobID(std::uint8_t(40 + n));
            const auto master = AAFBuilder::mobID(std::uint8_t(80 + n));
            aaf.addFileMob({file, kind, AAFBuilder::Media::wave, rate, 1, 16, {}, {}, "file://" + media.string(), {}, {}});
            aaf.addMasterMob(master, kind, file, std::int64_t(rate) * clipSeconds);
            for (const auto& name : names) {
                std::vector<AAFBuilder::Seg> clipList;
                // Clip lengths count in the track's edit rate of 25 per second: 25 * 27 = 675. The
                // master mob's length above counts samples instead: 8000 * 27 = 216000.
                for (int c = 0; c < clipsPerTrack; ++c) clipList.push_back(AAFBuilder::clip(master, 25 * clipSeconds));
                tracks.push_back({name, {25, 1}, AAFBuilder::sequence(clipList), std::int64_t(tracks.size() + 1)});
            }
        }
        aaf.addComposition(AAFBuilder::mobID(1), "Feature", std::move(tracks));
        aaf.write(project);
    }
};

ImportFixture& importFixture() {
    // Made on the first call and kept until the program exits, so its folder outlasts every
    // benchmark that uses it.
    static ImportFixture made;
    return made;
}

// Handed from the import benchmark to the sox one, which has nothing to mix unless an import
// succeeded first. The work folder stays until the next import or the end of main, as sox writes
// its mix there.
std::vector<fs::path> lastStems;
fs::path lastWork;

void BM_AAFImport45Minutes(benchmark::State& state) {
    auto& f = importFixture();
    if (!f.ok) {
        state.SkipWithError("the material could not be made");
        return;
    }
    ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
    std::map<AAFImportPhase, double> seconds;
    for (auto _ : state) {
        if (!lastWork.empty()) AAFImportEngine::removeWorkDirectory(lastWork);
        lastWork = AAFImportEngine::makeWorkDirectory();
        auto mark = std::chrono::steady_clock::now();
        std::optional<AAFImportPhase> current;
        // Time is charged to the phase being left, and only when the phase changes. With reports
        // of A at 1 s and 3 s and of B at 5 s, and the end at 9 s, A gets 4 s and B gets 4 s; the
        // second before the first report counts for no phase.
        auto progress = [&](AAFImportPhase phase, double) {
            if (current == phase) return;
            const auto now = std::chrono::steady_clock::now();
            if (current) seconds[*current] += std::chrono::duration<double>(now - mark).count();
            mark = now;
            current = phase;
        };
        try {
            const auto result = AAFImportEngine::run(f.project, lastWork, std::nullopt, progress, {},
                                                     {.runtime = nullptr, .defaults = {},
                                                      .preparedProjectRoot = f.folder.dir / "Prepared"});
            // No change of phase follows the last one, so its time is added here.
            if (current) seconds[*current] += std::chrono::duration<double>(std::chrono::steady_clock::now() - mark).count();
            lastStems.clear();
            for (const auto& [role, url] : result.stems) lastStems.push_back(url);
        } catch (const std::exception& error) {
            state.SkipWithError(error.what());
            return;
        }
    }
    // The seconds add up over all iterations, so dividing gives the mean per import.
    for (const auto& [phase, value] : seconds)
        state.counters[std::string(rawValue(phase)) + "_s"] = benchmark::Counter(value / double(state.iterations()));
}

void BM_SoxMixOfTheStems(benchmark::State& state) {
    if (lastStems.empty()) {
        state.SkipWithError("no stems to mix");
        return;
    }
    std::vector<std::string> command = {"/usr/bin/sox", "-m"};
    for (const auto& stem : lastStems) {
        // The -v applies to the input after it. Giving it for each stem replaces the scaling by
        // the number of inputs that sox -m does by default, so this is a plain sum.
        command.insert(command.end(), {"-v", "1", stem.string()});
    }
    command.push_back((lastWork / "sox-mix.wav").string());
    for (auto _ : state)
        if (!bench::runProgram(command, {"", "/dev/null", "/dev/null"})) state.SkipWithError("sox failed");
}

// Benchmarks run in the order they are registered, so the import has to come before the mix. Real
// time is needed because sox works in a child process, whose CPU time is not the bench's own.
BENCHMARK(BM_AAFImport45Minutes)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_SoxMixOfTheStems)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
}  // namespace tarvello

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names carry the suffixes that Iterations(1) and UseRealTime() add; changing either
    // registration means changing them here.
    reporter.printRatio("BM_SoxMixOfTheStems/iterations:1/real_time", "BM_AAFImport45Minutes/iterations:1/real_time",
                        "500-clip 45-minute import vs sox mixing its stems");
    // Only after all benchmarks have run, since the mix still needs the folder; the path is empty
    // if no import began.
    if (!tarvello::lastWork.empty()) tarvello::AAFImportEngine::removeWorkDirectory(tarvello::lastWork);
    benchmark::Shutdown();
    return 0;
}
