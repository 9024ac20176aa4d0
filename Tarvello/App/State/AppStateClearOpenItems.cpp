/*
 * Removes what the last match result left open: sounds without a partner, and pictures that have
 * no audio or were superseded. The rows go together with the state kept for them, then the result
 * itself is dropped. What remains decides the mode: with fewer than two pictures the pair state is
 * emptied, with two or more it is kept. The release hook comes last, once the lists no longer name
 * the removed files.
 */
#include <algorithm>

#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

void releaseAfterClearing(AppState& state) {
    if (state.hooks.releaseUnreferencedWorkFiles) state.hooks.releaseUnreferencedWorkFiles(state);
}

}  // namespace

void AppState::clearOpenDeduzEzuruItems() {
    if (!deduzEzuruResult()) {
        releaseAfterClearing(*this);
        return;
    }
    // A copy, so the lists read below do not depend on the property, which is emptied further
    // down.
    const MatchResult result = *deduzEzuruResult();

    PathSet openAudio;
    for (const UnmatchedAudio& unmatched : result.unmatchedAudio) openAudio.insert(unmatched.audioURL);
    retireMultiMonoAssetsOfURLs(std::vector<Path>(openAudio.begin(), openAudio.end()));
    if (!openAudio.empty()) {
        stackSum.modify([&](StackSumStore& store) {
            for (const Path& url : openAudio) store.removeStack(url);
        });
        audioFiles.modify([&](std::vector<MediaFile>& files) {
            std::erase_if(files, [&](const MediaFile& file) { return openAudio.contains(file.url()); });
        });
        audioFileIndexStale = true;
        selectedAudioURLs.modify([&](PathSet& selected) {
            for (const Path& url : openAudio) selected.erase(url);
        });
        deduzEzuruManuallyUnassignedAudio.modify([&](PathSet& urls) {
            for (const Path& url : openAudio) urls.erase(url);
        });
        cancelSessionTasks(openAudio);
        forgetFiles(openAudio);
    }

    PathSet openPictures(result.videosWithoutAudio.begin(), result.videosWithoutAudio.end());
    // The set merges a picture named in both lists, so it is forgotten only once.
    for (const SupersededVideo& superseded : result.supersededVideos) openPictures.insert(superseded.videoURL);
    if (!openPictures.empty()) {
        deduzEzuruVideos.modify([&](std::vector<MediaFile>& files) {
            std::erase_if(files, [&](const MediaFile& file) { return openPictures.contains(file.url()); });
        });
        selectedVideoURLs.modify([&](PathSet& selected) {
            for (const Path& url : openPictures) selected.erase(url);
        });
        for (const Path& url : openPictures) forgetVideoAnalysis(url);
    }

    deduzEzuruResult.set(std::nullopt);
    updateInspectorVisibility(false);
    if (deduzEzuruRetryStep() != 0) deduzEzuruRetryStep.set(0);

    if (!deduzEzuruVideos().empty() || !audioFiles().empty()) {
        // Three pictures with two of them open leave one, which becomes the reference. With sounds
        // left but no picture, the reference stays as it was.
        if (deduzEzuruVideos().size() < 2) {
            // Matching ends; a single remaining picture stays in the workspace as the reference.
            const std::vector<MediaFile> remaining = deduzEzuruVideos();
            deduzEzuruVideos.set({});
            deduzEzuruSettledPairs.set({});
            oneToManyDeduzEzuruPairs.set({});
            deduzEzuruManuallyUnassignedAudio.set({});
            deduzEzuruRejectedPairs.set({});
            if (remaining.size() == 1) referenceVideo.set(remaining.front());
        }
        resetDeduzEzuruPauseIfNoChoice();
    } else {
        leaveDeduzEzuruMode();
        clearAudioSelection();
    }
    if (skippedMonoFiles().empty()) showInspector.set(false);
    releaseAfterClearing(*this);
}

}  // namespace tarvello
