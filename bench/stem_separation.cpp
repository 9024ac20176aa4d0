// Three minutes of stereo through the whole separation engine at the vocal
// model's configuration (random weights): preflight, the augmented passes,
// refinement as the profile allows, finalization and the stem files. Prints the
// seconds of work per minute of audio against real time, the peak resident
// memory the run added against the preflight's estimate for the file, and the
// network passes the run took with the run's time over theirs.
#include "BenchSupport.h"
#include "StemBenchNetwork.h"
#include "ToolBenchFolder.h"
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

#include "Platform/Files/FileOps.h"
#include "Tarvello/DudarEzedu/DudarEzeduAudioBuffer.h"
#include "Tarvello/DudarEzedu/DudarEzeduCapacity.h"
#include "Tarvello/DudarEzedu/DudarEzeduChunkedSeparation.h"
#include "Tarvello/DudarEzedu/DudarEzeduEngine.h"
#include "Tarvello/DudarEzedu/DudarEzeduModelManager.h"
#include "Tarvello/DudarEzedu/DudarEzeduScheduler.h"
#include "Tarvello/DudarEzedu/DudarEzeduWorkspace.h"

namespace {

using namespace tarvello;

constexpr double rate = 44100;

// A tone and noise, 24-bit stereo.
std::filesystem::path writeMix(const std::filesystem::path& file, double seconds) {
    std::mt19937 random(11);
    std::normal_distribution<float> noise(0, 0.05f);
    auto buffer = DudarEzeduAudioBuffer::zeros(2, static_cast<std::int64_t>(rate * seconds), rate);
    for (auto& channel : buffer.channels)
        for (std::size_t i = 0; i < channel.size(); ++i)
            channel[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220 * static_cast<double>(i) / rate)) + noise(random);
    buffer.write(file, rate, 24, false);
    return file;
}

void BM_ThreeMinutesThroughTheEngine(benchmark::State& state) {
    const double seconds = double(state.range(0));
    bench::ToolBenchFolder folder("stems");
    const auto source = writeMix(folder.dir / "Mix.wav", seconds);
    DudarEzeduModelManifest model = DudarEzeduModelManifest::vocalModel();
    model.weightSHA256.clear();
    model.downloadURL.reset();
    std::shared_ptr<bench::RandomVocalBackend> backend;
    DudarEzeduModelManager::backendFactory().set(
        [&backend](const DudarEzeduModelManifest& m,
                   const std::optional<std::filesystem::path>&) -> DudarEzeduModelManager::Backend {
            backend = std::make_shared<bench::RandomVocalBackend>(m);
            return backend;
        });
    DudarEzeduModelManager manager{DudarEzeduModelManager::Folders{folder.work / "weights", folder.work / "shipped"}};
    DudarEzeduScheduler scheduler{8};
    bench::vocalNetwork();  // made before the baseline: the weights are not the run's
    const double before = bench::peakRSSMiB();
    std::size_t diagnostics = 0;
    double runSeconds = 0;
    for (auto _ : state) {
        DudarEzeduEngine engine;
        engine.sourceURL = source;
        engine.assetID = makeUUIDString();
        engine.workspace = std::make_shared<DudarEzeduWorkspace>(makeUUIDString(), makeUUIDString());
        engine.gate = std::make_shared<DudarEzeduOpenGate>();
        engine.models = &manager;
        engine.scheduler = &scheduler;
        engine.primaryFor = [&](DudarEzeduMode) -> std::optional<DudarEzeduModelManifest> { return model; };
        // Where the time goes: each phase's start and every tenth of it, with the seconds so far.
        const auto start = std::chrono::steady_clock::now();
        struct Shown {
            std::mutex mutex;
            int phase = -1, tenth = -1;
        };
        auto shown = std::make_shared<Shown>();
        engine.progress = [start, shown](DudarEzeduPhase phase, double fraction) {
            const int tenth = static_cast<int>(fraction * 10);
            std::lock_guard lock(shown->mutex);
            if (static_cast<int>(phase) == shown->phase && tenth == shown->tenth) return;
            shown->phase = static_cast<int>(phase);
            shown->tenth = tenth;
            std::fprintf(stderr, "  %.0f s: phase %d at %d0%%\n",
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
                         static_cast<int>(phase), tenth);
        };
        const auto result = engine.run();
        runSeconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        diagnostics = result.diagnostics.size();
        for (const auto& line : result.diagnostics)
            if (line.starts_with("memory plan") || line.find("refine") != std::string::npos) std::printf("  %s\n", line.c_str());
        std::error_code ignored;
        std::filesystem::remove_all(engine.workspace->root(), ignored);
    }
    const std::int64_t frames = static_cast<std::int64_t>(rate * seconds);
    const double estimate = double(DudarEzeduCapacity::estimatedPeakBytes(model, frames, 2)) / 1048576.0;
    state.counters["workSecondsPerAudioMinute"] =
        benchmark::Counter(seconds / 60, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["realTimeFactor"] = benchmark::Counter(seconds, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["addedPeakRSS_MiB"] = bench::peakRSSMiB() - before;
    state.counters["preflightEstimate_MiB"] = estimate;
    state.counters["threads"] = double(dudarEzeduKernels::workerCount() + 1);
    std::printf("peak RSS the run added / preflight estimate = %.2f (%zu diagnostic lines)\n",
                (bench::peakRSSMiB() - before) / estimate, diagnostics);
    if (backend) {
        const auto& profile = model.inferenceProfile;
        const auto chunks = frames <= profile.chunkSamples
                                ? std::size_t(1)
                                : dudarEzeduChunkStarts(frames, profile.chunkSamples, profile.hopSamples()).size();
        const double passes = double(backend->passes.load()) / double(state.iterations());
        std::printf("%.0f passes over %zu chunks (%.2f a chunk); the run / the sum of its passes = %.2f (target <= 1.2)\n",
                    passes, chunks, passes / double(chunks), runSeconds / backend->passSeconds.load());
        state.counters["passes"] = passes;
    }
}

}  // namespace

// 180 s is the figure to quote; 24 s (three chunks) checks a change quickly.
BENCHMARK(BM_ThreeMinutesThroughTheEngine)->Arg(180)->Arg(24)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

BENCHMARK_MAIN();
