// An application killed with SIGKILL while jobs run and wait: the next start
// clears what it was writing and puts its jobs back until they are done.
#include <cstdlib>
#include <sstream>

#include "JobManager/ManagerFixtures.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "support/MediaFixtures.h"
#include "support/TestRoles.h"

namespace tarvello::testing {
namespace {
namespace fs = std::filesystem;

std::string required(const char* name) {
    const char* value = std::getenv(name);
    if (!value) throw std::runtime_error(std::string("missing ") + name);
    return value;
}

std::vector<fs::path> partFiles(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(OutputTransaction::partMarker) != std::string::npos)
            found.push_back(entry.path());
    return found;
}

JobResourceBudget oneAtATime() {
    JobResourceBudget budget;
    budget.cpuUnits = 8;
    budget.memoryBytes = 8ull << 30;
    budget.ioUnits = 8;
    budget.maxJobs = 1;
    return budget;
}

// Every queued job gets the same small profile.
void profileQueuedJobs(JobManager& manager) {
    manager.queuedProfilePreparer = [&manager] {
        for (const auto& job : manager.queue()) {
            if (job->preparedProfile()) continue;
            PreparedJobProfile profile;
            profile.demand.cpuUnits = 1;
            profile.demand.memoryBytes = 1 << 20;
            profile.demand.ioUnits = 1;
            profile.validation.requiresAudio = true;
            job->setPreparedProfile(profile);
        }
    };
}

// An application with three copy jobs, one running: it writes its working
// file and never ends; the others wait. Killed by the test.
TARVELLO_TEST_ROLE(RunAndWaitUntilKilled) {
    application();
    auto settings = Defaults::suite(required("TARVELLO_KILL_SUITE"));
    auto store = std::make_shared<JobRecoveryStore>(settings, fs::path(required("TARVELLO_KILL_ROOT")), false);
    JobManager manager(JobManager::Dependencies{oneAtATime(), store, nullptr, nullptr, nullptr});
    profileQueuedJobs(manager);
    manager.jobRunner = [settings](const JobPtr& job) {
        const fs::path working = OutputTransaction::makeWorkingURL(job->outputURL(), *settings);
        writeSineWav(working, 48000, 1, 2400, -20, 440);
        report("running " + working.string());
    };
    const fs::path folder = required("TARVELLO_KILL_FOLDER");
    std::vector<JobPtr> jobs;
    JobManager::PathSet inputs;
    std::map<std::string, fs::path> byPath;
    for (const char* name : {"one", "two", "three"}) {
        JobSpec spec;
        spec.displayName = name;
        spec.sourceAudioURL = folder / (std::string(name) + ".wav");
        spec.outputURL = folder / "Out" / (std::string(name) + ".wav");
        spec.isAudioCopy = true;
        spec.recoveryStore = store;
        inputs.insert(*spec.sourceAudioURL);
        byPath.emplace(spec.sourceAudioURL->string(), *spec.sourceAudioURL);
        jobs.push_back(std::make_shared<Job>(std::move(spec)));
    }
    auto lease = manager.inputReaders()->acquireLease(inputs);
    auto box = std::make_shared<AdmissionBox>(inputs);
    const auto committed = await(manager.commitPreparedJobs(jobs, byPath, lease, box, std::nullopt, {}, true,
                                                            JobManager::PathSet{}, {}));
    lease->release();
    report("queued " + std::to_string(committed.size()) + " running " + std::to_string(manager.running()) + " waiting " +
           std::to_string(manager.queue().size()));
    waitForParent();
    return 0;
}

// Starts a job on the media pipeline, ending through the hand-over.
void runOnPipeline(JobManager& manager, const JobPtr& job) {
    MediaJobRun run = JobManager::mediaJobRunFor(job);
    run.manager = &manager;
    run.lease = manager.inputReaders()->acquireLease(job->inputURLs());
    run.end = &JobManager::completeMediaJob;
    job->setTask(JobManager::launchMediaJob(std::move(run)));
}

TEST(KilledApplication, NextStartCleansOffersOnceAndRunsTheJobsToDone) {
    ManagerHarness h;
    const fs::path folder = h.dir.path();
    fs::create_directories(folder / "Out");
    for (const char* name : {"one", "two", "three"})
        writeSineWav(folder / (std::string(name) + ".wav"), 48000, 1, 4800, -20, 440);
    const std::map<std::string, std::string> environment{{"TARVELLO_KILL_SUITE", h.suite},
                                                          {"TARVELLO_KILL_ROOT", (h.dir / "JobRecovery").string()},
                                                          {"TARVELLO_KILL_FOLDER", folder.string()}};
    {
        RoleProcess killed("RunAndWaitUntilKilled", environment);
        const auto running = killed.readReport();
        ASSERT_TRUE(running && running->starts_with("running ")) << running.value_or("no report");
        EXPECT_EQ(killed.readReport(), std::optional<std::string>("queued 3 running 1 waiting 2"));
        ASSERT_TRUE(killed.killAndReap());
        ASSERT_EQ(partFiles(folder).size(), 1u) << "the running job's working file was left";
    }

    // The next start: what an earlier run was writing goes first.
    OutputTransaction::cleanUpPreviousSession(*h.defaults);
    EXPECT_TRUE(partFiles(folder).empty());

    // Its jobs are offered once: put back, they belong to this run.
    auto offered = h.store->reconcile().recoverableDescriptors();
    ASSERT_EQ(offered.size(), 3u);
    auto& m = *h.manager;
    profileQueuedJobs(m);
    m.jobRunner = [&m](const JobPtr& job) { runOnPipeline(m, job); };
    const auto entries = await(m.requeueRecoveredJobs(offered));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(h.store->reconcile().recoverableDescriptors().empty()) << "offered once";

    ASSERT_TRUE(runUntil([&] {
        return m.jobs().size() == 3 &&
               std::all_of(m.jobs().begin(), m.jobs().end(), [](const JobPtr& job) { return job->state().isTerminal(); });
    }));
    for (const auto& job : m.jobs()) {
        EXPECT_EQ(job->state(), JobState::done()) << job->displayName();
        EXPECT_EQ(readFile(job->outputURL()), readFile(*job->sourceAudioURL()));
    }
    EXPECT_TRUE(partFiles(folder).empty());
    EXPECT_TRUE(h.store->reconcile().descriptors.empty()) << "ended jobs leave no descriptor";
}

}  // namespace
}  // namespace tarvello::testing
