// The retry of a failed job: described again, its files looked up anew and put
// back through the recovery road; a DCP job checks its files and starts anew.
#include <chrono>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "support/DCPPlanFixture.h"
#include "AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Media/MediaIO.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::makeState;
using testing::spinUntil;

// Notices arrive as QString, so the localized text is converted once here for the comparisons.
QString retryText(const char* key) { return QString::fromStdString(localized(key)); }
// The text names the file without its folder, as in missing("ch5.wav").
QString missing(const std::string& name) { return QString::fromStdString(localizedFormat("error.sourceMissing", {name})); }

fs::path retryMovie(const fs::path& path) {
    fs::create_directories(path.parent_path());
    auto recipe = testing::pictureRecipe("mpeg4");
    recipe.audioCodec = "aac";
    testing::makeMediaFixture(path, recipe);
    return path;
}

// The job is put into its failed state without ever having run, so a test starts right where a
// retry begins and no earlier output or reading is left over.
JobPtr failedJob(JobSpec spec) {
    auto job = std::make_shared<Job>(std::move(spec));
    job->setState(JobState::failed("it failed"));
    return job;
}

// A complete extraction job. The output's folder is not created here, which lets a test point it
// at a folder that does not exist.
JobPtr failedExtraction(const fs::path& picture, const fs::path& output) {
    JobSpec spec;
    spec.displayName = output.filename().string();
    spec.sourceVideoURL = picture;
    spec.outputURL = output;
    spec.isAudioExtraction = true;
    spec.extractVariant = ExtractAudioVariant::untouched;
    return failedJob(std::move(spec));
}

// An application state together with the notices it has shown, in order. The connection's lambda
// holds this object's address, so a Retry has to stay where it was constructed and must not be
// moved.
struct Retry {
    std::unique_ptr<AppState> state = makeState();
    std::vector<QString> notices;
    Retry() {
        QObject::connect(state.get(), &AppState::propertyChanged, state.get(), [this](const QString& name) {
            // propertyChanged reports every property by name, so others are passed over. A notice
            // that is being cleared also changes the property, but has no text to record.
            if (name == QLatin1String("notice") && state->notice()) notices.push_back(*state->notice());
        });
    }
    // Replaces the whole list, so the failed job is jobs()[0] and one that a retry adds becomes
    // jobs()[1].
    void list(const JobPtr& job) { state->jobManager().setJobs({job}); }
    // True once no session task and no media admission is left. That covers the lookup and the
    // requeuing but not the run of the new job, so tests that need its result wait for its state
    // as well.
    bool settled() {
        return spinUntil([&] { return state->sessionTasks().empty() && state->jobManager().mediaAdmissions().empty(); },
                         30s);
    }
};

TEST(RetryTask, AFailedExtractionRunsAgain) {
    testing::TempDir dir;
    const fs::path picture = retryMovie(dir / "in" / "p.mov");
    fs::create_directories(dir / "out");
    Retry r;
    auto failed = failedExtraction(picture, dir / "out" / "p.m4a");
    r.list(failed);

    r.state->retryTask(failed);
    ASSERT_TRUE(r.settled());
    // The failed job stays in the list and the retry adds a second one; the first is not restarted
    // in place.
    ASSERT_TRUE(spinUntil([&] {
        const auto& jobs = r.state->jobManager().jobs();
        return jobs.size() == 2 && jobs[1]->state() == JobState::done();
    }, 60s));
    EXPECT_TRUE(fs::exists(dir / "out" / "p.m4a"));
    EXPECT_TRUE(r.notices.empty());
    // The job gives its reading back once its end has run.
    EXPECT_TRUE(spinUntil([&] { return !r.state->jobManager().inputReaders()->isReading(picture); }));
}

TEST(RetryTask, MissingSourceAndMissingFolderAreNamed) {
    testing::TempDir dir;
    {
        const fs::path picture = retryMovie(dir / "gone" / "Reel 4.mov");
        Retry r;
        auto failed = failedExtraction(picture, dir / "Reel 4.m4a");
        r.list(failed);
        // Removed only after the job is listed, so the retry itself has to find out that the file
        // is gone.
        fs::remove(picture);
        r.state->retryTask(failed);
        ASSERT_TRUE(r.settled());
        EXPECT_EQ(r.notices, std::vector<QString>{missing("Reel 4.mov")});
        EXPECT_EQ(r.state->jobManager().jobs().size(), 1u);
    }
    {
        const fs::path picture = retryMovie(dir / "here" / "p.mov");
        Retry r;
        // The folder "removed" is never created, while the source exists, so only the output can
        // be at fault.
        auto failed = failedExtraction(picture, dir / "removed" / "p.m4a");
        r.list(failed);
        r.state->retryTask(failed);
        ASSERT_TRUE(r.settled());
        EXPECT_EQ(r.notices, std::vector<QString>{retryText("task.retry.outputUnavailable")});
        // Still only the failed job: a retry that ends in a notice queues nothing.
        EXPECT_EQ(r.state->jobManager().jobs().size(), 1u);
    }
}

TEST(RetryTask, UndescribableJobsAndStaleRetriesDoNothing) {
    testing::TempDir dir;
    const fs::path picture = retryMovie(dir / "p.mov");
    {
        Retry r;
        JobSpec spec;
        spec.sourceAudioURL = dir / "a.wav";
        spec.outputURL = dir / "sum.wav";
        // The group id marks the job as part of a shared sum, which a retry cannot describe on its
        // own. The answer comes during the call, so the notice is read without waiting and no
        // session task may have been started.
        spec.sharedStackSumGroupID = "group";
        auto shared = failedJob(std::move(spec));
        r.list(shared);
        r.state->retryTask(shared);
        EXPECT_EQ(r.notices, std::vector<QString>{retryText("task.retry.unsupported")});
        EXPECT_TRUE(r.state->sessionTasks().empty());
    }
    // A reset or a cancel-all before the admission has run: nothing comes of it.
    for (bool reset : {true, false}) {
        // Both ways of giving up run through the same steps: true resets the session, false
        // cancels all jobs.
        SCOPED_TRACE(reset);
        Retry r;
        auto failed = failedExtraction(picture, dir / "p.m4a");
        r.list(failed);
        // The retry's lookup waits for a lane, so the reset surely comes first:
        // a lookup that finished at once would requeue before it.
        auto& lanes = MediaIO::pool();
        // Taking every lane of the shared pool leaves none for the lookup. The lanes belong to the
        // whole process, so they must be given back below or later media work would wait for them.
        auto held = lanes.acquireFor(lanes.laneCount(), 30s);
        ASSERT_TRUE(held);
        r.state->retryTask(failed);
        if (reset) r.state->resetSessionState();
        else r.state->jobManager().cancelAll();
        // Only now can the lookup go on, and by then the reset or the cancel has already happened.
        lanes.release(*held);
        ASSERT_TRUE(r.settled());
        // The condition is never true, so this always spins for the full 300 ms and gives a job or
        // notice that comes late the time to show up before the checks.
        testing::spinUntil([] { return false; }, 300ms);
        EXPECT_EQ(r.state->jobManager().jobs().size(), 1u);
        EXPECT_TRUE(r.notices.empty());
        // The abandoned retry must also give up its hold on the source, or the file would count as
        // being read with no job using it.
        EXPECT_FALSE(r.state->jobManager().inputReaders()->isReading(picture));
    }
}

// A DCP job is checked file by file and started anew with the same inputs.
TEST(RetryTask, DCPJobsCheckTheirFilesAndStartAnew) {
    testing::TempDir dir;
    const fs::path picture = dir / "picture.mov";
    // A few letters of text stand in for the media, since these cases need the files to exist and
    // never get as far as decoding them.
    testing::writeText(picture, "moov");
    std::vector<fs::path> channels;
    for (int i = 1; i <= 6; ++i) {
        channels.push_back(dir / ("ch" + std::to_string(i) + ".wav"));
        testing::writeText(channels.back(), "RIFF");
    }
    fs::create_directories(dir / "Packages");
    // Builds a new failed job at each call from the same picture, channels and folder, so the
    // three cases below share files but no job.
    auto dcpJob = [&] {
        JobSpec spec;
        spec.displayName = "Feature DCP";
        spec.sourceVideoURL = picture;
        spec.sourceAudioURL = channels[0];
        spec.outputURL = dir / "Packages" / "Feature";
        spec.dcpPlan = testing::dcpPlanOf(picture, channels, dir / "Packages");
        return failedJob(std::move(spec));
    };
    {
        Retry r;
        auto failed = dcpJob();
        r.list(failed);
        r.state->retryTask(failed);
        ASSERT_TRUE(r.settled());
        EXPECT_TRUE(r.notices.empty());
        // Without the cinema tools installed the new job fails at its start.
        ASSERT_TRUE(spinUntil([&] {
            const auto& jobs = r.state->jobManager().jobs();
            // Waits for any final state, not for success, as the job is expected to fail here.
            return jobs.size() == 2 && jobs[1]->state().isTerminal();
        }));
        const JobPtr again = r.state->jobManager().jobs()[1];
        // Another id but an equal plan: the retry makes a new job from the same inputs instead of
        // reviving the old one.
        EXPECT_NE(again->id(), failed->id());
        EXPECT_EQ(again->dcpPlan(), failed->dcpPlan());
        EXPECT_EQ(again->state(), JobState::failed(localized("vadezi.dcp.error.backendUnavailable")));
        // The output is the package folder joined with the composition name in the new job's plan,
        // so the two have to agree.
        EXPECT_EQ(again->outputURL(), dir / "Packages" / again->dcpPlan()->composition.string());
        // The access to the output folder taken for the job must be given back even though it
        // failed at its start.
        EXPECT_TRUE(spinUntil([&] { return r.state->jobManager().temporaryOutputAccesses().empty(); }));
    }
    {
        // channels[4] is ch5.wav, as the files are numbered from 1. It is neither the picture nor
        // the first channel, so it is found only if the files of the plan are checked too.
        fs::remove(channels[4]);
        Retry r;
        auto failed = dcpJob();
        r.list(failed);
        r.state->retryTask(failed);
        ASSERT_TRUE(r.settled());
        EXPECT_EQ(r.notices, std::vector<QString>{missing("ch5.wav")});
        EXPECT_EQ(r.state->jobManager().jobs().size(), 1u);
        // Put back so that the next case lacks nothing but its folder.
        testing::writeText(channels[4], "RIFF");
    }
    {
        // All the inputs exist again, so the notice can only come from the missing output folder.
        fs::remove_all(dir / "Packages");
        Retry r;
        auto failed = dcpJob();
        r.list(failed);
        r.state->retryTask(failed);
        ASSERT_TRUE(r.settled());
        EXPECT_EQ(r.notices, std::vector<QString>{retryText("task.retry.outputUnavailable")});
        EXPECT_EQ(r.state->jobManager().jobs().size(), 1u);
    }
}

}  // namespace
}  // namespace tarvello
