// An application killed with SIGKILL while jobs run and wait: the next start
// clears what it was writing and puts its jobs back until they are done.
#include <csignal>
#include <cstdlib>
#include <sstream>
#include <string_view>
#include <thread>

#include "JobManager/ManagerFixtures.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Recovery/RecoveryCrashPoint.h"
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

// The copy jobs of `count` sources in `folder` into "Out", on the media
// pipeline, one at a time.
std::vector<JobPtr> copyJobs(const fs::path& folder, int count, const std::shared_ptr<JobRecoveryStore>& store) {
    std::vector<JobPtr> jobs;
    for (int i = 0; i < count; ++i) {
        JobSpec spec;
        spec.displayName = "source " + std::to_string(i);
        spec.sourceAudioURL = folder / (spec.displayName + ".wav");
        spec.outputURL = folder / "Out" / (spec.displayName + ".wav");
        spec.isAudioCopy = true;
        spec.recoveryStore = store;
        jobs.push_back(std::make_shared<Job>(std::move(spec)));
    }
    return jobs;
}

void copyOnPipeline(JobManager& manager, const fs::path& working, const JobPtr& job);

// Queues the copy jobs of TARVELLO_KILL_COUNT sources and runs them; the
// process ends by SIGKILL, at the named step of the publication
// (TARVELLO_KILL_STEP, the TARVELLO_KILL_AT-th time it is reached) or from the test.
TARVELLO_TEST_ROLE(PublishUntilKilled) {
    static int reached = 0;
    static const std::string step = std::getenv("TARVELLO_KILL_STEP") ? std::getenv("TARVELLO_KILL_STEP") : "";
    static const int at = std::getenv("TARVELLO_KILL_AT") ? std::atoi(std::getenv("TARVELLO_KILL_AT")) : 0;
    RecoveryCrashPoint::install([](std::string_view name) {
        if (name == step && ++reached == at) ::raise(SIGKILL);
    });
    application();
    auto settings = Defaults::suite(required("TARVELLO_KILL_SUITE"));
    auto store = std::make_shared<JobRecoveryStore>(settings, fs::path(required("TARVELLO_KILL_ROOT")), false);
    JobManager manager(JobManager::Dependencies{oneAtATime(), store, nullptr, nullptr, nullptr});
    profileQueuedJobs(manager);
    manager.jobRunner = [&manager, settings](const JobPtr& job) {
        copyOnPipeline(manager, OutputTransaction::makeWorkingURL(job->outputURL(), *settings), job);
    };
    const fs::path folder = required("TARVELLO_KILL_FOLDER");
    const auto jobs = copyJobs(folder, std::stoi(required("TARVELLO_KILL_COUNT")), store);
    JobManager::PathSet inputs;
    std::map<std::string, fs::path> byPath;
    for (const auto& job : jobs) {
        inputs.insert(*job->sourceAudioURL());
        byPath.emplace(job->sourceAudioURL()->string(), *job->sourceAudioURL());
    }
    auto lease = manager.inputReaders()->acquireLease(inputs);
    auto box = std::make_shared<AdmissionBox>(inputs);
    const auto committed = await(manager.commitPreparedJobs(jobs, byPath, lease, box, std::nullopt, {}, true,
                                                            JobManager::PathSet{}, {}));
    lease->release();
    report("queued " + std::to_string(committed.size()));
    runUntil([&] { return false; }, std::chrono::seconds(50));
    return 0;
}

// Copies the job's source into its working file and hands it over as a media job does.
void copyOnPipeline(JobManager& manager, const fs::path& working, const JobPtr& job) {
    fs::copy_file(*job->sourceAudioURL(), working);
    runOnPipeline(manager, job);
}

std::vector<fs::path> deliveries(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (!entry.path().filename().string().starts_with(".")) found.push_back(entry.path());
    std::sort(found.begin(), found.end());
    return found;
}

// After the next start's clean-up, puts back what is offered and runs it to its end.
void resumeAndRun(ManagerHarness& h, std::size_t& offered, std::chrono::seconds timeout = std::chrono::seconds(20)) {
    OutputTransaction::cleanUpPreviousSession(*h.defaults);
    auto recoverable = h.store->reconcilePreparedProjects(h.dir / "PreparedAAFProjects").recoverableDescriptors();
    offered = recoverable.size();
    auto& m = *h.manager;
    profileQueuedJobs(m);
    m.jobRunner = [&m, &h](const JobPtr& job) {
        copyOnPipeline(m, OutputTransaction::makeWorkingURL(job->outputURL(), *h.defaults), job);
    };
    await(m.requeueRecoveredJobs(recoverable), timeout);
    ASSERT_TRUE(runUntil(
        [&] {
            return std::all_of(m.jobs().begin(), m.jobs().end(), [](const JobPtr& job) { return job->state().isTerminal(); });
        },
        timeout));
}

// Killed between a job's publication and its end, the application did not know
// at the next start that this job was done, and ran it again into "… 2.wav".
TEST(KilledApplication, AJobPublishedBeforeTheKillIsNeverRunAgain) {
    for (const char* step : {"job.publish.noted", "job.publish.moved"}) {
        SCOPED_TRACE(step);
        ManagerHarness h;
        const fs::path folder = h.dir.path();
        fs::create_directories(folder / "Out");
        constexpr int count = 4;
        for (int i = 0; i < count; ++i)
            writeSineWav(folder / ("source " + std::to_string(i) + ".wav"), 48000, 1, 480, -20, 440 + 10 * i);
        {
            RoleProcess killed("PublishUntilKilled", {{"TARVELLO_KILL_SUITE", h.suite},
                                                      {"TARVELLO_KILL_ROOT", (h.dir / "JobRecovery").string()},
                                                      {"TARVELLO_KILL_FOLDER", folder.string()},
                                                      {"TARVELLO_KILL_COUNT", std::to_string(count)},
                                                      {"TARVELLO_KILL_STEP", step},
                                                      {"TARVELLO_KILL_AT", "2"}});
            EXPECT_EQ(killed.readReport(), std::optional<std::string>("queued 4"));
            EXPECT_EQ(killed.finish(), 128 + SIGKILL);
        }
        // Killed before the second move: one output; after it: two.
        const std::size_t before = deliveries(folder / "Out").size();
        EXPECT_EQ(before, std::string_view(step) == "job.publish.moved" ? 2u : 1u);

        std::size_t offered = 0;
        resumeAndRun(h, offered);
        EXPECT_EQ(offered, count - before);
        const auto outputs = deliveries(folder / "Out");
        ASSERT_EQ(outputs.size(), std::size_t(count)) << "every source once";
        for (int i = 0; i < count; ++i) {
            const std::string name = "source " + std::to_string(i) + ".wav";
            EXPECT_EQ(readFile(folder / "Out" / name), readFile(folder / name)) << name;
        }
        EXPECT_TRUE(h.store->reconcile().descriptors.empty()) << "nothing is left to offer";
        EXPECT_FALSE(h.defaults->storedObject(JobRecoveryStore::publicationsKey)) << "no note outlives its job";
    }
}

// By hand: a run of TARVELLO_KILL_COUNT (200) short sources killed after a
// second, then resumed; every source gives exactly one output.
TEST(KilledApplication, DISABLED_ManySourcesKilledAfterASecondGiveOneOutputEach) {
    ManagerHarness h;
    const fs::path folder = h.dir.path();
    fs::create_directories(folder / "Out");
    const int count = std::getenv("TARVELLO_KILL_COUNT") ? std::atoi(std::getenv("TARVELLO_KILL_COUNT")) : 200;
    for (int i = 0; i < count; ++i)
        writeSineWav(folder / ("source " + std::to_string(i) + ".wav"), 48000, 2, 4800, -23, 440);
    {
        RoleProcess killed("PublishUntilKilled", {{"TARVELLO_KILL_SUITE", h.suite},
                                                  {"TARVELLO_KILL_ROOT", (h.dir / "JobRecovery").string()},
                                                  {"TARVELLO_KILL_FOLDER", folder.string()},
                                                  {"TARVELLO_KILL_COUNT", std::to_string(count)}});
        ASSERT_TRUE(killed.readReport(std::chrono::seconds(120)));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        ASSERT_TRUE(killed.killAndReap());
    }
    const std::size_t before = deliveries(folder / "Out").size();
    std::size_t offered = 0;
    resumeAndRun(h, offered, std::chrono::seconds(600));
    std::cout << "published before the kill " << before << ", offered " << offered << ", outputs "
              << deliveries(folder / "Out").size() << "\n";
    EXPECT_EQ(deliveries(folder / "Out").size(), std::size_t(count));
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
