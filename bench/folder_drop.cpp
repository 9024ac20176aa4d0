// A dropped folder of 1,000 sound files, timed from the drop until every row of
// the audio list holds its probed facts, beside ffprobe reading the same files
// through `xargs -P` at the inspection limiter's width. The ratio peer time /
// our time is printed after the runs.
#include "BenchSupport.h"
#include "WavHeader.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;

constexpr int kFolders = 10;
constexpr int kFilesPerFolder = 100;
// 10 folders of 100 files give the 1,000 rows that everyRowHasFacts waits for. A tree kept from an
// earlier run is reused as it stands, so delete it after changing either count.
constexpr int kFiles = kFolders * kFilesPerFolder;

void writeWav(const fs::path& path, int channels, int rate, int frames, double hz) {
    std::ofstream out(path, std::ios::binary);
    // Speaker bits of the WAV header: 0x4 is front centre for mono, 0x3 front left and right for
    // stereo.
    const std::uint32_t mask = channels == 1 ? 0x4 : 0x3;
    tarvello::bench::write24BitWavHeader(out, channels, rate, mask, std::uint64_t(frames) * channels * 3);
    std::vector<char> block;
    for (int f = 0; f < frames; ++f)
        for (int c = 0; c < channels; ++c) tarvello::bench::put24BitSample(out, block, 0.25 * std::sin(2 * M_PI * hz * f / rate));
    // Writes the samples still held in the block, so that the data reaches the length the header
    // announced.
    out.write(block.data(), static_cast<std::streamsize>(block.size()));
}

// Ten folders of 100 half-second files, mono and stereo at two rates; made once.
const fs::path& tree() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / "tarvello-bench-folder-drop" / "Drop";
        const fs::path done = dir / ".complete";
        // The marker is written after the last file, so a tree left half made by an interrupted
        // run lacks it and is built again from nothing.
        if (fs::exists(done)) return dir;
        fs::remove_all(dir);
        for (int f = 0; f < kFolders; ++f) {
            const fs::path folder = dir / ("Reel " + std::to_string(f + 1));
            fs::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                // Even i gives mono at 44.1 kHz with 22,050 frames, odd i stereo at 48 kHz with
                // 24,000; the tones run from 220 to 319 Hz within a folder.
                const int rate = i % 2 ? 48000 : 44100;
                writeWav(folder / ("Take " + std::to_string(i + 1) + ".wav"), 1 + i % 2, rate, rate / 2, 220 + i);
            }
        }
        std::ofstream(done) << "x";
        return dir;
    }();
    return root;
}

bool runShell(const std::string& script, const std::vector<std::string>& arguments) {
    // The shell takes the word after the script as $0, so the caller's arguments start at $1.
    std::vector<std::string> argv = {"/bin/sh", "-c", script, "sh"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return tarvello::bench::runProgram(std::move(argv));
}

bool everyRowHasFacts(const AppState& state) {
    const auto& files = state.audioFiles();
    // The count comes first: an empty or partly filled list has no loading row either and would
    // otherwise pass as finished.
    if (files.size() != static_cast<std::size_t>(kFiles)) return false;
    for (const auto& file : files)
        if (file.isLoading) return false;
    return true;
}

void BM_TarvelloFolderDrop(benchmark::State& bench) {
    std::size_t withFacts = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        // A new state for each iteration, so that no rows of the previous drop count towards this
        // one.
        auto state = std::make_unique<AppState>();
        bench.ResumeTiming();

        state->startFolderDrop({{tree(), true}}, false);
        QEventLoop loop;
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (everyRowHasFacts(*state)) loop.quit();
        });
        // Ends the wait if rows stay loading; the check after the loop tells this from success.
        // With the loop as its context, the timer dies with it and cannot reach into a later
        // iteration.
        QTimer::singleShot(std::chrono::minutes(5), &loop, &QEventLoop::quit);
        poll.start(1);
        loop.exec();
        poll.stop();

        bench.PauseTiming();
        if (!everyRowHasFacts(*state)) bench.SkipWithError("the rows did not all load within five minutes");
        // Counted afresh each time, so the counter shows the last iteration alone.
        withFacts = 0;
        for (const auto& file : state->audioFiles()) withFacts += file.audio.has_value();
        state.reset();
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
    bench.counters["rows with facts"] = double(withFacts);
}

void BM_FFprobeXargs(benchmark::State& bench) {
    const std::string width = std::to_string(tarvello::TaskLimiter::inspection().width());
    // Names such as "Take 1.wav" contain spaces, hence the null-separated list. Each file gets its
    // own ffprobe process, and xargs returns a failure status if one of them fails.
    const std::string script =
        "find \"$1\" -name '*.wav' -print0 | xargs -0 -n 1 -P \"$2\" ffprobe -v error -show_format -show_streams "
        "-of json >/dev/null";
    for (auto _ : bench)
        if (!runShell(script, {tree().string(), width})) bench.SkipWithError("ffprobe failed");
    bench.counters["width"] = double(tarvello::TaskLimiter::inspection().width());
}

// Wall time is compared because worker threads and child processes do their work outside the main
// thread's processor time.
BENCHMARK(BM_TarvelloFolderDrop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FFprobeXargs)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tree();  // made once, outside the timing
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names include the iteration count and the real-time suffix, so they must follow the
    // registrations above when those change.
    reporter.printRatio("BM_FFprobeXargs/iterations:5/real_time", "BM_TarvelloFolderDrop/iterations:5/real_time",
                        "dropped folder of 1,000 files until every row holds its facts");
    benchmark::Shutdown();
    return 0;
}
