// One change of the drop zone's lanes with 150 pictures, 450 assignments and
// 300 audio files: both lanes' preview lists are built again and the preview
// row is kept on a surviving row. Beside it, filling a QStandardItemModel with
// the same 900 rows, the least a Qt list would do for the same change. Times
// in microseconds. Last, the same kind of change under the shown drop zone,
// whose video lane lays out its cards again.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <QtGui/QStandardItemModel>
#include <QtWidgets/QApplication>

#include "Tarvello/App/MainView/DropZoneNavigation.h"
#include "Tarvello/App/MainView/DropZoneQuickLook.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/State/AppState.h"

namespace {

using Clock = std::chrono::steady_clock;

tarvello::MediaFile benchMedia(const std::string& path, tarvello::MediaKind kind) {
    std::optional<tarvello::VideoInfo> video;
    if (kind == tarvello::MediaKind::video) video = tarvello::VideoInfo{1920, 1080, 25.0, "prores", std::nullopt};
    return tarvello::MediaFile("id-" + path, path, kind, 30.0, std::nullopt, std::nullopt, std::move(video), std::nullopt,
                               nullptr, false, std::nullopt, std::nullopt, std::nullopt);
}

// 300 audio files and 150 pictures with three assignments each, as empty files
// in a folder of their own: the state drops inputs that are missing on disk.
struct LaneFixture {
    std::filesystem::path folder = std::filesystem::temp_directory_path() / ("tarvello-bench-lanes-" + std::to_string(::getpid()));
    std::vector<tarvello::MediaFile> audio, pictures;
    tarvello::MatchResult result;

    LaneFixture() {
        std::filesystem::create_directories(folder);
        const auto make = [&](const std::string& name, tarvello::MediaKind kind) {
            const auto path = folder / name;
            std::ofstream{path};
            return benchMedia(path.string(), kind);
        };
        for (int i = 0; i < 300; ++i) audio.push_back(make("Mix " + std::to_string(i) + ".wav", tarvello::MediaKind::audio));
        for (int i = 0; i < 150; ++i)
            pictures.push_back(make("Spot " + std::to_string(i) + ".mov", tarvello::MediaKind::video));
        for (int i = 0; i < 150; ++i)
            for (int k = 0; k < 3; ++k) result.pairs.push_back({audio[(i * 3 + k) % 300].url(), pictures[i].url()});
    }
    ~LaneFixture() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void BM_DropZoneLaneChange(benchmark::State& run) {
    LaneFixture lanes;
    tarvello::AppState state;
    state.deduzEzuruVideos.set(lanes.pictures);
    state.audioFiles.set(lanes.audio);
    state.deduzEzuruResult.set(lanes.result);
    tarvello::DropZonePreviewSelection selection;
    tarvello::DropZoneQuickLookController quickLook;
    tarvello::DropZoneNavigation navigation(state, selection, quickLook);
    navigation.startKeyboardNavigation();
    navigation.focusLane(false);
    auto without = lanes.audio;
    without.erase(without.begin() + 150);
    int step = 0;
    for (auto _ : run) {
        // One audio file goes and comes back: every change alters both lanes' lists.
        state.audioFiles.set((step++ % 2) ? lanes.audio : without);
        const auto began = Clock::now();
        navigation.lanesMayHaveChanged();
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

// The same kind of change seen by the shown drop zone: one assignment goes and
// comes back, and the video lane lays out its 450 cards again.
void BM_ShownVideoLaneChange(benchmark::State& run) {
    LaneFixture lanes;
    tarvello::AppState state;
    // The matching stays paused: only the lane's own work is timed.
    state.pauseDeduzEzuru();
    state.deduzEzuruVideos.set(lanes.pictures);
    state.audioFiles.set(lanes.audio);
    tarvello::DropZoneView zone(state);
    zone.resize(1000, 800);
    zone.show();
    QCoreApplication::processEvents();
    tarvello::MatchResult fewer = lanes.result;
    fewer.pairs.erase(fewer.pairs.begin() + 200);
    int step = 0;
    for (auto _ : run) {
        const auto began = Clock::now();
        state.deduzEzuruResult.set((step++ % 2) ? lanes.result : fewer);
        QCoreApplication::processEvents();
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

void BM_PlainModelFill(benchmark::State& run) {
    QStringList names;
    for (int i = 0; i < 900; ++i) names << QStringLiteral("/bench/Mix %1.wav").arg(i);
    QStandardItemModel model;
    for (auto _ : run) {
        const auto began = Clock::now();
        model.clear();
        for (const QString& name : names) model.appendRow(new QStandardItem(name));
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

BENCHMARK(BM_DropZoneLaneChange)->Unit(benchmark::kMicrosecond)->Iterations(400)->UseManualTime();
BENCHMARK(BM_ShownVideoLaneChange)->Unit(benchmark::kMicrosecond)->Iterations(100)->UseManualTime();
BENCHMARK(BM_PlainModelFill)->Unit(benchmark::kMicrosecond)->Iterations(400)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_PlainModelFill/iterations:400/manual_time",
                        "BM_DropZoneLaneChange/iterations:400/manual_time", "one lane change");
    benchmark::Shutdown();
    return 0;
}
