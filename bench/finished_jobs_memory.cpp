// What a batch leaves behind: 1,000 short WAV-to-FLAC conversions through the
// job manager's whole road, as the application runs a large delivery, with the
// process's resident memory read before the batch (after a small one has
// warmed every path) and again once the batch has ended and the program has
// idled. The finished jobs stay listed, as they do in the job list. The memory
// before any job ran is read too, as a user's first delivery starts from it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QElapsedTimer>
#include <QtCore/QEventLoop>
#include <QCoro/QCoroTask>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "Platform/Files/FileOps.h"
#include "Platform/System/AllocatorTuning.h"
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int batchSize = 1000;
constexpr int warmUpSize = 50;

// A tenth of a second of stereo sound under a thousand names; made once.
const std::vector<fs::path>& batchSources() {
    static const std::vector<fs::path> made = [] {
        const auto folder = bench::keptFolder("tarvello-bench-finished-jobs");
        const fs::path seed = bench::madeByFFmpeg(folder, "seed.wav",
                                                  {"-f", "lavfi", "-i", "sine=f=440:d=0.1", "-ac", "2", "-ar", "48000",
                                                   "-c:a", "pcm_s24le"});
        std::vector<fs::path> paths;
        for (int i = 0; i < batchSize + warmUpSize; ++i) {
            const fs::path copy = folder / ("Take " + std::to_string(i) + ".wav");
            if (!fs::exists(copy)) fs::copy_file(seed, copy);
            paths.push_back(copy);
        }
        return paths;
    }();
    return made;
}

struct Answer {
    bool answered = false;
    std::size_t accepted = 0;
};

QCoro::Task<> enqueueBatch(JobManager* manager, std::vector<fs::path> files, fs::path folder, std::shared_ptr<Answer> answer) {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::flac();
    plan.fileExtension = "flac";
    std::map<fs::path, std::int64_t> order;
    for (std::size_t i = 0; i < files.size(); ++i) order[files[i]] = static_cast<std::int64_t>(i);
    auto enqueueing = manager->enqueueAudioFiles(files, std::move(plan), std::move(order), std::move(folder), std::nullopt);
    const auto accepted = co_await std::move(enqueueing);
    answer->accepted = accepted.size();
    answer->answered = true;
}

// Runs the files as one batch to its end; false when a job did not end done.
bool runBatch(JobManager& manager, std::vector<fs::path> files, const fs::path& out) {
    auto answer = std::make_shared<Answer>();
    const std::size_t before = manager.jobs().size();
    const std::size_t count = files.size();
    enqueueBatch(&manager, std::move(files), out, answer);
    const auto ended = [&] {
        return std::all_of(manager.jobs().begin(), manager.jobs().end(),
                           [](const JobPtr& job) { return job->state().isTerminal(); });
    };
    while (!answer->answered || !ended()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
    if (answer->accepted != count || manager.jobs().size() != before + count) return false;
    return std::all_of(manager.jobs().begin(), manager.jobs().end(),
                       [](const JobPtr& job) { return job->state().kind == JobState::Case::done; });
}

// The program idling: its loop turns, nothing is asked of it.
void idle(std::chrono::milliseconds span) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < span.count()) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
}

void BM_FinishedBatchMemory(benchmark::State& state) {
    const auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    const JobResourceBudget budget(pages * pageSize, std::max(1u, std::thread::hardware_concurrency()));
    const std::string suite = "de.morvane.Tarvello.bench.finished." + makeUUIDString();
    auto defaults = Defaults::suite(suite);
    const fs::path root = fs::temp_directory_path() / "tarvello-bench-finished-jobs-out";
    double start = 0, before = 0, after = 0;
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(root);
        fs::create_directories(root / "store");
        fs::create_directories(root / "warm");
        fs::create_directories(root / "batch");
        auto store = std::make_shared<JobRecoveryStore>(defaults, root / "store", false);
        JobManager manager(JobManager::Dependencies{budget, store, nullptr, nullptr, nullptr});
        const auto& sources = batchSources();
        idle(std::chrono::seconds(1));
        start = bench::residentMiB();
        if (!runBatch(manager, {sources.begin(), sources.begin() + warmUpSize}, root / "warm")) {
            state.SkipWithError("the warm-up batch failed");
            return;
        }
        idle(std::chrono::seconds(2));
        before = bench::residentMiB();
        state.ResumeTiming();
        if (!runBatch(manager, {sources.begin() + warmUpSize, sources.end()}, root / "batch")) {
            state.SkipWithError("the batch failed");
            return;
        }
        state.PauseTiming();
        idle(std::chrono::seconds(3));
        after = bench::residentMiB();
        state.ResumeTiming();
    }
    state.counters["rss_before_any_job_MiB"] = start;
    state.counters["rss_before_MiB"] = before;
    state.counters["rss_after_MiB"] = after;
    state.counters["KiB_per_finished_job"] = (after - before) * 1024.0 / batchSize;
    Defaults::removeSuite(suite);
    fs::remove_all(root);
}
BENCHMARK(BM_FinishedBatchMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    tarvello::tuneAllocatorForLongRuns();  // as the program does at its start
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    batchSources();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
