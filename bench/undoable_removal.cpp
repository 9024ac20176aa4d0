// One undoable removal in a workspace of 5,000 audio files, 1,000 of them
// heading a stack of three tracks: two snapshots, their comparison and the push
// of the step. No other tool keeps such a history, so there is no peer run;
// the undo of the same step is timed beside it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include <QtCore/QUuid>
#include <QtWidgets/QApplication>

#include "Tarvello/App/State/AppState.h"

namespace {

using tarvello::AppState;
using tarvello::MediaFile;
using tarvello::MediaKind;

constexpr int kFiles = 5000;
constexpr int kStacks = 1000;

MediaFile audio(const std::filesystem::path& url) {
    return MediaFile(QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString(), url, MediaKind::audio, 12.0,
                     12.0, std::nullopt, std::nullopt, std::nullopt, nullptr, false, 4096, std::nullopt, std::nullopt);
}

std::unique_ptr<AppState> workspace() {
    auto state = std::make_unique<AppState>();
    std::vector<MediaFile> files;
    tarvello::StackSumStore stacks;
    for (int i = 0; i < kFiles; ++i) {
        const std::filesystem::path url = "/bench/Reel/Take " + std::to_string(i) + ".wav";
        files.push_back(audio(url));
        if (i < kStacks)
            for (int t = 0; t < 3; ++t)
                stacks.stacks[url].push_back("/bench/Stems/Take " + std::to_string(i) + " stem " + std::to_string(t) + ".wav");
    }
    state->audioFiles.set(std::move(files));
    state->stackSum.set(std::move(stacks));
    return state;
}

// The middle file of the stacked ones leaves; its stack passes to its first track.
void removeOne(AppState& state) {
    const auto url = state.audioFiles()[kStacks / 2].url();
    state.promoteFirstAdditionalTrack(url);
    state.audioFiles.modify([&](std::vector<MediaFile>& files) {
        std::erase_if(files, [&](const MediaFile& f) { return f.url() == url; });
    });
}

void BM_UndoableRemoval(benchmark::State& bench) {
    auto state = workspace();
    for (auto _ : bench) {
        state->performUndoable([&] { removeOne(*state); });
        bench.PauseTiming();
        state->undo();
        QCoreApplication::processEvents();
        bench.ResumeTiming();
    }
}
BENCHMARK(BM_UndoableRemoval)->Unit(benchmark::kMillisecond);

void BM_UndoOfTheRemoval(benchmark::State& bench) {
    auto state = workspace();
    for (auto _ : bench) {
        bench.PauseTiming();
        QCoreApplication::processEvents();
        state->performUndoable([&] { removeOne(*state); });
        bench.ResumeTiming();
        state->undo();
    }
}
BENCHMARK(BM_UndoOfTheRemoval)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
