/*
 * Checks what replacing one audio path by another does to the matching state that refers to it.
 * Collections are filled directly, the replacement is called once, and then values, change
 * notifications and the suggestion revision are compared. No media files are needed, as the paths
 * serve only as keys.
 */
#include <gtest/gtest.h>

#include "AppStateTestFixture.h"

namespace tarvello {
namespace {

using testing::ChangeCounter;
using testing::makeState;
namespace fs = std::filesystem;

TEST(MatchingInputs, RewritingAnAbsentURLNotifiesOnlyTheURLSetsAndTheResult) {
    auto state = makeState();
    const fs::path a = "/m/a.wav", v = "/m/v.mov";
    state->processedAudioURLs.set({a});
    state->deduzEzuruSettledPairs.set({{a, v}});
    state->deduzEzuruRejectedPairs.set({{a, v}});
    MatchResult result;
    result.pairs = {{a, v}};
    state->deduzEzuruResult.set(result);
    // Read after the result is set, so that only the replacement below can account for a higher
    // revision.
    const auto revision = state->deduzEzuruSuggestionRevision();

    // Created after the setup, so the setup's own changes aren't counted.
    ChangeCounter changes(*state);
    state->replaceAudioURLInDeduzEzuruState("/m/nowhere.wav", "/m/new.wav");
    for (const char* name : {"processedAudioURLs", "deduzEzuruManuallyUnassignedAudio", "pendingCompletedAudio"})
        EXPECT_EQ(changes[name], 1) << name;
    for (const char* name : {"deduzEzuruSettledPairs", "deduzEzuruProcessedPairs", "oneToManyDeduzEzuruPairs",
                             "versionAutomationDeduzEzuruPairs", "deduzEzuruRejectedPairs",
                             "pendingCompletedDeduzEzuruPairs", "deduzEzuruResult"})
        EXPECT_EQ(changes[name], 0) << name;
    EXPECT_EQ(state->processedAudioURLs(), AppState::PathSet{a});
    EXPECT_EQ(state->deduzEzuruResult()->pairs, result.pairs);
    EXPECT_GT(state->deduzEzuruSuggestionRevision(), revision) << "the result's follow-up still runs";
}

// Rewriting the old path gives a pair that is already present. The set merges the two, while the
// settled list is a vector and keeps both entries in their places.
TEST(MatchingInputs, RewrittenPairsCollapseInSetsButNotInTheSettledList) {
    auto state = makeState();
    const fs::path oldURL = "/m/old.wav", newURL = "/m/new.wav", v = "/m/v.mov";
    state->deduzEzuruProcessedPairs.set({{oldURL, v}, {newURL, v}});
    state->deduzEzuruSettledPairs.set({{oldURL, v}, {newURL, v}});
    state->replaceAudioURLInDeduzEzuruState(oldURL, newURL);
    EXPECT_EQ(state->deduzEzuruProcessedPairs(), (AppState::PairSet{{newURL, v}}));
    EXPECT_EQ(state->deduzEzuruSettledPairs(), (std::vector<MatchPair>{{newURL, v}, {newURL, v}}));
}

}  // namespace
}  // namespace tarvello
