/*
 * Drives AppState's matching side through its public setters and checks what follows from them:
 * the derived maps, the evidence index, the suggestion revision, the active selection and the
 * resolve schedule. Storing a result in deduzEzuruResult is the central event, since the setter
 * itself runs the follow-up that the tests then read back. Tests that need a state start from a
 * fresh makeState(), so no caches or notifications carry over, while merging, dropping pairs and
 * sorting are static functions tested on plain values. Where notifications matter, a ChangeCounter
 * is attached or reset after the seeding, because seeding notifies too.
 */
#include <gtest/gtest.h>

#include "App/AppStateTestFixture.h"

namespace tarvello {
namespace {

using testing::audioMedia;
using testing::ChangeCounter;
using testing::makeState;
using testing::mediaFile;

// AV and BV share the picture, AV and AW share the audio, so these three cover both one picture
// with two audios and one audio with two pictures.
const MatchPair AV{"/A.wav", "/V.mov"};
const MatchPair BV{"/B.wav", "/V.mov"};
const MatchPair AW{"/A.wav", "/W.mov"};

// Everything but the kind is fixed, so evidence built here differs from other evidence built here
// through its kind alone.
MatchEvidence evidence(MatchEvidenceKind kind) { return MatchEvidence{kind, MatchEvidenceState::supports, "d", false}; }

TEST(AppStateMatchingTest, ResultFollowUpDerivesMapsIndexAndRevision) {
    auto state = makeState();
    MatchResult result;
    // AV is listed twice on purpose. The single-audio map keeps the first audio of /V.mov, and the
    // list map holds /A.wav once, in order of first appearance.
    result.pairs = {AV, BV, AV};
    // Evidence exists for BV alone. That separates the index's parts: allPairs takes both pairs
    // from the result, while orderedPairs, displayedPairs and byAudio cover just the pair with
    // evidence.
    result.pairEvidence[BV] = {evidence(MatchEvidenceKind::name)};
    state->nearestCandidateSuggestionCache["/C.wav"] = std::nullopt;
    state->deduzEzuruResult.set(result);

    EXPECT_EQ(state->deduzEzuruAudioURLs().at("/V.mov"), "/A.wav");
    EXPECT_EQ(state->deduzEzuruAudioURLLists().at("/V.mov"), (std::vector<std::filesystem::path>{"/A.wav", "/B.wav"}));
    const auto& index = state->assignmentEvidenceIndex();
    EXPECT_EQ(index.allPairs, (AppState::PairSet{AV, BV}));
    EXPECT_EQ(index.orderedPairs, std::vector<MatchPair>{BV});
    EXPECT_EQ(index.displayedPairs, AppState::PairSet{BV});
    EXPECT_EQ(index.byAudio.size(), 1u);
    EXPECT_TRUE(state->nearestCandidateSuggestionCache.empty());
    EXPECT_EQ(state->deduzEzuruSuggestionRevision(), 1u);

    // An equal result: silent for the result and the derived values, but the cache and revision move on.
    ChangeCounter changes(*state);
    // The first result emptied this cache, so it needs a new entry; otherwise the emptiness check
    // below would pass without the follow-up having run.
    state->nearestCandidateSuggestionCache["/C.wav"] = std::nullopt;
    state->deduzEzuruResult.set(result);
    EXPECT_EQ(changes["deduzEzuruResult"], 0);
    EXPECT_EQ(changes["deduzEzuruAudioURLs"], 0);
    EXPECT_EQ(changes["assignmentEvidenceIndex"], 0);
    EXPECT_EQ(changes["deduzEzuruSuggestionRevision"], 1);
    EXPECT_TRUE(state->nearestCandidateSuggestionCache.empty());

    // Absent: everything derived is empty.
    state->deduzEzuruResult.set(std::nullopt);
    EXPECT_TRUE(state->deduzEzuruAudioURLs().empty());
    EXPECT_TRUE(state->deduzEzuruAudioURLLists().empty());
    EXPECT_EQ(state->assignmentEvidenceIndex(), AssignmentEvidenceIndex{});
    // The revision counts calls to set, not real changes: 1 for the first result, 2 for the equal
    // one, 3 for clearing it.
    EXPECT_EQ(state->deduzEzuruSuggestionRevision(), 3u);
}

TEST(AppStateMatchingTest, NewResultDropsAnActiveSelectionOfAVanishedPair) {
    auto state = makeState();
    state->audioFiles.set({audioMedia("/A.wav")});
    state->selectedAudioURLs.set({"/A.wav"});
    MatchResult result;
    result.pairs = {AW};
    state->deduzEzuruResult.set(result);
    state->activateAudioSelection(AudioSelectionContext{"/A.wav", std::filesystem::path("/W.mov")}, true);
    // Stops here if the activation did not take, because the checks after the next result would
    // then pass without proving anything.
    ASSERT_TRUE(state->activeAudioSelection());

    // /A.wav is still matched, now to /V.mov. What ends the selection is that its exact pair AW is
    // gone, and the stored intent goes with it.
    result.pairs = {AV};
    state->deduzEzuruResult.set(result);
    EXPECT_FALSE(state->activeAudioSelection());
    EXPECT_FALSE(state->audioSelectionIntent());

    // A selection without a picture survives any result.
    state->activateAudioSelection(AudioSelectionContext{"/A.wav", std::nullopt}, false);
    state->deduzEzuruResult.set(MatchResult{});
    EXPECT_TRUE(state->activeAudioSelection());
}

// A truth table for three predicates that are easy to mix up. Busy needs matching videos, no
// pause, and loading audio or a running lead-in analysis. Working also covers a pending debounce.
// Settled looks at the inputs: a pending debounce leaves them settled, while audio that is still
// loading keeps them unsettled even when paused.
TEST(AppStateMatchingTest, BusyWorkingAndSettledPredicates) {
    struct Case {
        const char* name;
        bool videos, paused, audioLoading, debounce;
        std::int64_t blackLead;
        bool busy, working, settled;
    };
    const Case cases[] = {
        {"no matching videos", false, false, true, false, 0, false, false, false},
        {"paused while loading", true, true, true, false, 0, false, false, false},
        {"audio loading", true, false, true, false, 0, true, true, false},
        {"lead-in analysis running", true, false, false, false, 1, true, true, false},
        {"debounce pending", true, false, false, true, 0, false, true, true},
        {"idle", true, false, false, false, 0, false, false, true},
    };
    for (const auto& c : cases) {
        auto state = makeState();
        if (c.videos) state->deduzEzuruVideos.set({mediaFile("/V.mov", 25.0)});
        state->isDeduzEzuruPaused.set(c.paused);
        state->audioFiles.set({audioMedia("/A.wav", c.audioLoading)});
        state->blackLeadAnalysisCount.set(c.blackLead);
        // A handle that nobody has cancelled is enough to count as a pending debounce; no real
        // timer is needed.
        if (c.debounce) state->deduzEzuruResolveDebounce.set(std::make_shared<TaskHandle>());
        EXPECT_EQ(state->isDeduzEzuruBusy(), c.busy) << c.name;
        EXPECT_EQ(state->isDeduzEzuruWorking(), c.working) << c.name;
        EXPECT_EQ(state->deduzEzuruInputsSettled(), c.settled) << c.name;
    }
    // A cancelled debounce no longer counts as work.
    auto state = makeState();
    state->deduzEzuruVideos.set({mediaFile("/V.mov", 25.0)});
    auto task = std::make_shared<TaskHandle>();
    task->cancel();
    state->deduzEzuruResolveDebounce.set(task);
    EXPECT_FALSE(state->isDeduzEzuruWorking());
}

// Scheduling has three outcomes: nothing without matching videos, a queued flag while a pass is in
// flight, and otherwise a debounce task that replaces the one before it.
TEST(AppStateMatchingTest, ScheduleResolveQueuesWhileAPassRuns) {
    auto state = makeState();
    state->scheduleDeduzEzuruResolve();
    EXPECT_FALSE(state->deduzEzuruResolveDebounce());  // no matching videos
    state->deduzEzuruVideos.set({mediaFile("/V.mov", 25.0)});
    state->deduzEzuruResolveInFlight.set(true);
    state->scheduleDeduzEzuruResolve();
    EXPECT_TRUE(state->deduzEzuruResolveQueued());
    EXPECT_FALSE(state->deduzEzuruResolveDebounce());

    state->deduzEzuruResolveInFlight.set(false);
    int passes = 0;
    // The hook stands in for the real resolve pass, so the test counts how often the debounce
    // fires without doing any matching.
    state->hooks.resolveDeduzEzuru = [&](AppState&) { ++passes; };
    state->scheduleDeduzEzuruResolve();
    // Keeps its own handle to the first debounce, since the next call puts another task in its
    // place and the cancellation could not be checked afterwards.
    auto first = state->deduzEzuruResolveDebounce();
    state->scheduleDeduzEzuruResolve();
    EXPECT_TRUE(first->isCancelled());
    ASSERT_TRUE(testing::spinUntil([&] { return passes > 0; }));
    // The condition is never true, so this simply lets 250 ms go by. A second pass, for instance
    // from the cancelled first debounce, would show up in that time.
    testing::spinUntil([] { return false; }, std::chrono::milliseconds(250));
    EXPECT_EQ(passes, 1);
}

TEST(AppStateMatchingTest, MergeRetryPairDetails) {
    MatchResult current;
    // Being listed as unmatched is what marks /B.wav as evaluated again. The evidence of BV is
    // therefore dropped even when the retry brings nothing, while AV stays because /A.wav is not
    // listed.
    current.unmatchedAudio = {UnmatchedAudio{"/B.wav", {}, {}, {}, {}}};
    current.pairConfidence = {{AV, MatchConfidence::low}};
    current.pairAudioOffsets = {{AV, 1.0}};
    current.pairEvidence = {{AV, {evidence(MatchEvidenceKind::name)}}, {BV, {evidence(MatchEvidenceKind::duration)}}};

    // An empty retry still removes the evidence of the audio it evaluated again.
    MatchResult merged = current;
    AppState::mergeRetryPairDetails(merged, MatchResult{});
    EXPECT_FALSE(merged.pairEvidence.contains(BV));
    EXPECT_TRUE(merged.pairEvidence.contains(AV));
    EXPECT_EQ(merged.pairConfidence, current.pairConfidence);

    MatchResult retry;
    retry.pairConfidence = {{AV, MatchConfidence::high}};
    retry.pairAudioOffsets = {{AV, 2.5}};
    retry.pairEvidence = {{AV, {evidence(MatchEvidenceKind::version)}}};
    // The merge changes its first argument in place, so the second scenario starts again from an
    // untouched copy.
    merged = current;
    AppState::mergeRetryPairDetails(merged, retry);
    EXPECT_EQ(merged.pairConfidence.at(AV), MatchConfidence::high);
    EXPECT_EQ(merged.pairAudioOffsets.at(AV), 2.5);
    // The retry's evidence replaces the old list instead of being appended: {name} becomes
    // {version}, just as the offset goes from 1.0 to 2.5.
    EXPECT_EQ(merged.pairEvidence.at(AV), std::vector<MatchEvidence>{evidence(MatchEvidenceKind::version)});
}

// A pair is dropped as soon as either side is among the removed files: /W.mov takes AW away by its
// picture, /B.wav takes BV away by its audio. An empty set of removed files returns the pairs
// unchanged.
TEST(AppStateMatchingTest, DropPairsOfRemovedFilesAndURLTextOrder) {
    const AppState::PairSet pairs{AV, BV, AW};
    EXPECT_EQ(AppState::dropPairsOfRemovedFiles(pairs, {}), pairs);
    EXPECT_EQ(AppState::dropPairsOfRemovedFiles(pairs, {"/W.mov"}), (AppState::PairSet{AV, BV}));
    EXPECT_EQ(AppState::dropPairsOfRemovedFiles(pairs, {"/B.wav"}), (AppState::PairSet{AV, AW}));

    // Code-point order: upper case first; equal texts keep their order.
    const auto lower = mediaFile("/clip.mov"), upper = mediaFile("/Clip.mov"), again = mediaFile("/clip.mov");
    const auto sorted = AppState::sortedByURLText({lower, again, upper});
    // Must stop the test on a wrong size, because indexing past the end of the vector below would
    // be undefined behaviour.
    ASSERT_EQ(sorted.size(), 3u);
    EXPECT_EQ(sorted[0], upper);
    EXPECT_EQ(sorted[1], lower);
    EXPECT_EQ(sorted[2], again);
}

// Forgetting a file cleans up what is keyed by it as audio. Entries that mention it in another
// role stay, as do probes already in flight, and the pruned result is stored back rather than
// cleared.
TEST(AppStateMatchingTest, ForgetFilesDropsTheAudioSideOnly) {
    auto state = makeState();
    ChangeCounter changes(*state);
    state->forgetFiles({});
    EXPECT_EQ(changes.total(), 0);

    state->audioSignatures.modify([](auto& m) { m["/A.wav"] = {}; });
    state->audioEdgeTrims.modify([](auto& m) { m["/A.wav"] = {}; });
    state->inputBookmarks.modify([](auto& m) { m["/A.wav"] = {1}; });
    state->audioSemanticSummaries.modify([](auto& m) { m["/A.wav"] = {}; });
    state->fingerprintProbesInFlight.set({"/A.wav"});
    state->displayLoudnessAttempted.insert("/A.wav");
    // The second pair has a different audio and a picture whose path merely begins like the
    // forgotten one. It has to survive, which leaves one settled pair.
    state->deduzEzuruSettledPairs.set({AV, MatchPair{"/C.wav", "/A-video.mov"}});
    state->oneToManyDeduzEzuruPairs.set({AV, BV});
    state->versionAutomationDeduzEzuruPairs.set({BV});
    state->deduzEzuruManuallyUnassignedAudio.set({"/A.wav"});
    MatchResult result;
    result.pairs = {AV, BV};
    result.unmatchedAudio = {UnmatchedAudio{"/A.wav", {}, {}, {}, {}}};
    // The same path appears once on each side of a sibling entry. Only the entry that has it first
    // is removed, so {/D.wav, /A.wav} remains.
    result.ignoredAudioSiblings = {IgnoredAudioSibling{"/A.wav", "/B.wav"}, IgnoredAudioSibling{"/D.wav", "/A.wav"}};
    result.pairConfidence = {{AV, MatchConfidence::high}, {BV, MatchConfidence::low}};
    result.pairEvidence = {{AV, {}}};
    result.pairAudioOffsets = {{AV, 1.0}};
    state->deduzEzuruResult.set(result);
    changes.reset();

    state->forgetFiles({"/A.wav"});
    EXPECT_TRUE(state->audioSignatures().empty());
    EXPECT_TRUE(state->audioEdgeTrims().empty());
    EXPECT_TRUE(state->inputBookmarks().empty());
    EXPECT_TRUE(state->audioSemanticSummaries().empty());
    EXPECT_TRUE(state->displayLoudnessAttempted.empty());
    EXPECT_EQ(state->fingerprintProbesInFlight(), AppState::PathSet{"/A.wav"});
    EXPECT_EQ(state->deduzEzuruSettledPairs().size(), 1u);
    EXPECT_EQ(state->oneToManyDeduzEzuruPairs(), AppState::PairSet{BV});
    // This set holds BV alone, so nothing is removed from it and its observers are not notified.
    EXPECT_EQ(changes["versionAutomationDeduzEzuruPairs"], 0);
    EXPECT_TRUE(state->deduzEzuruManuallyUnassignedAudio().empty());
    const auto& after = *state->deduzEzuruResult();
    EXPECT_EQ(after.pairs, std::vector<MatchPair>{BV});
    EXPECT_TRUE(after.unmatchedAudio.empty());
    EXPECT_EQ(after.ignoredAudioSiblings, (std::vector<IgnoredAudioSibling>{{"/D.wav", "/A.wav"}}));
    EXPECT_FALSE(after.pairConfidence.contains(AV));
    // Of the per-pair maps, the confidences lose AV but evidence and offsets keep it. Code reading
    // those two must not take their keys for the list of current pairs.
    EXPECT_TRUE(after.pairEvidence.contains(AV));
    EXPECT_TRUE(after.pairAudioOffsets.contains(AV));

    // A URL in no cache still notifies each observed cache once; all pairs gone leaves an empty result.
    changes.reset();
    state->forgetFiles({"/B.wav"});
    EXPECT_EQ(changes["audioSignatures"], 1);
    EXPECT_EQ(changes["semanticProbeGeneration"], 1);
    EXPECT_EQ(changes["deduzEzuruSettledPairs"], 1);
    // BV was the last pair, yet the result stays present with an empty list. Observers can thus
    // tell "nothing matched" from "no result".
    ASSERT_TRUE(state->deduzEzuruResult());
    EXPECT_TRUE(state->deduzEzuruResult()->pairs.empty());
}

}  // namespace
}  // namespace tarvello
