#include <gtest/gtest.h>

#include <thread>

#include <QtCore/QMetaObject>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Files/ItemOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Foundation/Output/OutputTransaction.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Media/MediaIO.h"
#include "Tarvello/Media/Mux/MuxError.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using testing::runUntil;

// Runs a task without a value to its end.
QCoro::Task<bool> ended(QCoro::Task<> task) {
    co_await std::move(task);
    co_return true;
}

void writeBytes(const fs::path& path, const std::string& bytes) { writeFileAtomically(path, bytes); }

// A working file registered as the hand-over expects, holding `bytes`.
fs::path workingFileFor(const fs::path& destination, const std::string& bytes) {
    const fs::path working = OutputTransaction::makeWorkingURL(destination, *TarvelloTestEnvironment::defaults());
    writeBytes(working, bytes);
    return working;
}

bool registered(const fs::path& working) {
    for (const auto& entry : OutputTransaction::readList(*TarvelloTestEnvironment::defaults()))
        if (OutputTransaction::parseEntry(entry).path == OutputTransaction::plainPath(working)) return true;
    return false;
}

// Publishes `destination` as the hand-over does: moved into place and recorded.
void publish(const fs::path& destination, const std::string& bytes) {
    const fs::path working = workingFileFor(destination, bytes);
    OutputTransaction::publishWorkingFile(working, destination, {}, *TarvelloTestEnvironment::defaults());
}

// Starts the job as the scheduler does: demand booked, running.
void startRunning(ManagerHarness& h, const JobPtr& job) {
    PreparedJobProfile profile;
    profile.demand.cpuUnits = 2;
    profile.demand.memoryBytes = 1 << 20;
    profile.demand.ioUnits = 1;
    job->setPreparedProfile(profile);
    h.append({job});
    // Booked and marked running, with no body behind it.
    h.manager->jobRunner = [](const JobPtr&) {};
    h.manager->pumpQueue();
    // Its task, as the dispatch gives it.
    job->setTask(std::make_shared<std::stop_source>());
    ASSERT_EQ(job->state().kind, JobState::Case::running);
}

bool isIdle(const ResourceUsage& usage) {
    return usage.cpuUnits == 0 && usage.memoryBytes == 0 && usage.ioUnits == 0 && usage.jobs == 0;
}

std::exception_ptr errorOf(auto error) { return std::make_exception_ptr(error); }

TEST(JobFinish, CompletionCheckAndCleanUp) {
    ManagerHarness h;
    const fs::path output = h.dir / "out.wav";
    {
        // Output with data: valid, working file untouched.
        writeBytes(output, "data");
        const fs::path working = workingFileFor(output, "w");
        EXPECT_EQ(JobManager::checkCompletion(true, output, working, {}), (JobAbschlussBefund{true, false, std::nullopt}));
        EXPECT_TRUE(fs::exists(working));
        fs::remove(working);
    }
    {
        // Empty output: not valid, working file discarded and unregistered.
        writeBytes(output, "");
        const fs::path working = workingFileFor(output, "w");
        EXPECT_EQ(JobManager::checkCompletion(true, output, working, {}), (JobAbschlussBefund{false, true, std::nullopt}));
        EXPECT_FALSE(fs::exists(working));
        EXPECT_FALSE(registered(working));
    }
    // A failed run without a working file still reports the sources.
    const fs::path present = h.dir / "present.wav";
    writeBytes(present, "x");
    EXPECT_EQ(JobManager::checkCompletion(false, output, std::nullopt, {present, h.dir / "gone.mov"}),
              (JobAbschlussBefund{std::nullopt, true, JobQuellenbefund::fehlt("gone.mov")}));

    // A published output replaced by another file afterwards is never taken back.
    const fs::path published = h.dir / "published.wav";
    publish(published, "ours");
    fs::remove(published);
    writeBytes(published, "theirs");
    JobManager::cleanUpOutputs(false, std::nullopt, true, published);
    EXPECT_EQ(readFile(published), std::optional<std::string>("theirs"));
    EXPECT_FALSE(OutputTransaction::publishedOutputIdentity(published));
    // Still the one published: it goes.
    const fs::path second = h.dir / "second.wav";
    publish(second, "ours");
    JobManager::cleanUpOutputs(false, std::nullopt, true, second);
    EXPECT_FALSE(fs::exists(second));

    // A shared group keeps its mixdown; otherwise it goes, and a missing one is an error.
    const fs::path mixdown = h.dir / "StackSum-mixdown.wav";
    writeBytes(mixdown, "mix");
    JobManager::removeIntermediateFile(std::string("group"), mixdown);
    EXPECT_TRUE(fs::exists(mixdown));
    JobManager::removeIntermediateFile(std::nullopt, mixdown);
    EXPECT_FALSE(fs::exists(mixdown));
    EXPECT_THROW(JobManager::removeIntermediateFile(std::nullopt, mixdown), FileOperationError);
}

TEST(JobFinish, LaneStepsWaitForAFreeLane) {
    testing::application();
    auto& pool = MediaIO::pool();
    const auto all = pool.acquire(pool.laneCount());
    std::atomic<bool> ran{false};
    auto outcome = testing::start(JobManager::onFinishLane([&] {
        ran = true;
        return JobManager::itemExists("/");
    }));
    testing::settle(20);
    EXPECT_FALSE(ran) << "no lane was free";
    pool.release(all);
    ASSERT_TRUE(runUntil([&] { return outcome->done; }));
    EXPECT_TRUE(ran);
    EXPECT_EQ(outcome->value, std::optional<bool>(true));
}

struct FinishCase {
    const char* name;
    std::exception_ptr error;
    bool stalled = false;
    bool cancelFirst = false;
    std::string outputBytes = "data";  // nothing published when empty
    JobState::Case expected;
    std::string reasonKey;
};

TEST(JobFinish, EndStateTextAndReleases) {
    const FinishCase cases[] = {
        {"success with data", nullptr, false, false, "data", JobState::Case::done, ""},
        {"success, output empty", nullptr, false, false, "", JobState::Case::failed, "error.outputEmpty"},
        {"success, cancelled meanwhile", nullptr, false, true, "data", JobState::Case::cancelled, ""},
        {"cancellation", errorOf(CancellationError()), false, false, "", JobState::Case::cancelled, ""},
        {"mux cancellation", errorOf(MuxError(MuxError::Case::cancelled)), false, false, "", JobState::Case::cancelled, ""},
        {"cancellation while stalled", errorOf(CancellationError()), true, false, "", JobState::Case::failed,
         "error.jobStalled"},
        {"any failure while stalled", errorOf(MuxError(MuxError::Case::noAudioTrack)), true, false, "",
         JobState::Case::failed, "error.jobStalled"},
        {"failure of a cancelled job", errorOf(MuxError(MuxError::Case::noAudioTrack)), false, true, "",
         JobState::Case::cancelled, ""},
        {"failure", errorOf(MuxError(MuxError::Case::noAudioTrack)), false, false, "", JobState::Case::failed,
         "error.mux.noAudioTrack"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ManagerHarness h;
        auto& m = *h.manager;
        const fs::path source = h.dir / "source.wav";
        writeBytes(source, "source");
        auto job = h.audioJob(source, h.dir / "out.wav");
        std::vector<JobPtr> finished;
        m.onJobFinished = [&](const JobPtr& ended) { finished.push_back(ended); };
        startRunning(h, job);
        if (!c.error) publish(job->outputURL(), c.outputBytes);
        if (c.cancelFirst) m.cancel(job);

        testing::await(ended(m.finishJob(job, c.error, std::nullopt, c.stalled, std::nullopt)));
        EXPECT_EQ(job->state().kind, c.expected);
        if (!c.reasonKey.empty()) {
            EXPECT_EQ(job->state().reason, localized(c.reasonKey));
        }
        EXPECT_TRUE(job->finishedAt());
        EXPECT_EQ(m.running(), 0);
        EXPECT_TRUE(m.runningDemands().empty());
        EXPECT_TRUE(isIdle(m.resourceUsage()));
        EXPECT_EQ(finished, std::vector<JobPtr>{job});
        // Only a job that ends done keeps its output.
        EXPECT_EQ(fs::exists(job->outputURL()), c.expected == JobState::Case::done);
        EXPECT_FALSE(OutputTransaction::publishedOutputIdentity(job->outputURL()));
    }
}

TEST(JobFinish, FailureTextNamesAMissingSourceAndCountersStayAtZero) {
    ManagerHarness h;
    auto& m = *h.manager;
    auto job = h.audioJob(h.dir / "vanished take.wav", h.dir / "out.wav");
    // Never started: nothing booked, nothing to give back.
    job->setState(JobState::running(0.2));
    const fs::path working = workingFileFor(job->outputURL(), "partial");
    testing::await(ended(m.finishJob(job, errorOf(MuxError(MuxError::Case::noAudioTrack)), working, false, std::nullopt)));
    EXPECT_EQ(job->state(), JobState::failed(localizedFormat("error.sourceMissing", {"vanished take.wav"})));
    EXPECT_FALSE(fs::exists(working));
    EXPECT_EQ(m.running(), 0);
    EXPECT_TRUE(isIdle(m.resourceUsage()));

    // A given check is taken as it is, and a failure without one reads as sources in order.
    auto second = h.audioJob(h.dir / "vanished take.wav", h.dir / "out2.wav");
    second->setState(JobState::running(0));
    testing::await(ended(m.finishJob(second, errorOf(MuxError(MuxError::Case::noAudioTrack)), std::nullopt, false,
                               JobAbschlussBefund{std::nullopt, true, std::nullopt})));
    EXPECT_EQ(second->state(), JobState::failed(localized("error.mux.noAudioTrack")));
}

// MARK: the end of a media job

// A media job whose body stands in for a road: it writes a real WAV working
// file and hands it over on a thread of its own.
struct MediaRun {
    ManagerHarness h;
    JobPtr job;
    MediaJobRun run;
    std::vector<JobAbschlussBefund> records;
    int watchdogStops = 0;
    std::atomic<bool> returned{false};
    std::thread body;

    MediaRun() {
        const fs::path source = h.dir / "take.wav";
        testing::writeSineWav(source, 48000, 1, 4800, -20, 440);
        job = h.audioJob(source, h.dir / "take out.wav");
        startRunning(h, job);
        run.job = job;
        run.manager = h.manager.get();
        run.destination = job->outputURL();
        run.workingURL = OutputTransaction::makeWorkingURL(run.destination, *TarvelloTestEnvironment::defaults());
        run.validation.requiresAudio = true;
        run.validation.expectedDuration = 0.1;
        run.validation.durationTolerance = 0.05;
        run.sourceList = {source};
        run.intermediateRender = h.dir / ("Inserts-" + makeUUIDString() + ".wav");
        run.gate = std::make_shared<ProgressGate>();
        run.outcome = [this](const JobAbschlussBefund& record, bool) { records.push_back(record); };
        run.stalled = std::make_shared<std::atomic_bool>(false);
        run.cancelWatchdog = [this] { ++watchdogStops; };
        run.lease = h.manager->inputReaders()->acquireLease({source});
        writeBytes(*run.intermediateRender, "inserts");
    }
    ~MediaRun() {
        if (body.joinable()) body.join();
    }

    void writeWorkingFile() { testing::writeSineWav(run.workingURL, 48000, 1, 4800, -20, 440); }

    // Runs the hand-over as the body's last step; the main loop turns meanwhile.
    void handOver(std::exception_ptr stageError = nullptr) {
        const fs::path intermediate = *run.intermediateRender;
        body = std::thread([this, stageError] {
            JobManager::completeMediaJob(run, stageError);
            returned = true;
        });
        ASSERT_TRUE(runUntil([&] { return returned.load(); }));
        body.join();
        EXPECT_FALSE(fs::exists(intermediate));
    }

    void expectEnded() {
        EXPECT_EQ(watchdogStops, 1);
        EXPECT_FALSE(h.manager->inputReaders()->isReading(run.sourceList[0]));
        EXPECT_FALSE(fs::exists(run.workingURL));
        EXPECT_FALSE(registered(run.workingURL));
    }
};

TEST(MediaJobEnd, ValidatedOutputIsPublishedAndTheJobDone) {
    MediaRun run;
    run.writeWorkingFile();
    run.handOver();
    EXPECT_EQ(run.job->state(), JobState::done());
    EXPECT_TRUE(testing::probeMedia(run.run.destination).contains("streams"));
    EXPECT_EQ(run.records, (std::vector<JobAbschlussBefund>{{true, false, std::nullopt}}));
    EXPECT_EQ(run.run.gate->snapshot().phase, JobWatchdogPhase::validating);
    EXPECT_EQ(run.h.manager->running(), 0);
    run.expectEnded();
}

TEST(MediaJobEnd, DestinationCreatedMeanwhileStaysByteIdentical) {
    MediaRun run;
    run.writeWorkingFile();
    writeBytes(run.run.destination, "written by another program");
    run.handOver();
    ASSERT_EQ(run.job->state().kind, JobState::Case::failed);
    EXPECT_EQ(run.job->state().reason,
              FileOperationError(FileOperationError::Code::fileWriteFileExists, run.run.destination, EEXIST).localizedDescription());
    EXPECT_EQ(readFile(run.run.destination), std::optional<std::string>("written by another program"));
    EXPECT_EQ(run.records, (std::vector<JobAbschlussBefund>{{std::nullopt, true, JobQuellenbefund::inOrdnung()}}));
    run.expectEnded();
}

TEST(MediaJobEnd, CorruptWorkingFileFailsNamingTheDestination) {
    MediaRun run;
    writeBytes(run.run.workingURL, std::string(4096, 'x'));
    std::exception_ptr reported;
    run.handOver();
    ASSERT_EQ(run.job->state().kind, JobState::Case::failed);
    EXPECT_EQ(run.job->state().reason,
              FileOperationError(FileOperationError::Code::fileReadCorruptFile, run.run.destination).localizedDescription());
    EXPECT_FALSE(fs::exists(run.run.destination));
    run.expectEnded();
}

TEST(MediaJobEnd, StageFailureAndCancelledValidationLeaveNothing) {
    {
        // The stage threw: its source vanished meanwhile, and the text names it.
        MediaRun run;
        run.writeWorkingFile();
        fs::remove(run.run.sourceList[0]);
        run.handOver(std::make_exception_ptr(MuxError(MuxError::Case::noAudioTrack)));
        EXPECT_EQ(run.job->state(), JobState::failed(localizedFormat("error.sourceMissing", {"take.wav"})));
        EXPECT_EQ(run.records, (std::vector<JobAbschlussBefund>{{std::nullopt, true, JobQuellenbefund::fehlt("take.wav")}}));
        run.expectEnded();
    }
    {
        // Cancelled before publication: nothing at the destination, the job stays cancelled.
        MediaRun run;
        run.writeWorkingFile();
        run.h.manager->cancel(run.job);
        std::stop_source stop;
        stop.request_stop();
        run.run.stop = stop.get_token();
        run.handOver();
        EXPECT_EQ(run.job->state(), JobState::cancelled());
        EXPECT_FALSE(fs::exists(run.run.destination));
        run.expectEnded();
    }
}

TEST(MediaJobEnd, CancelWhilePublishingTakesTheOutputBack) {
    MediaRun run;
    run.writeWorkingFile();
    std::stop_source stop;
    run.run.stop = stop.get_token();
    // The cancel lands once the output is in place, before the finish step runs.
    run.run.outcome = [&](const JobAbschlussBefund& record, bool onMain) {
        run.records.push_back(record);
        EXPECT_FALSE(onMain);
        EXPECT_TRUE(fs::exists(run.run.destination));
        QMetaObject::invokeMethod(
            run.h.manager.get(), [&] { run.h.manager->cancel(run.job); }, Qt::BlockingQueuedConnection);
    };
    run.handOver();
    EXPECT_EQ(run.job->state(), JobState::cancelled());
    EXPECT_FALSE(fs::exists(run.run.destination));
    EXPECT_EQ(run.h.manager->stapelBilanz().abgebrochen + run.h.manager->stapelBilanz().fertig, 0)
        << "the batch closed with the job";
    run.expectEnded();
}

TEST(MediaJobEnd, WithoutItsManagerTheJobStillPublishesAndEnds) {
    MediaRun run;
    run.writeWorkingFile();
    run.run.manager = nullptr;
    run.handOver();
    EXPECT_EQ(run.job->state().kind, JobState::Case::running) << "no finish step";
    EXPECT_TRUE(fs::exists(run.run.destination));
    EXPECT_EQ(run.h.manager->running(), 1);
    run.expectEnded();
    // Ending twice changes nothing.
    JobManager::endMediaJobInterval(run.run);
    EXPECT_EQ(run.watchdogStops, 1);
}

TEST(MediaJobEnd, PublishedEmptyOutputIsTakenBackAndFails) {
    // The output held no data when looked at after publication: the finish
    // removes it while it is still the published file, then fails the job.
    ManagerHarness h;
    auto job = h.audioJob(h.dir / "take.wav", h.dir / "empty out.wav");
    startRunning(h, job);
    publish(job->outputURL(), "");
    testing::await(ended(h.manager->finishJob(job, nullptr, std::nullopt, false, JobAbschlussBefund{false, true, std::nullopt})));
    EXPECT_EQ(job->state(), JobState::failed(localized("error.outputEmpty")));
    EXPECT_FALSE(fs::exists(job->outputURL()));
    EXPECT_FALSE(OutputTransaction::publishedOutputIdentity(job->outputURL()));
}

}  // namespace
}  // namespace tarvello
