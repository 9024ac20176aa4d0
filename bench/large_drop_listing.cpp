// A large drop on the main view: 300 and 1,000 short WAV files dropped on the
// drop zone, timed until every row of the audio list shows its probed facts.
// Beside the time it reports what the user meets meanwhile: the longest the
// main thread went without turning its event loop (a menu cannot open then),
// and when half of the rows showed their facts.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include "FFmpegRun.h"
#include "MainViewDrop.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"

namespace {

namespace fs = std::filesystem;

constexpr int largestDrop = 1000;

// One second of stereo 24-bit sound copied under a thousand names; made once.
const fs::path& largeDropFolder() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / "tarvello-bench-large-drop" / "Media";
        const fs::path done = dir / ".complete";
        if (fs::exists(done)) return dir;
        fs::remove_all(dir);
        fs::create_directories(dir);
        const fs::path seed = dir / "seed.wav";
        tarvello::bench::runFFmpeg(dir / "ffmpeg.log", {"-y", "-f", "lavfi", "-i",
                                                         "sine=frequency=440:sample_rate=48000:duration=1", "-ac",
                                                         "2", "-c:a", "pcm_s24le", seed.string()});
        for (int i = 0; i < largestDrop; ++i) fs::copy_file(seed, dir / ("Take " + std::to_string(1000 + i) + ".wav"));
        fs::remove(seed);
        fs::remove(dir / "ffmpeg.log");
        std::ofstream(done) << "x";
        return dir;
    }();
    return root;
}

int rowsWithFacts(const tarvello::AudioListModel& model) {
    int shown = 0;
    for (const auto& row : model.rows())
        if (!row.file->isLoading && row.file->audio) ++shown;
    return shown;
}

void BM_LargeDropListing(benchmark::State& bench) {
    const int count = static_cast<int>(bench.range(0));
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(largeDropFolder()))
        if (entry.path().filename().string().rfind("Take ", 0) == 0) files.push_back(entry.path());
    std::sort(files.begin(), files.end());
    files.resize(static_cast<std::size_t>(count));
    double longestStall = 0, halfShown = 0;
    for (auto _ : bench) {
        bench.PauseTiming();
        auto state = std::make_unique<tarvello::AppState>();
        auto view = tarvello::bench::shownMainView(*state);
        QMimeData data;
        tarvello::bench::holdFiles(data, files);
        tarvello::DropZoneView* zone = view->dropZone();
        QCoreApplication::processEvents();
        bench.ResumeTiming();

        QElapsedTimer clock;
        clock.start();
        tarvello::bench::dropOnZone(zone, data);
        const auto& model = zone->audioList()->model();
        QEventLoop loop;
        QTimer poll;
        qint64 lastTurn = clock.elapsed();
        double stall = static_cast<double>(lastTurn), half = 0;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            const qint64 now = clock.elapsed();
            stall = std::max(stall, static_cast<double>(now - lastTurn));
            lastTurn = now;
            const int shown = model.rowCount() == count ? rowsWithFacts(model) : 0;
            if (half == 0 && shown * 2 >= count) half = static_cast<double>(now);
            if (shown == count) loop.quit();
        });
        QTimer::singleShot(std::chrono::minutes(3), &loop, &QEventLoop::quit);
        poll.start(1);
        loop.exec();
        poll.stop();

        bench.PauseTiming();
        if (model.rowCount() != count || rowsWithFacts(model) != count) {
            const std::string why = "after three minutes " + std::to_string(rowsWithFacts(model)) + " of " +
                                    std::to_string(count) + " rows show their facts";
            bench.SkipWithError(why.c_str());
            return;
        }
        longestStall = std::max(longestStall, stall);
        halfShown = std::max(halfShown, half);
        view.reset();
        state.reset();
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
    bench.counters["longest_stall_ms"] = longestStall;
    bench.counters["half_shown_ms"] = halfShown;
}

BENCHMARK(BM_LargeDropListing)->Arg(300)->Arg(largestDrop)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    largeDropFolder();  // made once, outside the timing
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
