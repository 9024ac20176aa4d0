// One matching resolution in the application over 150 pictures and 300 mixes
// (the engine pass's workload, as files on disk with their analyses cached):
// what the window's thread spends on it, in milliseconds of its processor
// time, and what the engine takes on its worker, in seconds. Side by side with
// the engine pass alone, so the ratio tells what the resolution adds around it:
// the bookmarks, the look for missing inputs, the file dates, building and
// comparing the items twice, and storing the result.
#include "BenchSupport.h"
#include "MatchingPassInputs.h"
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <unistd.h>

#include <QtCore/QEventLoop>
#include <QtWidgets/QApplication>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace {

namespace fs = std::filesystem;
using tarvello::AppState;
using tarvello::MediaFile;
using tarvello::MediaKind;

double mainThreadSeconds() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

// The workload listed in a state: real files, durations, fingerprints and measured edges.
struct ListedWorkload {
    fs::path folder;
    std::unique_ptr<AppState> state;
    std::atomic<double> engineSeconds{0};

    ListedWorkload() {
        folder = fs::temp_directory_path() / ("tarvello-bench-resolution-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        const tarvello::bench::PassInputs inputs;
        state = std::make_unique<AppState>();
        std::vector<MediaFile> videos, audios;
        std::map<fs::path, tarvello::EdgeTrims> videoEdges, audioEdges;
        std::map<fs::path, tarvello::AudioSpectralFingerprint> prints;
        const auto list = [&](const tarvello::MatchItem& item, MediaKind kind, std::vector<MediaFile>& into,
                              std::map<fs::path, tarvello::EdgeTrims>& edges) {
            const fs::path url = folder / item.url.filename();
            std::ofstream(url) << url.filename().string();
            std::optional<tarvello::VideoInfo> video;
            if (kind == MediaKind::video)
                video = tarvello::VideoInfo{*item.pixelWidth, *item.pixelHeight, *item.frameRate, "h264", std::nullopt};
            into.emplace_back(url.string(), url, kind, item.duration, std::nullopt, std::nullopt, std::move(video),
                              std::nullopt, nullptr, false, std::nullopt, std::nullopt, std::nullopt);
            edges[url] = tarvello::EdgeTrims{};
            if (item.audioFingerprint) prints.emplace(url, *item.audioFingerprint);
        };
        for (const auto& item : inputs.videos) list(item, MediaKind::video, videos, videoEdges);
        for (const auto& item : inputs.audios) list(item, MediaKind::audio, audios, audioEdges);
        state->videoEdgeTrims.set(videoEdges);
        state->audioEdgeTrims.set(audioEdges);
        state->audioFingerprints.set(prints);
        state->deduzEzuruVideos.set(std::move(videos));
        state->audioFiles.set(std::move(audios));
        // Only the resolution itself is measured: no follow-up probe and no further request runs.
        state->hooks.resolveDeduzEzuru = [](AppState&) {};
        state->probeMeasurements.signature = [](const fs::path&, std::stop_token) {
            return std::optional<tarvello::AudioTemporalSignature>();
        };
        state->probeMeasurements.fingerprint = [](const fs::path&, std::stop_token) {
            return std::optional<tarvello::AudioSpectralFingerprint>();
        };
        state->probeMeasurements.slateTextActive = [] { return false; };
        state->matchingEngine = [this](const AppState::MatchingRun& run) {
            const auto start = std::chrono::steady_clock::now();
            auto result = AppState::runMatchingEngine(run);
            engineSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            return result;
        };
    }
    ~ListedWorkload() {
        state.reset();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Runs one resolution to its end; the thread sleeps in the event loop while workers run.
    void resolveOnce() {
        bool done = false;
        auto body = [](QPointer<AppState> s, bool& flag) -> QCoro::Task<> {
            auto resolving = AppState::resolveDeduzEzuru(s);
            co_await std::move(resolving);
            flag = true;
        }(QPointer<AppState>(state.get()), done);
        while (!done) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
};

void BM_Resolution_150Pictures_300Mixes(benchmark::State& bench) {
    ListedWorkload workload;
    workload.resolveOnce();  // bookmarks and file dates, once per input set
    double mainSeconds = 0, engineSeconds = 0;
    for (auto _ : bench) {
        const double before = mainThreadSeconds();
        workload.resolveOnce();
        mainSeconds += mainThreadSeconds() - before;
        engineSeconds += workload.engineSeconds;
    }
    bench.counters["main_thread_ms"] = 1000 * mainSeconds / double(bench.iterations());
    bench.counters["engine_s"] = engineSeconds / double(bench.iterations());
    if (!workload.state->deduzEzuruResult()) bench.SkipWithError("no result was stored");
}

// The peer: the engine pass alone over the same items.
void BM_EnginePassAlone_150Pictures_300Mixes(benchmark::State& bench) { tarvello::bench::runEnginePassAlone(bench); }

}  // namespace

BENCHMARK(BM_Resolution_150Pictures_300Mixes)->Unit(benchmark::kSecond)->Iterations(3);
BENCHMARK(BM_EnginePassAlone_150Pictures_300Mixes)->Unit(benchmark::kSecond)->Iterations(3);

int main(int argc, char** argv) {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    QApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_EnginePassAlone_150Pictures_300Mixes/iterations:3",
                        "BM_Resolution_150Pictures_300Mixes/iterations:3", "engine pass alone vs one resolution");
    benchmark::Shutdown();
    return 0;
}
