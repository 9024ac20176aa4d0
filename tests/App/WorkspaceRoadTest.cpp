// The road from one spot to the next without Reset: a finished picture leaves
// with its sound, several pictures are matched with their sound and can be
// removed with undo, and the quick-drop window runs a picture with its sound.
#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"
#include "AudioSubmissionTestSupport.h"
#include "ManualTimers.h"
#include "MediaRowsTestSupport.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/Model/ProcessingSettings.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "WorkspaceCycleFixtures.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::audioMedia;
using testing::jobOf;
using testing::makeState;
using testing::ManualTimers;
using testing::mediaFile;
using Paths = std::vector<fs::path>;

TEST(FinishedPicture, LeavesWithItsLastSoundAndStaysWhileSoundOfItsOwnWaits) {
    const fs::path film = "/spots/Spot 1.mov", mix = "/spots/Spot 1 mix.wav", alt = "/spots/Spot 1 alt.wav";
    struct Case {
        const char* name;
        Paths audio;          // listed beside the picture
        Paths finished;       // jobs that end done, in order
        bool retainedPicture; // the quick-drop force field keeps the picture
        bool pictureStays;
    };
    const std::vector<Case> cases{
        {"its one sound finished", {mix}, {mix}, false, false},
        {"both sounds finished in one window", {mix, alt}, {mix, alt}, false, false},
        {"a second sound still waits", {mix, alt}, {mix}, false, true},
        {"the force field keeps it", {mix}, {mix}, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = makeState();
        ManualTimers timers;
        state->singleShotTimer = timers.timer();
        state->referenceVideo.set(mediaFile(film, 25.0));
        std::vector<MediaFile> listed;
        for (const auto& url : c.audio) listed.push_back(audioMedia(url));
        state->audioFiles.set(listed);
        state->blackLeadInFrames.set({{film, 3}});
        if (c.retainedPicture) {
            state->isMiniForceFieldEnabled.set(true);
            state->miniForceFieldRetainedKind.set(MiniForceFieldRetainedKind::video);
            state->miniForceFieldRetainedURL.set(film);
        }
        for (const auto& url : c.finished) state->handleJobFinished(jobOf(url, film, JobState::done()));
        timers.fire(300ms);

        EXPECT_EQ(state->referenceVideo().has_value(), c.pictureStays);
        EXPECT_EQ(state->blackLeadInFrames().contains(film), c.pictureStays) << "its analysis goes with it";
        for (const auto& url : c.finished) EXPECT_FALSE(listsURL(state->audioFiles(), url)) << url;
    }
}

struct MatchingRoad : ::testing::Test {
    std::unique_ptr<AppState> state = makeState();
    std::shared_ptr<ProcessingSettings> settings = std::make_shared<ProcessingSettings>();
    testing::TempDir dir;
    fs::path spot1 = dir / "Spot 1.mov", spot2 = dir / "Spot 2.mov", mix = dir / "Spot 2 mix.wav";

    void SetUp() override {
        setLanguageOverride("en");
        // Matching looks for its inputs on disk.
        for (const auto& path : {spot1, spot2, mix}) testing::writeText(path, path.filename().string());
        state->settingsRef.set(settings);
        // The finished first spot's picture, then the second spot dropped beside it.
        state->referenceVideo.set(mediaFile(spot1, 25.0));
        state->audioFiles.set({audioMedia(mix)});
        state->addDroppedMedia({spot2}, {});
        testing::settleSessionTasks(*state);
        // What an inspection of real media would have found: the first spot runs longer.
        MediaFile first = mediaFile(spot1, 25.0);
        first.duration = 30.0;
        state->deduzEzuruVideos.set({first, mediaFile(spot2, 25.0)});
        state->scheduleDeduzEzuruResolve();
    }
    void TearDown() override {
        testing::spinUntil([&] { return !state->deduzEzuruResolveInFlight() && !state->deduzEzuruResolveDebounce(); });
        testing::settleSessionTasks(*state);
    }
    bool pairedWithItsPicture() const {
        return state->deduzEzuruResult() && state->deduzEzuruResult()->pairs == std::vector<MatchPair>{{mix, spot2}};
    }
};

TEST_F(MatchingRoad, MatchingPairsTheMixAndRemovingAPictureWithUndoKeepsThePair) {
    ASSERT_EQ(testing::listedURLs(state->deduzEzuruVideos()), (Paths{spot1, spot2}));
    // The pass pairs the mix with its picture, without a word.
    ASSERT_TRUE(testing::spinUntil([&] { return pairedWithItsPicture(); }));
    EXPECT_TRUE(state->canStartProcessing());
    EXPECT_FALSE(state->startDisabledReason());
    EXPECT_FALSE(state->notice());

    // The finished picture selected and deleted: the other stays paired with the mix.
    state->selectVideo(spot1, false, false);
    state->deleteCommand();
    ASSERT_TRUE(testing::spinUntil([&] { return state->deduzEzuruVideos().size() == 1; }));
    EXPECT_EQ(testing::listedURLs(state->deduzEzuruVideos()), Paths{spot2});
    EXPECT_EQ(testing::listedURLs(state->audioFiles()), Paths{mix});
    ASSERT_TRUE(testing::spinUntil([&] { return pairedWithItsPicture() && !state->isDeduzEzuruWorking(); }));
    EXPECT_TRUE(state->canStartProcessing());

    // Undo brings both pictures back to the matching lists, and the pair stays.
    ASSERT_TRUE(state->canUndo());
    state->undo();
    EXPECT_EQ(testing::listedURLs(state->deduzEzuruVideos()), (Paths{spot1, spot2}));
    ASSERT_TRUE(testing::spinUntil([&] { return pairedWithItsPicture() && !state->isDeduzEzuruWorking(); }));
    EXPECT_FALSE(state->startDisabledReason());
}

TEST_F(MatchingRoad, AnInvalidLoudnessTargetIsTheReasonBeforeAnythingElse) {
    settings->setLoudness(LoudnessOption::custom);
    settings->setCustomLUFSText("loud");
    EXPECT_EQ(state->startDisabledReason(), std::optional<std::string>("start.disabled.invalidLoudness"));
    // Nothing to start in an empty workspace needs no reason.
    auto empty = makeState();
    EXPECT_FALSE(empty->startDisabledReason());
}

// Real files and the real start: the quick-drop window writes the picture with the mix laid in.
using QuickDropRoad = testing::SubmissionFixture;

TEST_F(QuickDropRoad, APictureAndItsMixDroppedOnTheWindowYieldADeliveryFile) {
    testing::FixtureRecipe pictureRecipe = testing::pictureRecipe("mpeg4");
    pictureRecipe.videoFrames = 25;
    const fs::path picture = make("Spot.mov", pictureRecipe);
    const fs::path mix = audio("Spot mix.wav", 2, 48000);
    state->isMiniModeActive.set(true);
    state->addDroppedMedia({picture}, {mix});

    ASSERT_TRUE(testing::spinUntil(
        [&] { return !state->jobManager().jobs().empty() && jobsEnded() && state->startreservierungen().empty(); },
        120s));
    const JobPtr job = state->jobManager().jobs().front();
    ASSERT_EQ(job->state().kind, JobState::Case::done) << job->state().reason;
    const auto written = outputs({picture, mix});
    ASSERT_EQ(written.size(), 1u);
    const auto probe = testing::probeMedia(written.front());
    EXPECT_EQ(testing::streamField(probe, "video", 0, "codec_name"), "mpeg4");
    EXPECT_EQ(testing::streamField(probe, "audio", 0, "channels"), "2");
}

// A picture that opens on black is asked about before its sound is laid in:
// nothing starts until the question is read and Start pressed over the
// quick-drop window, which the question keeps. A picture without black starts
// by itself once that is known.
TEST_F(QuickDropRoad, APictureThatOpensOnBlackIsAskedAboutBeforeAnythingIsWritten) {
    auto defaults = TarvelloTestEnvironment::defaults();
    defaults->set("check.blackLeadIn.enabled", true);
    defaults->set("check.blackLeadIn.threshold", std::int64_t{3});
    struct Case {
        const char* name;
        const char* filter;
        bool asks;
    };
    std::set<fs::path> sources;
    for (const Case& c : {Case{"a second of black", "fade=t=in:st=1:d=0.04", true}, Case{"no black", "", false}}) {
        SCOPED_TRACE(c.name);
        state->jobManager().reset();
        state->resetWorkspace();
        testing::FixtureRecipe recipe = testing::pictureRecipe("mpeg4");
        recipe.videoFrames = 50;
        recipe.videoFilter = c.filter;
        const fs::path picture = make(std::string(c.asks ? "Black" : "Clear") + ".mov", recipe);
        const fs::path mix = audio(std::string(c.asks ? "Black" : "Clear") + " mix.wav", 2, 96000);
        sources.insert({picture, mix});
        state->isMiniModeActive.set(true);
        state->addDroppedMedia({picture}, {mix});
        const auto ended = [&] {
            return !state->jobManager().jobs().empty() && jobsEnded() && state->startreservierungen().empty();
        };
        if (!c.asks) {
            ASSERT_TRUE(testing::spinUntil(ended, 120s)) << "the clear picture never started";
            EXPECT_FALSE(state->pendingBlackLeadWarning());
            EXPECT_EQ(outputs(sources).size(), 1u);
            continue;
        }
        ASSERT_TRUE(testing::spinUntil([&] { return state->videoEdgeChecksInFlight().empty(); }, 60s));
        testing::settleSessionTasks(*state);
        ASSERT_TRUE(state->pendingBlackLeadWarning());
        EXPECT_FALSE(state->needsMainWindowAttention()) << "the question is not asked over the quick-drop window";
        EXPECT_TRUE(state->quickDropNeedsAttention());
        EXPECT_TRUE(state->jobManager().jobs().empty()) << "the job started before the question was read";
        // Read over the quick-drop window, then Start there.
        state->pendingBlackLeadWarning.set(std::nullopt);
        state->hooks.startProcessing(*state);
        ASSERT_TRUE(testing::spinUntil(ended, 120s));
        EXPECT_EQ(outputs(sources).size(), 1u);
        for (const fs::path& written : outputs(sources)) fs::remove(written);
    }
    defaults->remove("check.blackLeadIn.enabled");
    defaults->remove("check.blackLeadIn.threshold");
}

// Sound alone waits for its picture; the window's convert-only action runs it
// when the settings convert sound.
TEST_F(QuickDropRoad, SoundAloneWaitsForItsPictureAndConvertOnlyWritesIt) {
    settings->setAudioFormat(AudioFormatOption::flac);
    const fs::path mix = audio("Spot mix.wav", 2, 48000);
    state->isMiniModeActive.set(true);
    state->addDroppedMedia({}, {mix});
    testing::settleSessionTasks(*state);
    EXPECT_TRUE(state->jobManager().jobs().empty());
    EXPECT_TRUE(state->isAwaitingVideo());
    ASSERT_TRUE(state->audioSettingsDifferFromStandard());

    state->hooks.startProcessing(*state);
    ASSERT_TRUE(testing::spinUntil(
        [&] { return !state->jobManager().jobs().empty() && jobsEnded() && state->startreservierungen().empty(); },
        120s));
    const auto written = outputs({mix});
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.front().extension(), ".flac");
}

}  // namespace
}  // namespace tarvello
