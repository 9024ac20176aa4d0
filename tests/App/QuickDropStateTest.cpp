/*
 * Checks the answers quick drop derives from the workspace: whether something needs attention,
 * whether it waits for sound or picture, which file the force field retains, and how a duration is
 * written. The tests set the fields of a fresh AppState directly and read the answer right after,
 * so the paths are mere names and nothing is processed. Some answers also depend on settings in
 * TarvelloTestEnvironment::defaults(), which outlive a single state and are therefore cleared
 * around each test. Within a test the steps build on each other, so their order matters.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "AppStateTestFixture.h"

namespace tarvello {
namespace {

using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;
namespace fs = std::filesystem;

// Clears the quick-drop settings before and after each test.
class QuickDropStateTest : public ::testing::Test {
protected:
    // Clearing first guards against values left by other suites, and clearing afterwards keeps
    // this test's values from reaching the next one. GoogleTest runs TearDown even when an ASSERT
    // has ended the test body early.
    void SetUp() override { clearKeys(); }
    void TearDown() override { clearKeys(); }
    static void clearKeys() {
        auto defaults = TarvelloTestEnvironment::defaults();
        // A test that sets a further key has to add it here, or the value stays behind for later
        // tests.
        for (const char* key : {"quickdrop.enabled", "quickdrop.onlyDecisivePairs", "display.timeMode"}) {
            defaults->remove(key);
        }
    }
    static void setFlag(const char* key, bool value) { TarvelloTestEnvironment::defaults()->set(key, value); }
};

// The confidence map may be left out or cover just some of the pairs; UndecidedPairs relies on
// such gaps.
MatchResult resultWith(std::vector<MatchPair> pairs, std::map<MatchPair, MatchConfidence> confidence = {}) {
    MatchResult result;
    result.pairs = std::move(pairs);
    result.pairConfidence = std::move(confidence);
    return result;
}

TEST_F(QuickDropStateTest, EachPendingItemNeedsAttentionAndBlocksWaiting) {
    const std::vector<std::pair<const char*, std::function<void(AppState&)>>> pending{
        {"error", [](AppState& s) { s.errorMessage.set(QStringLiteral("broken")); }},
        {"mono warning", [](AppState& s) { s.pendingMonoWarning.set(std::vector<fs::path>{"/m.wav"}); }},
        {"black lead", [](AppState& s) { s.pendingBlackLeadWarning.set(BlackLeadWarning{"v.mov", 3, "0,12"}); }},
        {"pcm hint", [](AppState& s) { s.pendingPCMMovHint.set(true); }},
        {"output folder", [](AppState& s) { s.showOutputFolderAlert.set(true); }},
        {"length dialog", [](AppState& s) { s.lengthDialogItem.set(LengthDialogItem{}); }},
        {"relink", [](AppState& s) { s.aafRelinkAnfrage.set(AAFRelinkAnfrage{QUuid::createUuid(), "/p.aaf", {}}); }},
    };
    for (const auto& [name, apply] : pending) {
        SCOPED_TRACE(name);
        // A fresh state for each item, so that one pending item cannot hide that another has no
        // effect.
        auto state = makeState();
        // A picture without sound is what makes the state wait for audio. The two checks before
        // apply() establish that baseline, so the change after it comes from the pending item
        // alone.
        state->referenceVideo.set(mediaFile("/v/ref.mov", 25.0));
        EXPECT_FALSE(state->quickDropNeedsAttention());
        EXPECT_TRUE(state->isQuickDropWaitingForAudio());
        apply(*state);
        EXPECT_TRUE(state->quickDropNeedsAttention());
        EXPECT_FALSE(state->isQuickDropWaitingForAudio());
    }
}

TEST_F(QuickDropStateTest, UnmatchedFilesOfTheMatchingNeedAttention) {
    auto state = makeState();
    state->deduzEzuruVideos.set({mediaFile("/v/a.mov", 25.0)});
    state->audioFiles.set({audioMedia("/a/a.wav")});
    // The audio path comes first in a pair, the picture second.
    state->deduzEzuruResult.set(resultWith({{"/a/a.wav", "/v/a.mov"}}));
    EXPECT_FALSE(state->quickDropNeedsAttention());

    auto result = resultWith({{"/a/a.wav", "/v/a.mov"}});
    // /a/b.wav is not in the audio list, nor is /v/b.mov below among the pictures: the match
    // result alone decides.
    result.unmatchedAudio.push_back(UnmatchedAudio{"/a/b.wav", {}, {}, {}, {}});
    state->deduzEzuruResult.set(result);
    EXPECT_TRUE(state->quickDropNeedsAttention());

    // Emptied first, so that the picture without sound is the sole reason in the last check.
    result.unmatchedAudio.clear();
    result.videosWithoutAudio.push_back("/v/b.mov");
    state->deduzEzuruResult.set(result);
    EXPECT_TRUE(state->quickDropNeedsAttention());
}

TEST_F(QuickDropStateTest, UndecidedPairs) {
    const MatchPair sure{"/a/1.wav", "/v/1.mov"};
    const MatchPair unsure{"/a/2.wav", "/v/2.mov"};
    auto state = makeState();
    state->deduzEzuruVideos.set({mediaFile("/v/1.mov", 25.0), mediaFile("/v/2.mov", 25.0)});
    // High confidence is decisive and medium is not, so "unsure" is the pair that the following
    // steps switch on and off.
    state->deduzEzuruResult.set(resultWith({sure, unsure}, {{sure, MatchConfidence::high}, {unsure, MatchConfidence::medium}}));

    // Window closed and quick drop off: nothing is undecided.
    setFlag("quickdrop.onlyDecisivePairs", true);
    EXPECT_FALSE(state->hasUndecidedQuickDropPair());
    EXPECT_FALSE(state->quickDropNeedsAttention());

    // The setting was already on; opening the window is what makes the medium pair count.
    state->isMiniModeActive.set(true);
    EXPECT_TRUE(state->hasUndecidedQuickDropPair());
    EXPECT_TRUE(state->quickDropNeedsAttention());

    // With the setting off, undecided pairs are not reported although the window is open and the
    // confidence is unchanged.
    setFlag("quickdrop.onlyDecisivePairs", false);
    EXPECT_FALSE(state->hasUndecidedQuickDropPair());

    setFlag("quickdrop.onlyDecisivePairs", true);
    // A pair that has been processed is no longer open, whatever its confidence.
    state->deduzEzuruProcessedPairs.set({unsure});
    EXPECT_FALSE(state->hasUndecidedQuickDropPair());

    // A pair without a recorded confidence counts as decisive; quick drop on counts as the window.
    state->isMiniModeActive.set(false);
    setFlag("quickdrop.enabled", true);
    // Without this the mark from the step above would still exclude "unsure", and the check below
    // could not succeed.
    state->deduzEzuruProcessedPairs.set({});
    // Here "sure" has no entry and "unsure" is low, so the answer is true because of "unsure". The
    // next result drops that entry as well, and the answer turns false.
    state->deduzEzuruResult.set(resultWith({sure, unsure}, {{unsure, MatchConfidence::low}}));
    EXPECT_TRUE(state->hasUndecidedQuickDropPair());
    state->deduzEzuruResult.set(resultWith({sure, unsure}));
    EXPECT_FALSE(state->hasUndecidedQuickDropPair());
}

TEST_F(QuickDropStateTest, WaitingForAudioOrPicture) {
    auto state = makeState();
    // An empty workspace waits for neither side; one side has to be there before the other is
    // missed.
    EXPECT_FALSE(state->isQuickDropWaitingForAudio());
    EXPECT_FALSE(state->isQuickDropWaitingForVideo());

    // An AAF still being analyzed already counts as sound on its way, so only the picture is
    // missing.
    state->addAAFVorbereitung({QUuid::createUuid(), "/p/Reel.aaf", "Reel", AAFImportPhase::analyzing, 0.3});
    EXPECT_TRUE(state->isQuickDropWaitingForVideo());
    EXPECT_FALSE(state->isQuickDropWaitingForAudio());

    // With a picture next to the AAF in preparation both sides are covered. Once the preparation
    // is removed, the picture is alone and the wait for audio begins.
    state->extraVideos.set({mediaFile("/v/x.mov", 25.0)});
    EXPECT_FALSE(state->isQuickDropWaitingForVideo());
    EXPECT_FALSE(state->isQuickDropWaitingForAudio());

    state->removeAllAAFVorbereitungen();
    EXPECT_TRUE(state->isQuickDropWaitingForAudio());
    // Sound that was already processed ends the wait, even though the audio list is empty.
    state->processedAudioURLs.set({"/a/done.wav"});
    EXPECT_FALSE(state->isQuickDropWaitingForAudio());

    state->extraVideos.set({});
    state->audioFiles.set({audioMedia("/a/a.wav")});
    // Still false because of the processed mark set further up; when the marks are cleared, the
    // lone audio file waits for a picture.
    EXPECT_FALSE(state->isQuickDropWaitingForVideo());
    state->processedAudioURLs.set({});
    EXPECT_TRUE(state->isQuickDropWaitingForVideo());
    // A settled pair also ends the wait, although its picture is not in the workspace.
    state->deduzEzuruSettledPairs.set({MatchPair{"/a/a.wav", "/v/gone.mov"}});
    EXPECT_FALSE(state->isQuickDropWaitingForVideo());
}

TEST_F(QuickDropStateTest, WorkspaceAndStackURLs) {
    auto state = makeState();
    state->referenceVideo.set(mediaFile("/v/ref.mov", 25.0));
    state->extraVideos.set({mediaFile("/v/x.mov", 25.0)});
    state->deduzEzuruVideos.set({mediaFile("/v/d.mov", 25.0)});
    // /a/1.wav is listed twice on purpose: workspaceMediaURLs() keeps duplicates and the order
    // reference, extra, matching, audio.
    state->audioFiles.set({audioMedia("/a/1.wav"), audioMedia("/a/2.wav"), audioMedia("/a/1.wav")});
    EXPECT_EQ(state->workspaceMediaURLs(),
              (std::vector<fs::path>{"/v/ref.mov", "/v/x.mov", "/v/d.mov", "/a/1.wav", "/a/2.wav", "/a/1.wav"}));

    state->stackSum.modify([](StackSumStore& store) {
        store.add("/a/stem-a.wav", "/a/1.wav");
        // /a/2.wav is now both a listed file and a stack track. Three list entries and two tracks
        // make five candidates, of which three different paths remain.
        store.add("/a/2.wav", "/a/1.wav");
    });
    auto urls = state->audioURLsIncludingStackTracks();
    // Sorted because the test does not depend on the order of the result.
    std::sort(urls.begin(), urls.end());
    EXPECT_EQ(urls, (std::vector<fs::path>{"/a/1.wav", "/a/2.wav", "/a/stem-a.wav"}));
}

TEST_F(QuickDropStateTest, SettingsYieldPlansOnlyWithSettings) {
    auto state = makeState();
    EXPECT_FALSE(state->settingsYieldAudioPlan());
    EXPECT_FALSE(state->settingsYieldVideoPlan());
    auto settings = std::make_shared<ProcessingSettings>();
    state->settingsRef.set(settings);
    // Compared with the plan itself rather than with a fixed value, so the test holds whatever the
    // default settings yield.
    EXPECT_EQ(state->settingsYieldAudioPlan(), settings->makeAudioConversionPlan().has_value());
    EXPECT_EQ(state->settingsYieldVideoPlan(), settings->makeVideoConversionPlan().has_value());
    // Drops the test's own pointer. The query then answers as it did before settings were
    // assigned, so an owner outside the state has to keep them alive.
    settings.reset();
    EXPECT_FALSE(state->settingsYieldAudioPlan());
}

TEST_F(QuickDropStateTest, DropOrderKeepsFirstPlaceAndNeedsTheWindow) {
    auto state = makeState();
    // The window is closed here, so this drop leaves no trace; the same file recorded later gets
    // its place from that later drop.
    state->recordMiniDropOrder({"/a/1.wav"});
    EXPECT_TRUE(state->miniDropOrder().empty());
    state->isMiniModeActive.set(true);
    state->recordMiniDropOrder({"/a/1.wav", "/v/1.mov"});
    // /a/1.wav keeps its first place although it is dropped again, and /a/2.wav goes to the end.
    state->recordMiniDropOrder({"/a/2.wav", "/a/1.wav"});
    EXPECT_EQ(state->miniDropOrder(), (std::vector<fs::path>{"/a/1.wav", "/v/1.mov", "/a/2.wav"}));
}

TEST_F(QuickDropStateTest, RetainedFileChoice) {
    using Entries = std::vector<std::pair<fs::path, MediaKind>>;
    struct Case {
        const char* name;
        std::function<void(AppState&)> arrange;
        // The files of the current drop, which need not be in the workspace yet.
        Entries entries;
        std::optional<fs::path> retained;
        // Empty when the call made no choice. In the "already retained" case a path is expected
        // without a kind, because arrange() sets just the path and the call leaves both alone.
        std::optional<MiniForceFieldRetainedKind> kind;
    };
    const std::vector<Case> cases{
        {"empty workspace: first entry", [](AppState&) {},
         Entries{{"/a/1.wav", MediaKind::audio}, {"/v/1.mov", MediaKind::video}}, "/a/1.wav",
         MiniForceFieldRetainedKind::audio},
        {"earliest dropped that is still present",
         [](AppState& s) {
             s.isMiniModeActive.set(true);
             // gone.wav was dropped first but is not listed, so x.mov wins as the next in order,
             // ahead of 1.wav and of the new entry 2.wav.
             s.recordMiniDropOrder({"/a/gone.wav", "/v/x.mov", "/a/1.wav"});
             s.audioFiles.set({audioMedia("/a/1.wav")});
             s.extraVideos.set({mediaFile("/v/x.mov", 25.0)});
         },
         Entries{{"/a/2.wav", MediaKind::audio}}, "/v/x.mov", MiniForceFieldRetainedKind::video},
        {"nothing recorded: reference picture first",
         [](AppState& s) {
             s.audioFiles.set({audioMedia("/a/1.wav")});
             s.deduzEzuruVideos.set({mediaFile("/v/d.mov", 25.0)});
             // Set last, and still chosen before the audio file and the matching picture: without
             // a recorded drop the kind of place decides, not the order of the calls.
             s.referenceVideo.set(mediaFile("/v/ref.mov", 25.0));
         },
         Entries{}, "/v/ref.mov", MiniForceFieldRetainedKind::video},
        {"nothing recorded: first audio file when no picture",
         [](AppState& s) { s.audioFiles.set({audioMedia("/a/1.wav"), audioMedia("/a/2.wav")}); },
         Entries{{"/a/3.wav", MediaKind::audio}}, "/a/1.wav", MiniForceFieldRetainedKind::audio},
        {"kind from the extension when no entry names the file",
         [](AppState& s) { s.audioFiles.set({audioMedia("/a/Take.AIFF")}); }, Entries{}, "/a/Take.AIFF",
         MiniForceFieldRetainedKind::audio},
        {"no kind: nothing retained",
         [](AppState& s) { s.audioFiles.set({audioMedia("/a/notes.txt")}); }, Entries{}, std::nullopt,
         std::nullopt},
        {"force field off", [](AppState& s) { s.isMiniForceFieldEnabled.set(false); },
         Entries{{"/a/1.wav", MediaKind::audio}}, std::nullopt, std::nullopt},
        {"already retained",
         [](AppState& s) { s.miniForceFieldRetainedURL.set(fs::path("/v/kept.mov")); },
         Entries{{"/a/1.wav", MediaKind::audio}}, "/v/kept.mov", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto state = makeState();
        std::vector<fs::path> started;
        state->inputScopeAccess.start = [&](const fs::path& p) {
            started.push_back(p);
            return true;
        };
        // Switched on before arrange() runs, so that the "force field off" case can switch it off
        // again.
        state->isMiniForceFieldEnabled.set(true);
        c.arrange(*state);
        state->retainForceFieldCandidate(c.entries);
        EXPECT_EQ(state->miniForceFieldRetainedURL(), c.retained);
        // A new choice sets path and kind together; checking both catches a path stored for a file
        // whose kind is unknown.
        EXPECT_EQ(state->miniForceFieldRetainedKind(), c.kind);
        // Choosing the file starts its access; keeping an earlier choice starts nothing.
        EXPECT_EQ(started.size(), c.kind ? 1u : 0u);
    }
}

TEST_F(QuickDropStateTest, CycleAndFileToKeep) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/a/1.wav")});
    // Sound alone does not begin a cycle: there is no retained file yet, and in the next step
    // still no picture.
    state->beginForceFieldCycleIfReady();
    EXPECT_FALSE(state->miniForceFieldCycleInFlight());

    state->miniForceFieldRetainedURL.set(fs::path("/a/1.wav"));
    state->beginForceFieldCycleIfReady();
    EXPECT_FALSE(state->miniForceFieldCycleInFlight());  // no picture yet
    state->referenceVideo.set(mediaFile("/v/ref.mov", 25.0));
    state->beginForceFieldCycleIfReady();
    EXPECT_TRUE(state->miniForceFieldCycleInFlight());

    // A retained path alone is not kept. Either an owed clear or the enabled force field is
    // needed, and each is tried here with the other one off.
    EXPECT_EQ(state->forceFieldFileToKeep(), std::nullopt);
    state->miniForceFieldClearWhenIdle.set(true);
    EXPECT_EQ(state->forceFieldFileToKeep(), fs::path("/a/1.wav"));
    state->miniForceFieldClearWhenIdle.set(false);
    state->isMiniForceFieldEnabled.set(true);
    EXPECT_EQ(state->forceFieldFileToKeep(), fs::path("/a/1.wav"));
}

TEST_F(QuickDropStateTest, VideoDurationText) {
    auto state = makeState();
    for (auto missing : {std::optional<double>{}, std::optional<double>{std::nan("")},
                         std::optional<double>{std::numeric_limits<double>::infinity()}}) {
        // A missing value, NaN and infinity give an empty text instead of a made-up time.
        EXPECT_EQ(state->videoDurationText(missing), "");
    }
    TarvelloTestEnvironment::defaults()->set("display.timeMode", std::string("clock"));
    // 3599 s are 59 min 59 s, the last value without an hour field; one second more brings it in.
    EXPECT_EQ(state->videoDurationText(3599.0), "59:59");
    EXPECT_EQ(state->videoDurationText(3600.0), "1:00:00");

    TarvelloTestEnvironment::defaults()->set("display.timeMode", std::string("no-such-mode"));
    // An unknown mode falls back on the workspace: minutes and seconds without a picture, and
    // timecode with a frame field as soon as a 25 fps reference is set.
    EXPECT_EQ(state->videoDurationText(61.0), "01:01");
    state->referenceVideo.set(mediaFile("/v/ref.mov", 25.0));
    EXPECT_EQ(state->videoDurationText(61.0), "00:01:01:00");

    TarvelloTestEnvironment::defaults()->set("display.timeMode", std::string("fps.30.1001.df"));
    // 60 s at 30000/1001 frames per second are 1798.2, so 1798 whole frames. 59 s take 1770 of
    // them at 30 per counted second, which leaves frame 28. The 25 fps reference is still set, so
    // the chosen mode takes precedence over it.
    EXPECT_EQ(state->videoDurationText(60.0), "00:00:59;28");
}

}  // namespace
}  // namespace tarvello
