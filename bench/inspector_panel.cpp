// Main-thread time from a new matching result of 300 pairs, every one with
// evidence and the assignments open, to the repainted inspector. Beside it,
// the same 300 blocks built eagerly as a plain column of labels and painted,
// what a panel without lazy rows would do for each result. Times in ms.
#include "BenchSupport.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QScrollArea>
#include <QtWidgets/QVBoxLayout>

#include "Tarvello/App/MainView/DeduzEzuruPanel.h"
#include "Tarvello/App/MainView/InspectorPanelView.h"
#include "Tarvello/App/MainView/InspectorPresentation.h"
#include "Tarvello/App/State/AppState.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int pairCount = 300;

// The path also makes the id, so distinct paths give distinct ids. Only video files get picture
// details; audio leaves them empty.
tarvello::MediaFile benchMedia(const std::string& path, tarvello::MediaKind kind) {
    std::optional<tarvello::VideoInfo> video;
    if (kind == tarvello::MediaKind::video) video = tarvello::VideoInfo{1920, 1080, 25.0, "prores", std::nullopt};
    return tarvello::MediaFile("id-" + path, path, kind, 30.0, std::nullopt, std::nullopt, std::move(video), std::nullopt,
                               nullptr, false, std::nullopt, std::nullopt, std::nullopt);
}

tarvello::MatchEvidence line(std::string detail) {
    tarvello::MatchEvidence evidence;
    evidence.state = tarvello::MatchEvidenceState::supports;
    evidence.detail = std::move(detail);
    return evidence;
}

// The variant changes just the second evidence line: pair 7 reads "scene 7" in result(0) and
// "scene 8" in result(1). The paths stay the same and must match those of the media files built in
// BM_InspectorNewResult.
tarvello::MatchResult result(int variant) {
    tarvello::MatchResult made;
    for (int i = 0; i < pairCount; ++i) {
        const tarvello::MatchPair pair{"/bench/Mix " + std::to_string(i) + ".wav",
                                       "/bench/Spot " + std::to_string(i) + ".mov"};
        made.pairs.push_back(pair);
        made.pairEvidence[pair] = {line("length within a quarter frame"), line("scene " + std::to_string(i + variant))};
    }
    return made;
}

void BM_InspectorNewResult(benchmark::State& run) {
    tarvello::AppState state;
    // Callbacks handed to this timer hook are dropped, so no delayed work started through it can
    // land in a measurement.
    state.singleShotTimer = [](std::chrono::milliseconds, QObject*, std::function<void()>) {};
    std::vector<tarvello::MediaFile> audio, pictures;
    for (int i = 0; i < pairCount; ++i) {
        audio.push_back(benchMedia("/bench/Mix " + std::to_string(i) + ".wav", tarvello::MediaKind::audio));
        pictures.push_back(benchMedia("/bench/Spot " + std::to_string(i) + ".mov", tarvello::MediaKind::video));
    }
    state.deduzEzuruVideos.set(pictures);
    state.audioFiles.set(audio);
    state.showInspector.set(true);
    // Two results take turns so that each one set differs from the one showing. The first is set
    // here, and the loop's first step picks results[1].
    const tarvello::MatchResult results[] = {result(0), result(1)};
    state.deduzEzuruResult.set(results[0]);
    QWidget window;
    window.resize(300, 900);
    // The window owns the view and is declared after state, so both widgets are destroyed before
    // the state the view was given.
    auto* view = new tarvello::InspectorPanelView(state, &window);
    view->setGeometry(window.rect());
    window.show();
    // Opening the assignments and the first round of events happen before the loop, which keeps
    // the initial layout out of the timings.
    view->presentation().setAssignmentsExpanded(true);
    QCoreApplication::processEvents();
    int step = 0;
    for (auto _ : run) {
        const auto began = Clock::now();
        state.deduzEzuruResult.set(results[++step % 2]);
        // The rebuild is called directly, and repaint() paints before it returns where update()
        // would only queue a paint, so the whole cost falls between the two clock readings.
        view->matchingPanel()->rebuildNow();
        view->repaint();
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        // Events left over are handled after the time is taken, so they neither count here nor
        // pile up into the next step.
        QCoreApplication::processEvents();
    }
}

void BM_EagerColumn(benchmark::State& run) {
    const tarvello::MatchResult made = result(0);
    QScrollArea area;
    area.resize(300, 900);
    area.setWidgetResizable(true);
    area.show();
    for (auto _ : run) {
        const auto began = Clock::now();
        auto* content = new QWidget;
        auto* column = new QVBoxLayout(content);
        // Each pair makes a block with two file names and two evidence lines, so 300 pairs cost
        // 1200 labels and 300 block widgets, whether or not they fit the 900 pixel height.
        for (const auto& pair : made.pairs) {
            auto* block = new QWidget(content);
            auto* lines = new QVBoxLayout(block);
            lines->addWidget(new QLabel(QString::fromStdString(pair.audioURL.filename().string()), block));
            lines->addWidget(new QLabel(QString::fromStdString(pair.videoURL.filename().string()), block));
            for (const auto& evidence : made.pairEvidence.at(pair)) {
                auto* label = new QLabel(QString::fromStdString(evidence.detail), block);
                label->setWordWrap(true);
                lines->addWidget(label);
            }
            column->addWidget(block);
        }
        // The area takes ownership here. From the second iteration on, deleting the old column is
        // part of the measured time.
        area.setWidget(content);  // the previous content goes with it
        area.repaint();
        run.SetIterationTime(std::chrono::duration<double>(Clock::now() - began).count());
        QCoreApplication::processEvents();
    }
}

// Manual time makes the reported figure the sum of the SetIterationTime values, leaving out the
// event handling. The fixed 40 iterations appear in the names that main() looks up, so change both
// together.
BENCHMARK(BM_InspectorNewResult)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();
BENCHMARK(BM_EagerColumn)->Unit(benchmark::kMillisecond)->Iterations(40)->UseManualTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Qt picks its platform while this object is built, so the variable has to be set first;
    // offscreen needs no display. Widgets require a living QApplication, so it comes before the
    // benchmarks run.
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_EagerColumn/iterations:40/manual_time", "BM_InspectorNewResult/iterations:40/manual_time",
                        "one new result");
    benchmark::Shutdown();
    return 0;
}
