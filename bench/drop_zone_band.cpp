// One band update in the drop zone over 500 audio rows and 150 picture tiles:
// the pointer moves, the band tests the frames, the state's selection changes
// and the rows and tiles learn of it. Beside it, a plain QListView of 650
// items selecting the same share through its own rubber band (setSelection),
// the least Qt's lists do for the same gesture. Times in microseconds.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QStringListModel>
#include <QtGui/QMouseEvent>
#include <QtGui/QWindow>
#include <QtWidgets/QApplication>
#include <QtWidgets/QListView>
#include <QtWidgets/QScrollBar>

#include "Tarvello/App/MainView/DropZoneFrameStore.h"
#include "Tarvello/App/MainView/DropZoneView.h"
#include "Tarvello/App/MainView/RubberBandSelection.h"
#include "Tarvello/App/State/AppState.h"

namespace {

using Clock = std::chrono::steady_clock;

tarvello::MediaFile benchMedia(const std::string& path, tarvello::MediaKind kind) {
    std::optional<tarvello::VideoInfo> video;
    if (kind == tarvello::MediaKind::video) video = tarvello::VideoInfo{1920, 1080, 25.0, "prores", std::nullopt};
    return tarvello::MediaFile("id-" + path, path, kind, 30.0, std::nullopt, std::nullopt, std::move(video), std::nullopt,
                               nullptr, false, std::nullopt, std::nullopt, std::nullopt);
}

void sendMouse(QWidget& zone, QEvent::Type type, QPointF at, Qt::MouseButtons buttons) {
    const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(type, at, zone.mapToGlobal(at), button, buttons, Qt::NoModifier);
    QApplication::sendEvent(zone.windowHandle(), &event);
}

// Lists `audioCount` mixes and `pictureCount` pictures named `stem` and a number.
void listBenchMedia(tarvello::AppState& state, int audioCount, int pictureCount, const std::string& stem) {
    std::vector<tarvello::MediaFile> audio, pictures;
    for (int i = 0; i < audioCount; ++i)
        audio.push_back(benchMedia("/bench/" + stem + " " + std::to_string(i) + ".wav", tarvello::MediaKind::audio));
    for (int i = 0; i < pictureCount; ++i)
        pictures.push_back(benchMedia("/bench/" + stem + " " + std::to_string(i) + ".mov", tarvello::MediaKind::video));
    state.audioFiles.set(audio);
    state.extraVideos.set(pictures);
}

// The zone shown at the bench's size, its first layouts done.
void showBenchZone(tarvello::DropZoneView& zone) {
    zone.resize(900, 700);
    zone.show();
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
}

void BM_DropZoneBandUpdate(benchmark::State& run) {
    tarvello::AppState state;
    listBenchMedia(state, 500, 150, "Spot");
    tarvello::DropZoneView zone(state);
    showBenchZone(zone);
    zone.reportFrames();
    const QPointF start(6, zone.height() - 4.0);
    sendMouse(zone, QEvent::MouseButtonPress, start, Qt::LeftButton);
    int step = 0;
    for (auto _ : run) {
        // Back and forth, so the selection changes on every update.
        const QPointF to(600, (step++ % 2) ? 40 : 300);
        const auto began = Clock::now();
        sendMouse(zone, QEvent::MouseMove, to, Qt::LeftButton);
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
    sendMouse(zone, QEvent::MouseButtonRelease, start, Qt::NoButton);
}

// The frames reported on one paint or scroll of a series' drop: 1,000 audio rows
// and 333 pictures, the list scrolled to its middle. Only the rows in view count.
void BM_DropZoneReportFrames_1000Rows(benchmark::State& run) {
    tarvello::AppState state;
    listBenchMedia(state, 1000, 333, "Scene");
    tarvello::DropZoneView zone(state);
    showBenchZone(zone);
    for (auto* bar : zone.findChildren<QScrollBar*>()) bar->setValue(bar->maximum() / 2);
    for (auto _ : run) zone.reportFrames();
}

// The list's own band, reachable from outside.
class BandListView : public QListView {
public:
    using QListView::setSelection;
};

void BM_PlainListViewBandUpdate(benchmark::State& run) {
    QStringList names;
    for (int i = 0; i < 650; ++i) names << QStringLiteral("Spot %1.wav").arg(i);
    QStringListModel model(names);
    BandListView view;
    view.setModel(&model);
    view.setSelectionMode(QAbstractItemView::ExtendedSelection);
    view.setUniformItemSizes(true);
    view.resize(900, 700);
    view.show();
    for (int i = 0; i < 20; ++i) QApplication::processEvents();
    int step = 0;
    for (auto _ : run) {
        const QRect band(QPoint(6, 4), QPoint(600, (step++ % 2) ? 40 : 300));
        const auto began = Clock::now();
        view.setSelection(band, QItemSelectionModel::ClearAndSelect);
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
    }
}

BENCHMARK(BM_DropZoneBandUpdate)->Unit(benchmark::kMicrosecond)->Iterations(400)->UseManualTime();
BENCHMARK(BM_DropZoneReportFrames_1000Rows)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainListViewBandUpdate)->Unit(benchmark::kMicrosecond)->Iterations(400)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_PlainListViewBandUpdate/iterations:400/manual_time",
                        "BM_DropZoneBandUpdate/iterations:400/manual_time", "one band update");
    benchmark::Shutdown();
    return 0;
}
