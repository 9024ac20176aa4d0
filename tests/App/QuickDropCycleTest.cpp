#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "ManualTimers.h"
#include "WorkspaceCycleFixtures.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::audioMedia;
using testing::makeState;
using testing::ManualTimers;
using testing::mediaFile;
using testing::urls;
using testing::jobOf;
using Paths = std::vector<fs::path>;

// A quick-drop workspace with a picture, two takes, a stack under the first
// take and analysis of each; timers fire only when the test says so.
struct QuickDropCycle : ::testing::Test {
    std::unique_ptr<AppState> state = makeState();
    ManualTimers timers;
    fs::path picture = "/media/Spot.mov";
    fs::path take = "/media/Spot Mix.wav";
    fs::path other = "/media/Spot Mix alt.wav";
    fs::path stem = "/media/Spot Dialog.wav";

    void SetUp() override {
        state->singleShotTimer = timers.timer();
        state->isMiniModeActive.set(true);
    }
    void TearDown() override { state->jobManager().setJobs({}); }

    void fill(bool pictureAsMatching = false) {
        if (pictureAsMatching) state->deduzEzuruVideos.set({mediaFile(picture, 25.0)});
        else state->referenceVideo.set(mediaFile(picture, 25.0));
        state->audioFiles.set({audioMedia(take), audioMedia(other)});
        state->stackSum.modify([&](StackSumStore& store) { store.add(stem, take); });
        state->stackSum.modify([&](StackSumStore& store) { store.add(stem, other); });
        state->blackLeadInFrames.set({{picture, 3}});
        state->audioEdgeTrims.set({{take, EdgeTrims{}}, {other, EdgeTrims{}}});
        state->inputBookmarks.set({{picture, {1}}, {take, {2}}});
        state->processedAudioURLs.set({take});
        state->processedVideoURLs.set({picture});
        state->lengthVideoFrameRate.set(30.0);
        state->recordMiniDropOrder({picture, take, other});
    }
    // Runs the cleanup task until it has no next step; how many 120 ms waits it took.
    int runCleanup() {
        int waits = 0;
        timers.fire(0ms);
        while (timers.waiting(120ms) > 0 && waits < 50) {
            timers.fire(120ms);
            ++waits;
        }
        return waits;
    }
};

TEST_F(QuickDropCycle, ForceFieldRetainsTheEarliestDroppedFileAndSwitchingOffClearsAtOnceWhenIdle) {
    // Nothing listed: nothing retained, and the first file of the next drop is taken.
    state->toggleMiniForceField();
    EXPECT_TRUE(state->isMiniForceFieldEnabled());
    EXPECT_FALSE(state->miniForceFieldRetainedURL());
    state->toggleMiniForceField();
    EXPECT_FALSE(state->isMiniForceFieldEnabled());

    // Files present: the earliest dropped one that is still listed.
    fill();
    state->recordMiniDropOrder({});
    state->miniDropOrder.set({"/media/gone.wav", other, take});
    state->setMiniForceFieldEnabled(true);
    EXPECT_EQ(state->miniForceFieldRetainedURL(), other);
    EXPECT_EQ(state->miniForceFieldRetainedKind(), MiniForceFieldRetainedKind::audio);
    state->setMiniForceFieldEnabled(true);  // same state: nothing happens
    EXPECT_EQ(state->miniForceFieldRetainedURL(), other);

    // Switching off while idle clears everything and forgets the force field.
    state->toggleMiniForceField();
    EXPECT_FALSE(state->hasContent());
    EXPECT_FALSE(state->miniForceFieldRetainedURL());
    EXPECT_TRUE(state->miniDropOrder().empty());
    EXPECT_FALSE(state->miniForceFieldClearWhenIdle());
    EXPECT_FALSE(state->miniCleanupTask());
    // Processed marks belong to the workspace's history and survive the full clear.
    EXPECT_EQ(state->processedAudioURLs(), AppState::PathSet{take});
    EXPECT_EQ(state->lengthVideoFrameRate(), 25.0);

    // Without any recorded drop the reference picture comes first.
    fill();
    state->miniDropOrder.set({});
    state->enableMiniForceField();
    EXPECT_EQ(state->miniForceFieldRetainedURL(), picture);
    EXPECT_EQ(state->miniForceFieldRetainedKind(), MiniForceFieldRetainedKind::video);
}

TEST_F(QuickDropCycle, EachBusyReasonHoldsTheClearUntilItEnds) {
    const std::vector<std::pair<std::string, std::function<void(bool)>>> reasons = {
        {"running job", [&](bool on) {
             state->jobManager().setJobs({jobOf(take, std::nullopt, on ? JobState::running(0.5) : JobState::done())});
         }},
        {"waiting job", [&](bool on) {
             state->jobManager().setJobs({jobOf(take, std::nullopt, on ? JobState::waiting() : JobState::cancelled())});
         }},
        {"file check", [&](bool on) { state->checkingFilesDepth.set(on ? 1 : 0); }},
        {"mono question", [&](bool on) { state->pendingMonoWarning.set(on ? std::optional<Paths>(Paths{take}) : std::nullopt); }},
        {"PCM hint", [&](bool on) { state->pendingPCMMovHint.set(on); }},
        {"output folder alert", [&](bool on) { state->showOutputFolderAlert.set(on); }},
        {"matching loads", [&](bool on) {
             state->deduzEzuruVideos.set(on ? std::vector<MediaFile>{mediaFile("/media/v2.mov", 25.0, true)}
                                            : std::vector<MediaFile>{});
         }},
        {"cycle task", [&](bool on) {
             state->miniForceFieldCycleInFlight.set(on);
             if (on) state->registerSessionTask(std::make_shared<TaskHandle>(), {take});
             else state->resetSessionState();
         }},
        {"pending flush", [&](bool on) { state->completedFlushTask.set(on ? std::make_shared<TaskHandle>() : nullptr); }},
    };
    for (const auto& [name, set] : reasons) {
        SCOPED_TRACE(name);
        fill();
        EXPECT_FALSE(state->isMiniWorkspaceBusy());
        set(true);
        EXPECT_TRUE(state->isMiniWorkspaceBusy());

        state->disableMiniForceField();
        EXPECT_TRUE(state->hasContent()) << "nothing is cleared while busy";
        EXPECT_TRUE(state->miniForceFieldClearWhenIdle());
        timers.fire(0ms);
        for (int i = 0; i < 3; ++i) ASSERT_EQ(timers.fire(120ms), 1u) << "the task waits in 120 ms steps";
        EXPECT_TRUE(state->hasContent());

        set(false);
        timers.fire(120ms);
        EXPECT_FALSE(state->hasContent());
        EXPECT_FALSE(state->miniCleanupTask());
        EXPECT_FALSE(state->miniForceFieldClearWhenIdle());
        EXPECT_EQ(timers.waiting(120ms), 0u);
    }
}

TEST_F(QuickDropCycle, ARetainedPictureStaysTheReferenceAcrossCyclesAndAFinishedJobWaitsForItsFlush) {
    fill(/*pictureAsMatching=*/true);
    state->miniDropOrder.set({picture, take, other});
    state->enableMiniForceField();
    ASSERT_EQ(state->miniForceFieldRetainedURL(), picture);

    for (int cycle = 0; cycle < 2; ++cycle) {
        SCOPED_TRACE(cycle);
        state->beginForceFieldCycleIfReady();
        EXPECT_TRUE(state->miniForceFieldCycleInFlight());
        // The take's job ends: its flush is pending, so the cleanup waits for it.
        state->handleJobFinished(jobOf(take, std::nullopt, JobState::done()));
        ASSERT_TRUE(state->completedFlushTask());
        ASSERT_TRUE(state->miniCleanupTask());
        timers.fire(0ms);
        timers.fire(120ms);
        EXPECT_EQ(urls(state->audioFiles()), (Paths{take, other}));
        timers.fire(300ms);
        EXPECT_EQ(urls(state->audioFiles()), Paths{other});
        timers.fire(120ms);

        EXPECT_EQ(state->referenceVideo()->url(), picture);
        EXPECT_TRUE(state->deduzEzuruVideos().empty());
        EXPECT_TRUE(state->audioFiles().empty());
        EXPECT_TRUE(state->stackSum().stacks.empty());
        EXPECT_EQ(state->miniDropOrder(), Paths{picture});
        EXPECT_FALSE(state->miniForceFieldCycleInFlight());
        EXPECT_TRUE(state->isMiniForceFieldEnabled());
        EXPECT_EQ(state->miniForceFieldRetainedURL(), picture);
        // The keep-retained reset forgets processed marks and keeps only the file's analysis.
        EXPECT_TRUE(state->processedVideoURLs().empty());
        EXPECT_EQ(state->blackLeadInFrames().size(), 1u);
        EXPECT_TRUE(state->audioEdgeTrims().empty());
        EXPECT_EQ(state->inputBookmarks().size(), 1u);
        EXPECT_EQ(state->lengthVideoFrameRate(), 25.0);

        // The next drop brings new takes.
        state->audioFiles.set({audioMedia(take), audioMedia(other)});
        state->audioEdgeTrims.set({{take, EdgeTrims{}}});
    }
}

TEST_F(QuickDropCycle, ARetainedTakeKeepsItsStackAndAnalysisWhileTheOthersGo) {
    fill();
    state->audioSignatures.set({{take, AudioTemporalSignature{}}, {other, AudioTemporalSignature{}}});
    state->miniDropOrder.set({take, picture});
    state->enableMiniForceField();
    ASSERT_EQ(state->miniForceFieldRetainedURL(), take);

    state->resetWorkspaceKeepingForceFieldFile();
    EXPECT_EQ(urls(state->audioFiles()), Paths{take});
    EXPECT_FALSE(state->referenceVideo());
    EXPECT_EQ(state->stackSum().stacks, (std::map<fs::path, Paths>{{take, {stem}}}));
    EXPECT_EQ(state->audioSignatures().size(), 1u);
    EXPECT_TRUE(state->audioSignatures().contains(take));
    EXPECT_TRUE(state->audioEdgeTrims().contains(take));
    EXPECT_TRUE(state->processedAudioURLs().empty());

    // The retained file no longer listed: the full clear, which also switches the field off.
    state->audioFiles.set({audioMedia(other)});
    state->resetWorkspaceKeepingForceFieldFile();
    EXPECT_FALSE(state->hasContent());
    EXPECT_FALSE(state->isMiniForceFieldEnabled());
}

TEST_F(QuickDropCycle, OnlyTheNewestCleanupRunsAndFailedJobsScheduleItOnlyWhileAClearIsOwed) {
    fill();
    state->jobManager().setJobs({jobOf(other, std::nullopt, JobState::running(0.1))});
    state->scheduleMiniCleanup();
    const TaskHandlePtr first = state->miniCleanupTask();
    state->scheduleMiniCleanup();
    EXPECT_TRUE(first->isCancelled());
    EXPECT_NE(state->miniCleanupTask(), first);
    timers.fire(0ms);
    EXPECT_EQ(timers.waiting(120ms), 1u) << "exactly one task polls";

    // Force field on, nothing owed: a failed job leaves the task alone.
    state->enableMiniForceField();
    const TaskHandlePtr current = state->miniCleanupTask();
    state->handleJobFinished(jobOf(take, std::nullopt, JobState::failed("broken")));
    EXPECT_EQ(state->miniCleanupTask(), current);

    // Switched off while the job runs: the clear is owed, and a cancelled job reschedules.
    state->disableMiniForceField();
    const TaskHandlePtr owed = state->miniCleanupTask();
    state->handleJobFinished(jobOf(take, std::nullopt, JobState::cancelled()));
    EXPECT_NE(state->miniCleanupTask(), owed);
    EXPECT_TRUE(owed->isCancelled());

    state->jobManager().setJobs({});
    EXPECT_EQ(runCleanup(), 1);  // the cancelled task's pending wait ends without a step of its own
    EXPECT_FALSE(state->hasContent());

    // Quick-drop left and no force field: a cleanup is not even started.
    state->isMiniModeActive.set(false);
    state->scheduleMiniCleanup();
    EXPECT_FALSE(state->miniCleanupTask());
}

TEST_F(QuickDropCycle, AFullClearWithoutRetiringLeavesSplitMonoFilesToTheCaller) {
    fill();
    MultiMonoAsset asset;
    asset.id = "asset";
    asset.interleavedURL = other;
    asset.temporaerOrdner = "/nonexistent/tarvello-multimono-x";
    state->multiMonoAssets[other] = asset;
    state->clearWorkspaceForQuickDrop(false);
    EXPECT_TRUE(state->multiMonoAssets.contains(other));
    EXPECT_TRUE(state->aufgeschobeneArbeitsdateien.empty());
}

}  // namespace
}  // namespace tarvello
