#include <gtest/gtest.h>

#include "JobSystem/RecoveryFixtures.h"
#include "JobManager/ManagerFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;
using testing::settle;

JobPtr exportJob(ManagerHarness& h, const fs::path& source) {
    JobSpec spec;
    spec.aafExport = AAFExportJobPayload::decode(testing::aafPayloadJSON(h.dir / makeUUIDString(), {source.string()}));
    spec.outputURL = h.dir / "Reel.aaf";
    return h.job(spec);
}

TEST(JobList, ChangeEffectsCountsAndTally) {
    ManagerHarness h;
    auto& m = *h.manager;
    int becameNonEmpty = 0;
    std::vector<std::int64_t> counts;
    std::vector<StapelBilanz> reports;
    m.onJobsBecameNonEmpty = [&] { ++becameNonEmpty; };
    m.onAktiveAuftraegeGeaendert = [&](std::int64_t count) { counts.push_back(count); };
    m.onStapelAbgeschlossen = [&](const StapelBilanz& tally) { reports.push_back(tally); };

    auto first = h.audioJob(h.dir / "a.wav"), second = h.audioJob(h.dir / "b.wav");
    m.setJobs({first});
    m.setJobs({first, second});
    EXPECT_EQ(becameNonEmpty, 1);
    m.insertMediaAdmission("admission", std::make_shared<AdmissionBox>(JobManager::PathSet{}));
    EXPECT_EQ(m.activeJobCount(), 3);
    EXPECT_TRUE(m.hasUnfinishedWork());
    m.removeMediaAdmission("admission");

    // Done with a produced file, then the last one fails: one report, then nothing.
    first->setProducedURL(h.dir / "made.wav");
    first->setState(JobState::done());
    EXPECT_TRUE(m.recordJobOutcome(first));
    second->setState(JobState::failed("x"));
    EXPECT_FALSE(m.recordJobOutcome(second));
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (StapelBilanz{1, 1, 0, {h.dir / "made.wav"}}));
    EXPECT_EQ(m.stapelBilanz(), StapelBilanz{});
    EXPECT_FALSE(m.completeBatchIfIdle());
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(counts.back(), 0);

    m.setJobs({});
    m.setJobs({second});
    EXPECT_EQ(becameNonEmpty, 2);
}

TEST(JobList, DrainWaitersResumeTogetherOnceNothingIsPending) {
    ManagerHarness h;
    auto& m = *h.manager;
    EXPECT_TRUE(testing::start(testing::drained(&m))->done);  // nothing pending: at once
    EXPECT_EQ(m.aafDrainWaiterCount(), 0u);

    m.insertAAFAdmission("a", std::make_shared<AdmissionBox>(JobManager::PathSet{}));
    m.insertAAFRecordOwner("owner");
    std::vector<int> order;
    auto first = testing::start(testing::drained(&m, &order, 1));
    auto second = testing::start(testing::drained(&m, &order, 2));
    m.removeAAFAdmission("a");
    settle();
    EXPECT_FALSE(first->done);  // a record owner is still alive
    m.removeAAFRecordOwner("owner");
    m.resumeAAFDrainWaitersIfIdle();
    ASSERT_TRUE(runUntil([&] { return first->done && second->done; }));
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

TEST(JobList, SourcesInUse) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto media = h.audioJob(h.dir / "media.wav");
    auto exported = exportJob(h, h.dir / "exported.wav");
    media->setState(JobState::done());
    exported->setState(JobState::done());
    m.setJobs({media, exported});
    EXPECT_FALSE(m.isSourceInUse(h.dir / "media.wav"));
    EXPECT_TRUE(m.isSourceInUse(h.dir / "exported.wav"));
    auto lease = m.inputReaders()->acquireLease({h.dir / "media.wav"});
    EXPECT_TRUE(m.isSourceInUse(h.dir / "media.wav"));
    int finished = 0;
    m.onInputReadFinished = [&] { ++finished; };
    lease->release();
    EXPECT_TRUE(runUntil([&] { return finished == 1; }));
}

TEST(JobList, RemoveRestoreAndClearMoveOnlyEndedJobs) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto waiting = h.audioJob(h.dir / "w.wav"), running = h.audioJob(h.dir / "r.wav");
    auto done = h.audioJob(h.dir / "d.wav"), exported = exportJob(h, h.dir / "e.wav");
    running->setState(JobState::running(0.2));
    done->setState(JobState::done());
    exported->setState(JobState::failed("x"));
    m.setJobs({waiting, done, running, exported});
    int inputReadFinished = 0;
    m.onInputReadFinished = [&] { ++inputReadFinished; };

    m.remove(running);
    EXPECT_EQ(m.jobs().size(), 4u);
    m.remove(exported);
    EXPECT_EQ(inputReadFinished, 0);  // later, not inside the call
    EXPECT_TRUE(runUntil([&] { return inputReadFinished == 1; }));
    m.restoreJob(exported, -3);
    EXPECT_EQ(m.jobs().front(), exported);
    m.restoreJob(exported, 1);
    EXPECT_EQ(m.jobs().size(), 4u);
    m.restoreJob(waiting, 0);
    EXPECT_EQ(m.jobs().size(), 4u);

    int listChanges = 0;
    QObject::connect(&m, &JobManager::jobsChanged, [&] { ++listChanges; });
    m.clearFinishedJobs();
    EXPECT_EQ(listChanges, 1);
    EXPECT_EQ(m.jobs(), (std::vector<JobPtr>{waiting, running}));
    m.restoreJob(done, 99);
    EXPECT_EQ(m.jobs().back(), done);
}

TEST(JobList, CancelAllEndsEveryJobAndReleasesWhatNeverStarted) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto box = std::make_shared<AdmissionBox>(JobManager::PathSet{});
    int preparationStopped = 0;
    box->installCancelPreparation([&] { ++preparationStopped; });
    m.insertMediaAdmission("admission", box);
    auto waiting = h.audioJob(h.dir / "w.wav"), running = h.audioJob(h.dir / "r.wav");
    const auto reserved = testing::await(m.reserveOutputPath(waiting->outputURL(), false, {}));
    EXPECT_EQ(reserved, waiting->outputURL());
    testing::await(m.reserveOutputPath(running->outputURL(), false, {}));
    h.append({waiting, running});
    running->setTask(std::make_shared<std::stop_source>());
    running->setState(JobState::running(0.3));
    std::vector<JobPtr> finished;
    m.onJobFinished = [&](const JobPtr& job) { finished.push_back(job); };
    const auto generation = m.cancellationGeneration();

    m.cancelAll();
    EXPECT_NE(m.cancellationGeneration(), generation);
    EXPECT_TRUE(box->isCancelled());
    EXPECT_EQ(preparationStopped, 1);
    EXPECT_EQ(m.mediaAdmissions().size(), 1u);  // it leaves when its preparation stops
    EXPECT_EQ(waiting->state(), JobState::cancelled());
    EXPECT_EQ(running->state(), JobState::cancelled());
    EXPECT_EQ(waiting->finishedAt(), running->finishedAt());
    EXPECT_TRUE(running->task()->stop_requested());
    EXPECT_TRUE(m.queue().empty());
    EXPECT_EQ(finished, std::vector<JobPtr>{waiting});
    EXPECT_EQ(m.stapelBilanz().abgebrochen, 1);
    EXPECT_FALSE(m.reservedOutputKeys().contains(waiting->outputURL()));
    EXPECT_TRUE(m.reservedOutputKeys().contains(running->outputURL()));
}

TEST(JobList, CancelAllOfTwoNeverStartedJobsReportsEachOnItsOwn) {
    ManagerHarness h;
    auto& m = *h.manager;
    std::vector<StapelBilanz> reports;
    m.onStapelAbgeschlossen = [&](const StapelBilanz& tally) { reports.push_back(tally); };
    h.append({h.audioJob(h.dir / "a.wav"), h.audioJob(h.dir / "b.wav")});
    m.cancelAll();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].abgebrochen, 1);
    EXPECT_EQ(reports[1].abgebrochen, 1);
    m.cancelAll();  // only ended jobs now
    EXPECT_EQ(reports.size(), 2u);
}

TEST(JobList, CancellingOneJob) {
    ManagerHarness h;
    auto& m = *h.manager;
    const std::string access = m.openTemporaryOutputAccess(h.dir.path(), false);
    JobSpec spec;
    spec.sourceAudioURL = h.dir / "a.wav";
    spec.outputURL = h.dir / "a out.wav";
    spec.temporaryOutputAccessID = access;
    spec.sharedStackSumGroupID = "group";
    auto waiting = h.job(spec), running = h.job(spec);
    testing::await(m.reserveOutputPath(waiting->outputURL(), false, {}));
    h.append({waiting, running});
    m.retainTemporaryOutputAccess(access);
    m.retainTemporaryOutputAccess(access);
    running->setTask(std::make_shared<std::stop_source>());
    running->setState(JobState::running(0));
    int finished = 0;
    m.onJobFinished = [&](const JobPtr&) { ++finished; };
    std::vector<StapelBilanz> reports;
    m.onStapelAbgeschlossen = [&](const StapelBilanz& tally) { reports.push_back(tally); };
    std::vector<std::string> released;
    m.releaseSharedStackSumRender = [&](const std::string& group) { released.push_back(group); };

    m.cancel(running);  // only told to stop
    EXPECT_EQ(running->state(), JobState::cancelled());
    EXPECT_TRUE(running->task()->stop_requested());
    EXPECT_EQ(finished, 0);
    EXPECT_EQ(m.temporaryOutputAccesses().at(access).retainedJobs, 2);

    m.cancel(waiting);  // finished at once
    EXPECT_TRUE(waiting->finishedAt());
    EXPECT_TRUE(m.queue().empty());
    EXPECT_TRUE(m.reservedOutputPaths().empty());
    EXPECT_EQ(finished, 1);
    ASSERT_EQ(reports.size(), 1u);  // nothing else is active: the batch ends here
    EXPECT_EQ(reports[0].abgebrochen, 1);
    EXPECT_EQ(m.temporaryOutputAccesses().at(access).retainedJobs, 1);

    m.cancel(waiting);  // ended jobs are left alone
    EXPECT_EQ(finished, 1);
    EXPECT_EQ(reports.size(), 1u);
    EXPECT_EQ(m.stapelBilanz(), StapelBilanz{});
    EXPECT_TRUE(released.empty());  // no group was joined
}

TEST(JobList, SharedStackSumGroupEndsWithItsLastJob) {
    ManagerHarness h;
    auto& m = *h.manager;
    JobSpec spec;
    spec.sourceAudioURL = h.dir / "a.wav";
    spec.outputURL = h.dir / "a out.wav";
    spec.sharedStackSumGroupID = "group";
    auto first = h.job(spec), second = h.job(spec);
    std::vector<std::string> released;
    m.releaseSharedStackSumRender = [&](const std::string& group) { released.push_back(group); };
    auto admission = std::make_shared<AdmissionBox>(JobManager::PathSet{});
    auto lease = m.inputReaders()->acquireLease({});
    const auto committed = testing::await(m.commitPreparedJobs({first, second}, {{spec.sourceAudioURL->string(), *spec.sourceAudioURL}}, lease,
                                                               admission, "group", {}, false, std::nullopt, {}));
    EXPECT_EQ(committed, JobManager::PathSet{*spec.sourceAudioURL});
    EXPECT_EQ(m.sharedStackSumGroupJobs().at("group").size(), 2u);
    m.cancel(first);
    EXPECT_EQ(m.sharedStackSumGroupJobs().at("group").size(), 1u);
    m.cancel(second);
    EXPECT_FALSE(m.sharedStackSumGroupJobs().contains("group"));
    EXPECT_TRUE(runUntil([&] { return released == std::vector<std::string>{"group"}; }));
    m.leaveSharedStackSumGroup(second);
    settle();
    EXPECT_EQ(released.size(), 1u);
}

TEST(JobList, TemporaryOutputAccessEndsOnceSetUpAndUnheld) {
    ManagerHarness h;
    auto& m = *h.manager;
    std::vector<fs::path> stopped;
    m.stopSecurityScope = [&](const fs::path& url) { stopped.push_back(url); };

    const fs::path written = h.dir / "sub" / ".." / "out";
    const auto none = m.openTemporaryOutputAccess(written, true);
    EXPECT_EQ(m.temporaryOutputAccesses().at(none).folder, h.dir / "out");
    m.completeTemporaryOutputAccessSetup(none);  // no job: ends at once, on the URL as opened
    EXPECT_FALSE(m.temporaryOutputAccesses().contains(none));
    EXPECT_EQ(stopped, std::vector<fs::path>{written});

    const auto two = m.openTemporaryOutputAccess(h.dir.path(), false);
    m.retainTemporaryOutputAccess(two);
    m.retainTemporaryOutputAccess(two);
    m.releaseTemporaryOutputAccess(two);
    m.releaseTemporaryOutputAccess(two);
    m.releaseTemporaryOutputAccess(two);
    EXPECT_EQ(m.temporaryOutputAccesses().at(two).retainedJobs, 0);  // setup still open
    m.completeTemporaryOutputAccessSetup(two);
    EXPECT_FALSE(m.temporaryOutputAccesses().contains(two));
    EXPECT_EQ(stopped.size(), 1u);  // no scope was started for it

    const auto held = m.openTemporaryOutputAccess(h.dir.path(), true);
    m.retainTemporaryOutputAccess(held);
    m.completeTemporaryOutputAccessSetup(held);
    EXPECT_TRUE(m.temporaryOutputAccesses().contains(held));
    m.releaseTemporaryOutputAccess(std::nullopt);
    m.releaseTemporaryOutputAccess(std::string("unknown"));
    m.releaseTemporaryOutputAccess(held);
    EXPECT_FALSE(m.temporaryOutputAccesses().contains(held));

    const auto open = m.openTemporaryOutputAccess(h.dir.path(), true);
    auto access = std::make_shared<SecurityScopedAccess>([&] { stopped.push_back("folder scope"); });
    m.keepStartedFolderAccess(access);
    m.noteAccessedFolder(h.dir.path());
    const auto generation = m.folderAccessGeneration();
    m.endDestinationFolderScopes();
    EXPECT_NE(m.folderAccessGeneration(), generation);
    EXPECT_TRUE(m.temporaryOutputAccesses().empty());
    EXPECT_TRUE(m.accessedFolders().empty());
    EXPECT_EQ(m.startedSecurityScopedFolderCount(), 0u);
    EXPECT_EQ(stopped, (std::vector<fs::path>{written, h.dir.path(), "folder scope", h.dir.path()}));
    (void)open;
}

TEST(JobList, PumpStartsFirstFitInQueueOrder) {
    ManagerHarness h;
    auto& m = *h.manager;
    std::vector<std::string> started;
    m.jobRunner = [&](const JobPtr& job) { started.push_back(job->displayName()); };
    auto job = [&](const char* name, std::optional<std::uint64_t> memoryGiB, std::int64_t cpu = 1) {
        JobSpec spec;
        spec.displayName = name;
        spec.sourceAudioURL = h.dir / name;
        spec.outputURL = h.dir / (std::string(name) + ".out");
        auto made = h.job(spec);
        if (memoryGiB) {
            JobResourceDemand demand;
            demand.memoryBytes = *memoryGiB << 30;
            demand.cpuUnits = cpu;
            demand.peakCPUUnits = 1000;
            made->setPreparedProfile(PreparedJobProfile{demand, {}});
        }
        return made;
    };
    // Alone, a job larger than the whole budget still runs.
    auto huge = job("huge", 64, 100);
    auto unprofiled = job("unprofiled", std::nullopt);
    auto tooBig = job("tooBig", 8);
    auto cancelled = job("cancelled", 1);
    cancelled->setState(JobState::cancelled());
    h.append({cancelled, unprofiled, huge});
    m.pumpQueue();
    EXPECT_EQ(started, std::vector<std::string>{"huge"});
    EXPECT_EQ(huge->state(), JobState::running(0));
    EXPECT_EQ(m.queue(), (std::vector<JobPtr>{cancelled, unprofiled}));
    m.releaseRunningDemand(huge);

    auto small = job("small", 2);
    auto first = job("first", 1);
    m.setQueue({first});
    m.pumpQueue();  // first runs alone; then 8 GiB more does not fit, 2 does
    m.setQueue({tooBig, small});
    m.pumpQueue();
    EXPECT_EQ(started, (std::vector<std::string>{"huge", "first", "small"}));
    EXPECT_EQ(m.queue(), std::vector<JobPtr>{tooBig});
    auto rest = job("rest", 5);  // 1 + 2 + 5 = the 8 GiB budget exactly
    m.setQueue({tooBig, rest});
    m.pumpQueue();
    EXPECT_EQ(started.back(), "rest");
    auto more = job("more", 0);
    auto fourth = job("fourth", 0);
    m.setQueue({fourth, more});
    m.pumpQueue();  // the fourth job reaches maxJobs; nothing more starts
    EXPECT_EQ(m.running(), 4);
    EXPECT_EQ(m.queue(), std::vector<JobPtr>{more});
}

}  // namespace
}  // namespace tarvello
