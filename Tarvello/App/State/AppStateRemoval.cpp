#include <algorithm>

#include "Tarvello/App/State/AppState.h"

namespace tarvello {

void AppState::removeSelectedAudioEntries() {
    const auto entries = selectedAudioEntries();
    if (!canModifyAudioEntries(entries)) return;
    std::vector<AdditionalTrackRef> tracks;
    PathSet mains;
    PathSet touched;
    for (const AudioEntryIdentity& entry : entries) {
        touched.insert(entry.mainURL());
        if (const auto* track = entry.additionalRef()) {
            tracks.push_back(*track);
        } else {
            mains.insert(entry.mainURL());
        }
    }
    for (const AdditionalTrackRef& track : tracks) {
        stackSum.modify([&](StackSumStore& store) { store.removeAdditionalTrack(track.additionalTrack, track.mainTrack); });
    }
    selectedAdditionalTracks.set({});
    // A main track that lost a track counts as unprocessed again.
    processedAudioURLs.modify([&](PathSet& processed) {
        for (const Path& url : touched) processed.erase(url);
    });
    removeAudioFiles(mains, true);
    std::vector<Path> trackURLs;
    for (const auto& track : tracks) trackURLs.push_back(track.additionalTrack);
    retireDetachedTracks(trackURLs);
    clearAudioSelection();
    focusedAudioEntry.set(std::nullopt);
    audioEntryAnchor.set(std::nullopt);
}

void AppState::removeSelectedVideos() {
    const PathSet selected = selectedVideoURLs();
    for (const Path& url : selected) {
        performUndoable([&] {
            if (referenceVideo() && referenceVideo()->url() == url) {
                removeReferenceVideo();
                return;
            }
            const auto& extras = extraVideos();
            auto extra = std::find_if(extras.begin(), extras.end(), [&](const MediaFile& file) { return file.url() == url; });
            if (extra != extras.end()) {
                removeExtraVideo(MediaFile(*extra));
                return;
            }
            removeDeduzEzuruVideo(url);
        });
    }
    clearVideoSelection();
}

void AppState::removeDeduzEzuruVideo(const Path& url) {
    deduzEzuruVideos.modify([&](std::vector<MediaFile>& videos) {
        std::erase_if(videos, [&](const MediaFile& file) { return file.url() == url; });
    });
    if (selectedVideoURLs().contains(url)) selectedVideoURLs.modify([&](PathSet& selected) { selected.erase(url); });
    forgetVideoAnalysis(url);
    refreshDeduzEzuruAfterRemoval();
}

void AppState::removeAudioFiles(const PathSet& urls, bool promoteAdditionalTracks) {
    if (urls.empty()) {
        releaseUnreferencedWorkFiles();
        return;
    }
    cancelSessionTasks(urls);

    // Listed files in list order, then the others by their path text.
    std::vector<Path> order;
    PathSet ordered;
    for (const MediaFile& file : audioFiles()) {
        if (urls.contains(file.url()) && ordered.insert(file.url()).second) order.push_back(file.url());
    }
    std::vector<Path> unlisted;
    for (const Path& url : urls) {
        if (!ordered.contains(url)) unlisted.push_back(url);
    }
    std::sort(unlisted.begin(), unlisted.end(), urlPathPrecedes);
    order.insert(order.end(), unlisted.begin(), unlisted.end());

    for (const Path& url : order) {
        std::vector<Path> leaving;
        if (promoteAdditionalTracks) {
            leaving = promoteFirstAdditionalTrack(url);
        } else {
            stackSum.modify([&](StackSumStore& store) { leaving = store.removeStack(url); });
        }
        retireWorkResourcesOfURLs(leaving);
    }
    retireWorkResourcesOfURLs(std::vector<Path>(urls.begin(), urls.end()));

    audioFiles.modify([&](std::vector<MediaFile>& files) {
        std::erase_if(files, [&](const MediaFile& file) { return urls.contains(file.url()); });
    });
    audioFileIndexStale = true;
    selectedAudioURLs.modify([&](PathSet& selected) {
        for (const Path& url : urls) selected.erase(url);
    });
    std::set<AdditionalTrackRef> tracks;
    for (const AdditionalTrackRef& track : selectedAdditionalTracks()) {
        if (!urls.contains(track.mainTrack)) tracks.insert(track);
    }
    selectedAdditionalTracks.set(std::move(tracks));
    releaseStartReservations(urls);
    forgetFiles(urls);
    refreshDeduzEzuruAfterRemoval();
    releaseUnreferencedWorkFiles();
}

void AppState::releaseStartReservations(const PathSet& urls) {
    startreservierungen.modify([&](PathSet& reserved) {
        for (const Path& url : urls) reserved.erase(url);
    });
}

void AppState::retireDetachedTracks(const std::vector<Path>& tracks) {
    const PathSet inUse = referencedAudioURLs(audioFiles(), stackSum());
    std::vector<Path> orphaned;
    for (const Path& track : tracks) {
        if (!inUse.contains(track)) orphaned.push_back(track);
    }
    if (!orphaned.empty()) retireWorkResourcesOfURLs(orphaned);
}

}  // namespace tarvello
