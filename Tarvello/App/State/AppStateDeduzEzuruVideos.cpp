/*
 * Brings pictures and sounds into matching and pairs them by hand. Loading lists placeholders at
 * once, inspects the files on worker threads and then swaps the results in by id, provided the
 * session is still the same. Assigning first checks that nothing involved is unlisted or already
 * processed, then clears earlier decisions that stand against the new pair and displaces settled
 * pairs. The new pair is settled, handed to the pair starter, or both, depending on the mode.
 */
#include <algorithm>
#include <atomic>
#include <thread>
#include <unordered_map>


#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/Matching/DeduzEzuruEngine.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

namespace {

using Results = std::vector<std::pair<std::string, MediaFile>>;

// The id ties a result back to its placeholder row; path and kind are copied so the threads need
// nothing from the state.
struct WorkItem {
    std::string id;
    std::filesystem::path url;
    MediaKind kind;
};

// Inspects every item on a few threads; the inspection limiter decides how many
// read at once. Results keep the items' order; a cancelled run gives nothing.
std::vector<std::optional<MediaFile>> inspectAll(const std::vector<WorkItem>& items, std::stop_token stop) {
    std::vector<std::optional<MediaFile>> results(items.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        // The shared counter gives each index to exactly one thread, so the result slots can be
        // written without a lock.
        for (std::size_t at = next++; at < items.size(); at = next++) {
            if (stop.stop_requested()) return;
            results[at] = MediaInspector::inspect(items[at].url, items[at].kind, stop);
        }
    };
    // The smaller of limiter width and core count, but at least one and no more than there are
    // items. A width of 8 on 4 cores with 3 items gives 3: two extra threads and the calling one.
    const std::size_t width = std::clamp<std::size_t>(
        std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(TaskLimiter::inspection().width(), 1)),
                              std::max(1u, std::thread::hardware_concurrency())),
        1, std::max<std::size_t>(items.size(), 1));
    {
        // The block ends by joining the threads, so every slot is final before the results are
        // read below.
        std::vector<std::jthread> threads;
        for (std::size_t i = 1; i < width; ++i) threads.emplace_back(work);
        work();
    }
    // A run without cancellation returns one slot per item, so for a list with items an empty
    // answer can only mean cancelled.
    if (stop.stop_requested()) return {};
    return results;
}

void applyResults(Observed<std::vector<MediaFile>>& list, const Results& results) {
    if (results.empty()) return;
    // Changed on a copy and set once, so the list changes a single time for the whole batch.
    std::vector<MediaFile> copy = list();
    // Each result goes to the first entry of its id, found by one index of the
    // list instead of a search of it per result.
    std::unordered_map<std::string, std::size_t> positions;
    for (std::size_t at = 0; at < copy.size(); ++at) positions.try_emplace(copy[at].id(), at);
    for (const auto& [id, entry] : results) {
        const auto found = positions.find(id);
        if (found == positions.end()) continue;  // an entry removed meanwhile is dropped
        // The index holds the ids as the list had them: a result that brings
        // another id moves its entry out of the index.
        copy[found->second] = entry;
        if (entry.id() != id) positions.erase(found);
    }
    list.set(std::move(copy));
}

}  // namespace

void AppState::appendDeduzEzuruVideos(const Path& url) {
    if (listsURL(deduzEzuruVideos(), url)) return;
    MediaFile placeholder = loadingPlaceholder(url, MediaKind::video);
    deduzEzuruVideos.modify([&](std::vector<MediaFile>& all) { all.push_back(placeholder); });
    startMediaLoad(placeholder, url, &AppState::probeNewDeduzEzuruVideos);
}

void AppState::loadDeduzEzuruVideos(const std::vector<Path>& videoURLs, const std::vector<Path>& audioURLs) {
    std::vector<MediaFile> videos;
    for (const auto& url : videoURLs)
        if (!listsURL(deduzEzuruVideos(), url)) videos.push_back(loadingPlaceholder(url, MediaKind::video));
    std::vector<MediaFile> audio;
    for (const auto& url : audioURLs)
        if (!listsURL(audioFiles(), url)) audio.push_back(loadingPlaceholder(url, MediaKind::audio));

    // Nothing new to load, but the request still leads to a matching pass over what is already
    // listed.
    if (videos.empty() && audio.empty()) {
        scheduleDeduzEzuruResolve();
        return;
    }
    if (!videos.empty())
        deduzEzuruVideos.modify([&](std::vector<MediaFile>& all) { all.insert(all.end(), videos.begin(), videos.end()); });
    if (!audio.empty()) {
        audioFiles.modify([&](std::vector<MediaFile>& all) { all.insert(all.end(), audio.begin(), audio.end()); });
        audioFileIndexStale = true;
    }

    std::vector<WorkItem> items;
    // Pictures must come before sounds, because the position alone later tells them apart: with
    // two pictures, results 0 and 1 go to the picture list and the rest to the audio list.
    for (const auto& file : videos) items.push_back({file.id(), file.url(), MediaKind::video});
    for (const auto& file : audio) items.push_back({file.id(), file.url(), MediaKind::audio});
    const std::size_t videoCount = videos.size();
    const QUuid session = sessionID();
    startSessionWork({}, false, [items = std::move(items), videoCount, session](std::stop_token stop) -> Apply {
        auto inspected = inspectAll(items, stop);
        if (inspected.empty()) return nullptr;
        Results videoResults, audioResults;
        for (std::size_t at = 0; at < items.size(); ++at) {
            // A file without a result keeps its placeholder.
            if (!inspected[at]) continue;
            (at < videoCount ? videoResults : audioResults).emplace_back(items[at].id, std::move(*inspected[at]));
        }
        return [session, stop, videoResults = std::move(videoResults),
                audioResults = std::move(audioResults)](AppState& state) {
            // Asked again, since the stop may come between the end of the inspection and this
            // call.
            if (stop.stop_requested()) return;
            state.finishDeduzEzuruVideoInspection(session, videoResults, audioResults);
        };
    });
}

void AppState::finishDeduzEzuruVideoInspection(QUuid session, const Results& videos, const Results& audio) {
    // The session changed while the files were being read, so the results belong to a workspace
    // that is no longer the current one.
    if (sessionID() != session) return;
    applyResults(deduzEzuruVideos, videos);
    applyResults(audioFiles, audio);
    if (!audio.empty()) audioFileIndexStale = true;
    // Runs after the lists were updated, since the entries now carry the ids of the results, and
    // those are passed on here. A shortfall is noted only for a sound that is still listed.
    for (const auto& [id, file] : audio) {
        // A sound no road can use leaves the list again, saying why.
        if (!file.audio && file.refusal) refuseUnreadableAudio(file.url(), file.id(), file.refusal);
        else if (listsAudioURL(file.url())) noteHeaderShortfall(file.url(), file.headerShortfall);
    }
    scheduleDeduzEzuruResolveAfterLoad();
}

// A multiple selection counts only if the picture acted on belongs to it: with V1 and V2 selected,
// an action on V3 concerns V3 alone.
std::vector<AppState::Path> AppState::videoActionTargets(const Path& videoURL) const {
    const auto& selected = selectedVideoURLs();
    if (selected.size() > 1 && selected.contains(videoURL)) return selectedVideoURLsInDisplayOrder();
    return {videoURL};
}

bool AppState::startsPairsAtOnce() const {
    // Without a pair starter the pair is kept as settled, so nothing is lost.
    return hooks.startDeduzEzuruPairs && (isMiniModeActive() || quickDropSetting());
}

// Returns false before changing anything if a file is not listed or either one is in a processed
// pair. For a sound used on several pictures, one finished pair is enough to lock it.
bool AppState::assignAudioToVideo(const Path& audioURL, const Path& videoURL, bool learn) {
    if (deduzEzuruVideos().empty() || !listsURL(audioFiles(), audioURL) || !listsURL(deduzEzuruVideos(), videoURL))
        return false;
    const auto& processed = deduzEzuruProcessedPairs();
    if (std::any_of(processed.begin(), processed.end(),
                    [&](const MatchPair& p) { return p.audioURL == audioURL || p.videoURL == videoURL; }))
        return false;

    const MatchPair pair{audioURL, videoURL};
    eraseAudioAndRejection(audioURL, {videoURL});
    const auto& oneToMany = oneToManyDeduzEzuruPairs();
    // Must be read before settled pairs are displaced, because that also takes them out of the
    // one-to-many set.
    const bool isOneToMany =
        std::any_of(oneToMany.begin(), oneToMany.end(), [&](const MatchPair& p) { return p.audioURL == audioURL; });
    // Another mix of the same spot keeps its place on the picture (a stereo
    // beside its 5.1), as the matching itself would place both there.
    const auto profiledAudio = [&](const Path& url) {
        const auto& files = audioFiles();
        const auto file = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == url; });
        MatchItem item = audioMatchItem(url, file != files.end() ? file->duration : std::nullopt);
        FileProfile profile(item);
        return DeduzEzuruEngine::ProfiledItem{std::move(item), std::move(profile)};
    };
    const auto moved = profiledAudio(audioURL);
    // If A moves from V1 to V2, A/V1 goes, unless A is a one-to-many sound, which keeps its other
    // pictures. On V2 another sound goes unless it is the same spot. A/V2 itself goes too and is
    // settled afresh below.
    displaceSettledPairs([&](const MatchPair& p) {
        if (!isOneToMany && p.audioURL == audioURL) return true;
        return p.videoURL == videoURL &&
               (p.audioURL == audioURL || !DeduzEzuruEngine::isSameSpot(moved, profiledAudio(p.audioURL)));
    });
    // Assigned by hand, the pair no longer counts as one made by the version automation.
    if (versionAutomationDeduzEzuruPairs().contains(pair))
        versionAutomationDeduzEzuruPairs.modify([&](PairSet& pairs) { pairs.erase(pair); });

    if (isOneToMany) {
        pauseDeduzEzuru();
        settle(pair);
        oneToManyDeduzEzuruPairs.modify([&](PairSet& pairs) { pairs.insert(pair); });
        scheduleDeduzEzuruResolve();
        if (startsPairsAtOnce()) hooks.startDeduzEzuruPairs(*this, {pair});
    } else if (startsPairsAtOnce()) {
        hooks.startDeduzEzuruPairs(*this, {pair});
    } else {
        settle(pair);
        scheduleDeduzEzuruResolve();
    }
    if (learn) learnDeduzEzuruDecision(LearnedRule::Art::zuordnung, audioURL, videoURL);
    return true;
}

bool AppState::assignDroppedAudioToVideo(const Path& audioURL, const std::vector<Path>& videoURLs) {
    // Repeated pictures are merged in their order before the count is checked, so a drop on V1 and
    // V1 is one picture and is refused.
    std::vector<Path> videos;
    for (const auto& url : videoURLs)
        if (std::find(videos.begin(), videos.end(), url) == videos.end()) videos.push_back(url);
    if (deduzEzuruVideos().empty() || videos.size() < 2 || !listsURL(audioFiles(), audioURL)) return false;
    for (const auto& video : videos)
        if (!listsURL(deduzEzuruVideos(), video)) return false;
    const auto& processed = deduzEzuruProcessedPairs();
    if (std::any_of(processed.begin(), processed.end(), [&](const MatchPair& p) {
            return p.audioURL == audioURL || std::find(videos.begin(), videos.end(), p.videoURL) != videos.end();
        })) {
        showNotice(QString::fromStdString(localized("match.batch.targetLocked")));
        return false;
    }

    pauseDeduzEzuru();
    eraseAudioAndRejection(audioURL, videos);
    // Stricter than a single assignment: even another mix of the same spot leaves these pictures.
    // Pairs of this sound on other pictures stay.
    displaceSettledPairs(
        [&](const MatchPair& p) { return std::find(videos.begin(), videos.end(), p.videoURL) != videos.end(); });
    std::vector<MatchPair> added;
    for (const auto& video : videos) {
        added.push_back({audioURL, video});
        settle(added.back());
    }
    // Has to follow the displacing, which would otherwise take a pair that was settled before out
    // of this set again.
    oneToManyDeduzEzuruPairs.modify([&](PairSet& pairs) { pairs.insert(added.begin(), added.end()); });
    versionAutomationDeduzEzuruPairs.modify([&](PairSet& pairs) {
        for (const auto& pair : added) pairs.erase(pair);
    });
    scheduleDeduzEzuruResolve();
    if (startsPairsAtOnce()) hooks.startDeduzEzuruPairs(*this, added);
    return true;
}

// Only the rejections of these very pairs are lifted; those of the same sound with other pictures
// stay in force.
void AppState::eraseAudioAndRejection(const Path& audioURL, const std::vector<Path>& videoURLs) {
    if (deduzEzuruManuallyUnassignedAudio().contains(audioURL))
        deduzEzuruManuallyUnassignedAudio.modify([&](PathSet& urls) { urls.erase(audioURL); });
    for (const auto& video : videoURLs)
        if (const MatchPair pair{audioURL, video}; deduzEzuruRejectedPairs().contains(pair))
            deduzEzuruRejectedPairs.modify([&](PairSet& pairs) { pairs.erase(pair); });
}

// A pair that is no longer settled must not linger in the one-to-many or version set, so it leaves
// all three together. The kept pairs stay in their order.
void AppState::displaceSettledPairs(const std::function<bool(const MatchPair&)>& displaced) {
    std::vector<MatchPair> kept, gone;
    for (const MatchPair& pair : deduzEzuruSettledPairs()) (displaced(pair) ? gone : kept).push_back(pair);
    if (gone.empty()) return;
    deduzEzuruSettledPairs.set(std::move(kept));
    auto subtract = [&](PairSet& pairs) {
        for (const auto& pair : gone) pairs.erase(pair);
    };
    oneToManyDeduzEzuruPairs.modify(subtract);
    versionAutomationDeduzEzuruPairs.modify(subtract);
}

// Settling a pair twice leaves one entry, so callers need not check first.
void AppState::settle(const MatchPair& pair) {
    const auto& settled = deduzEzuruSettledPairs();
    if (std::find(settled.begin(), settled.end(), pair) == settled.end())
        deduzEzuruSettledPairs.modify([&](std::vector<MatchPair>& pairs) { pairs.push_back(pair); });
}

}  // namespace tarvello
