// 40 short WAV-to-FLAC conversions run as jobs through the job manager, under
// the machine's resource budget, against `xargs -P <the budget's job count>`
// running the same conversions with ffmpeg.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>

#include "BenchSupport.h"
#include "FFmpegRun.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Profiling/MediaJobProfiler.h"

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

void BM_ManagerConversions(benchmark::State& state) {
    const auto budget = machineBudget();
    const std::string suite = "de.morvane.Tarvello.bench.queue." + makeUUIDString();
    auto defaults = Defaults::suite(suite);
    const auto storeFolder = freshOutputs("tarvello-bench-queue-store");
    auto store = std::make_shared<JobRecoveryStore>(defaults, storeFolder, false);
    std::int64_t mostAtOnce = 0;
    for (auto _ : state) {
        const auto out = freshOutputs("tarvello-bench-queue-ours");
        JobManager manager(JobManager::Dependencies{budget, store, nullptr, nullptr, nullptr});
        int ended = 0;
        manager.jobRunner = [&manager, &ended, &mostAtOnce](const JobPtr& job) {
            mostAtOnce = std::max(mostAtOnce, manager.resourceUsage().jobs);
            MediaJobRun run = JobManager::mediaJobRunFor(job);
            run.lease = manager.inputReaders()->acquireLease(job->inputURLs());
            run.manager = &manager;
            run.end = [&manager, &ended, job](MediaJobRun& done, std::exception_ptr error) {
                if (done.lease) done.lease->release();
                const bool ok = !error && fs::exists(done.workingURL);
                QMetaObject::invokeMethod(
                    &manager,
                    [&manager, &ended, job, ok] {
                        manager.releaseRunningDemand(job);
                        job->setState(ok ? JobState::done() : JobState::failed("conversion failed"));
                        ++ended;
                        manager.pumpQueue();
                    },
                    Qt::QueuedConnection);
            };
            job->setTask(JobManager::launchMediaJob(std::move(run)));
        };
        std::vector<JobPtr> jobs;
        for (const auto& source : sources()) {
            JobSpec spec;
            spec.displayName = source.filename().string();
            spec.sourceAudioURL = source;
            spec.outputURL = out / (source.stem().string() + ".flac");
            spec.audioPlan = AudioConversionPlan{};
            spec.audioPlan->codec = AudioConversionPlan::Codec::flac();
            spec.audioPlan->fileExtension = "flac";
            spec.recoveryStore = store;
            auto job = std::make_shared<Job>(std::move(spec));
            JobWorkloadDescriptor descriptor;
            descriptor.sourceAudioURL = source;
            descriptor.audioPlan = job->audioPlan();
            const auto profile = MediaJobProfiler::prepareProfile(descriptor);
            job->setPreparedProfile(PreparedJobProfile{profile.demand, profile.validation});
            jobs.push_back(job);
        }
        manager.setJobs(jobs);
        manager.setQueue(jobs);
        manager.pumpQueue();
        while (ended < jobCount) QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        for (const auto& job : jobs)
            if (job->state().kind != JobState::Case::done) state.SkipWithError("a job failed");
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
                        "BM_ManagerConversions/iterations:3/real_time", "40 conversions through the manager vs xargs -P");
    benchmark::Shutdown();
    return 0;
}
