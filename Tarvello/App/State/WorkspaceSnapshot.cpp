#include "Tarvello/App/State/WorkspaceSnapshot.h"

#include <algorithm>

#include "Platform/Files/Bookmark.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/MediaInspector.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"

namespace tarvello {
namespace fs = std::filesystem;

namespace {

template <class List>
bool sameURLs(const List& a, const List& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                      [](const MediaFile& x, const MediaFile& y) { return x.url() == y.url(); });
}

std::vector<fs::path> urlsOf(const std::vector<MediaFile>& files) {
    std::vector<fs::path> urls;
    urls.reserve(files.size());
    for (const auto& file : files) urls.push_back(file.url());
    return urls;
}

std::vector<fs::path> sortedKeys(const std::map<fs::path, DudarEzeduStackRecord>& stacks) {
    std::vector<fs::path> keys;
    for (const auto& [url, record] : stacks) keys.push_back(url);
    std::sort(keys.begin(), keys.end(), [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return keys;
}

template <class Value>
std::map<fs::path, Value> keptFor(const std::map<fs::path, Value>& map, const std::set<fs::path>& inUse) {
    std::map<fs::path, Value> kept;
    for (const auto& [url, value] : map)
        if (inUse.contains(url)) kept.emplace(url, value);
    return kept;
}

}  // namespace

std::set<fs::path> referencedAudioURLs(const std::vector<MediaFile>& audioFiles, const StackSumStore& stackSum) {
    std::set<fs::path> urls;
    for (const auto& file : audioFiles) urls.insert(file.url());
    for (const auto& [main, tracks] : stackSum.stacks) urls.insert(tracks.begin(), tracks.end());
    return urls;
}

bool BestandSnapshot::hasSameContent(const BestandSnapshot& other) const {
    const auto& a = *this;
    const auto& b = other;
    const auto refA = a.referenceVideo ? std::optional(a.referenceVideo->url()) : std::nullopt;
    const auto refB = b.referenceVideo ? std::optional(b.referenceVideo->url()) : std::nullopt;
    if (refA != refB) return false;
    if (!sameURLs(a.extraVideos, b.extraVideos) || !sameURLs(a.audioFiles, b.audioFiles) ||
        !sameURLs(a.deduzEzuruVideos, b.deduzEzuruVideos))
        return false;
    if (a.stackSum.stacks != b.stackSum.stacks) return false;
    if (a.deduzEzuruResult != b.deduzEzuruResult) return false;
    if (a.deduzEzuruSettledPairs != b.deduzEzuruSettledPairs ||
        a.deduzEzuruManuallyUnassignedAudio != b.deduzEzuruManuallyUnassignedAudio ||
        a.deduzEzuruRejectedPairs != b.deduzEzuruRejectedPairs ||
        a.oneToManyDeduzEzuruPairs != b.oneToManyDeduzEzuruPairs ||
        a.versionAutomationDeduzEzuruPairs != b.versionAutomationDeduzEzuruPairs)
        return false;
    if (a.deduzEzuruAutomationEnded != b.deduzEzuruAutomationEnded) return false;
    if (a.selectedVideoURLs != b.selectedVideoURLs || a.selectedAudioURLs != b.selectedAudioURLs ||
        a.selectedAdditionalTracks != b.selectedAdditionalTracks)
        return false;
    if (!std::equal(a.multiMonoAssets.begin(), a.multiMonoAssets.end(), b.multiMonoAssets.begin(),
                    b.multiMonoAssets.end(), [](const auto& x, const auto& y) {
                        return x.first == y.first && x.second.id == y.second.id;
                    }))
        return false;
    if (a.preparedAAFProjects != b.preparedAAFProjects) return false;
    if (a.directVideoAdditionalTrackOrigins != b.directVideoAdditionalTrackOrigins) return false;
    return sortedKeys(a.dudarEzeduStacks) == sortedKeys(b.dudarEzeduStacks);
}

BestandStruktur BestandSnapshot::struktur() const {
    BestandStruktur s;
    if (referenceVideo) s.referenceVideo = referenceVideo->url();
    s.extraVideos = urlsOf(extraVideos);
    s.audioFiles = urlsOf(audioFiles);
    s.deduzEzuruVideos = urlsOf(deduzEzuruVideos);
    for (const auto& [main, tracks] : stackSum.allStacks()) s.stacks[main] = tracks;
    return s;
}

// ---- Capture and restore

BestandSnapshot AppState::captureSnapshot() const {
    // Only the work-file maps are filtered; without them the set is not needed.
    PathSet inUse;
    if (!multiMonoAssets.empty() || !preparedAAFProjects().empty()) inUse = referencedAudioURLs(audioFiles(), stackSum());
    BestandSnapshot s;
    s.referenceVideo = referenceVideo();
    s.extraVideos = extraVideos();
    s.audioFiles = audioFiles();
    s.deduzEzuruVideos = deduzEzuruVideos();
    s.stackSum = stackSum();
    s.deduzEzuruResult = deduzEzuruResult();
    s.deduzEzuruSettledPairs = deduzEzuruSettledPairs();
    s.deduzEzuruManuallyUnassignedAudio = deduzEzuruManuallyUnassignedAudio();
    s.deduzEzuruRejectedPairs = deduzEzuruRejectedPairs();
    s.oneToManyDeduzEzuruPairs = oneToManyDeduzEzuruPairs();
    s.versionAutomationDeduzEzuruPairs = versionAutomationDeduzEzuruPairs();
    s.deduzEzuruRetryStep = deduzEzuruRetryStep();
    s.isDeduzEzuruPaused = isDeduzEzuruPaused();
    s.deduzEzuruAutomationEnded = deduzEzuruAutomationEnded();
    s.selectedVideoURLs = selectedVideoURLs();
    s.selectedAudioURLs = selectedAudioURLs();
    s.activeAudioSelection = activeAudioSelection();
    s.focusedAudioEntry = focusedAudioEntry();
    s.audioEntryAnchor = audioEntryAnchor();
    s.selectedAdditionalTracks = selectedAdditionalTracks();
    s.inputBookmarks = inputBookmarks();
    s.inputSecurityScopedURLs = inputSecurityScopedURLs();
    s.directVideoAdditionalTrackOrigins = directVideoAdditionalTrackOrigins();
    s.dudarEzeduStacks = dudarEzeduStacks;
    s.multiMonoAssets = keptFor(multiMonoAssets, inUse);
    s.preparedAAFProjects = keptFor(preparedAAFProjects(), inUse);
    return s;
}

BestandStruktur AppState::captureBestandStruktur() const {
    BestandStruktur s;
    if (referenceVideo()) s.referenceVideo = referenceVideo()->url();
    s.extraVideos = urlsOf(extraVideos());
    s.audioFiles = urlsOf(audioFiles());
    s.deduzEzuruVideos = urlsOf(deduzEzuruVideos());
    for (const auto& [main, tracks] : stackSum().allStacks()) s.stacks[main] = tracks;
    return s;
}

void AppState::restoreSnapshot(const BestandSnapshot& snapshot) {
    // Nothing the restore sets off may record a step or delete a file.
    ++undoCaptureDepth;
    referenceVideo.set(snapshot.referenceVideo);
    extraVideos.set(snapshot.extraVideos);
    audioFiles.set(snapshot.audioFiles);
    deduzEzuruVideos.set(snapshot.deduzEzuruVideos);
    stackSum.set(snapshot.stackSum);
    deduzEzuruResult.set(snapshot.deduzEzuruResult);
    deduzEzuruSettledPairs.set(snapshot.deduzEzuruSettledPairs);
    deduzEzuruManuallyUnassignedAudio.set(snapshot.deduzEzuruManuallyUnassignedAudio);
    deduzEzuruRejectedPairs.set(snapshot.deduzEzuruRejectedPairs);
    oneToManyDeduzEzuruPairs.set(snapshot.oneToManyDeduzEzuruPairs);
    versionAutomationDeduzEzuruPairs.set(snapshot.versionAutomationDeduzEzuruPairs);
    deduzEzuruRetryStep.set(snapshot.deduzEzuruRetryStep);
    isDeduzEzuruPaused.set(snapshot.isDeduzEzuruPaused);
    deduzEzuruAutomationEnded.set(snapshot.deduzEzuruAutomationEnded);
    selectedVideoURLs.set(snapshot.selectedVideoURLs);
    selectedAudioURLs.set(snapshot.selectedAudioURLs);
    selectedAdditionalTracks.set(snapshot.selectedAdditionalTracks);
    focusedAudioEntry.set(snapshot.focusedAudioEntry);
    audioEntryAnchor.set(snapshot.audioEntryAnchor);
    activateAudioSelection(snapshot.activeAudioSelection, false);
    directVideoAdditionalTrackOrigins.set(snapshot.directVideoAdditionalTrackOrigins);
    dudarEzeduStacks = snapshot.dudarEzeduStacks;

    // What the restore replaces waits for the release pass; what it brings
    // back is referenced again and stays.
    for (const auto& [url, asset] : multiMonoAssets)
        aufgeschobeneArbeitsdateien.insert_or_assign(asset.interleavedURL, ManagedWorkResource::multiMono(asset));
    multiMonoAssets = snapshot.multiMonoAssets;
    for (const auto& [url, binding] : preparedAAFProjects())
        aufgeschobeneArbeitsdateien.insert_or_assign(binding.project.manifestURL(),
                                                     ManagedWorkResource::preparedAAF(binding.project));
    preparedAAFProjects.set(snapshot.preparedAAFProjects);
    for (const auto& [url, asset] : multiMonoAssets) {
        const auto sources = asset.quellenInReihenfolge();
        if (!sources.empty()) MultiMonoStellvertreter::registrieren(asset.interleavedURL, sources);
    }

    if (!snapshot.inputBookmarks.empty()) {
        auto bookmarks = inputBookmarks();
        for (const auto& [url, bytes] : snapshot.inputBookmarks) bookmarks.try_emplace(url, bytes);
        inputBookmarks.set(std::move(bookmarks));
    }
    if (!snapshot.inputSecurityScopedURLs.empty()) {
        auto scoped = inputSecurityScopedURLs();
        for (const auto& [path, url] : snapshot.inputSecurityScopedURLs)
            if (!scoped.contains(path) && Bookmark::startAccessingSecurityScopedResource(url)) scoped.emplace(path, url);
        inputSecurityScopedURLs.set(std::move(scoped));
    }

    resetDeduzEzuruLengthQueue(false);
    updateInspectorVisibility(false);
    restartUnfinishedLoads(snapshot);
    scheduleDeduzEzuruResolve();
    --undoCaptureDepth;
}

void AppState::restartUnfinishedLoads(const BestandSnapshot& snapshot) {
    for (const auto& file : snapshot.audioFiles)
        if (file.isLoading) startLoad(file, &audioFiles, true);
    for (const auto& file : snapshot.deduzEzuruVideos)
        if (file.isLoading) startLoad(file, &deduzEzuruVideos, true);
    if (snapshot.referenceVideo && snapshot.referenceVideo->isLoading) startLoad(*snapshot.referenceVideo, nullptr, false);
    for (const auto& file : snapshot.extraVideos)
        if (file.isLoading) startLoad(file, &extraVideos, false);
}

void AppState::startLoad(const MediaFile& entry, Observed<std::vector<MediaFile>>* list, bool /*fileBound*/) {
    if (list == &audioFiles)
        startAudioLoad(entry, entry.url());
    else if (list == &deduzEzuruVideos)
        startMediaLoad(entry, entry.url(), &AppState::probeNewDeduzEzuruVideos);
    else if (list == &extraVideos)
        startVideoLoad(entry, entry.url(), &AppState::loadExtraVideo);
    else
        startVideoLoad(entry, entry.url(), &AppState::loadReferenceVideo);
}

void AppState::retireMultiMonoAssetsOfURLs(const std::vector<Path>& urls) {
    const PathSet unique(urls.begin(), urls.end());
    std::vector<ManagedWorkResource> collected;
    for (const auto& url : unique)
        if (auto it = multiMonoAssets.find(url); it != multiMonoAssets.end()) {
            collected.push_back(ManagedWorkResource::multiMono(it->second));
            multiMonoAssets.erase(it);
        }
    if (workCleanupCollector) {
        workCleanupCollector->insert(workCleanupCollector->end(), collected.begin(), collected.end());
        return;
    }
    deferWorkResources(collected);
}

}  // namespace tarvello
