/*
 * Takes finished sounds, pictures and pairs out of the workspace in batches. Completions collect
 * in pending sets while one timer runs; the flush then empties the sets, removes the files except
 * one the force field retains, and passes the pairs on to be forgotten one by one. A file of a
 * pair goes only when no other open pair names it. Afterwards matching is either resolved again or
 * left, and leaving it hands the remaining pictures back as reference or extra videos.
 */
#include <algorithm>

#include <QtCore/QPointer>

#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

// Works for sets and maps alike, since both erase by key; a key that is not there changes nothing
// in the container.
template <class Property, class Key>
void eraseEach(Property& property, const Key& key) {
    property.modify([&](auto& container) { container.erase(key); });
}

bool namesVideo(const MatchPair& pair, const AppState::Path& url) { return pair.videoURL == url; }
bool namesAudio(const MatchPair& pair, const AppState::Path& url) { return pair.audioURL == url; }

// Whether a settled, one-to-many or version pair still names the file.
template <class Names>
bool stillPaired(const AppState& state, const AppState::Path& url, Names names) {
    // Processed pairs are not asked, so a pair that is merely finished does not hold its files in
    // the lists.
    const auto& settled = state.deduzEzuruSettledPairs();
    if (std::any_of(settled.begin(), settled.end(), [&](const MatchPair& p) { return names(p, url); })) return true;
    for (const auto* pairs : {&state.oneToManyDeduzEzuruPairs(), &state.versionAutomationDeduzEzuruPairs()}) {
        if (std::any_of(pairs->begin(), pairs->end(), [&](const MatchPair& p) { return names(p, url); })) return true;
    }
    return false;
}

}  // namespace

// ---- The completed-items flush

void AppState::scheduleCompletedFlush() {
    // Completions that arrive while a timer is pending join its batch; a flush clears the handle,
    // and the next call can then arm a new timer.
    if (completedFlushTask()) return;
    auto task = std::make_shared<TaskHandle>();
    completedFlushTask.set(task);
    QPointer<AppState> weak(this);
    TaskHandle* handle = task.get();
    singleShotTimer(std::chrono::milliseconds(completedFlushMilliseconds), handle, [weak, handle] {
        // A cancelled flush touches nothing, so it never clears a newer flush's handle.
        if (!weak || handle->isCancelled() || weak->completedFlushTask().get() != handle) return handle->finish();
        // The flush resets completedFlushTask, which may hold the last reference to the handle.
        // This copy keeps it alive until finish() has run.
        const TaskHandlePtr keep = weak->completedFlushTask();
        weak->flushCompletedItems();
        keep->finish();
    });
}

void AppState::flushCompletedItems() {
    // The sets are copied and emptied, and the handle cleared, before any removal. Whatever
    // completes from here on lands in a fresh batch instead of being wiped with this one.
    const PathSet audio = pendingCompletedAudio();
    const PathSet videos = pendingCompletedVideo();
    const PairSet pairs = pendingCompletedDeduzEzuruPairs();
    pendingCompletedAudio.set({});
    pendingCompletedVideo.set({});
    pendingCompletedDeduzEzuruPairs.set({});
    completedFlushTask.set(nullptr);
    if (audio.empty() && videos.empty() && pairs.empty()) return;

    const std::optional<Path> kept = forceFieldFileToKeep();
    // The kind decides which list the kept file guards: a kept sound does not hold back a picture,
    // nor the reverse. The pairs further down are compared with the kept file itself, whatever its
    // kind.
    const auto kind = miniForceFieldRetainedKind();
    const std::optional<Path> retainedAudio = kind == MiniForceFieldRetainedKind::audio ? kept : std::nullopt;
    const std::optional<Path> retainedVideo = kind == MiniForceFieldRetainedKind::video ? kept : std::nullopt;
    auto leaves = [](const Path& url, const std::optional<Path>& retained) { return !retained || url != *retained; };

    // Audio: the finished sources go with their stacks and split-mono files; their analysis stays.
    std::vector<Path> leavingAudio;
    for (const Path& url : audio)
        if (leaves(url, retainedAudio)) leavingAudio.push_back(url);
    retireMultiMonoAssetsOfURLs(leavingAudio);
    for (const Path& url : leavingAudio) stackSum.modify([&](StackSumStore& store) { store.removeStack(url); });
    audioFiles.modify([&](std::vector<MediaFile>& files) {
        std::erase_if(files, [&](const MediaFile& file) { return audio.contains(file.url()) && leaves(file.url(), retainedAudio); });
    });
    // The loudness figure lived in the row and leaves with it: a file dropped again is measured again.
    for (const Path& url : leavingAudio) displayLoudnessAttempted.erase(url);
    // The selection is narrowed to the rows that still exist rather than by the batch, so entries
    // of files that went some other way are dropped too. This has to follow the erase above.
    PathSet present;
    for (const MediaFile& file : audioFiles()) present.insert(file.url());
    selectedAudioURLs.modify([&](PathSet& selected) { std::erase_if(selected, [&](const Path& url) { return !present.contains(url); }); });
    std::set<AdditionalTrackRef> tracks;
    for (const AdditionalTrackRef& track : selectedAdditionalTracks())
        if (present.contains(track.mainTrack)) tracks.insert(track);
    selectedAdditionalTracks.set(std::move(tracks));

    // Pictures: they go with every analysis of theirs.
    if (referenceVideo() && videos.contains(referenceVideo()->url()) && leaves(referenceVideo()->url(), retainedVideo))
        referenceVideo.set(std::nullopt);
    // Asked first, so the list is not modified when none of the finished pictures is an extra
    // video.
    if (std::any_of(extraVideos().begin(), extraVideos().end(), [&](const MediaFile& f) { return videos.contains(f.url()); })) {
        extraVideos.modify([&](std::vector<MediaFile>& files) {
            std::erase_if(files, [&](const MediaFile& f) { return videos.contains(f.url()) && leaves(f.url(), retainedVideo); });
        });
    }
    for (const Path& url : videos) {
        // A retained picture keeps its row, so its analyses have to stay as well.
        if (!leaves(url, retainedVideo)) continue;
        eraseEach(processedVideoURLs, url);
        eraseEach(blackLeadInFrames, url);
        eraseEach(blackLeadInBeyondScan, url);
        eraseEach(videoEdgeTrims, url);
        eraseEach(videoLeadInAudioSilent, url);
        eraseEach(audioSignatures, url);
        eraseEach(signatureProbesAttempted, url);
        eraseEach(audioFingerprints, url);
        eraseEach(fingerprintProbesAttempted, url);
        eraseEach(visualSlateEvidence, url);
        eraseEach(visualSlateShadowEvidence, url);
        eraseEach(slateOCRProbesAttempted, url);
        eraseEach(slateOCRProbesInFlight, url);
        eraseEach(audioEdgeTrims, url);
        eraseEach(audioEdgeChecksErfolglos, url);
    }
    if (!videos.empty()) {
        // Read after the removals, so the selection and its anchor keep only pictures that are
        // still shown.
        const std::vector<Path> shown = displayedVideoURLs();
        const PathSet displayed(shown.begin(), shown.end());
        selectedVideoURLs.modify([&](PathSet& selected) { std::erase_if(selected, [&](const Path& url) { return !displayed.contains(url); }); });
        if (selectionAnchorURL() && !displayed.contains(*selectionAnchorURL())) selectionAnchorURL.set(std::nullopt);
    }

    // Pairs: a pair holding the retained file stays, and then matching is left as it is.
    bool retainedPairPresent = false;
    for (const MatchPair& pair : pairs) {
        if (kept && (pair.audioURL == *kept || pair.videoURL == *kept)) {
            retainedPairPresent = true;
            continue;
        }
        forgetCompletedDeduzEzuruPair(pair);
    }

    for (const Path& url : audio) eraseEach(processedAudioURLs, url);
    settleNameShiftSources(audio);
    // A sound stays marked as processed while another processed pair uses it. If A is finished on
    // V1 and V2 and only A/V1 is in this batch, A/V2 still holds the mark. The loop must follow
    // the forgetting above, which takes the batch's own pairs out of the processed set.
    for (const MatchPair& pair : pairs) {
        const auto& processed = deduzEzuruProcessedPairs();
        if (std::none_of(processed.begin(), processed.end(), [&](const MatchPair& p) { return p.audioURL == pair.audioURL; }))
            eraseEach(processedAudioURLs, pair.audioURL);
    }

    if (!pairs.empty() && !retainedPairPresent) {
        if (deduzEzuruVideos().empty()) leaveDeduzEzuruMode();
        else scheduleDeduzEzuruResolve();
    }
    releaseUnreferencedWorkFiles();
}

// ---- Finished pairs and the end of matching mode

void AppState::forgetCompletedDeduzEzuruPair(const MatchPair& pair) {
    // The pair leaves all four collections before stillPaired is asked, otherwise it would hold
    // its own files. With A on V1 and V2, forgetting A/V1 removes V1 but keeps A; forgetting A/V2
    // later removes V2 and A.
    eraseEach(deduzEzuruProcessedPairs, pair);
    deduzEzuruSettledPairs.modify([&](std::vector<MatchPair>& settled) { std::erase(settled, pair); });
    eraseEach(oneToManyDeduzEzuruPairs, pair);
    eraseEach(versionAutomationDeduzEzuruPairs, pair);

    const Path& video = pair.videoURL;
    if (!stillPaired(*this, video, namesVideo)) {
        deduzEzuruVideos.modify([&](std::vector<MediaFile>& files) {
            std::erase_if(files, [&](const MediaFile& f) { return f.url() == video; });
        });
        eraseEach(selectedVideoURLs, video);
        eraseEach(blackLeadInFrames, video);
        eraseEach(blackLeadInBeyondScan, video);
        eraseEach(videoEdgeTrims, video);
        eraseEach(videoLeadInAudioSilent, video);
        eraseEach(audioSignatures, video);
        eraseEach(signatureProbesAttempted, video);
        eraseEach(visualSlateEvidence, video);
        eraseEach(visualSlateShadowEvidence, video);
        eraseEach(slateOCRProbesAttempted, video);
        eraseEach(slateOCRProbesInFlight, video);
        eraseEach(contentHashScheduled, video);
        eraseEach(contentPrefingerprintScheduled, video);
        eraseEach(videoEdgeChecksInFlight, video);
        eraseEach(inputBookmarks, video);
        cancelSessionTasks({video});
    }

    const Path& audio = pair.audioURL;
    if (stillPaired(*this, audio, namesAudio)) return;
    retireMultiMonoAssetsOfURLs({audio});
    audioFiles.modify([&](std::vector<MediaFile>& files) {
        std::erase_if(files, [&](const MediaFile& f) { return f.url() == audio; });
    });
    displayLoudnessAttempted.erase(audio);
    std::vector<Path> stack;
    // removeStack gives back the paths that belonged to the stack. They are retired here because,
    // with the stack gone, the store can no longer name them.
    stackSum.modify([&](StackSumStore& store) { stack = store.removeStack(audio); });
    retireWorkResourcesOfURLs(stack);
    eraseEach(selectedAudioURLs, audio);
    eraseEach(deduzEzuruManuallyUnassignedAudio, audio);
    eraseEach(audioEdgeTrims, audio);
    eraseEach(audioEdgeChecksErfolglos, audio);
    eraseEach(audioSignatures, audio);
    eraseEach(signatureProbesAttempted, audio);
    eraseEach(audioEdgeChecksInFlight, audio);
    eraseEach(inputBookmarks, audio);
    cancelSessionTasks({audio});
}

// Clears what is known about pairs, including hand-made decisions and tile assignments still
// pending. The file lists are not touched; callers that end the mode deal with those themselves.
void AppState::forgetDeduzEzuruPairState() {
    for (auto* pairs : {&deduzEzuruProcessedPairs, &deduzEzuruPairsPreparing, &oneToManyDeduzEzuruPairs,
                        &versionAutomationDeduzEzuruPairs})
        pairs->modify([](PairSet& set) { set.clear(); });
    deduzEzuruSettledPairs.modify([](auto& settled) { settled.clear(); });
    deduzEzuruManuallyUnassignedAudio.modify([](PathSet& set) { set.clear(); });
    deduzEzuruRejectedPairs.modify([](PairSet& set) { set.clear(); });
    pendingTileAssignments.clear();
    deduzEzuruRetryStep.set(0);
}

// Also lifts the pause and the ended mark, so neither carries over into the next matching. The
// pictures stay listed, as the caller decides where they go.
void AppState::endDeduzEzuruMatching() {
    deduzEzuruResult.set(std::nullopt);
    updateInspectorVisibility(false);
    forgetDeduzEzuruPairState();
    resetDeduzEzuruLengthQueue(true);
    isDeduzEzuruPaused.set(false);
    deduzEzuruAutomationEnded.set(false);
}

void AppState::leaveDeduzEzuruMode() {
    stopInputSecurityScopes();
    // Copied before the list is emptied, because the pictures are placed only after matching has
    // ended. One picture replaces the reference, several are appended to the extra videos, and
    // with none the reference stays unchanged.
    const std::vector<MediaFile> former = deduzEzuruVideos();
    deduzEzuruVideos.set({});
    endDeduzEzuruMatching();
    clearVideoSelection();
    if (former.size() == 1) {
        referenceVideo.set(former.front());
    } else if (former.size() > 1) {
        extraVideos.modify([&](std::vector<MediaFile>& files) { files.insert(files.end(), former.begin(), former.end()); });
    }
}

}  // namespace tarvello
