// The inspector's action that removes what matching left open: sound without a
// picture, pictures without sound and superseded pictures, in one go.
#include <gtest/gtest.h>

#include "MatchReviewFixture.h"
#include "Tarvello/App/State/MediaListLookup.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

// Counts how often the state asks for unused work files to be released. The tests below fill
// lists, result, pairs and selections by hand, call the action once per situation and read
// everything back from the state, so no matching pass has to run first.
class ClearOpenItems : public testing::MatchReviewFixture {
public:
    int releases = 0;
    void SetUp() override {
        // The base set-up has to come first: the next line dereferences state, which this class
        // never creates itself.
        MatchReviewFixture::SetUp();
        state->hooks.releaseUnreferencedWorkFiles = [this](AppState&) { ++releases; };
    }
};

TEST_F(ClearOpenItems, WithoutAResultOnlyWorkFilesAreReleased) {
    list({{"A.mov", 30.0}, {"B.mov", 20.0}}, {{"A_mix.wav", 30.0}});
    state->showInspector.set(true);
    // With no result set, nothing is known to be open. Both pictures stay although neither has a
    // pair, and the inspector is not closed.
    state->clearOpenDeduzEzuruItems();
    EXPECT_EQ(releases, 1);
    EXPECT_EQ(state->deduzEzuruVideos().size(), 2u);
    EXPECT_TRUE(state->showInspector());
}

TEST_F(ClearOpenItems, OpenFilesLeaveAndMatchingGoesOnWithTwoPictures) {
    list({{"A.mov", 30.0}, {"B.mov", 20.0}, {"C.mov", 45.0}},
         {{"A_mix.wav", 30.0}, {"B_mix.wav", 20.0}, {"Stray_mix.wav", 7.0}});
    const fs::path stray = url("Stray_mix.wav"), track = file("Stray_fx.wav");
    // The lengths make the case: 30 s and 20 s each have a take and a picture, while the 7 s stray
    // fits none of 30, 20 and 45, and the 45 s picture has no take.
    const MatchPair a{url("A_mix.wav"), url("A.mov")}, b{url("B_mix.wav"), url("B.mov")};
    MatchResult result;
    result.pairs = {a, b};
    result.unmatchedAudio = {UnmatchedAudio{stray, {UnmatchedReason::NoLengthMatch{}}, {}, {}, {}}};
    result.videosWithoutAudio = {url("C.mov")};
    state->deduzEzuruResult.set(result);
    // Only a is settled; b is merely paired in the result. The check for exactly {a} further down
    // shows that clearing does not settle b on the way.
    state->deduzEzuruSettledPairs.set({a});
    state->deduzEzuruRejectedPairs.set({{stray, url("A.mov")}});
    state->deduzEzuruManuallyUnassignedAudio.set({stray});
    state->stackSum.modify([&](StackSumStore& store) { store.stacks[stray] = {track}; });
    // One selected file leaves and one stays, so the check can tell a pruned selection from one
    // that was emptied.
    state->selectedAudioURLs.set({stray, a.audioURL});
    state->selectedVideoURLs.set({url("C.mov")});
    state->deduzEzuruRetryStep.set(3);
    state->showInspector.set(true);
    state->skippedMonoFiles.set({url("mono.wav")});

    state->clearOpenDeduzEzuruItems();
    EXPECT_EQ(testing::listedURLs(state->audioFiles()), (std::vector<fs::path>{a.audioURL, b.audioURL}));
    EXPECT_EQ(testing::listedURLs(state->deduzEzuruVideos()), (std::vector<fs::path>{url("A.mov"), url("B.mov")}));
    EXPECT_FALSE(state->stackSum().stacks.contains(stray)) << "the open file's stack goes with it";
    EXPECT_EQ(state->selectedAudioURLs(), (std::set<fs::path>{a.audioURL}));
    EXPECT_TRUE(state->selectedVideoURLs().empty());
    EXPECT_TRUE(state->deduzEzuruManuallyUnassignedAudio().empty());
    EXPECT_FALSE(state->deduzEzuruResult());
    EXPECT_EQ(state->deduzEzuruRetryStep(), 0);
    EXPECT_EQ(state->deduzEzuruSettledPairs(), std::vector<MatchPair>{a}) << "two pictures keep their pair state";
    // The rejected pair survives although its audio has just left the list.
    EXPECT_EQ(state->deduzEzuruRejectedPairs().size(), 1u);
    EXPECT_TRUE(state->showInspector()) << "skipped mono files keep the inspector";
    EXPECT_GE(releases, 1);
    EXPECT_TRUE(state->undoStack().empty()) << "no undo step";
}

// The number of pictures left decides the outcome. Above, three less C.mov leaves two and matching
// goes on; here two less the superseded Spot_v1 leaves one, which moves from the matching list to
// the reference.
TEST_F(ClearOpenItems, OnePictureLeftEndsMatchingAndStaysAsTheReference) {
    list({{"Spot_v1.mov", 30.0}, {"Spot_v2.mov", 30.0}}, {{"Spot_mix.wav", 30.0}});
    const MatchPair kept{url("Spot_mix.wav"), url("Spot_v2.mov")};
    MatchResult result;
    result.pairs = {kept};
    result.supersededVideos = {SupersededVideo{url("Spot_v1.mov"), url("Spot_v2.mov"), ""}};
    state->deduzEzuruResult.set(result);
    state->deduzEzuruSettledPairs.set({kept});
    state->oneToManyDeduzEzuruPairs.set({kept});
    state->deduzEzuruRejectedPairs.set({{kept.audioURL, url("Spot_v1.mov")}});
    state->isDeduzEzuruPaused.set(true);
    state->showInspector.set(true);

    state->clearOpenDeduzEzuruItems();
    EXPECT_TRUE(state->deduzEzuruVideos().empty());
    // Asserted, because the next line dereferences the optional.
    ASSERT_TRUE(state->referenceVideo());
    EXPECT_EQ(state->referenceVideo()->url(), url("Spot_v2.mov"));
    EXPECT_TRUE(state->deduzEzuruSettledPairs().empty());
    EXPECT_TRUE(state->oneToManyDeduzEzuruPairs().empty());
    EXPECT_TRUE(state->deduzEzuruRejectedPairs().empty());
    EXPECT_FALSE(state->isDeduzEzuruPaused());
    EXPECT_EQ(testing::listedURLs(state->audioFiles()), std::vector<fs::path>{kept.audioURL});
    EXPECT_FALSE(state->showInspector());

    // Nothing left at all: matching ends and the audio selection is cleared.
    list({{"X.mov", 30.0}, {"Y.mov", 30.0}}, {{"Z_mix.wav", 9.0}});
    // Spot_v2 became the reference in the first half. It is taken out by hand so that the last
    // reference check speaks for this call alone.
    state->referenceVideo.set(std::nullopt);
    MatchResult open;
    open.unmatchedAudio = {UnmatchedAudio{url("Z_mix.wav"), {UnmatchedReason::NoLengthMatch{}}, {}, {}, {}}};
    open.videosWithoutAudio = {url("X.mov"), url("Y.mov")};
    state->deduzEzuruResult.set(open);
    state->selectedAudioURLs.set({url("Z_mix.wav")});
    state->clearOpenDeduzEzuruItems();
    EXPECT_TRUE(state->deduzEzuruVideos().empty());
    EXPECT_TRUE(state->audioFiles().empty());
    EXPECT_FALSE(state->referenceVideo());
    EXPECT_TRUE(state->selectedAudioURLs().empty());
}

}  // namespace
}  // namespace tarvello
