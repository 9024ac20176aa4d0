// A ten-minute cinema upmix through the job manager against the render tool
// alone: what the job's admission, lease, progress and finish add. Both roads
// run the same tool; the programme is written before either is timed.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include <QtCore/QCoreApplication>
#include <QtCore/QEventLoop>
#include <QtCore/QTimer>
#include <QCoro/QCoroTask>

#include "Platform/Bundle/Bundle.h"
#include "Platform/Defaults/Defaults.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Vadezi/VadeziMixerToolRunner.h"
#include "VadeziBenchProgramme.h"
#include "VadeziMixer/Export/VadeziPublishedOutput.h"

namespace {

namespace fs = std::filesystem;
using namespace tarvello;

const VadeziUpmixConfiguration benchConfiguration{VadeziLayout::fiveOne, VadeziUpmixStyle::cinematic, false,
                                                  VadeziLoudnessMode::trailer, VadeziAnalysisQuality::parametric};

struct Folder {
    fs::path root = fs::current_path() / ("upmix-job-bench-" + makeUUIDString());
    fs::path source = root / "Programme.wav";
    Folder() {
        fs::create_directories(root);
        bench::writeUpmixProgramme(source, 48000, 600);
    }
    ~Folder() { fs::remove_all(root); }
    fs::path fresh() {
        const fs::path out = root / makeUUIDString();
        fs::create_directories(out);
        return out;
    }
};

Folder& folder() {
    static Folder shared;
    return shared;
}

QCoreApplication& application() {
    static int argc = 1;
    static char name[] = "bench_upmix_job";
    static char* argv[] = {name, nullptr};
    static auto* app = new QCoreApplication(argc, argv);
    return *app;
}

void BM_ToolAlone(benchmark::State& state) {
    const fs::path tool = Bundle::toolPath("vadezi-mixer");
    folder();
    for (auto _ : state) {
        VadeziUpmixRequest request;
        request.sourceURL = folder().source;
        request.destinationFolder = folder().fresh();
        request.configuration = benchConfiguration;
        const auto result = VadeziMixerToolRunner::run(request, tool, {}, {});
        VadeziPublishedOutput::commit(result.folder);
        benchmark::DoNotOptimize(result.leqM);
    }
}

QCoro::Task<> enqueueOne(JobManager& manager, fs::path destination, bool& failed) {
    try {
        auto enqueueing = manager.enqueueVadeziUpmix(folder().source, destination, benchConfiguration, std::nullopt);
        co_await std::move(enqueueing);
    } catch (...) {
        failed = true;
    }
}

void BM_ThroughTheJob(benchmark::State& state) {
    application();
    const std::string suite = "de.morvane.Tarvello.bench.upmixjob." + makeUUIDString();
    auto defaults = Defaults::suite(suite);
    JobResourceBudget budget;
    budget.cpuUnits = 8;
    budget.memoryBytes = 16ull << 30;
    budget.ioUnits = 8;
    budget.maxJobs = 4;
    auto store = std::make_shared<JobRecoveryStore>(defaults, folder().root / "JobRecovery", false);
    JobManager manager(JobManager::Dependencies{budget, store, nullptr, nullptr, nullptr});
    // The job must take the tool's road, not the in-process engine's.
    int located = 0;
    manager.locateVadeziMixer = [&located] {
        const auto tool = VadeziMixerToolRunner::locateTool();
        located += tool.has_value();
        return tool;
    };
    folder();
    // The timed-wait overload of processEvents drops WaitForMoreEvents and
    // spins: a timer wakes the plain blocking wait instead.
    QTimer wake;
    wake.start(20);
    for (auto _ : state) {
        bool failed = false;
        const std::size_t before = manager.jobs().size();
        enqueueOne(manager, folder().fresh(), failed);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(20);
        while (!failed && std::chrono::steady_clock::now() < deadline &&
               (manager.jobs().size() == before || !manager.jobs().back()->state().isTerminal() || manager.running()))
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        if (failed || manager.jobs().size() == before || manager.jobs().back()->state() != JobState::done())
            state.SkipWithError("the job did not end done");
        else if (located != 1)
            state.SkipWithError("the job did not run the render tool");
        located = 0;
    }
    Defaults::removeSuite(suite);
}

BENCHMARK(BM_ToolAlone)->Unit(benchmark::kSecond)->Iterations(1);
BENCHMARK(BM_ThroughTheJob)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
