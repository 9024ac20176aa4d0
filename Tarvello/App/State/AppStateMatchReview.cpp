/*
 * Carries out the user's edits to the matching: taking pairs apart, removing audio, and pausing,
 * resuming or ending the automatic assignment. An unassignment first updates the pair sets, then
 * patches the stored result so that it is right at once, and finally schedules a full resolve.
 * Pausing works the other way round: the current proposals are first frozen into the settled
 * pairs, because the result built during a pause draws on the settled and held pairs alone.
 */
#include <algorithm>
#include <chrono>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"

namespace tarvello {

namespace {

bool reviewPairsName(const std::vector<MatchPair>& pairs, const std::function<bool(const MatchPair&)>& test) {
    return std::any_of(pairs.begin(), pairs.end(), test);
}

// Appends the result's pairs that are not settled yet, in the result's order;
// a pair in doubt stays the user's to settle, held on its picture as it is.
void freezeProposedPairs(AppState& state) {
    const auto& result = state.deduzEzuruResult();
    if (!result) return;
    // Worked on as a copy and written back once at the end, so the settled pairs change in a
    // single step.
    std::vector<MatchPair> settled = state.deduzEzuruSettledPairs();
    AppState::HeldPairsInDoubt held;
    for (const MatchPair& pair : result->pairs) {
        if (std::find(settled.begin(), settled.end(), pair) != settled.end()) continue;
        if (!state.isDeduzEzuruPairInDoubt(pair)) {
            settled.push_back(pair);
            continue;
        }
        held.pairs.push_back(pair);
        // Confidence may be missing and is then left out, but evidence must exist for a pair in
        // doubt: the at() below throws if there is none.
        if (const auto confidence = result->pairConfidence.find(pair); confidence != result->pairConfidence.end())
            held.confidence.emplace(pair, confidence->second);
        held.evidence.emplace(pair, result->pairEvidence.at(pair));
    }
    // Replaces whatever an earlier freeze held. pausedDeduzEzuruResult puts these pairs back on
    // their pictures unless the user has since rejected, unassigned or otherwise settled them.
    state.heldPairsInDoubt = std::move(held);
    state.deduzEzuruSettledPairs.set(std::move(settled));
}

}  // namespace

// Changing the shared rules also outdates a resolve in flight, which compares them before it
// accepts its answer.
void AppState::learnDeduzEzuruDecision(LearnedRule::Art art, const Path& audioURL, const Path& videoURL) {
    auto delta = DeduzEzuruLernspeicher::shared().learn(art, audioURL, videoURL, std::chrono::system_clock::now());
    // Outside an undo step the rule is learned all the same, but nothing can take it back.
    if (delta && lernDeltaCollector) lernDeltaCollector->push_back(std::move(*delta));
}

// Editable means that the pair is in the current result and has not been processed yet.
bool AppState::isDeduzEzuruPairEditable(const Path& audioURL, const Path& videoURL) const {
    const MatchPair pair{audioURL, videoURL};
    if (deduzEzuruVideos().empty() || deduzEzuruProcessedPairs().contains(pair)) return false;
    const auto& result = deduzEzuruResult();
    if (!result) return false;
    const auto& lookup = pairLookup();
    const auto positions = lookup.pairsByAudio.find(audioURL);
    if (positions == lookup.pairsByAudio.end()) return false;
    // The lookup holds positions in the result's pair list, so it has to belong to this very
    // result. One audio file can have several pictures, hence the search through all its
    // positions.
    return std::any_of(positions->second.begin(), positions->second.end(),
                       [&](std::size_t i) { return result->pairs[i] == pair; });
}

// Opens no undo step of its own, unlike unassignAllDeduzEzuruPairs. The checks before each modify
// leave a set untouched when it does not hold the pair.
void AppState::unassignDeduzEzuruPair(const Path& audioURL, const Path& videoURL) {
    if (!isDeduzEzuruPairEditable(audioURL, videoURL)) return;
    const MatchPair pair{audioURL, videoURL};
    const auto& settled = deduzEzuruSettledPairs();
    if (std::find(settled.begin(), settled.end(), pair) != settled.end())
        deduzEzuruSettledPairs.modify([&](std::vector<MatchPair>& pairs) { std::erase(pairs, pair); });
    if (oneToManyDeduzEzuruPairs().contains(pair))
        oneToManyDeduzEzuruPairs.modify([&](PairSet& pairs) { pairs.erase(pair); });
    if (versionAutomationDeduzEzuruPairs().contains(pair))
        versionAutomationDeduzEzuruPairs.modify([&](PairSet& pairs) { pairs.erase(pair); });
    // An audio file that keeps another settled picture is not left without one.
    if (!reviewPairsName(deduzEzuruSettledPairs(), [&](const MatchPair& p) { return p.audioURL == audioURL; }))
        deduzEzuruManuallyUnassignedAudio.modify([&](PathSet& urls) { urls.insert(audioURL); });
    // Matching runs receive the rejected pairs, so the resolve scheduled below knows that this one
    // was turned down.
    deduzEzuruRejectedPairs.modify([&](PairSet& pairs) { pairs.insert(pair); });
    // Has to come before the recompute, which erases the pair's confidence entry; afterwards
    // nothing would be learned.
    if (deduzEzuruResult()->pairConfidence.contains(pair))
        learnDeduzEzuruDecision(LearnedRule::Art::aufhebung, audioURL, videoURL);
    recomputeDeduzEzuruAfterEdit({pair});
    scheduleDeduzEzuruResolve();
}

// Bulk form of the unassignment; it teaches no rule. An audio file is marked as manually
// unassigned only if no settled pair is left for it: removing A with V1 while A with V2 stays
// settled does not mark A.
void AppState::applyDeduzEzuruPairEdit(const std::vector<MatchPair>& pairs) {
    for (const MatchPair& pair : pairs) {
        deduzEzuruSettledPairs.modify([&](std::vector<MatchPair>& settled) { std::erase(settled, pair); });
        oneToManyDeduzEzuruPairs.modify([&](PairSet& set) { set.erase(pair); });
        versionAutomationDeduzEzuruPairs.modify([&](PairSet& set) { set.erase(pair); });
        deduzEzuruRejectedPairs.modify([&](PairSet& set) { set.insert(pair); });
    }
    PathSet audio;
    for (const MatchPair& pair : pairs) audio.insert(pair.audioURL);
    for (const Path& url : audio)
        if (!reviewPairsName(deduzEzuruSettledPairs(), [&](const MatchPair& p) { return p.audioURL == url; }))
            deduzEzuruManuallyUnassignedAudio.modify([&](PathSet& urls) { urls.insert(url); });
    recomputeDeduzEzuruAfterEdit(pairs);
    scheduleDeduzEzuruResolve();
}

bool AppState::hasEditableDeduzEzuruPairs() const {
    const auto& result = deduzEzuruResult();
    if (!result) return false;
    return reviewPairsName(result->pairs,
                           [&](const MatchPair& p) { return isDeduzEzuruPairEditable(p.audioURL, p.videoURL); });
}

void AppState::unassignAllDeduzEzuruPairs() {
    // Collected first, since the edit replaces the result that this loop reads.
    std::vector<MatchPair> editable;
    if (const auto& result = deduzEzuruResult())
        for (const MatchPair& pair : result->pairs)
            if (isDeduzEzuruPairEditable(pair.audioURL, pair.videoURL)) editable.push_back(pair);
    // Leaves before the undo step is opened, so an edit without effect adds none. Otherwise all
    // pairs come back with a single undo.
    if (editable.empty()) return;
    performUndoable([&] { applyDeduzEzuruPairEdit(editable); });
}

// Patches a copy of the result without running the engine, so the lists are consistent before the
// scheduled resolve answers.
void AppState::recomputeDeduzEzuruAfterEdit(const std::vector<MatchPair>& removed) {
    if (removed.empty() || !deduzEzuruResult()) return;
    MatchResult result = *deduzEzuruResult();
    const PairSet gone(removed.begin(), removed.end());
    std::erase_if(result.pairs, [&](const MatchPair& pair) { return gone.contains(pair); });
    for (const MatchPair& pair : removed) result.pairConfidence.erase(pair);

    PathSet assignedAudio, assignedVideos, listedUnmatched, done;
    for (const MatchPair& pair : result.pairs) {
        assignedAudio.insert(pair.audioURL);
        assignedVideos.insert(pair.videoURL);
    }
    for (const UnmatchedAudio& unmatched : result.unmatchedAudio) listedUnmatched.insert(unmatched.audioURL);
    // In the order of the given pairs, each file once.
    for (const MatchPair& pair : removed) {
        const Path& url = pair.audioURL;
        // Audio that still has another pair is not unmatched, and a file no longer listed must not
        // reappear.
        if (assignedAudio.contains(url) || listedUnmatched.contains(url) || !listsURL(audioFiles(), url)) continue;
        result.unmatchedAudio.push_back(
            UnmatchedAudio{url, UnmatchedReason{UnmatchedReason::ManuallyUnassigned{}}, {}, {}, {}});
        listedUnmatched.insert(url);
    }
    for (const MatchPair& pair : removed) {
        const Path& url = pair.videoURL;
        const auto& without = result.videosWithoutAudio;
        // Same rule for pictures, each added once: removing A1 with V1 and A2 with V1 lists V1 a
        // single time, and not at all if a third pair still uses it.
        if (assignedVideos.contains(url) || !listsURL(deduzEzuruVideos(), url) || !done.insert(url).second ||
            std::find(without.begin(), without.end(), url) != without.end())
            continue;
        result.videosWithoutAudio.push_back(url);
    }
    deduzEzuruResult.set(std::move(result));
}

void AppState::resumeDeduzEzuru() {
    // Once the automation has been ended, resuming is refused until resetDeduzEzuruPauseIfNoChoice
    // clears that flag.
    if (!isDeduzEzuruPaused() || deduzEzuruAutomationEnded()) return;
    isDeduzEzuruPaused.set(false);
    scheduleDeduzEzuruResolve();
}

void AppState::endDeduzEzuruAutomation() {
    // Must precede the resolve: proposals not frozen by then would be missing from the paused
    // result.
    freezeProposedPairs(*this);
    deduzEzuruAutomationEnded.set(true);
    // Ending is a pause that resumeDeduzEzuru will not lift, so the resolve takes its paused
    // branch.
    isDeduzEzuruPaused.set(true);
    scheduleDeduzEzuruResolve();
}

void AppState::pauseDeduzEzuru() {
    // Without this check a second pause would freeze again and replace the pairs held in doubt.
    if (!hasDeduzEzuruChoice() || isDeduzEzuruPaused()) return;
    freezeProposedPairs(*this);
    isDeduzEzuruPaused.set(true);
    scheduleDeduzEzuruResolve();
}

void AppState::removeDeduzEzuruAudio(const Path& url) {
    stackSum.modify([&](StackSumStore& store) { store.removeStack(url); });
    audioFiles.modify([&](std::vector<MediaFile>& files) {
        std::erase_if(files, [&](const MediaFile& file) { return file.url() == url; });
    });
    // Erasing shifts the positions of the files behind it, so the index has to be marked as
    // outdated.
    audioFileIndexStale = true;
    // Drops the mark with the file, so that the same file added again later does not start out as
    // manually unassigned. Settled pairs naming it are removed by the next resolve that gets as
    // far as pruning.
    if (deduzEzuruManuallyUnassignedAudio().contains(url))
        deduzEzuruManuallyUnassignedAudio.modify([&](PathSet& urls) { urls.erase(url); });
    cancelSessionTasks({url});
    forgetFiles({url});
    refreshDeduzEzuruAfterRemoval();
}

}  // namespace tarvello
