// Main-thread time while a large series settles, with 3,000 mixes and 1,000
// pictures listed, 1,000 pairs and 2,000 mixes unmatched: one picture's
// digest landing, with the badge and the inspector listening, and one rebuild
// of the inspector. Thousands of such landings queue up during a settle, and
// the window answers only once it has worked through them. Times in µs.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <QtWidgets/QApplication>

#include "Tarvello/App/MainView/DeduzEzuruBadge.h"
#include "Tarvello/App/MainView/DeduzEzuruPanel.h"
#include "Tarvello/App/MainView/InspectorPanelView.h"
#include "Tarvello/App/State/AppState.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int mixCount = 3000;
constexpr int pictureCount = 1000;

tarvello::MediaFile benchMedia(const std::string& path, tarvello::MediaKind kind) {
    std::optional<tarvello::VideoInfo> video;
    if (kind == tarvello::MediaKind::video) video = tarvello::VideoInfo{1920, 1080, 25.0, "mpeg4", std::nullopt};
    return tarvello::MediaFile("id-" + path, path, kind, 30.0, std::nullopt, std::int64_t{1 << 20}, std::move(video),
                               std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt);
}

std::string mixName(int scene) { return "/bench/SHOW_E01_S" + std::to_string(scene) + "_MIX_ST.wav"; }
std::string pictureName(int scene) { return "/bench/SHOW_E01_S" + std::to_string(scene) + "_PIC.mov"; }

// Every third scene's mix on its picture, the others unmatched.
struct Series {
    tarvello::AppState state;
    QWidget window;
    tarvello::InspectorPanelView* view = nullptr;

    Series() {
        state.singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
        std::vector<tarvello::MediaFile> audio, pictures;
        tarvello::MatchResult result;
        for (int scene = 1; scene <= mixCount; ++scene) {
            audio.push_back(benchMedia(mixName(scene), tarvello::MediaKind::audio));
            if (scene % 3 != 0) {
                tarvello::UnmatchedAudio entry;
                entry.audioURL = mixName(scene);
                entry.reason.value = tarvello::UnmatchedReason::NoLengthMatch{};
                result.unmatchedAudio.push_back(std::move(entry));
                continue;
            }
            pictures.push_back(benchMedia(pictureName(scene), tarvello::MediaKind::video));
            result.pairs.push_back({mixName(scene), pictureName(scene)});
        }
        state.deduzEzuruVideos.set(pictures);
        state.audioFiles.set(audio);
        state.showInspector.set(true);
        state.deduzEzuruResult.set(result);
        window.resize(600, 900);
        view = new tarvello::InspectorPanelView(state, &window);
        view->setGeometry(0, 0, 300, 900);
        auto* badge = new tarvello::DeduzEzuruBadge(state, &window);
        badge->setGeometry(300, 0, 240, 60);
        window.show();
        QCoreApplication::processEvents();
    }
};

void BM_PictureDigestLands(benchmark::State& run) {
    Series series;
    int step = 0;
    for (auto _ : run) {
        const auto began = Clock::now();
        const auto at = static_cast<std::size_t>(step++ % pictureCount);
        series.state.deduzEzuruVideos.modify(
            [&](std::vector<tarvello::MediaFile>& list) { list[at].contentPrefingerprint = std::to_string(step); });
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        QCoreApplication::processEvents();
    }
}

void BM_InspectorRebuild(benchmark::State& run) {
    Series series;
    for (auto _ : run) {
        const auto began = Clock::now();
        series.view->matchingPanel()->rebuildNow();
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        QCoreApplication::processEvents();
    }
}

BENCHMARK(BM_PictureDigestLands)->Unit(benchmark::kMicrosecond)->Iterations(400)->UseManualTime();
BENCHMARK(BM_InspectorRebuild)->Unit(benchmark::kMicrosecond)->Iterations(40)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
