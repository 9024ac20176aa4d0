/*
 * Checks what happens to source files in the workspace once their jobs end. A finished job puts
 * its sources into one of three pending sets (audio, pictures, settled pairs), and a single 300 ms
 * timer later removes everything queued in one flush; a failed or cancelled job gives its source
 * back instead. The first test drives real conversions through the job manager, while the others
 * hand ready-made jobs straight to handleJobFinished. Timers are fired by hand throughout, so the
 * state can be examined both inside the window and after it.
 */
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "Platform/Localization/Localization.h"
#include "JobManager/ManagerFixtures.h"
#include "ManualTimers.h"
#include "WorkspaceCycleFixtures.h"
#include "support/MediaFixtures.h"
#include "support/TempDir.h"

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
using testing::TempDir;
using Paths = std::vector<fs::path>;
using PathSet = AppState::PathSet;
using PairSet = AppState::PairSet;

// Conversions of audio files through the state's own job manager, as a start hands them over.
QCoro::Task<PathSet> enqueueConversions(AppState& state, Paths sources, fs::path folder) {
    AudioConversionPlan plan;
    plan.codec = AudioConversionPlan::Codec::flac();
    plan.fileExtension = "flac";
    plan.suffixParts = {"flac"};
    std::vector<MediaAdmissionItem> items;
    for (const auto& source : sources) items.push_back({source, std::nullopt});
    JobManager& manager = state.jobManager();
    // This function contains no co_await, so it is not a coroutine and its locals end as soon as
    // it returns the task. The step therefore holds its own copies of sources, plan and folder.
    // Only the manager is held by reference; it belongs to the state, which has to outlive the
    // task.
    auto step = [&manager, sources, plan, folder](ResolvedSourcePlans resolved, AdmissionBoxPtr box,
                                                 std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stop) {
        return manager.prepareUntouchedJobs(std::move(resolved), std::move(box), std::move(lease), sources, plan, folder,
                                            OutputPlanner::NameOptions{}, std::nullopt, std::nullopt, std::nullopt, stop);
    };
    return manager.enqueueMediaJobsResolvingPlans(plan, std::move(items), {}, std::nullopt, step);
}

// The count is needed because all_of is true for an empty list: without it, a wait that begins
// before the jobs are listed would succeed at once. Failed jobs count as ended too.
bool allEnded(const JobManager& manager, std::size_t count) {
    const auto& jobs = manager.jobs();
    return jobs.size() == count &&
           std::all_of(jobs.begin(), jobs.end(), [](const JobPtr& job) { return job->state().isTerminal(); });
}

TEST(CompletedItemsWithRealJobs, FinishedTakesLeaveInOneFlushThePictureStaysAndAFailedSourceCanStartAgain) {
    TempDir dir;
    auto state = makeState();
    ManualTimers timers;
    // Has to be in place before the first job can end, since the flush timer is requested at that
    // moment.
    state->singleShotTimer = timers.timer();
    const fs::path picture = dir / "Film.mov", a = dir / "Mix A.wav", b = dir / "Mix B.wav", broken = dir / "Broken.wav";
    testing::makeMediaFixture(picture, testing::pictureRecipe("mpeg4"));
    testing::writeSineWav(a, 48000, 2, 4800, -20, 1000);
    testing::writeSineWav(b, 48000, 2, 9600, -20, 500);
    testing::writeText(broken, "RIFF\x24\x00\x00\x00WAVEnot a wave file at all");
    fs::create_directories(dir / "out");

    // The picture takes no part in the conversions. It is listed to show that a flush of audio
    // leaves the reference alone.
    state->referenceVideo.set(mediaFile(picture, 25.0));
    state->audioFiles.set({audioMedia(a), audioMedia(b), audioMedia(broken)});
    state->selectedAudioURLs.set({a, b});
    // All three carry the processed mark, as after a start. The marks go in two ways: the failure
    // removes the one on broken at once, the flush removes those on a and b.
    state->processedAudioURLs.set({a, b, broken});

    const PathSet taken = testing::await(enqueueConversions(*state, {a, b, broken}, dir / "out"));
    EXPECT_TRUE(taken.contains(a) && taken.contains(b));
    // The three jobs include the one for the broken file, so its fault shows up as a job that ends
    // badly and not as a source that never got a job.
    ASSERT_TRUE(testing::runUntil([&] { return allEnded(state->jobManager(), 3); }, 60s));

    // Keyed by source, because the order in which the jobs end is not fixed. The dereference
    // relies on each job having an audio source, which holds here as only audio files were handed
    // over.
    std::map<fs::path, JobState::Case> ended;
    for (const auto& job : state->jobManager().jobs()) ended[*job->sourceAudioURL()] = job->state().kind;
    EXPECT_EQ(ended[a], JobState::Case::done);
    EXPECT_EQ(ended[b], JobState::Case::done);
    EXPECT_NE(ended[broken], JobState::Case::done);

    // One flush for both, set when the first ended; nothing has left yet.
    EXPECT_EQ(timers.waiting(300ms), 1u);
    // Ended is not yet removed: a and b are only noted in the pending set and stay listed until
    // the timer fires. The broken file is never noted there, which is why the flush passes it by.
    EXPECT_EQ(urls(state->audioFiles()), (Paths{a, b, broken}));
    EXPECT_EQ(state->pendingCompletedAudio(), (PathSet{a, b}));
    // The failure is shown with the job's own text.
    for (const auto& job : state->jobManager().jobs()) {
        if (job->sourceAudioURL() != broken) continue;
        // A cancelled job would also be terminal and not done, so the kind is pinned down before
        // its reason is compared with the alert.
        ASSERT_EQ(job->state().kind, JobState::Case::failed);
        ASSERT_TRUE(state->errorMessage().has_value());
        EXPECT_EQ(state->errorMessage()->toStdString(),
                  localizedFormat("job.failed.message", {job->displayName(), job->state().reason}));
        EXPECT_FALSE(job->state().reason.empty());
        EXPECT_EQ(state->errorTitle().value_or(QString()).toStdString(), localized("job.failed.title"));
    }
    // The failed source is processable again at once.
    EXPECT_FALSE(state->processedAudioURLs().contains(broken));
    EXPECT_EQ(state->pendingAudioURLs({broken}), Paths{broken});

    timers.fire(300ms);
    EXPECT_EQ(urls(state->audioFiles()), Paths{broken});
    EXPECT_EQ(state->referenceVideo()->url(), picture);
    EXPECT_TRUE(state->selectedAudioURLs().empty());
    EXPECT_TRUE(state->processedAudioURLs().empty());
    EXPECT_FALSE(state->completedFlushTask());
    // The outputs are published and the sources untouched.
    for (const auto& job : state->jobManager().jobs()) {
        // The failed job has no output to look for. For the others the produced path takes
        // precedence, and the planned output path is used when no separate one was recorded.
        if (job->state().kind != JobState::Case::done) continue;
        EXPECT_EQ(job->outputURL().parent_path(), dir / "out");
        EXPECT_TRUE(fs::exists(job->producedURL().value_or(job->outputURL())));
    }
    EXPECT_TRUE(fs::exists(a) && fs::exists(b));
}

// A matching workspace: two pictures, three takes; takes 1 and 2 share picture 1.
struct CompletedItems : ::testing::Test {
    // The digits of a pair name the take and then the picture, so p21 is take 2 with picture 1.
    // Members are initialised in the order of declaration, so the paths have to stand before the
    // pairs built from them.
    std::unique_ptr<AppState> state = makeState();
    ManualTimers timers;
    fs::path v1 = "/media/Version 1.mov", v2 = "/media/Version 2.mov";
    fs::path t1 = "/media/Take 1.wav", t2 = "/media/Take 2.wav", t3 = "/media/Take 3.wav";
    MatchPair p11{t1, v1}, p21{t2, v1}, p32{t3, v2};

    // Some tests call this again in a loop to refill the workspace. It overwrites just the fields
    // below and keeps the same state object, so a test that queued something has to reset the
    // state before calling it.
    void SetUp() override {
        state->singleShotTimer = timers.timer();
        state->deduzEzuruVideos.set({mediaFile(v1, 25.0), mediaFile(v2, 25.0)});
        state->audioFiles.set({audioMedia(t1), audioMedia(t2), audioMedia(t3)});
        state->deduzEzuruSettledPairs.set({p11, p21, p32});
        state->deduzEzuruProcessedPairs.set({p11, p21, p32});
        state->processedAudioURLs.set({t1, t2, t3});
        // An empty result is still a result. Its presence is how the tests see whether matching is
        // still on or has been left.
        state->deduzEzuruResult.set(MatchResult{});
        state->blackLeadInFrames.set({{v1, 2}, {v2, 2}});
        state->audioEdgeTrims.set({{t1, EdgeTrims{}}, {t2, EdgeTrims{}}});
    }
    void finish(const MatchPair& pair) { state->handleJobFinished(jobOf(pair.audioURL, pair.videoURL, JobState::done())); }
};

// Two jobs of one Start that fail before the alert is answered: the alert
// tells their cause once and names both; once answered, the next failure has
// an alert of its own.
TEST_F(CompletedItems, FailuresBeforeTheAlertIsAnsweredAreNamedInIt) {
    // A job with an audio source and no picture. The display name is set explicitly because the
    // alert is built from it.
    const auto failed = [](const char* name) {
        return jobOf(fs::path("/media") / name, std::nullopt, JobState::failed("the volume is full"),
                     [&](JobSpec& spec) { spec.displayName = name; });
    };
    const auto stereo = failed("Stereo mix.wav"), me = failed("M&E.wav");
    const auto line = [](const JobPtr& job) {
        return localizedFormat("job.failed.message", {job->displayName(), job->state().reason});
    };
    state->handleJobFinished(stereo);
    state->handleJobFinished(me);
    ASSERT_TRUE(state->errorMessage());
    // The expected text has the shared reason once, a line break, and then both names joined by a
    // comma. A single failure uses the other form, with name and reason in one sentence, which the
    // last check of this test expects.
    EXPECT_EQ(state->errorMessage()->toStdString(),
              "the volume is full\n" +
                  localizedFormat("job.failed.jobs", {localizedFormat("job.failed.jobName", {std::string("Stereo mix.wav")}) +
                                                      ", " + localizedFormat("job.failed.jobName", {std::string("M&E.wav")})}));
    EXPECT_EQ(state->errorTitle().value_or(QString()).toStdString(), localized("job.failed.title"));
    // Emptying the message stands for the user answering the alert. The same job is then reported
    // again and must appear alone, without the two names collected before.
    state->errorMessage.set(std::nullopt);
    state->handleJobFinished(me);
    EXPECT_EQ(state->errorMessage().value_or(QString()).toStdString(), line(me));
}

TEST_F(CompletedItems, PairsSharingAPictureLeaveItUntilTheLastOneAndTheLastPictureEndsMatching) {
    finish(p11);
    // A settled pair is queued as a whole. Its take and picture do not appear in the separate
    // sets, because whether the picture may leave depends on the other pairs that use it.
    EXPECT_EQ(state->pendingCompletedDeduzEzuruPairs(), PairSet{p11});
    EXPECT_TRUE(state->pendingCompletedAudio().empty());
    EXPECT_TRUE(state->pendingCompletedVideo().empty());
    timers.fire(300ms);
    EXPECT_EQ(urls(state->audioFiles()), (Paths{t2, t3}));
    // Take 1 has left, but picture 1 is still needed by p21. It goes only with the second flush,
    // when p21 has finished as well.
    EXPECT_EQ(urls(state->deduzEzuruVideos()), (Paths{v1, v2}));
    EXPECT_FALSE(state->audioEdgeTrims().contains(t1));
    EXPECT_FALSE(state->processedAudioURLs().contains(t1));
    EXPECT_TRUE(state->processedAudioURLs().contains(t2));

    finish(p21);
    finish(p32);
    EXPECT_EQ(timers.waiting(300ms), 1u) << "both wait for one flush";
    timers.fire(300ms);
    EXPECT_TRUE(state->audioFiles().empty());
    // With p21 and p32 done, neither picture has a pair left. No picture remains to be handed on,
    // so matching ends with the reference and the extras both empty.
    EXPECT_TRUE(state->deduzEzuruVideos().empty());
    EXPECT_FALSE(state->referenceVideo());
    EXPECT_TRUE(state->extraVideos().empty());
    EXPECT_FALSE(state->deduzEzuruResult());
    EXPECT_TRUE(state->blackLeadInFrames().empty());
    EXPECT_TRUE(state->processedAudioURLs().empty());

    // A finish after the flush starts a fresh window.
    state->handleJobFinished(jobOf(std::nullopt, v2, JobState::done()));
    EXPECT_EQ(timers.waiting(300ms), 1u);
}

// A single picture replaces the existing reference, so V0 takes the place of Ref. With three, Ref
// stays and all of them join the extras in their order.
TEST_F(CompletedItems, LeavingMatchingPutsOnePictureAsReferenceAndSeveralAsExtras) {
    for (std::size_t count : {1u, 3u}) {
        SCOPED_TRACE(count);
        std::vector<MediaFile> videos;
        for (std::size_t i = 0; i < count; ++i) videos.push_back(mediaFile("/media/V" + std::to_string(i) + ".mov", 25.0));
        // Set anew in each round, because the round with one picture has replaced the reference.
        state->referenceVideo.set(mediaFile("/media/Ref.mov", 25.0));
        state->extraVideos.set({});
        state->deduzEzuruVideos.set(videos);
        state->leaveDeduzEzuruMode();
        EXPECT_TRUE(state->deduzEzuruVideos().empty());
        EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
        if (count == 1) {
            EXPECT_EQ(state->referenceVideo()->url(), "/media/V0.mov");
        } else {
            EXPECT_EQ(state->referenceVideo()->url(), "/media/Ref.mov");
            EXPECT_EQ(urls(state->extraVideos()), (Paths{"/media/V0.mov", "/media/V1.mov", "/media/V2.mov"}));
        }
    }
}

// Picture 1 is retained while p11 and p32 finish and p21 does not. Take 1 stays as part of the
// retained picture's pair, take 2 because its job never ended, and take 3 leaves together with
// picture 2.
TEST_F(CompletedItems, TheRetainedFileAndItsPairStayAndMatchingIsLeftAlone) {
    state->isMiniForceFieldEnabled.set(true);
    state->miniForceFieldRetainedURL.set(v1);
    state->miniForceFieldRetainedKind.set(MiniForceFieldRetainedKind::video);
    finish(p11);
    finish(p32);
    timers.fire(300ms);
    // The retained picture's pair is kept whole; the other pair goes.
    EXPECT_EQ(urls(state->audioFiles()), (Paths{t1, t2}));
    // One picture is left, which would otherwise end matching and make it the reference. Here it
    // stays in the matching list.
    EXPECT_EQ(urls(state->deduzEzuruVideos()), Paths{v1});
    EXPECT_TRUE(state->deduzEzuruProcessedPairs().contains(p11));
    EXPECT_TRUE(state->deduzEzuruResult()) << "no refresh and no leaving while the retained pair is there";

    // A retained take (kind audio) stays listed but loses its processed mark.
    state->miniForceFieldRetainedURL.set(t2);
    state->miniForceFieldRetainedKind.set(MiniForceFieldRetainedKind::audio);
    // Gives the retained take a stack, to show that the flush does not drop the stack of a file
    // that stays listed.
    state->stackSum.modify([&](StackSumStore& store) { store.add("/media/stem.wav", t2); });
    state->handleJobFinished(jobOf(t2, std::nullopt, JobState::done()));
    timers.fire(300ms);
    EXPECT_EQ(urls(state->audioFiles()), (Paths{t1, t2}));
    EXPECT_FALSE(state->processedAudioURLs().contains(t2));
    EXPECT_EQ(state->stackSum().stacks.size(), 1u);
}

TEST_F(CompletedItems, AClearOrResetInTheWindowFlushesNothingAndTheNextFinishStartsAnew) {
    // The plus sign turns each lambda into a plain function pointer. Two lambdas have two
    // different types, and the braced list could not be deduced from them.
    for (auto clear : {+[](AppState& s) { s.clearWorkspaceForQuickDrop(true); }, +[](AppState& s) { s.resetWorkspace(); }}) {
        // The framework has already run this once, but the second round needs the lists that the
        // first one cleared.
        SetUp();
        finish(p11);
        // Holds its own handle, since clearing also empties the state's one and the cancellation
        // could not be read from there any more.
        const TaskHandlePtr pending = state->completedFlushTask();
        ASSERT_TRUE(pending);
        clear(*state);
        EXPECT_TRUE(pending->isCancelled());
        EXPECT_FALSE(state->completedFlushTask());
        EXPECT_TRUE(state->pendingCompletedDeduzEzuruPairs().empty());
        // New files arrive; the stale timer takes none of them.
        state->audioFiles.set({audioMedia(t1)});
        timers.fire(300ms);
        EXPECT_EQ(urls(state->audioFiles()), Paths{t1});
        state->handleJobFinished(jobOf(t1, std::nullopt, JobState::done()));
        EXPECT_TRUE(state->completedFlushTask());
        timers.fire(300ms);
        EXPECT_TRUE(state->audioFiles().empty());
    }
}

TEST_F(CompletedItems, FinishedJobsQueueTheirSourcesByKind) {
    // One job with the content expected in each pending set, and whether a flush gets scheduled at
    // all.
    struct Case {
        std::string name;
        JobPtr job;
        PathSet audio, videos;
        PairSet pairs;
        bool flush;
    };
    // In the unsettled case both files are listed, but take 3 is settled with picture 2 and not
    // with picture 1. Only the take is queued, so the picture is not removed on account of a pair
    // that was never agreed. Copies and extractions are done as well, yet queue nothing.
    const std::vector<Case> cases = {
        {"settled pair", jobOf(t1, v1, JobState::done()), {}, {}, {p11}, true},
        {"unsettled pair", jobOf(t3, v1, JobState::done()), {t3}, {}, {}, true},
        {"picture alone", jobOf(std::nullopt, v2, JobState::done()), {}, {v2}, {}, true},
        {"audio copy", jobOf(t1, std::nullopt, JobState::done(), [](JobSpec& s) { s.isAudioCopy = true; }), {}, {}, {}, false},
        {"extraction", jobOf(std::nullopt, v1, JobState::done(), [](JobSpec& s) { s.isAudioExtraction = true; }), {}, {}, {}, false},
        {"still running", jobOf(t1, std::nullopt, JobState::running(0.5)), {}, {}, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mini mode is switched on so that the cleanup task can be checked beside the flush: both
        // are expected for the same cases.
        state->isMiniModeActive.set(true);
        state->handleJobFinished(c.job);
        EXPECT_EQ(state->pendingCompletedAudio(), c.audio);
        EXPECT_EQ(state->pendingCompletedVideo(), c.videos);
        EXPECT_EQ(state->pendingCompletedDeduzEzuruPairs(), c.pairs);
        EXPECT_EQ(state->completedFlushTask() != nullptr, c.flush);
        EXPECT_EQ(state->miniCleanupTask() != nullptr, c.flush) << "the cleanup follows a finished media job";
        // Drops the pending sets and the waiting flush, so that one case does not add to the next;
        // SetUp then fills the lists again.
        state->resetWorkspace();
        SetUp();
    }
}

TEST_F(CompletedItems, FailedPairJobsGiveTheirTakeBackUnlessAnotherPairStillHoldsIt) {
    // A one-to-many take still settled with another picture keeps its records.
    const MatchPair p12{t1, v2};
    // Take 1 is settled and processed with both pictures. When its job with picture 1 fails, only
    // p11 loses its processed record. The take keeps its mark through p12, and the settled pairs
    // do not change.
    state->oneToManyDeduzEzuruPairs.set({p11, p12});
    state->deduzEzuruSettledPairs.set({p11, p12, p21});
    state->deduzEzuruProcessedPairs.set({p11, p12});
    state->deduzEzuruManuallyUnassignedAudio.set({t1});
    state->handleJobFinished(jobOf(t1, v1, JobState::failed("broken")));
    EXPECT_EQ(state->deduzEzuruProcessedPairs(), PairSet{p12});
    EXPECT_TRUE(state->processedAudioURLs().contains(t1)) << "the other processed pair still uses it";
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{p11, p12, p21}));
    EXPECT_EQ(state->deduzEzuruManuallyUnassignedAudio(), PathSet{t1});
    EXPECT_TRUE(state->deduzEzuruResolveDebounce()) << "matching runs again";

    // An ordinary pair: every settled pair of the take goes, whatever its picture.
    state->deduzEzuruVideos.set({});
    state->oneToManyDeduzEzuruPairs.set({});
    // Emptied so that the last check can tell whether the second call schedules a pass of its own.
    state->deduzEzuruResolveDebounce.set(nullptr);
    // A cancelled job is treated like a failed one. It concerns picture 2, yet p11 goes as well,
    // and with p12 no longer processed nothing holds the take's mark.
    state->handleJobFinished(jobOf(t1, v2, JobState::cancelled()));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), std::vector<MatchPair>{p21});
    EXPECT_FALSE(state->processedAudioURLs().contains(t1));
    EXPECT_TRUE(state->deduzEzuruManuallyUnassignedAudio().empty());
    EXPECT_FALSE(state->deduzEzuruResolveDebounce()) << "no matching pictures: no new pass";
}

}  // namespace
}  // namespace tarvello
