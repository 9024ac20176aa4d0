/*
 * Drives a real JobManager through its queue and checks which jobs start, when and with what, then
 * does the same for the watch that ends jobs gone silent. Tests replace the manager's hooks
 * (`mediaJobBody`, `profileWork`, `stallClock`, `stallSleep`) before pumping, so job bodies and
 * time are under test control. State changes, finishes and notes arrive through the main thread,
 * which is why tests wait with `runUntil` or `settle` where a result comes from another thread.
 * The full settings volume is played in a second process that trades reports and go-aheads with
 * its test. The table tests call the static estimate functions directly and need no queue.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <future>
#include <mutex>
#include <thread>

#include "JobManager/JobBodies.h"
#include "JobManager/ManagerFixtures.h"
#include "JobSystem/RecoveryFixtures.h"
#include "Platform/Localization/Localization.h"
#include "support/MediaFixtures.h"
#include "support/ScratchMount.h"
#include "support/TestRoles.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;
using testing::settle;
using namespace std::chrono_literals;

// Peak CPU is set to twice the steady share and memory is given in whole GiB: `demandOf(3, 5)`
// gives 3 CPU units, a peak of 6, 5 GiB and one I/O unit.
JobResourceDemand demandOf(std::int64_t cpu, std::uint64_t memoryGiB, std::int64_t io = 1) {
    JobResourceDemand demand;
    demand.cpuUnits = cpu;
    demand.peakCPUUnits = cpu * 2;
    demand.memoryBytes = memoryGiB << 30;
    demand.ioUnits = io;
    demand.codecWeight = 1;
    return demand;
}

// The source exists but holds only four bytes, so such a job suits tests that replace the media
// body. Given a demand, the job gets its profile here and can be admitted at the first pump;
// without one it has to pass through the manager's profiling first.
JobPtr mediaJob(ManagerHarness& h, const std::string& name, std::optional<JobResourceDemand> demand = std::nullopt) {
    const fs::path source = h.dir / (name + ".wav");
    std::ofstream(source) << "RIFF";
    auto job = h.audioJob(source);
    if (demand) job->setPreparedProfile(PreparedJobProfile{*demand, JobManager::neutralValidationContract()});
    return job;
}

// Jobs that really run on their threads: each holds its demand for a while and
// counts what runs beside it, then ends through the main thread.
struct BlockingBodies {
    // Guards the counters below, which several job threads change at once.
    std::mutex lock;
    ResourceUsage inFlight;
    ResourceUsage peak;
    std::int64_t maxJobs = 0;
    bool overBudget = false;
    // Has to be set before the first job starts, since the bodies compare against it without
    // taking a copy.
    JobResourceBudget budget;

    // The returned function keeps `this`, so the struct must outlive every job thread that runs
    // it. `hold` is copied into the function.
    std::function<void(MediaJobRun)> body(std::chrono::milliseconds hold) {
        return [this, hold](MediaJobRun launch) {
            JobResourceDemand demand;
            if (launch.job->preparedProfile()) demand = launch.job->preparedProfile()->demand;  // fixed while it runs
            {
                std::lock_guard guard(lock);
                inFlight.add(demand);
                maxJobs = std::max(maxJobs, inFlight.jobs);
                // A single job is exempt, because one that is larger than the whole budget may
                // still run alone. Reaching a limit exactly is allowed; only going past it counts.
                if (inFlight.jobs > 1 && (inFlight.cpuUnits > budget.cpuUnits || inFlight.memoryBytes > budget.memoryBytes ||
                                          inFlight.ioUnits > budget.ioUnits || inFlight.jobs > budget.maxJobs))
                    overBudget = true;
            }
            std::this_thread::sleep_for(hold);
            {
                std::lock_guard guard(lock);
                // Taken off the count before the finish is posted. Finishing lets the manager
                // start the next job, and a demand still counted here would then look like an
                // overrun that never happened.
                inFlight.remove(demand);
            }
            launch.cancelWatchdog();
            testing::finishLater(launch);
        };
    }
};

TEST(Scheduler, RunningJobsNeverHoldMoreThanTheBudget) {
    ManagerHarness h;
    auto& m = *h.manager;
    int activities = 0;
    // The returned token stands for the activity; the count shows how often the manager asked for
    // one. It must ask once and hold on to the token across all twelve jobs, not once per job.
    m.beginProcessingActivity = [&] {
        ++activities;
        return std::make_shared<int>(0);
    };
    BlockingBodies bodies;
    bodies.budget = m.resourceBudget();  // 8 CPU, 8 GiB, 8 I/O, 4 jobs
    m.mediaJobBody = bodies.body(40ms);
    std::vector<JobPtr> jobs;
    // Mixed sizes: CPU, memory and the job count each bind at some point.
    const std::vector<JobResourceDemand> demands = {demandOf(3, 1), demandOf(3, 5), demandOf(1, 2), demandOf(1, 1),
                                                    demandOf(2, 1), demandOf(1, 6), demandOf(1, 1, 7), demandOf(1, 1),
                                                    demandOf(1, 1), demandOf(4, 2), demandOf(1, 1), demandOf(1, 1)};
    for (std::size_t i = 0; i < demands.size(); ++i) jobs.push_back(mediaJob(h, "job" + std::to_string(i), demands[i]));
    bool bookedOverBudget = false;
    // Checks the manager's own bookkeeping at each signal, while `bodies.overBudget` measures what
    // the threads really hold. Either could be wrong without the other, so both are checked. It is
    // connected before the jobs are appended so that no booking is missed.
    QObject::connect(&m, &JobManager::schedulingChanged, [&] {
        const auto& usage = m.resourceUsage();
        if (usage.jobs > 1 && (usage.cpuUnits > 8 || usage.memoryBytes > (8ull << 30) || usage.ioUnits > 8 || usage.jobs > 4))
            bookedOverBudget = true;
    });
    h.append(jobs);
    m.pumpQueue();
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->state() == JobState::done(); });
    }));
    EXPECT_FALSE(bookedOverBudget);
    EXPECT_FALSE(bodies.overBudget);
    EXPECT_GE(bodies.maxJobs, 2);  // they did run side by side
    EXPECT_EQ(m.running(), 0);
    EXPECT_EQ(m.resourceUsage(), ResourceUsage{});
    EXPECT_TRUE(m.runningDemands().empty());
    EXPECT_EQ(activities, 1);  // begun once, by the first start
    EXPECT_EQ(m.processingActivity(), nullptr);
    // A job is done before its thread has necessarily ended. `bodies` is destroyed before the
    // harness, so the threads using it must be gone by the end of the test.
    EXPECT_TRUE(runUntil([&] { return m.mediaJobThreadCount() == 0; }));
}

TEST(Scheduler, AJobLargerThanTheBudgetRunsAloneAndBlocksNothingBehindIt) {
    ManagerHarness h;
    auto& m = *h.manager;
    m.beginProcessingActivity = [] { return std::make_shared<int>(0); };
    std::vector<std::string> started;
    // Holds every body back until the end. On an early return its destruction makes the shared
    // future ready as well, so waiting bodies wake without sitting out their 20 seconds.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // This body never reports a finish. The test ends the job by calling `finishJob` itself and so
    // decides the moment at which its share of the budget is given back.
    m.mediaJobBody = [released](MediaJobRun launch) {
        released.wait_for(20s);
        launch.cancelWatchdog();
    };
    auto huge = mediaJob(h, "huge", demandOf(100, 64));
    auto small = mediaJob(h, "small", demandOf(1, 1));
    auto unprofiled = mediaJob(h, "unprofiled");
    // The handler takes a raw pointer because a shared one, stored in the job's own connection,
    // would keep the job alive through itself. The order of entries in `started` is the order of
    // the starts.
    for (const auto& job : {huge, small, unprofiled})
        QObject::connect(job.get(), &Job::stateChanged, [&started, raw = job.get()] {
            if (raw->state().kind == JobState::Case::running) started.push_back(raw->displayName());
        });
    // The profile of the third job waits until the test lets it go.
    std::promise<void> profileGo;
    std::shared_future<void> profileMayGo = profileGo.get_future().share();
    // The outer function is called with the job and only hands back the work; the inner one
    // blocks. The test depends on that inner part running off the main thread, or `pumpQueue`
    // would stand still here.
    m.profileWork = [profileMayGo](const Job&) -> JobManager::ProfileWork {
        return [profileMayGo] {
            profileMayGo.wait_for(20s);
            return PreparedJobProfile{demandOf(1, 1), JobManager::neutralValidationContract()};
        };
    };
    h.append({huge, small, unprofiled});
    m.pumpQueue();
    // Checked straight after the pump, with no wait, since a start happens within it. The small
    // job has its profile but finds the budget taken.
    EXPECT_EQ(started, std::vector<std::string>{"huge.wav"});
    JobAbschlussBefund good;
    good.ausgabeGueltig = true;
    // The huge job's body is still waiting at this point, so the next start shows that the budget
    // is freed by the finish and not by the end of the thread.
    m.finishJob(huge, nullptr, std::nullopt, false, good);  // pumps: the small job runs now
    ASSERT_TRUE(runUntil([&] { return started.size() == 2; }));
    EXPECT_EQ(started, (std::vector<std::string>{"huge.wav", "small.wav"}));
    // Gives a wrong start time to show itself. The third job would fit beside the small one, so
    // only its missing profile holds it in the queue.
    settle();
    EXPECT_EQ(m.queue(), std::vector<JobPtr>{unprofiled});  // never admitted without a profile
    profileGo.set_value();
    EXPECT_TRUE(runUntil([&] { return started.size() == 3; }));  // the profile's arrival pumps
    release.set_value();
}

TEST(Scheduler, EachQueuedJobIsProfiledOnceUnderTheLimiter) {
    ManagerHarness h;
    auto& m = *h.manager;
    m.beginProcessingActivity = [] { return std::make_shared<int>(0); };
    // Atomic because the returned work runs on profiling threads. `built` counts requests for work
    // and `computed` counts runs of it; they could differ if work were asked for and then dropped.
    std::atomic<int> built{0}, computed{0}, inside{0}, widest{0};
    m.profileWork = [&](const Job&) -> JobManager::ProfileWork {
        ++built;
        return [&] {
            ++computed;
            widest = std::max(widest.load(), ++inside);
            // Keeps each piece of work busy long enough for others to overlap with it; without the
            // pause the limiter's width would hardly be put to the test.
            std::this_thread::sleep_for(20ms);
            --inside;
            // Larger than the budget: only one runs at a time and the rest keep waiting.
            return PreparedJobProfile{demandOf(100, 1), JobManager::neutralValidationContract()};
        };
    };
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    m.mediaJobBody = [released](MediaJobRun launch) {
        released.wait_for(20s);
        launch.cancelWatchdog();
    };
    std::vector<JobPtr> jobs;
    for (int i = 0; i < 8; ++i) jobs.push_back(mediaJob(h, "p" + std::to_string(i)));
    h.append(jobs);
    // Pumping again while profiles are still being computed must not ask for them a second time.
    // The five pumps further down repeat the check once every profile is there.
    for (int i = 0; i < 5; ++i) m.pumpQueue();
    ASSERT_TRUE(runUntil([&] {
        return std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->preparedProfile().has_value(); });
    }));
    for (int i = 0; i < 5; ++i) m.pumpQueue();
    settle();
    EXPECT_EQ(built, 8);
    EXPECT_EQ(computed, 8);
    EXPECT_LE(widest, m.profilingLimiter().width());
    // Each demand of 100 CPU units is far past the budget, so one job runs alone and the other
    // seven stay queued although they are profiled.
    EXPECT_EQ(m.running(), 1);
    release.set_value();
}

// An application whose settings volume fills up: a job that starts then fails
// with its text, nothing of the user's touched, and once there is room again
// the next job starts.
std::string fileText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Runs in the child process that the test below starts. The reports form a fixed sequence:
// "ready", the failure text, "untouched", then "started", with a go-ahead awaited after the first
// and the third. Adding or moving one means changing the test's reads in step.
TARVELLO_TEST_ROLE(StartOnAFullSettingsVolume) {
    ManagerHarness h;
    auto& m = *h.manager;
    m.beginProcessingActivity = [] { return std::make_shared<int>(0); };
    // Stays at zero as long as no media body was entered, which is how the role tells a failed
    // start from a job that ran and then failed.
    std::atomic<int> launched{0};
    m.mediaJobBody = [&launched](MediaJobRun launch) {
        ++launched;
        launch.cancelWatchdog();
    };
    // Called before "ready" so that whatever the first use of the settings sets up happens while
    // the volume still has room.
    TarvelloTestEnvironment::defaults();
    const fs::path source = h.dir / "mix.wav";
    testing::writeSineWav(source, 48000, 1, 2400, -20, 440);
    const auto before = fileText(source);
    testing::report("ready");
    testing::waitForProceed();

    auto first = h.audioJob(source);
    // The profile is set by hand, so the pump goes straight to the start and the failure comes
    // from there, not from profiling.
    first->setPreparedProfile(PreparedJobProfile{demandOf(1, 1), JobManager::neutralValidationContract()});
    h.append({first});
    m.pumpQueue();
    settle();
    // The job's own text goes to the parent, which compares it. The fixed "not failed" makes a
    // missing failure readable there.
    testing::report(first->state().kind == JobState::Case::failed ? first->state().reason : "not failed");
    std::size_t left = 0;
    // Each match adds one, so `left` is the number of working files lying beside the source. The
    // listing covers this directory only, not those below it.
    for (const auto& entry : fs::directory_iterator(h.dir.path()))
        left += entry.path().filename().string().find(OutputTransaction::partMarker) != std::string::npos;
    // Four things must hold together: the source is unchanged byte for byte, no working file
    // remains, no body was entered and no running slot is still held.
    testing::report(fileText(source) == before && left == 0 && launched == 0 && m.running() == 0
                        ? "untouched"
                        : "touched");
    testing::waitForProceed();

    // Room made again: the settings are written again, the next job's working
    // file noted with them, and it starts.
    auto second = h.audioJob(source, h.dir / "second.wav");
    second->setPreparedProfile(PreparedJobProfile{demandOf(1, 1), JobManager::neutralValidationContract()});
    h.append({second});
    m.pumpQueue();
    // The result of the wait is not needed: the report below tells a start, a failure with its
    // text and a plain timeout apart.
    runUntil([&] { return launched > 0 || second->state().kind == JobState::Case::failed; }, std::chrono::seconds(20));
    testing::report(launched > 0                                            ? "started"
                    : second->state().kind == JobState::Case::failed ? second->state().reason
                                                                            : "not failed");
    return 0;
}

// The settings volume full at a job's start: that job fails with where and why,
// its source untouched; once room is made the next one starts.
TEST(Scheduler, AFullSettingsVolumeFailsTheStartingJobWithWhereAndWhy) {
    testing::TempDir dir;
    // A volume of its own, small enough to fill quickly, so that running out of space affects
    // nothing else on the machine.
    auto settings = testing::ScratchMount::make(dir / "settings", "1m");
    if (!settings) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
    // Only the child's configuration directory is moved onto the small volume. Its job files lie
    // in its own harness directory, so it is the settings that run out of room and not the job's
    // output.
    testing::RoleProcess application("StartOnAFullSettingsVolume", {{"XDG_CONFIG_HOME", settings->path().string()}});
    ASSERT_EQ(application.readReport(), "ready");
    // Filled only after "ready"; earlier, the child could already fail while setting itself up.
    ASSERT_TRUE(settings->fill());
    application.proceed();
    // The text takes two values in this order: the settings location, then the volume that is
    // full. Swapping them would still give a plausible sentence, so the whole text is compared.
    EXPECT_EQ(application.readReport(),
              localizedFormat("output.error.workingRegisterVolumeFull",
                              {(settings->path() / "Tarvello" / "defaults").string(), settings->path().string()}));
    EXPECT_EQ(application.readReport(), "untouched");
    fs::remove(settings->path() / "filler");
    application.proceed();
    EXPECT_EQ(application.readReport(), "started");
    EXPECT_EQ(application.finish(), 0);
}

TEST(Scheduler, FixedProfilesAndJobsWithoutARunner) {
    ManagerHarness h;
    auto& m = *h.manager;
    // Fixes the language for the failure texts compared below. The setting outlasts the test, so
    // it is cleared again at the end.
    setLanguageOverride("en");
    const PreparedJobProfile aaf = JobManager::aafExportProfile();
    EXPECT_EQ(aaf.demand.schedulingClass, JobSchedulingClass::passthroughMux);
    EXPECT_EQ(aaf.demand.peakCPUUnits, 2);
    EXPECT_EQ(aaf.demand.cpuUnits, 1);
    EXPECT_EQ(aaf.demand.memoryBytes, 1073741824u);
    EXPECT_EQ(aaf.demand.ioUnits, 1);
    EXPECT_EQ(aaf.demand.peakIOUnits, 2);
    EXPECT_EQ(aaf.demand.codecWeight, 1);
    EXPECT_FALSE(aaf.demand.expectedDuration);
    // The neutral contract differs from a default one only in its duration tolerance of 0.25.
    MediaValidationContract neutral;
    neutral.durationTolerance = 0.25;
    EXPECT_EQ(aaf.validation, neutral);

    // An AAF export is profiled on the spot and run by its own runner.
    JobSpec exportSpec;
    exportSpec.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(h.dir / makeUUIDString(), {}));
    exportSpec.outputURL = h.dir / "Reel.aaf";
    auto exportJob = h.job(exportSpec);
    JobSpec upmixSpec;
    upmixSpec.displayName = "upmix";
    upmixSpec.vadeziUpmix = VadeziUpmixConfiguration{VadeziLayout::fiveOne, VadeziUpmixStyle::natural, false};
    upmixSpec.outputURL = h.dir / "upmix";
    auto upmix = h.job(upmixSpec);
    std::vector<JobPtr> finished;
    m.onJobFinished = [&](const JobPtr& job) { finished.push_back(job); };
    h.append({exportJob, upmix});
    // Both kinds get their profile within this call, as the checks right after it show. The upmix
    // has no source to measure and so gets the 512 MiB estimate.
    m.prepareQueuedProfiles();
    EXPECT_EQ(exportJob->preparedProfile(), aaf);
    EXPECT_EQ(upmix->preparedProfile(), JobManager::vadeziUpmixProfile(512ull << 20));
    // The upmix fails during the pump itself, so its state can be checked without waiting.
    m.pumpQueue();
    EXPECT_EQ(upmix->state(), JobState::failed(localized("error.job.upmixUnavailable")));
    // The export runs on its own thread; this payload has no usable limits, so its run refuses it.
    ASSERT_TRUE(testing::runUntil([&] { return exportJob->state().isTerminal(); }));
    EXPECT_EQ(exportJob->state().kind, JobState::Case::failed);
    // The export is first in the queue but ends on its own thread, so the upmix, refused within
    // the pump, is reported before it.
    EXPECT_EQ(finished, (std::vector<JobPtr>{upmix, exportJob}));
    EXPECT_TRUE(m.queue().empty());
    EXPECT_EQ(m.running(), 0);
    setLanguageOverride("");
}

TEST(Scheduler, DCPProfilesFollowCoresAndPressure) {
    struct Case {
        std::int64_t cores;
        int pressure;
        bool fourK;
        std::int64_t peak, cpu;
        std::uint64_t memoryMiB;
    };
    // The rows follow the worker count n: CPU is n/3 rounded up, peak is n but at least 2, and
    // memory is 512 MiB plus 128 MiB per worker, or 448 MiB in 4K. Ten cores without pressure give
    // n = 10: CPU 4 and 512 + 10 * 128 = 1792 MiB. At pressure 1 n is 5, giving CPU 2 and 1152
    // MiB.
    const std::vector<Case> cases = {
        {10, 0, false, 10, 4, 1792},
        {10, 1, false, 5, 2, 1152},  // low-power mode
        {10, 2, false, 2, 1, 640},   // critical thermal state: one worker
        {10, 2, true, 2, 1, 960},
        {2, 0, false, 2, 1, 768},
        {32, 0, true, 32, 11, 32 * 448 + 512},
    };
    for (const auto& c : cases) {
        // Pressure acts only through the worker count; the profile itself is derived from that
        // count and the picture size.
        const auto profile = JobManager::dcpProfile(JobManager::dcpWorkers(c.cores, c.pressure), c.fourK);
        EXPECT_EQ(profile.demand.peakCPUUnits, c.peak) << c.cores << "/" << c.pressure;
        EXPECT_EQ(profile.demand.cpuUnits, c.cpu) << c.cores << "/" << c.pressure;
        EXPECT_EQ(profile.demand.memoryBytes, c.memoryMiB << 20) << c.cores << "/" << c.pressure;
        EXPECT_EQ(profile.demand.schedulingClass, JobSchedulingClass::audioDominant);
        EXPECT_EQ(profile.demand.ioUnits, 1);
    }
}

TEST(Scheduler, UpmixMemoryEstimates) {
    const std::uint64_t plenty = 16ull << 30, MiB512 = 512ull << 20;
    struct Case {
        VadeziLayout layout;
        std::int64_t frames;
        double rate;
        std::uint64_t physical, expected;
    };
    // The estimate comes to 250 bytes per frame for `fiveOne` and 310 for `sevenOne`: 2,880,000 *
    // 250 = 720,000,000. Rates under 48 kHz are scaled up first, so 1,440,000 frames at 24 kHz
    // count as 2,880,000. 48,000 frames would need 12,000,000 bytes and are raised to 512 MiB.
    // With 2 GiB of memory a quarter is 512 MiB, less than the 720,000,000 wanted. A rate that is
    // not a number and a frame count too large to scale both end at 512 MiB.
    const std::vector<Case> cases = {
        {VadeziLayout::fiveOne, 2'880'000, 48000, plenty, 720'000'000},
        {VadeziLayout::fiveOne, 2'880'000, 48000, 2ull << 30, MiB512},  // above a quarter of memory
        {VadeziLayout::fiveOne, 1'440'000, 24000, plenty, 720'000'000},  // counted at 48 kHz
        {VadeziLayout::fiveOne, 2'880'000, 96000, plenty, 720'000'000},  // its own frame count
        {VadeziLayout::sevenOne, 2'880'000, 48000, plenty, 892'800'000},
        {VadeziLayout::fiveOne, 48'000, 48000, plenty, MiB512},           // small sources hold the floor
        {VadeziLayout::fiveOne, 0, 48000, plenty, MiB512},
        {VadeziLayout::fiveOne, 1000, std::numeric_limits<double>::quiet_NaN(), plenty, MiB512},
        {VadeziLayout::fiveOne, std::numeric_limits<std::int64_t>::max(), 1, plenty, MiB512},
    };
    for (const auto& c : cases)
        EXPECT_EQ(JobManager::vadeziUpmixMemoryEstimate(c.layout, c.frames, c.rate, c.physical), c.expected)
            << c.frames << " @ " << c.rate;

    // An unreadable source gives the default estimate.
    JobSpec spec;
    spec.sourceAudioURL = "/nonexistent/mix.wav";
    spec.vadeziUpmix = VadeziUpmixConfiguration{VadeziLayout::fiveOne, VadeziUpmixStyle::natural, false};
    spec.outputURL = "/nonexistent/out";
    Job job(spec);
    // The first call picks the work for the job, the second runs it at once on this thread. The
    // missing file must lead to a profile, not to an exception.
    EXPECT_EQ(JobManager::defaultProfileWork(job)(), JobManager::vadeziUpmixProfile(MiB512));
}

TEST(Scheduler, StartHandsTheMediaBodyWhatItNeeds) {
    ManagerHarness h;
    auto& m = *h.manager;
    m.beginProcessingActivity = [] { return std::make_shared<int>(0); };
    // Carries the launch out of the job's thread. It can be set only once, so a second start would
    // throw.
    std::promise<MediaJobRun> launched;
    m.mediaJobBody = [&](MediaJobRun launch) {
        // Comes before the move, since `launch` is no longer usable after it. The body then
        // returns without finishing the job, which leaves it running for the checks below.
        launch.cancelWatchdog();
        launched.set_value(std::move(launch));
    };
    JobSpec spec;
    spec.displayName = "sum";
    spec.sourceAudioURL = h.dir / "main.wav";
    spec.additionalTrackURLs = {h.dir / "a.wav", h.dir / "b.wav", h.dir / "c.wav"};
    // Listed out of order on purpose. The numbers count the additional tracks from 1, so a.wav is
    // 1 and c.wav is 3, and the launch must carry them as {1, 3} whatever the order here.
    spec.duckSpeechTrackURLs = {h.dir / "c.wav", h.dir / "a.wav"};
    spec.outputURL = h.dir / "sum.wav";
    auto job = h.job(spec);
    MediaValidationContract contract;
    contract.requiresAudio = true;
    contract.expectedDuration = 12;
    job->setPreparedProfile(PreparedJobProfile{demandOf(1, 1), contract});
    h.append({job});
    m.pumpQueue();
    EXPECT_EQ(job->state(), JobState::running(0));
    ASSERT_NE(job->task(), nullptr);
    auto future = launched.get_future();
    ASSERT_EQ(future.wait_for(20s), std::future_status::ready);
    MediaJobRun launch = future.get();
    EXPECT_EQ(launch.duckSpeechTrackNumbers, (std::vector<std::int64_t>{1, 3}));
    EXPECT_EQ(launch.sourceList, (std::vector<fs::path>{h.dir / "main.wav", h.dir / "a.wav", h.dir / "b.wav", h.dir / "c.wav"}));
    EXPECT_EQ(launch.validation, contract);
    // The working file lies in the same directory as the output, under a name that marks it as
    // one.
    EXPECT_EQ(launch.workingURL.parent_path(), h.dir.path());
    EXPECT_TRUE(OutputTransaction::isWorkingFile(launch.workingURL));
    EXPECT_EQ(launch.job, job);
    EXPECT_EQ(launch.destination, job->outputURL());
    EXPECT_TRUE(m.inputReaders()->isReading(h.dir / "b.wav"));  // the lease reads every input
    EXPECT_FALSE(launch.stop.stop_requested());
    m.cancel(job);
    EXPECT_TRUE(launch.stop.stop_requested());  // cancelling the job stops its body

    // Notes reach the job on the main thread; a loudness outcome without lines posts nothing.
    launch.noteAppender("Hinweis");
    EXPECT_TRUE(runUntil([&] { return !job->notes().empty() && job->notes().back() == "Hinweis"; }));
    // The body never finished the job, so the test gives back by hand what the start took: here
    // the hold on the inputs, and below the working file's entry in the settings.
    launch.lease->release();
    EXPECT_FALSE(m.inputReaders()->isReading(h.dir / "b.wav"));
    OutputTransaction::unregisterWorkingFile(launch.workingURL, *TarvelloTestEnvironment::defaults());

    // An export without profile goes back to the head of the queue and is profiled again.
    JobSpec exportSpec;
    exportSpec.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(h.dir / makeUUIDString(), {}));
    exportSpec.outputURL = h.dir / "Reel.aaf";
    auto exportJob = h.job(exportSpec);
    auto waiting = mediaJob(h, "waiting");
    m.setQueue({waiting});
    // Marks the profile as already being prepared. If `startJob` put the job back with this mark
    // still set, nothing would profile it again and it would wait for ever.
    exportJob->setProfilePreparationStarted(true);
    // Called directly, past the admission in `pumpQueue`, because that would not let a job without
    // a profile get this far.
    m.startJob(exportJob);
    EXPECT_EQ(m.queue(), (std::vector<JobPtr>{exportJob, waiting}));
    EXPECT_EQ(exportJob->preparedProfile(), JobManager::aafExportProfile());  // a new preparation ran
}

// Neither the profiler nor the media body is replaced here, so the job takes the real path from
// profiling through copying to publishing.
TEST(Scheduler, ACopyJobRunsFromTheQueueToItsPublishedOutput) {
    ManagerHarness h;
    auto& m = *h.manager;
    m.beginProcessingActivity = [] { return std::make_shared<int>(0); };
    // A directory of its own for the output keeps the source out of the later search for leftover
    // working files.
    fs::create_directories(h.dir / "Out");
    const fs::path source = h.dir / "take.wav";
    testing::writeSineWav(source, 48000, 2, 4800, -20, 440);
    JobSpec spec;
    spec.displayName = "take";
    spec.sourceAudioURL = source;
    spec.outputURL = h.dir / "Out" / "take.wav";
    spec.isAudioCopy = true;
    auto job = h.job(spec);
    h.append({job});
    m.pumpQueue();  // profiled by the media job profiler, then admitted
    ASSERT_TRUE(runUntil([&] { return job->state().isTerminal(); }, 60s));
    EXPECT_EQ(job->state(), JobState::done());
    ASSERT_TRUE(job->preparedProfile());
    EXPECT_TRUE(job->preparedProfile()->validation.requiresAudio);
    EXPECT_TRUE(fs::is_regular_file(h.dir / "Out" / "take.wav"));
    for (const auto& entry : fs::directory_iterator(h.dir / "Out"))
        EXPECT_EQ(entry.path().filename().string().find(".tarvello-part-"), std::string::npos) << entry.path();
    EXPECT_EQ(m.running(), 0);
    EXPECT_EQ(m.processingActivity(), nullptr);
}

// MARK: stall watchdog

TEST(StallWatchdog, LimitsFollowPhaseDurationAndLoad) {
    struct Case {
        JobWatchdogPhase phase;
        std::optional<double> expected;
        std::int64_t codecWeight, peakCPU;
        double limit;
    };
    // The result is held between bounds that depend on the phase: a raw 186 is raised to the
    // rendering floor of 240, and a raw 1896 is cut to the finalizing ceiling of 1800. Finalizing
    // starts at 600, and validating stops at 1200 even for a duration of 1e9.
    const std::vector<Case> cases = {
        {JobWatchdogPhase::rendering, 600, 2, 4, 402},
        {JobWatchdogPhase::rendering, std::nullopt, 1, 2, 240},   // raw 186
        {JobWatchdogPhase::finalizing, 7200, 4, 6, 1800},         // raw 1896
        {JobWatchdogPhase::validating, 3600, 2, 3, 610},
        {JobWatchdogPhase::rendering, -50, 1, 2, 240},            // negative counts as 0
        {JobWatchdogPhase::finalizing, 0, 0, 0, 600},
        {JobWatchdogPhase::validating, 1e9, 0, 0, 1200},
        {JobWatchdogPhase::rendering, std::numeric_limits<double>::quiet_NaN(), 0, 0, 240},  // unusable: none
    };
    for (const auto& c : cases) {
        JobResourceDemand demand;
        demand.expectedDuration = c.expected;
        demand.codecWeight = c.codecWeight;
        demand.peakCPUUnits = c.peakCPU;
        // A missing duration is printed as -1, which keeps a failing row recognisable.
        EXPECT_NEAR(JobManager::stallLimit(c.phase, demand), c.limit, 1e-9)
            << static_cast<int>(c.phase) << " " << c.expected.value_or(-1);
    }
}

// A clock that the watchdog's sleep moves on by each interval; `onSample`
// runs before the sample of that step.
struct SteppedClock {
    // Atomic because the watch may move the clock on its own thread while others read it. Only the
    // sleep writes it.
    std::atomic<double> now{1000};
    int steps = 0;
    std::function<void(int)> onSample;

    // Never really waits: each call adds the interval to the clock and returns true, so a watch of
    // several minutes runs in an instant. It returns false without moving the clock once a stop is
    // requested. The function keeps `this`, so the struct must outlive the watch.
    StallSleep sleep() {
        return [this](std::chrono::nanoseconds duration, std::stop_token stop) {
            if (stop.stop_requested()) return false;
            now = now + std::chrono::duration<double>(duration).count();
            ++steps;
            // Called after the clock has moved, so whatever it does carries the time of the new
            // step.
            if (onSample) onSample(steps);
            return true;
        };
    }
    std::function<double()> clock() {
        return [this] { return now.load(); };
    }
};

// Sets access and modification time alike. It has to return void for `ASSERT_EQ` to compile, and a
// failure leaves only this helper, not the calling test.
void setModification(const fs::path& file, timespec when) {
    const timespec times[2] = {when, when};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// Expected steps follow from the limit and the 15-second interval, counted from the last sign of
// life. 240 s is reached exactly at 16 steps and passed at 17; finalizing's 600 s is reached at 40
// and passed at 41. A sign at step 5 therefore moves the report to step 22.
TEST(StallWatchdog, ASilentJobIsReportedOnlyPastItsLimit) {
    testing::TempDir dir;
    const fs::path working = dir / ".out.tarvello-part-X.wav";
    JobResourceDemand demand;
    demand.codecWeight = 1;
    demand.peakCPUUnits = 2;  // rendering limit 240 s: 16 steps of 15 s reach it exactly

    struct Run {
        int stalledAt = 0;
        bool flagged = false;
    };
    auto run = [&](std::function<void(int, ProgressGate&)> perStep) {
        SteppedClock clock;
        // The gate has to read the same stepped clock as the sleep; with real time the silence
        // would never seem to grow.
        auto gate = std::make_shared<ProgressGate>(clock.clock());
        auto flag = std::make_shared<std::atomic_bool>(false);
        Run result;
        clock.onSample = [&](int step) {
            if (perStep) perStep(step, *gate);
            // As the sleep never waits, a watch that misses the stall would spin without end. The
            // throw turns that into a failing test.
            if (step > 200) throw std::runtime_error("no stall noticed");
        };
        StallWatch watch{gate, working, demand, flag, clock.sleep(), [&] {
                             result.stalledAt = clock.steps;
                             flag->store(true);
                         }};
        std::stop_source stop;
        // Runs on this thread and returns once the stall has been reported, so `result` is
        // complete afterwards.
        JobManager::watchForStall(watch, stop.get_token());
        result.flagged = flag->load();
        return result;
    };

    // Nothing at all: equal to the limit at step 16 is not yet a stall.
    EXPECT_EQ(run({}).stalledAt, 17);
    // A progress sign at step 5 (time 75) starts the silence again.
    EXPECT_EQ(run([](int step, ProgressGate& gate) { if (step == 5) gate.admit(0.5); }).stalledAt, 22);
    // The working file appears at step 5 and grows by a byte at step 10; at step
    // 14 it shrinks with its modification date kept, which is no sign of life.
    fs::remove(working);
    // One date for every change, so the growth at step 10 can be noticed only by the size, and the
    // shrinking at step 14 is not taken for a newer file.
    const timespec fixed{1700000000, 0};
    const auto result = run([&](int step, ProgressGate&) {
        if (step == 5) std::ofstream(working) << "ab";
        if (step == 10) std::ofstream(working, std::ios::app) << "c";
        if (step == 5 || step == 10 || step == 14) {
            if (step == 14) fs::resize_file(working, 1);
            setModification(working, fixed);
        }
    });
    // 27 is 10 + 17, so the growth was the last sign that counted. Had the shrinking counted too,
    // the report would have come at step 31.
    EXPECT_EQ(result.stalledAt, 27);
    EXPECT_TRUE(result.flagged);
    // Finalizing: the phase's own floor of 600 s applies.
    EXPECT_EQ(run([](int step, ProgressGate& gate) { if (step == 1) gate.admit(0.999); }).stalledAt, 1 + 41);
}

TEST(StallWatchdog, CancellationEndsTheWatchWithoutAStall) {
    auto gate = std::make_shared<ProgressGate>();
    auto flag = std::make_shared<std::atomic_bool>(false);
    bool stalled = false;
    StallWatch watch{gate, "/nonexistent/.x", JobResourceDemand{}, flag, sleepUnlessStopped, [&] { stalled = true; }};
    const auto begun = std::chrono::steady_clock::now();
    {
        // The thread works on its own copy of `watch`, but the callback in it refers to `stalled`,
        // so the task must end before that variable does. The inner block sees to it.
        StallWatchdogTask task([watch](std::stop_token stop) { JobManager::watchForStall(watch, stop); });
        std::this_thread::sleep_for(20ms);
    }  // the handle's end stops the 15-second sleep at once
    // Well under the 15-second interval, so passing means that the sleep was cut short and did not
    // run out.
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 5s);
    EXPECT_FALSE(stalled);
}

TEST(StallWatchdog, AStalledMediaJobIsFlaggedAndStopped) {
    ManagerHarness h;
    auto& m = *h.manager;
    setLanguageOverride("en");
    m.beginProcessingActivity = [] { return std::make_shared<int>(0); };
    SteppedClock clock;
    // Clock and sleep must come from the same stepped clock, and both must be set before the pump
    // starts the job and its watch.
    m.stallClock = clock.clock();
    // Each step waits a little so that the job's body is already waiting.
    m.stallSleep = [&clock, inner = clock.sleep()](std::chrono::nanoseconds duration, std::stop_token stop) {
        std::this_thread::sleep_for(1ms);
        return inner(duration, stop);
    };
    // A body that hangs until stopped, then ends as cancelled.
    m.mediaJobBody = [](MediaJobRun launch) {
        std::mutex mutex;
        // The `_any` variant is needed because only it can wait on a stop token. Nobody notifies
        // it and the condition is never true, so the wait ends through the stop or after 20
        // seconds.
        std::condition_variable_any wake;
        std::unique_lock lock(mutex);
        (void)wake.wait_for(lock, launch.stop, 20s, [] { return false; });
        launch.cancelWatchdog();
        testing::finishLater(launch, std::make_exception_ptr(CancellationError()));
    };
    auto job = mediaJob(h, "hangs", demandOf(1, 1));
    h.append({job});
    m.pumpQueue();
    ASSERT_TRUE(runUntil([&] { return job->state().isTerminal(); }));
    // The body ended with a cancellation, yet the job has to show the stall. The flag set by the
    // watch decides between the two; without it the user would see a job that looks cancelled by
    // hand.
    EXPECT_EQ(job->state(), JobState::failed(localized("error.jobStalled")));
    // This demand has a rendering limit of 240 s, or 16 steps of 15 s, and a stall is reported
    // only past it.
    EXPECT_GT(clock.steps, 16);
    EXPECT_EQ(m.running(), 0);
    setLanguageOverride("");
}

}  // namespace
}  // namespace tarvello
