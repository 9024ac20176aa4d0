// The audio of 20 one-minute movies (AAC stereo, a tiny picture) into the audio
// list, timed from the action until the last row holds its probed facts, beside
// ffmpeg copying each movie's first sound track (`-map 0:a:0 -c copy`) one after
// the other, as the action does. The ratio peer time / our time is printed after
// the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include <benchmark/benchmark.h>

#include <chrono>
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
#include "Tarvello/Media/Export/AudioListWorkFolder.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;

// Sets both how many movies are made and how many rows the list must reach before a round counts
// as finished.
constexpr int kMovies = 20;

fs::path benchRoot() { return fs::temp_directory_path() / "tarvello-bench-extract-to-list"; }

// Made once and kept between runs.
const std::vector<fs::path>& movies() {
    // The static list is filled on the first call, which may run ffmpeg for every movie; later
    // calls just return it. main makes that first call before any benchmark starts.
    static const std::vector<fs::path> list = [] {
        const fs::path dir = benchRoot() / "Movies";
        const fs::path done = dir / ".complete";
        std::vector<fs::path> paths;
        for (int i = 0; i < kMovies; ++i) paths.push_back(dir / ("Take " + std::to_string(i + 1) + ".mov"));
        // The marker alone decides whether the movies are reused. It records neither their number
        // nor their settings, so after a change to either the Movies folder has to be deleted.
        if (fs::exists(done)) return paths;
        // Without the marker, whatever is there may be half made, so the folder starts empty.
        fs::remove_all(dir);
        fs::create_directories(dir);
        for (int i = 0; i < kMovies; ++i) {
            // The pitches run from 220 Hz for the first movie to 410 Hz for the twentieth, so no
            // two sound tracks are alike.
            const std::string tone = "sine=frequency=" + std::to_string(220 + 10 * i) + ":sample_rate=48000:duration=60";
            tarvello::bench::runFFmpeg(dir / "make.log",
                                       {"-y", "-f", "lavfi", "-i", "testsrc2=size=64x48:rate=1:duration=60", "-f",
                                        "lavfi", "-i", tone, "-ac", "2", "-c:v", "mpeg4", "-c:a", "aac", "-b:a", "192k",
                                        "-shortest", paths[static_cast<std::size_t>(i)].string()});
        }
        // Written last, so that a run stopped midway leaves no marker and the next one starts
        // over.
        std::ofstream(done) << "x";
        return paths;
    }();
    return list;
}

bool everyRowHasFacts(const AppState& state) {
    const auto& files = state.audioFiles();
    // The count comes first: rows may still be missing, and an empty list would otherwise pass as
    // loaded.
    if (files.size() != static_cast<std::size_t>(kMovies)) return false;
    for (const auto& file : files)
        if (file.isLoading) return false;
    return true;
}

void BM_TarvelloExtractToList(benchmark::State& bench) {
    for (auto _ : bench) {
        // Building the application state is left out of the time, as is the clearing up at the end
        // of the round.
        bench.PauseTiming();
        auto state = std::make_unique<AppState>();
        bench.ResumeTiming();

        state->extractAudioToAudioList(movies());
        QEventLoop loop;
        QTimer poll;
        // Rows and session tasks are both awaited, since either can be the last to finish. The
        // check runs inside the event loop, which has to keep turning for queued Qt events to be
        // delivered. Polling each millisecond adds about that much to a round at most.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (everyRowHasFacts(*state) && state->sessionTasks().empty()) loop.quit();
        });
        // Ends the wait if the rows never load. The loop is the receiver, so a timer still pending
        // when the round ends does nothing once the loop is gone.
        QTimer::singleShot(std::chrono::minutes(5), &loop, &QEventLoop::quit);
        poll.start(1);
        loop.exec();
        poll.stop();

        bench.PauseTiming();
        // The loop ends the same way on success and on timeout, so the rows are checked again to
        // tell the two apart.
        if (!everyRowHasFacts(*state)) bench.SkipWithError("the rows did not all load within five minutes");
        // Must come before the reset, because the paths are read from the state's own rows.
        for (const auto& file : state->audioFiles()) tarvello::removeIfInAudioListWorkFolder(file.url());
        state.reset();
        // Handles events still queued after the teardown here, so that they do not fall into the
        // next round's time.
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
}

void BM_FFmpegCopyPerMovie(benchmark::State& bench) {
    const fs::path out = benchRoot() / "ffmpeg";
    fs::create_directories(out);
    for (auto _ : bench) {
        // One process per movie, each started after the last has ended, so twenty process starts
        // are part of the time.
        for (std::size_t i = 0; i < movies().size(); ++i) {
            const bool copied = tarvello::bench::runTool({"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-nostdin",
                                                          "-loglevel", "error", "-y", "-i", movies()[i].string(), "-map",
                                                          "0:a:0", "-c", "copy",
                                                          (out / (std::to_string(i) + ".m4a")).string()});
            if (!copied) bench.SkipWithError("ffmpeg failed");
        }
    }
}

// Real time, because the work is waited for in an event loop here and done in child processes
// there; this thread's CPU time would miss much of it.
BENCHMARK(BM_TarvelloExtractToList)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_FFmpegCopyPerMovie)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    // Settings, recovery records and work folders go below the bench folder, never into the user's.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"}) {
        // One folder for each variable, so that settings, data and cache do not mix.
        const fs::path dir = benchRoot() / "home" / name;
        fs::create_directories(dir);
        ::setenv(name, dir.c_str(), 1);
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Created after the environment is set, because Qt picks its platform plugin in this
    // constructor; with the offscreen one no display is needed.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    movies();  // made once, outside the timing
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // The names carry the iteration count from the registrations, and the peer comes first, so a
    // ratio above 1 means that ffmpeg took longer.
    reporter.printRatio("BM_FFmpegCopyPerMovie/iterations:5/real_time", "BM_TarvelloExtractToList/iterations:5/real_time",
                        "audio of 20 one-minute movies into the audio list");
    benchmark::Shutdown();
    return 0;
}
