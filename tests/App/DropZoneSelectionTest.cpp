#include <gtest/gtest.h>

#include "App/AppStateTestFixture.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"
#include "support/TempDir.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using testing::audioMedia;
using testing::makeState;
using testing::mediaFile;
using testing::spinUntil;

TEST(DropZoneSelection, AGestureSelectsWhatTheTrimmedSearchShowsAndFixesTheFocus) {
    auto state = makeState();
    bool shift = false;
    state->undoSurroundings.shiftKeyDown = [&] { return shift; };
    state->referenceVideo.set(mediaFile("/w/Trailer.mov", 25.0));
    state->extraVideos.set({mediaFile("/w/Other.mov", 25.0)});
    state->audioFiles.set({audioMedia("/w/Intro.wav"), audioMedia("/w/Trailer Mix.wav"), audioMedia("/w/Trailer DE.wav")});
    const AdditionalTrackRef track{"/w/Intro.wav", "/w/x.wav"};
    state->stackSum.set(StackSumStore{{{"/w/Intro.wav", {"/w/x.wav"}}}});
    state->dropZoneSearchQuery.set("  trailer ");
    state->selectedAdditionalTracks.set({track});
    const AppState::PathSet all{"/w/Trailer.mov", "/w/Other.mov", "/w/Intro.wav", "/w/Trailer Mix.wav", "/w/Trailer DE.wav"};

    shift = true;
    state->focusedAudioEntry.set(AudioEntryIdentity::main("/w/Trailer DE.wav"));
    state->applyRubberBandSelection(all);
    EXPECT_EQ(state->selectedVideoURLs(), AppState::PathSet{"/w/Trailer.mov"});
    EXPECT_EQ(state->selectedAudioURLs(), (AppState::PathSet{"/w/Trailer Mix.wav", "/w/Trailer DE.wav"}));
    EXPECT_EQ(state->selectedAdditionalTracks(), std::set<AdditionalTrackRef>{track}) << "Shift keeps the tracks";
    EXPECT_EQ(state->focusedAudioEntry(), AudioEntryIdentity::main("/w/Trailer DE.wav")) << "a selected focus stays";

    shift = false;
    state->applyRubberBandSelection({"/w/Trailer Mix.wav"});
    EXPECT_TRUE(state->selectedAdditionalTracks().empty());
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    EXPECT_EQ(state->focusedAudioEntry(), AudioEntryIdentity::main("/w/Trailer Mix.wav"));
    state->applyRubberBandSelection({});
    EXPECT_FALSE(state->focusedAudioEntry().has_value());
}

TEST(DropZoneSelection, TheLengthQueueResetReleasesPreparingPairsOnlyWhenAsked) {
    auto state = makeState();
    const MatchPair pending{"/w/a.wav", "/w/v.mov"};
    const MatchPair other{"/w/b.wav", "/w/v.mov"};
    for (bool releasing : {false, true}) {
        SCOPED_TRACE(releasing);
        state->deduzEzuruPairsPreparing.set({pending, other});
        state->deduzEzuruLengthPendingPairs.set({pending});
        state->deduzEzuruLengthResolutions.set({{pending, LengthResolution{}}});
        state->resetDeduzEzuruLengthQueue(releasing);
        EXPECT_TRUE(state->deduzEzuruLengthPendingPairs().empty());
        EXPECT_TRUE(state->deduzEzuruLengthResolutions().empty());
        EXPECT_FALSE(state->activeDeduzEzuruLengthEntry().has_value());
        EXPECT_EQ(state->deduzEzuruPairsPreparing().size(), releasing ? 1u : 2u);
    }
}

TEST(DropZoneSelection, QueriesOfKeptSiblingsAndStemRoles) {
    auto state = makeState();
    EXPECT_FALSE(state->keptAudioURL("/w/a.wav").has_value());
    MatchResult result;
    result.ignoredAudioSiblings = {IgnoredAudioSibling{"/w/a.wav", "/w/a_v2.wav"}};
    state->deduzEzuruResult.set(result);
    EXPECT_EQ(state->keptAudioURL("/w/a.wav"), fs::path("/w/a_v2.wav"));
    EXPECT_FALSE(state->keptAudioURL("/w/b.wav").has_value());

    const AAFPreparedProjectReference project{"P", "/store/P", "N", 1, 2, "sha", "Reel"};
    const AAFPreparedProjectReference otherNonce{"P", "/store/P", "M", 1, 2, "sha", "Reel"};
    state->audioFiles.set({audioMedia("/w/main.wav")});
    state->stackSum.set(StackSumStore{{{"/w/main.wav", {"/w/dx.wav", "/w/mx.wav"}}}});
    state->preparedAAFProjects.set({{"/w/dx.wav", {project, "dialogue"}},
                                    {"/w/mx.wav", {otherNonce, "music"}},
                                    {"/w/gone.wav", {project, "effects"}}});
    EXPECT_EQ(state->stemRolesInWorkspace(project), std::set<std::string>{"dialogue"});
}

TEST(DropZoneSelection, RevealShowsSourcesOfProxiesAndReportsMissingFilesWithoutATimer) {
    testing::TempDir tmp;
    const fs::path source = tmp / "L.wav";
    testing::writeText(source, "x");
    MultiMonoStellvertreter::registrieren(tmp / "proxy.wav", {source, tmp / "R.wav"});
    auto state = makeState();
    std::vector<std::vector<fs::path>> revealed;
    state->undoSurroundings.revealInFileManager = [&](const std::vector<fs::path>& urls) { revealed.push_back(urls); };

    state->revealFilesInFinder({});
    state->revealFilesInFinder({tmp / "proxy.wav", tmp / "moved.wav"});
    ASSERT_EQ(revealed.size(), 1u);
    EXPECT_EQ(revealed[0], std::vector<fs::path>{source});
    EXPECT_FALSE(state->notice().has_value());

    state->revealFilesInFinder({tmp / "moved.wav"});
    EXPECT_EQ(revealed.size(), 1u);
    ASSERT_TRUE(state->notice().has_value());
    EXPECT_FALSE(state->notice()->isEmpty());
    EXPECT_FALSE(state->noticeTask()) << "this notice stays until replaced";
    MultiMonoStellvertreter::unregister(tmp / "proxy.wav");
}

// ---- Removing pictures and promoting stacks

TEST(MediaRemoval, PromotionPassesOverTracksThatHeadStacksOfTheirOwn) {
    testing::TempDir tmp;
    const fs::path m = tmp / "m.wav", a = tmp / "a.wav", b = tmp / "b.wav", c = tmp / "c.wav";
    auto state = makeState();
    state->audioFiles.set({audioMedia(m), audioMedia(tmp / "z.wav")});
    state->stackSum.set(StackSumStore{{{m, {a, b, c}}, {a, {tmp / "own.wav"}}}});
    state->processedAudioURLs.set({m});

    EXPECT_TRUE(state->promoteFirstAdditionalTrack(m).empty());
    const auto structure = state->captureBestandStruktur();
    EXPECT_EQ(structure.audioFiles, (std::vector<fs::path>{m, b, tmp / "z.wav"}));
    EXPECT_FALSE(structure.stacks.contains(m));
    EXPECT_EQ(structure.stacks.at(b), (std::vector<fs::path>{a, c}));
    EXPECT_TRUE(state->processedAudioURLs().empty());
    EXPECT_TRUE(state->audioFiles()[1].isLoading);
    EXPECT_EQ(state->focusedAudioEntry(), AudioEntryIdentity::main(b));

    // No stack: nothing. No row for the removed track: the promoted track and its stack leave.
    EXPECT_TRUE(state->promoteFirstAdditionalTrack(tmp / "none.wav").empty());
    state->stackSum.set(StackSumStore{{{tmp / "unlisted.wav", {c, a}}}});
    EXPECT_EQ(state->promoteFirstAdditionalTrack(tmp / "unlisted.wav"), (std::vector<fs::path>{c, a}));
    EXPECT_TRUE(state->stackSum().stacks.empty());
    // Every track taken elsewhere: all of them leave.
    state->stackSum.set(StackSumStore{{{m, {a}}, {b, {a}}}});
    EXPECT_EQ(state->promoteFirstAdditionalTrack(m), std::vector<fs::path>{a});
    spinUntil([&] { return state->sessionTasks().empty(); }, std::chrono::seconds(5));
}

TEST(MediaRemoval, PicturesLeaveWithTheirAnalysisAndMatchingEndsWithTheLastOne) {
    auto state = makeState();
    int releasePasses = 0;
    state->hooks.releaseUnreferencedWorkFiles = [&](AppState&) { ++releasePasses; };
    const MediaFile ref = mediaFile("/w/ref.mov", 25.0);
    const MediaFile extra = mediaFile("/w/x.mov", 24.0);
    state->referenceVideo.set(ref);
    state->extraVideos.set({extra, mediaFile("/w/y.mov", 25.0), extra});
    state->processedVideoURLs.set({"/w/ref.mov", "/w/x.mov"});
    state->blackLeadInFrames.set({{"/w/ref.mov", 3}, {"/w/x.mov", 2}});
    state->audioEdgeTrims.set({{"/w/x.mov", EdgeTrims{}}});
    state->contentHashScheduled.set({"/w/x.mov"});
    MatchResult result;
    result.pairs = {MatchPair{"/w/a.wav", "/w/ref.mov"}};
    state->deduzEzuruResult.set(result);
    state->deduzEzuruSettledPairs.set(result.pairs);
    state->selectedVideoURLs.set({"/w/y.mov"});

    state->removeExtraVideo(extra);
    EXPECT_EQ(state->extraVideos().size(), 1u) << "both entries with the id go";
    EXPECT_TRUE(state->processedVideoURLs().contains("/w/x.mov"));
    EXPECT_FALSE(state->blackLeadInFrames().contains("/w/x.mov"));
    EXPECT_TRUE(state->audioEdgeTrims().empty());
    EXPECT_TRUE(state->contentHashScheduled().empty());
    EXPECT_EQ(AppState::publishedCommonVideoFrameRate(), 25.0);

    state->removeReferenceVideo();
    EXPECT_FALSE(state->referenceVideo().has_value());
    EXPECT_FALSE(state->processedVideoURLs().contains("/w/ref.mov"));
    EXPECT_FALSE(state->blackLeadInFrames().contains("/w/ref.mov"));
    EXPECT_FALSE(state->deduzEzuruResult().has_value()) << "no matching picture is left";
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    state->removeReferenceVideo();
    EXPECT_EQ(releasePasses, 3);
}

}  // namespace
}  // namespace tarvello
