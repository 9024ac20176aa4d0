// 40 short WAV-to-FLAC conversions through the job manager's whole road, as
// the application takes plain audio files: admission, output reservation and
// recovery registration, profiling, start under the machine's resource budget,
// the media job into a hidden working file, validation of the output,
// publication under its final name and the finish of each job. Against
// `xargs -P <the budget's job count>` running the same conversions with ffmpeg.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QCoro/QCoroTask>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

constexpr int jobCount = 40;

JobResourceBudget machineBudget() {
    const auto pages = static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES));
    const auto pageSize = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
    return JobResourceBudget(pages * pageSize, std::max(1u, std::thread::hardware_concurrency()));
}

const std::vector<fs::path>& sources() {
    static const std::vector<fs::path> made = [] {
        const auto folder = bench::keptFolder("tarvello-bench-queue");
        std::vector<fs::path> paths;
        for (int i = 0; i < jobCount; ++i)
            paths.push_back(bench::madeByFFmpeg(folder, ("s" + std::to_string(i) + ".wav").c_str(),
                                                {"-f", "lavfi", "-i", "sine=f=" + std::to_string(200 + 10 * i) + ":d=8",
                                                 "-ac", "2", "-ar", "48000", "-c:a", "pcm_s24le"}));
        return paths;
    }();
    return made;
}

fs::path freshOutputs(const std::string& name) {
    const auto folder = fs::temp_directory_path() / name;
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

struct Enqueued {
    bool answered = false;
    std::size_t accepted = 0;
};

// The plain-audio road of the application, as its submission calls it.
QCoro::Task<> enqueueAll(JobManager* manager, AudioConversionPlan plan, fs::path folder,
                         std::shared_ptr<Enqueued> enqueued) {
    std::map<fs::path, std::int64_t> order;
    for (std::size_t i = 0; i < sources().size(); ++i) order[sources()[i]] = static_cast<std::int64_t>(i);
    auto enqueueing = manager->enqueueAudioFiles(sources(), std::move(plan), std::move(order), std::move(folder),
                                                 std::nullopt);
    const auto accepted = co_await std::move(enqueueing);
    enqueued->accepted = accepted.size();
    enqueued->answered = true;
}

bool allEnded(const std::vector<JobPtr>& jobs) {
    return std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->state().isTerminal(); });
}

void BM_ManagerConversions(benchmark::State& state) {
    const auto budget = machineBudget();
    const std::string suite = "de.morvane.Tarvello.bench.queue." + makeUUIDString();
    auto defaults = Defaults::suite(suite);
    const auto storeFolder = freshOutputs("tarvello-bench-queue-store");
    auto store = std::make_shared<JobRecoveryStore>(defaults, storeFolder, false);
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::flac();
    plan.fileExtension = "flac";
    std::int64_t mostAtOnce = 0;
    for (auto _ : state) {
        const auto out = freshOutputs("tarvello-bench-queue-ours");
        JobManager manager(JobManager::Dependencies{budget, store, nullptr, nullptr, nullptr});
        QObject::connect(&manager, &JobManager::schedulingChanged,
                         [&] { mostAtOnce = std::max(mostAtOnce, manager.resourceUsage().jobs); });
        auto enqueued = std::make_shared<Enqueued>();
        enqueueAll(&manager, plan, out, enqueued);
        while (!enqueued->answered || !allEnded(manager.jobs()))
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        if (enqueued->accepted != static_cast<std::size_t>(jobCount)) state.SkipWithError("not every file was taken");
        for (const auto& job : manager.jobs())
            if (job->state().kind != JobState::Case::done) state.SkipWithError("a job failed");
        std::size_t published = 0;
        for (const auto& entry : fs::directory_iterator(out)) published += entry.path().extension() == ".flac";
        if (published != static_cast<std::size_t>(jobCount)) state.SkipWithError("not every output was published");
    }
    state.counters["jobsAtOnce"] = static_cast<double>(mostAtOnce);
    state.counters["budgetJobs"] = static_cast<double>(budget.maxJobs);
    Defaults::removeSuite(suite);
}
BENCHMARK(BM_ManagerConversions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_XargsFFmpegConversions(benchmark::State& state) {
    const auto budget = machineBudget();
    for (auto _ : state) {
        const auto out = freshOutputs("tarvello-bench-queue-peer");
        const auto list = out / "list.txt";
        {
            std::ofstream names(list);
            for (const auto& source : sources()) names << source.stem().string() << '\n';
        }
        const std::string folder = sources().front().parent_path().string();
        std::vector<std::string> argv = {"/usr/bin/xargs", "-P", std::to_string(budget.maxJobs), "-I", "{}",
                                         "/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-loglevel", "error", "-y",
                                         "-i", folder + "/{}.wav", "-c:a", "flac", out.string() + "/{}.flac"};
        if (!bench::runTool(argv, list)) state.SkipWithError("xargs failed");
    }
    state.counters["budgetJobs"] = static_cast<double>(budget.maxJobs);
}
BENCHMARK(BM_XargsFFmpegConversions)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication application(argc, argv);
    benchmark::Initialize(&argc, argv);
    sources();
    tarvello::bench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("BM_XargsFFmpegConversions/iterations:3/real_time",
                        "BM_ManagerConversions/iterations:3/real_time", "40 conversions through the whole job road vs xargs -P");
    benchmark::Shutdown();
    return 0;
}
