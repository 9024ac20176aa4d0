/*
 * Drives the stack sum path of JobManager::enqueueMediaJobs and reads the jobs it makes back from
 * the manager. The fixture replaces the profiling work before a test body runs, so a new job can
 * be examined while it still waits. Each test writes small WAV files into the harness folder,
 * fills a StackSumJobRequest, awaits the enqueue and then checks the jobs and what the manager
 * holds for them.
 */
#include <gtest/gtest.h>

#include "JobManager/ManagerFixtures.h"
#include "Platform/Localization/Localization.h"
#include "support/MediaFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::ManagerHarness;
using PathSet = JobManager::PathSet;

struct StackSumJobs : ::testing::Test {
    ManagerHarness h;
    // Bound to the harness's manager, so h has to stay declared above it: members are initialised
    // in declaration order.
    JobManager& m = *h.manager;

    StackSumJobs() {
        // The jobs made here stay queued: nothing profiles them.
        m.profileWork = [](const Job&) { return JobManager::ProfileWork{}; };
    }

    fs::path wav(const std::string& name) {
        const fs::path path = h.dir / name;
        testing::writeSineWav(path, 48000, 2, 480, -20, 1000);
        return path;
    }
    static AudioConversionPlan flacPlan() {
        AudioConversionPlan plan;
        plan.codec = AudioConversionPlan::Codec::flac();
        plan.fileExtension = "flac";
        return plan;
    }
};

TEST_F(StackSumJobs, OneJobPerMainTrackCarryingItsStackAndTheDuckingItAsked) {
    const fs::path main = wav("Main.wav"), other = wav("Other.wav");
    const fs::path dialog = wav("Dialog.wav"), music = wav("Music.wav"), foreign = wav("Foreign.wav");
    JobManager::StackSumJobRequest request;
    // music sits in both stacks, while foreign belongs to neither.
    request.items = {{main, {dialog, music}}, {other, {music}}};
    request.audioPlan = flacPlan();
    LengthResolution fitted;
    fitted.kind = LengthResolution::Case::zizurOrer;
    request.lengthResolutions = {{main, fitted}};
    // Each entry tests one filter: foreign drops out because it is not in main's stack, and
    // other's entry has no effect because other has no length resolution, although music is in its
    // stack.
    request.duckSpeechTracks = {{main, {foreign, dialog}}, {other, {music}}};
    request.insertsConfig = InsertsConfig{};

    EXPECT_EQ(testing::await(m.enqueueMediaJobs(request)), (PathSet{main, other}));
    ASSERT_EQ(m.jobs().size(), 2u);
    const JobPtr first = m.jobs()[0], second = m.jobs()[1];
    for (const JobPtr& job : {first, second}) {
        EXPECT_TRUE(job->isStackSum());
        EXPECT_EQ(job->state(), JobState::waiting());
        EXPECT_EQ(job->outputURL().extension(), ".flac");
        EXPECT_EQ(job->outputURL().parent_path(), h.dir.path());
        EXPECT_TRUE(job->stackSumInsertsConfig());
    }
    EXPECT_EQ(first->additionalTrackURLs(), (std::vector<fs::path>{dialog, music}));
    // Only a fitted bed is ducked, and only under tracks of its own stack.
    EXPECT_EQ(first->duckSpeechTrackURLs(), std::vector<fs::path>{dialog});
    EXPECT_EQ(first->notes(), std::vector<std::string>{localized("hint.job.duckedUnderSpeech")});
    EXPECT_TRUE(second->duckSpeechTrackURLs().empty());
    EXPECT_TRUE(second->notes().empty());
}

TEST_F(StackSumJobs, AMissingTrackFailsItsJobAndNothingToProduceMakesNone) {
    const fs::path main = wav("Main.wav"), kept = wav("Kept.wav");
    const fs::path gone = h.dir / "Gone.wav";
    JobManager::StackSumJobRequest request;
    request.items = {{main, {kept, gone}}};
    request.audioPlan = flacPlan();
    testing::await(m.enqueueMediaJobs(request));
    ASSERT_EQ(m.jobs().size(), 1u);
    const JobPtr failed = m.jobs().front();
    // One missing track of two fails the whole job, yet the job is still listed so that its notes
    // can name the file.
    EXPECT_EQ(failed->state(), JobState::failed(localized("stackSum.error.fileNotFound")));
    EXPECT_EQ(failed->notes(), std::vector<std::string>{"Gone.wav"});
    EXPECT_TRUE(failed->finishedAt());
    // A failed job must hold neither an output path nor a place in the queue.
    EXPECT_TRUE(m.reservedOutputPaths().empty());
    EXPECT_TRUE(m.queue().empty());

    // Neither a picture nor a plan: nothing to make.
    request.items = {{main, {kept}}};
    // All tracks exist now, so the absent plan is the one reason left for making no job. The count
    // stays at the failed job from before.
    request.audioPlan.reset();
    EXPECT_TRUE(testing::await(m.enqueueMediaJobs(request)).empty());
    EXPECT_EQ(m.jobs().size(), 1u);
}

}  // namespace
}  // namespace tarvello
