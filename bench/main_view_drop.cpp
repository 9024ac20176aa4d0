// 200 generated media files (24-bit WAV, 5.1 FLAC, MP3, AAC in MPEG-4) dropped
// on the main view's drop zone, timed until every row of the audio list shows
// its probed facts, beside `mediainfo --Output=JSON` reading the same folder.
// The ratio peer time / our time is printed after the runs.
#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "MainViewDrop.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QEventLoop>
#include <QtCore/QMimeData>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QDragEnterEvent>
#include <QtGui/QDropEvent>
#include <QtWidgets/QApplication>

#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/MainView/ContentView.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/State/AppState.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;

// Both the number of files made and the number of rows awaited.
constexpr int kFiles = 200;

const std::vector<fs::path>& mediaFiles() {
    static const auto files = tarvello::bench::seededMediaFiles("tarvello-bench-main-view-drop", kFiles,
                                                                "sine=frequency=440:sample_rate=48000:duration=3");
    return files;
}

// The row count is checked first because the loop finds nothing wrong with an empty or half-filled
// list. A file that ends its loading without audio facts never passes, so such a run goes on until
// the two-minute limit.
bool everyRowShowsFacts(const tarvello::AudioListModel& model) {
    if (model.rowCount() != kFiles) return false;
    for (const auto& row : model.rows())
        if (row.file->isLoading || !row.file->audio) return false;
    return true;
}

// Each iteration gets a new state and view, built and torn down with the clock stopped; the time
// covers the drop and the wait for the last row.
void BM_TarvelloMainViewDrop(benchmark::State& bench) {
    const auto files = mediaFiles();
    for (auto _ : bench) {
        bench.PauseTiming();
        auto state = std::make_unique<AppState>();
        auto view = tarvello::bench::shownMainView(*state);
        QMimeData data;
        tarvello::bench::holdFiles(data, files);
        tarvello::DropZoneView* zone = view->dropZone();
        bench.ResumeTiming();

        tarvello::bench::dropOnZone(zone, data);
        const auto& model = zone->audioList()->model();
        QEventLoop loop;
        QTimer poll;
        // The check runs on this thread between other events, once a millisecond at most, so the
        // measured time can exceed the true one by about that much.
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (everyRowShowsFacts(model)) loop.quit();
        });
        // With the loop as its context, this timer dies with the loop, so a limit set in one
        // iteration cannot fire in a later one.
        QTimer::singleShot(std::chrono::minutes(2), &loop, &QEventLoop::quit);
        poll.start(1);
        loop.exec();
        poll.stop();

        bench.PauseTiming();
        // The loop ends in the same way on success and at the limit, so the rows are checked again
        // to tell which it was.
        if (!everyRowShowsFacts(model)) {
            int loading = 0;
            for (const auto& row : model.rows()) loading += row.file->isLoading;
            const std::string why = "after two minutes " + std::to_string(model.rowCount()) + " rows, " +
                                    std::to_string(loading) + " still loading";
            bench.SkipWithError(why.c_str());
            return;
        }
        // The view was built on the state and has to go first. The early return above keeps the
        // same order, since locals are destroyed in reverse.
        view.reset();
        state.reset();
        // Events left over from the teardown are handled here, with the clock stopped, and not in
        // the next timed drop.
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
}

void BM_MediainfoJSON(benchmark::State& bench) {
    // The folder is taken from the first file, so all the files have to lie in one folder. The
    // time includes starting the process.
    for (auto _ : bench)
        if (!tarvello::bench::runProgram({"/usr/bin/mediainfo", "--Output=JSON", mediaFiles().front().parent_path().string()},
                                         {"", "/dev/null", "/dev/null"}))
            bench.SkipWithError("mediainfo failed");
}

// Real time on both sides: the peer works in a process of its own, whose processor time would not
// show in this one's.
BENCHMARK(BM_TarvelloMainViewDrop)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_MediainfoJSON)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform while this is constructed, so the variable above has to be set by now;
    // offscreen needs no display.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    mediaFiles();  // made once, outside the timing
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // These names have to match the registered ones letter for letter, suffixes included:
    // Iterations(5) adds "/iterations:5" and UseRealTime adds "/real_time". Change them together.
    reporter.printRatio("BM_MediainfoJSON/iterations:5/real_time", "BM_TarvelloMainViewDrop/iterations:5/real_time",
                        "200 dropped media files until every row shows its facts");
    benchmark::Shutdown();
    return 0;
}
