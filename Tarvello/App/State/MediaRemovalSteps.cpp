/*
 * Takes files out of the workspace state: a main audio file's stack passes to one of its tracks,
 * and a removed video loses its cached analysis. The state sits in observed containers that are
 * changed through modify or set. Both video removals end in the same refresh, which has to run
 * after the entry is gone because it decides by what is left.
 */
#include <algorithm>

#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

// Enters modify only when the key is present, so an absent key leaves the observed value
// untouched.
template <class Map, class Key>
void eraseKey(Observed<Map>& observed, const Key& key) {
    if (observed().contains(key)) observed.modify([&](Map& map) { map.erase(key); });
}

}  // namespace

// Returns the tracks that got no row of their own, for the caller to deal with. An empty result
// means either that there was no stack, and nothing changed, or that a track was promoted.
std::vector<AppState::Path> AppState::promoteFirstAdditionalTrack(const Path& mainURL) {
    const auto found = stackSum().stacks.find(mainURL);
    if (found == stackSum().stacks.end() || found->second.empty()) return {};
    // Copied because removing the stack drops the entry that `found` points to.
    const std::vector<Path> tracks = found->second;
    stackSum.modify([&](StackSumStore& store) { store.removeStack(mainURL); });

    const auto& stacks = stackSum().stacks;
    // A track qualifies when it heads no non-empty stack and belongs to none. The main file's
    // stack must already be removed here, or each of its tracks would be found in it and none
    // could qualify.
    auto qualifies = [&](const Path& track) {
        if (auto own = stacks.find(track); own != stacks.end() && !own->second.empty()) return false;
        return std::none_of(stacks.begin(), stacks.end(), [&](const auto& stack) {
            return std::find(stack.second.begin(), stack.second.end(), track) != stack.second.end();
        });
    };
    const auto picked = std::find_if(tracks.begin(), tracks.end(), qualifies);
    if (picked == tracks.end()) return tracks;
    // The first qualifying track, not necessarily the first one: with B, C, D where B also sits in
    // another stack, C is promoted and B, D become its stack.
    const Path promoted = *picked;
    std::vector<Path> remaining;
    for (const auto& track : tracks)
        if (track != promoted) remaining.push_back(track);
    if (!remaining.empty()) stackSum.modify([&](StackSumStore& store) { store.stacks[promoted] = remaining; });

    eraseKey(processedAudioURLs, mainURL);
    const auto& files = audioFiles();
    const auto row = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == mainURL; });
    const bool listed = std::any_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == promoted; });
    // Without the main file's row there is no position to insert at, and a track already listed
    // would get a second row. The stack stored above is then taken back, and the track leaves
    // together with it.
    if (row == files.end() || listed) {
        std::vector<Path> leaving{promoted};
        std::vector<Path> stack;
        stackSum.modify([&](StackSumStore& store) { stack = store.removeStack(promoted); });
        leaving.insert(leaving.end(), stack.begin(), stack.end());
        return leaving;
    }
    // Kept as an index because the insertion invalidates the iterator. A main file at index 2 puts
    // the new row at 3, directly below it.
    const auto at = row - files.begin() + 1;
    MediaFile entry = loadingPlaceholder(promoted, MediaKind::audio);
    audioFiles.modify([&](std::vector<MediaFile>& all) { all.insert(all.begin() + at, entry); });
    selectedAudioURLs.modify([&](PathSet& selected) { selected.insert(promoted); });
    focusedAudioEntry.set(AudioEntryIdentity::main(promoted));
    // Started last, when the placeholder is already listed, selected and focused.
    startAudioLoad(entry, promoted);
    return {};
}

// Marks of attempted, scheduled and running probes go together with the results, so a file added
// again under the same URL does not meet marks from its earlier stay.
void AppState::forgetVideoAnalysis(const Path& url) {
    eraseKey(videoEdgeTrims, url);
    eraseKey(videoLeadInAudioSilent, url);
    eraseKey(videoLeadInSilence, url);
    eraseKey(videoLeadOutSilence, url);
    eraseKey(audioSignatures, url);
    eraseKey(signatureProbesAttempted, url);
    eraseKey(audioFingerprints, url);
    eraseKey(fingerprintProbesAttempted, url);
    eraseKey(visualSlateEvidence, url);
    eraseKey(visualSlateShadowEvidence, url);
    eraseKey(slateOCRProbesAttempted, url);
    eraseKey(slateOCRProbesInFlight, url);
    eraseKey(slateEvidenceFreshness, url);
    eraseKey(blackLeadInFrames, url);
    eraseKey(blackLeadInBeyondScan, url);
    eraseKey(videoEdgeChecksInFlight, url);
    eraseKey(contentHashScheduled, url);
    eraseKey(contentPrefingerprintScheduled, url);
    eraseKey(selectedVideoURLs, url);
    // Probes still reading the file would write back into the caches just emptied.
    cancelSessionTasks({url});
}

void AppState::removeReferenceVideo() {
    if (referenceVideo()) {
        // A copy, since the reference video that owns the URL is reset below.
        const Path url = referenceVideo()->url();
        eraseKey(processedVideoURLs, url);
        forgetVideoAnalysis(url);
        eraseKey(audioEdgeTrims, url);
        eraseKey(audioEdgeChecksErfolglos, url);
    }
    referenceVideo.set(std::nullopt);
    refreshDeduzEzuruAfterRemoval();
}

void AppState::removeExtraVideo(const MediaFile& file) {
    auto videos = extraVideos();
    // The list entry is found by its id, while the caches below are keyed by URL.
    std::erase_if(videos, [&](const MediaFile& listed) { return listed.id() == file.id(); });
    extraVideos.set(std::move(videos));
    forgetVideoAnalysis(file.url());
    eraseKey(audioEdgeTrims, file.url());
    eraseKey(audioEdgeChecksErfolglos, file.url());
    refreshDeduzEzuruAfterRemoval();
}

// With pictures left, matching is resolved again. With none left but an old result, the matching
// state is cleared. With neither, only the hook runs.
void AppState::refreshDeduzEzuruAfterRemoval() {
    if (!deduzEzuruVideos().empty()) {
        scheduleDeduzEzuruResolve();
    } else if (deduzEzuruResult()) {
        // No matching picture is left: matching ends for this workspace.
        deduzEzuruResult.set(std::nullopt);
        forgetDeduzEzuruPairState();
        isDeduzEzuruPaused.set(false);
        deduzEzuruAutomationEnded.set(false);
        clearVideoSelection();
    }
    // Runs last in each case, so the hook sees the state after the removal; it may be unset.
    if (hooks.releaseUnreferencedWorkFiles) hooks.releaseUnreferencedWorkFiles(*this);
}

}  // namespace tarvello
