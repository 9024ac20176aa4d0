// What the program keeps of its deliveries: the resident memory of one
// program (the application's state under its main view, offscreen, with the
// allocator set up as the program sets it up) fresh, after 45 deliveries of one
// dropped file each (dropped, measured, Start, delivered as FLAC beside its
// source), after one drop of 100 stereo files (WAV, MP3, AAC) delivered in one
// Start, and after the workspace was reset, each beside what the allocator
// holds in use and free. The finished jobs stay listed, as in the job list;
// what grows beyond them is what the program kept. Each figure is read after a
// second of idling. Run it under taskset -c 0,1 for a two-core machine.
#include "BenchSupport.h"
#include "MainViewDrop.h"
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QtWidgets/QApplication>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Files/FileOps.h"
#include "Platform/System/AllocatorTuning.h"
#include "Tarvello/App/MainView/AudioListModel.h"
#include "Tarvello/App/MainView/AudioListView.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/State/AppState.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;

constexpr int kSingles = 45;
constexpr int kBatch = 100;

// Resident memory beside what the allocator holds in use and free (all arenas).
struct Reading {
    double resident = 0, inUse = 0, heldFree = 0;
};

Reading readNow() {
    const struct mallinfo2 heap = ::mallinfo2();
    constexpr double mib = 1024.0 * 1024.0;
    return {tarvello::bench::residentMiB(), double(heap.uordblks + heap.hblkhd) / mib, double(heap.fordblks) / mib};
}

// Turns the loop until `done` holds or `limit` passed; whether it held. The
// loop blocks between looks, as the program's own does.
template <class Done>
bool turnUntil(Done done, std::chrono::milliseconds limit) {
    QElapsedTimer clock;
    clock.start();
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, &loop, [&] {
        if (done() || clock.elapsed() > limit.count()) loop.quit();
    });
    look.start(5);
    if (!done()) loop.exec();
    return done();
}

void idleFor(std::chrono::milliseconds span) {
    turnUntil([] { return false; }, span);
}

// Stereo files (WAV, MP3, AAC) under a folder of their own, so that their
// deliveries land beside them; the seeds' 5.1 FLACs would ask how to fold.
std::vector<fs::path> deliveryFiles(const std::string& name, int count) {
    const auto seeded = tarvello::bench::seededMediaFiles(
        "tarvello-bench-delivery-memory-" + name, (count * 4 + 2) / 3 + 4,
        "anoisesrc=color=pink:amplitude=0.2:sample_rate=48000:duration=10:seed=3");
    std::vector<fs::path> files;
    for (const auto& file : seeded)
        if (file.extension() != ".flac" && int(files.size()) < count) files.push_back(file);
    return files;
}

void removeDeliveries(const std::vector<fs::path>& sources) {
    if (sources.empty()) return;
    const fs::path folder = sources.front().parent_path();
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().extension() == ".flac" && entry.path().filename().string().find("LUFS") != std::string::npos)
            fs::remove(entry.path());
}

bool allEnded(AppState& state, std::size_t jobs) {
    const auto& list = state.jobManager().jobs();
    if (list.size() != jobs) return false;
    for (const auto& job : list)
        if (!job->state().isTerminal()) return false;
    return state.startreservierungen().empty();
}

bool allDone(AppState& state) {
    for (const auto& job : state.jobManager().jobs())
        if (job->state().kind != tarvello::JobState::Case::done) return false;
    return true;
}

struct Figures {
    Reading fresh, afterSingles, afterBatch, afterReset;
    bool ok = false;
};

// Drops the files, waits until every row shows its loudness, presses Start and
// waits until every job ended.
bool deliver(AppState& state, tarvello::DropZoneView* zone, const std::vector<fs::path>& files) {
    const std::size_t jobsBefore = state.jobManager().jobs().size();
    QMimeData data;
    tarvello::bench::holdFiles(data, files);
    tarvello::bench::dropOnZone(zone, data);
    // Every dropped file listed, and every row showing its loudness.
    const auto measured = [&] {
        std::size_t listed = 0;
        for (const auto& file : state.audioFiles()) {
            if (!file.audio || !file.audio->lufs) return false;
            listed += std::find(files.begin(), files.end(), file.url()) != files.end();
        }
        return listed == files.size();
    };
    if (!turnUntil(measured, std::chrono::minutes(3))) {
        std::fprintf(stderr, "the rows of %zu files did not all show their loudness\n", files.size());
        return false;
    }
    state.startProcessing();
    // Noise made stereo from one source is the same on both sides: the mono
    // question is answered as a user keeping both would.
    const bool ended = turnUntil(
        [&] {
            if (state.pendingMonoWarning()) state.continueAfterMonoWarning(true);
            return allEnded(state, jobsBefore + files.size());
        },
        std::chrono::minutes(5));
    if (!ended)
        std::fprintf(stderr, "%zu of %zu jobs listed, %zu files still reserved\n", state.jobManager().jobs().size(),
                     jobsBefore + files.size(), state.startreservierungen().size());
    for (const auto& job : state.jobManager().jobs())
        if (job->state().isTerminal() && job->state().kind != tarvello::JobState::Case::done)
            std::fprintf(stderr, "%s: %s\n", job->displayName().c_str(), job->state().reason.c_str());
    return ended && allDone(state);
}

Figures runOnce() {
    const auto singles = deliveryFiles("singles", kSingles);
    const auto batch = deliveryFiles("batch", kBatch);
    removeDeliveries(singles);
    removeDeliveries(batch);
    const std::string suite = "de.morvane.Tarvello.bench.delivery." + tarvello::makeUUIDString();
    Figures figures;
    {
        auto state = std::make_unique<AppState>();
        auto settings = std::make_shared<tarvello::ProcessingSettings>(tarvello::Defaults::suite(suite));
        settings->setAudioFormat(tarvello::AudioFormatOption::flac);
        state->settingsRef.set(settings);
        auto view = tarvello::bench::shownMainView(*state);
        tarvello::DropZoneView* zone = view->dropZone();
        idleFor(std::chrono::seconds(1));
        figures.fresh = readNow();
        for (int i = 0; i < kSingles; ++i)
            if (!deliver(*state, zone, {singles[std::size_t(i)]})) return figures;
        idleFor(std::chrono::seconds(1));
        figures.afterSingles = readNow();
        state->resetWorkspace();
        idleFor(std::chrono::milliseconds(500));
        if (!deliver(*state, zone, batch)) return figures;
        idleFor(std::chrono::seconds(1));
        figures.afterBatch = readNow();
        state->resetWorkspace();
        idleFor(std::chrono::seconds(1));
        figures.afterReset = readNow();
        figures.ok = true;
    }
    tarvello::Defaults::removeSuite(suite);
    removeDeliveries(singles);
    removeDeliveries(batch);
    return figures;
}

void BM_DeliveryMemory(benchmark::State& bench) {
    Figures figures;
    for (auto _ : bench) {
        figures = runOnce();
        if (!figures.ok) {
            bench.SkipWithError("a delivery did not end done");
            return;
        }
    }
    bench.counters["fresh_MiB"] = figures.fresh.resident;
    bench.counters["after_45_MiB"] = figures.afterSingles.resident;
    bench.counters["after_batch_MiB"] = figures.afterBatch.resident;
    bench.counters["after_reset_MiB"] = figures.afterReset.resident;
    const auto line = [](const char* when, const Reading& r) {
        std::printf("%-26s resident %6.1f MiB, heap in use %6.1f, held free %6.1f\n", when, r.resident, r.inUse,
                    r.heldFree);
    };
    line("fresh", figures.fresh);
    line("after 45 deliveries", figures.afterSingles);
    line("after a 100-file batch", figures.afterBatch);
    line("after a reset", figures.afterReset);
}
BENCHMARK(BM_DeliveryMemory)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    tarvello::tuneAllocatorForLongRuns();  // as the program does at its start
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
