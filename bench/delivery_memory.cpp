// What the program keeps of its deliveries: the resident memory of one
// program (the application's state under its main view, offscreen, with the
// allocator set up as the program sets it up) fresh, after 45 deliveries of one
// dropped file each (dropped, measured, Start, delivered as FLAC beside its
// source), then after each of three drops of 100 stereo files not seen before
// (WAV, MP3, AAC) delivered in one Start and after the reset that follows it,
// each beside the part no file backs (the rest is mostly code first run) and
// what the allocator holds in use and free. The finished jobs stay listed, as
// in the job list, until the reset; what grows from batch to batch is what the
// program kept. Each figure is read after a second of idling. Run it under
// taskset -c 0,1 for a two-core machine; TARVELLO_BENCH_BATCHES sets how many
// batches.
#include "BenchSupport.h"
#include "MainViewDrop.h"
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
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
// Batches delivered one after the other (TARVELLO_BENCH_BATCHES, 3 by default).
int batchCount() {
    const char* batches = std::getenv("TARVELLO_BENCH_BATCHES");
    return batches && std::atoi(batches) > 0 ? std::atoi(batches) : 3;
}

// Resident memory, of it what no file backs, beside what the allocator holds
// in use and free (all arenas).
struct Reading {
    double resident = 0, anonymous = 0, inUse = 0, heldFree = 0;
};

double statusMiB(const char* field) {
    double kib = 0;
    if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
        char line[256];
        const std::size_t length = std::strlen(field);
        while (std::fgets(line, sizeof line, status))
            if (std::strncmp(line, field, length) == 0 && line[length] == ':') kib = std::atof(line + length + 1);
        std::fclose(status);
    }
    return kib / 1024.0;
}

Reading readNow() {
    const struct mallinfo2 heap = ::mallinfo2();
    constexpr double mib = 1024.0 * 1024.0;
    return {tarvello::bench::residentMiB(), statusMiB("RssAnon"), double(heap.uordblks + heap.hblkhd) / mib,
            double(heap.fordblks) / mib};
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
    std::vector<std::pair<std::string, Reading>> readings;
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
    std::vector<std::vector<fs::path>> batches;
    for (int b = 0; b < batchCount(); ++b)
        batches.push_back(deliveryFiles(b == 0 ? std::string("batch") : "batch" + std::to_string(b + 1), kBatch));
    removeDeliveries(singles);
    for (const auto& batch : batches) removeDeliveries(batch);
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
        figures.readings.emplace_back("fresh", readNow());
        for (int i = 0; i < kSingles; ++i)
            if (!deliver(*state, zone, {singles[std::size_t(i)]})) return figures;
        idleFor(std::chrono::seconds(1));
        figures.readings.emplace_back("after 45 deliveries", readNow());
        state->resetWorkspace();
        idleFor(std::chrono::milliseconds(500));
        // Batches of files not seen before, each after a reset: what one
        // batch leaves that the next does not take again is what grows.
        for (int b = 0; b < batchCount(); ++b) {
            if (!deliver(*state, zone, batches[std::size_t(b)])) return figures;
            idleFor(std::chrono::seconds(1));
            figures.readings.emplace_back("after 100-file batch " + std::to_string(b + 1), readNow());
            state->resetWorkspace();
            idleFor(std::chrono::seconds(1));
            figures.readings.emplace_back("after a reset", readNow());
        }
        figures.ok = true;
    }
    tarvello::Defaults::removeSuite(suite);
    removeDeliveries(singles);
    for (const auto& batch : batches) removeDeliveries(batch);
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
    const auto reading = [&](std::size_t i) { return figures.readings[i].second.resident; };
    bench.counters["fresh_MiB"] = reading(0);
    bench.counters["after_45_MiB"] = reading(1);
    for (int b = 0; b < batchCount(); ++b) {
        const std::string n = std::to_string(b + 1);
        bench.counters["after_batch" + n + "_MiB"] = reading(std::size_t(2 + 2 * b));
        bench.counters["after_reset" + n + "_MiB"] = reading(std::size_t(3 + 2 * b));
    }
    for (const auto& [when, r] : figures.readings)
        std::printf("%-26s resident %6.1f MiB (anonymous %6.1f), heap in use %6.1f, held free %6.1f\n", when.c_str(),
                    r.resident, r.anonymous, r.inUse, r.heldFree);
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
