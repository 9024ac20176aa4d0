#include <algorithm>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/DudarEzedu/DudarEzeduStemDescriptor.h"

namespace tarvello {

namespace {

using Path = AppState::Path;

std::vector<Path> distinct(const std::vector<Path>& urls) {
    std::vector<Path> result;
    for (const Path& url : urls)
        if (std::find(result.begin(), result.end(), url) == result.end()) result.push_back(url);
    return result;
}

bool contains(const std::vector<Path>& urls, const Path& url) {
    return std::find(urls.begin(), urls.end(), url) != urls.end();
}

}  // namespace

std::vector<std::pair<AdditionalTrackRef, std::string>> AppState::additionalTrackRows(const Path& mainTrack) const {
    std::vector<std::pair<AdditionalTrackRef, std::string>> rows;
    const auto stack = stackSum().stacks.find(mainTrack);
    if (stack == stackSum().stacks.end()) return rows;
    // Stems of a separation go by their kind, other tracks by their file name.
    const auto record = dudarEzeduStacks.find(mainTrack);
    for (const Path& track : stack->second) {
        std::string name = track.filename().string();
        if (record != dudarEzeduStacks.end())
            if (auto kind = record->second.stemKinds.find(track); kind != record->second.stemKinds.end())
                name = localizedName(kind->second);
        rows.emplace_back(AdditionalTrackRef{mainTrack, track}, std::move(name));
    }
    return rows;
}

// ---- Drops onto a main row's stack

namespace {

// The row alone, or every selected main row when it is one of at least two.
std::vector<Path> stackTargets(const AppState& state, const Path& target) {
    const auto& selected = state.selectedAudioURLs();
    if (selected.size() >= 2 && selected.contains(target)) return state.selectedAudioURLsInListOrder();
    return {target};
}

}  // namespace

std::pair<std::vector<Path>, std::vector<Path>> AppState::resolveStackDrop(const std::vector<Path>& dragged,
                                                                           const Path& target) const {
    const auto& selected = selectedAudioURLs();
    // Rows dragged out of a larger selection bring the whole selection.
    if (!dragged.empty() && selected.size() >= 2 &&
        std::all_of(dragged.begin(), dragged.end(), [&](const Path& url) { return selected.contains(url); }))
        return {selectedAudioURLsInListOrder(), {target}};
    return {dragged, stackTargets(*this, target)};
}

bool AppState::isStackEditLocked(const std::vector<Path>& tracks, const std::vector<Path>& targets) const {
    if (std::any_of(targets.begin(), targets.end(),
                    [&](const Path& url) { return processedAudioURLs().contains(url) || isDudarEzeduBusy(url); }))
        return true;
    return std::any_of(tracks.begin(), tracks.end(), [&](const Path& url) { return isDudarEzeduBusy(url); });
}

StackSumStore::AddResult AppState::addFilesToStack(const std::vector<Path>& urls, const Path& target) {
    const std::vector<Path> targets = stackTargets(*this, target);
    if (isStackEditLocked({}, targets)) return StackSumStore::AddResult::targetLocked;
    // A file never becomes a track of its own stack.
    std::vector<Path> tracks = distinct(urls);
    std::erase_if(tracks, [&](const Path& url) { return contains(targets, url); });
    StackSumStore stacks = stackSum();
    const auto result = stacks.add(tracks, targets);
    if (result == StackSumStore::AddResult::success) performUndoable([&] { stackSum.set(std::move(stacks)); });
    return result;
}

StackSumStore::AddResult AppState::addAudioRowsToStack(const std::vector<Path>& urls, const Path& target) {
    std::vector<Path> dragged = distinct(urls);
    // Row payloads are plain text any program can write: only rows of the list move.
    std::erase_if(dragged, [&](const Path& url) { return !listsURL(audioFiles(), url); });
    if (dragged.empty()) return StackSumStore::AddResult::noop;
    auto [sources, targets] = resolveStackDrop(dragged, target);
    std::erase_if(sources, [&](const Path& url) { return contains(targets, url); });
    if (isStackEditLocked(sources, targets)) return StackSumStore::AddResult::targetLocked;

    // A main track moves with its own additional tracks right behind it.
    StackSumStore stacks = stackSum();
    std::vector<Path> tracks, merged;
    for (const Path& source : sources) {
        tracks.push_back(source);
        const std::vector<Path> own = stacks.removeStack(source);
        if (!own.empty()) merged.push_back(source);
        for (const Path& track : own)
            if (!contains(tracks, track)) tracks.push_back(track);
    }
    const auto result = stacks.add(tracks, targets);
    if (result != StackSumStore::AddResult::success) return result;

    const PathSet moved(sources.begin(), sources.end());
    performUndoable([&] {
        stackSum.set(std::move(stacks));
        // A stack that joined another is no separation's stack any more.
        for (const Path& url : merged) dudarEzeduStacks.erase(url);
        audioFiles.modify([&](std::vector<MediaFile>& files) {
            std::erase_if(files, [&](const MediaFile& file) { return moved.contains(file.url()); });
        });
        audioFileIndexStale = true;
        selectedAudioURLs.modify([&](PathSet& urls) {
            for (const Path& url : moved) urls.erase(url);
        });
        selectedAdditionalTracks.modify([&](std::set<AdditionalTrackRef>& refs) {
            std::erase_if(refs, [&](const AdditionalTrackRef& ref) { return moved.contains(ref.mainTrack); });
        });
        if (focusedAudioEntry() && moved.contains(focusedAudioEntry()->mainURL())) focusedAudioEntry.set(std::nullopt);
        if (audioEntryAnchor() && moved.contains(audioEntryAnchor()->mainURL())) audioEntryAnchor.set(std::nullopt);
        refreshDeduzEzuruAfterRemoval();
    });
    return result;
}

void AppState::removeAllAdditionalTracks(const std::vector<Path>& mainTracks) {
    std::vector<Path> detached;
    for (const Path& main : mainTracks)
        if (auto stack = stackSum().stacks.find(main); stack != stackSum().stacks.end())
            detached.insert(detached.end(), stack->second.begin(), stack->second.end());
    for (const Path& main : mainTracks) {
        const auto stack = stackSum().stacks.find(main);
        if (stack == stackSum().stacks.end()) continue;
        const std::vector<Path> tracks = stack->second;
        for (const Path& track : tracks)
            stackSum.modify([&](StackSumStore& store) { store.removeAdditionalTrack(track, main); });
    }
    retireDetachedTracks(detached);
    const PathSet mains(mainTracks.begin(), mainTracks.end());
    if (std::any_of(selectedAdditionalTracks().begin(), selectedAdditionalTracks().end(),
                    [&](const AdditionalTrackRef& ref) { return mains.contains(ref.mainTrack); }))
        selectedAdditionalTracks.modify([&](std::set<AdditionalTrackRef>& refs) {
            std::erase_if(refs, [&](const AdditionalTrackRef& ref) { return mains.contains(ref.mainTrack); });
        });
}

void AppState::removeAudioFilesWithStacks(const std::vector<Path>& mainTracks) {
    removeAudioFiles(PathSet(mainTracks.begin(), mainTracks.end()), false);
}

std::string AppState::removeActionTitleKey(const Path& url, bool isMainTrack) const {
    if (preparedAAFProjects().contains(url)) return "stackSum.removeCategory";
    return isMainTrack ? "action.removeAudioFile" : "stackSum.removeAdditionalTrack";
}

std::string AppState::removeSelectionActionTitleKey(const std::vector<Path>& urls, bool isMainTrack) const {
    if (!urls.empty() &&
        std::all_of(urls.begin(), urls.end(), [&](const Path& url) { return preparedAAFProjects().contains(url); }))
        return "stackSum.removeCategory.selected";
    return isMainTrack ? "action.removeAudioFiles" : "stackSum.removeAdditionalTrack.selected";
}

// ---- Rows by display order

std::optional<AudioEntryIdentity> AppState::primarySelectedAudioEntry() const {
    const auto selected = selectedAudioEntries();
    if (const auto& focused = focusedAudioEntry(); focused && selected.contains(*focused)) return focused;
    for (const auto& entry : visibleAudioEntries())
        if (selected.contains(entry)) return entry;
    return std::nullopt;
}

std::optional<AudioEntryIdentity> AppState::neighbouringAudioEntry(const AudioEntryIdentity& entry,
                                                                   std::int64_t offset) const {
    const auto visible = visibleAudioEntries();
    const auto position = firstPosition(visible, entry);
    if (!position) return std::nullopt;
    const std::int64_t last = static_cast<std::int64_t>(visible.size()) - 1;
    return visible[static_cast<std::size_t>(std::clamp(*position + offset, std::int64_t{0}, last))];
}

// ---- A track out of its stack

namespace {

bool isInStack(const AppState& state, const AdditionalTrackRef& ref) {
    const auto stack = state.stackSum().stacks.find(ref.mainTrack);
    return stack != state.stackSum().stacks.end() && contains(stack->second, ref.additionalTrack);
}

}  // namespace

void AppState::promoteAdditionalTrack(const AdditionalTrackRef& ref) {
    if (processedAudioURLs().contains(ref.mainTrack) || !isInStack(*this, ref)) return;
    if (listsURL(audioFiles(), ref.additionalTrack)) {
        showNotice(QString::fromStdString(localized("stackSum.promote.error.alreadyVisible")));
        return;
    }
    if (auto own = stackSum().stacks.find(ref.additionalTrack); own != stackSum().stacks.end() && !own->second.empty()) {
        showNotice(QString::fromStdString(localized("stackSum.promote.error.shared")));
        return;
    }
    const auto& files = audioFiles();
    const auto row = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == ref.mainTrack; });
    // Without the main track's row there is no place for the new head: nothing changes.
    if (row == files.end()) return;
    const auto position = static_cast<std::size_t>(row - files.begin());
    const bool wasSelected = selectedAudioURLs().contains(ref.mainTrack);
    MediaFile entry = loadingPlaceholder(ref.additionalTrack, MediaKind::audio);
    performUndoable([&] {
        stackSum.modify([&](StackSumStore& store) {
            std::vector<Path> tracks{ref.mainTrack};
            for (const Path& track : store.removeStack(ref.mainTrack))
                if (track != ref.additionalTrack) tracks.push_back(track);
            store.stacks[ref.additionalTrack] = std::move(tracks);
        });
        audioFiles.modify([&](std::vector<MediaFile>& list) { list[position] = entry; });
        audioFileIndexStale = true;
        selectedAdditionalTracks.modify([&](std::set<AdditionalTrackRef>& refs) {
            std::erase_if(refs, [&](const AdditionalTrackRef& r) { return r.mainTrack == ref.mainTrack; });
        });
        selectedAudioURLs.modify([&](PathSet& selected) {
            selected.erase(ref.mainTrack);
            if (wasSelected) selected.insert(ref.additionalTrack);
        });
        if (focusedAudioEntry() && focusedAudioEntry()->mainURL() == ref.mainTrack)
            focusedAudioEntry.set(AudioEntryIdentity::main(ref.additionalTrack));
        if (audioEntryAnchor() && audioEntryAnchor()->mainURL() == ref.mainTrack) audioEntryAnchor.set(std::nullopt);
    });
    startAudioLoad(entry, ref.additionalTrack);
}

void AppState::useAdditionalTrackAsOwnAudioFile(const AdditionalTrackRef& ref) {
    if (processedAudioURLs().contains(ref.mainTrack) || !isInStack(*this, ref)) return;
    if (listsURL(audioFiles(), ref.additionalTrack)) {
        showNotice(QString::fromStdString(localized("stackSum.promote.error.alreadyVisible")));
        return;
    }
    for (const auto& [main, tracks] : stackSum().stacks)
        if (main != ref.mainTrack && contains(tracks, ref.additionalTrack)) {
            showNotice(QString::fromStdString(localized("stackSum.useAsOwnAudioFile.error.shared")));
            return;
        }
    MediaFile entry = loadingPlaceholder(ref.additionalTrack, MediaKind::audio);
    performUndoable([&] {
        audioFiles.modify([&](std::vector<MediaFile>& list) {
            const auto main = std::find_if(list.begin(), list.end(),
                                           [&](const MediaFile& f) { return f.url() == ref.mainTrack; });
            list.insert(main == list.end() ? list.end() : main + 1, entry);
        });
        audioFileIndexStale = true;
        stackSum.modify([&](StackSumStore& store) { store.removeAdditionalTrack(ref.additionalTrack, ref.mainTrack); });
        selectedAdditionalTracks.modify([&](std::set<AdditionalTrackRef>& refs) { refs.erase(ref); });
        selectAudioEntry(AudioEntryIdentity::main(ref.additionalTrack), false, false);
    });
    startAudioLoad(entry, ref.additionalTrack);
}

// ---- Matching facts of an audio row

const AppState::RowLookup& AppState::rowLookup() const {
    RowLookup& lookup = rowLookupStorage;
    if (rowLookupAudioStale) {
        lookup.audioByURL.clear();
        for (const MediaFile& file : audioFiles()) lookup.audioByURL.try_emplace(file.url(), &file);
        rowLookupAudioStale = false;
    }
    if (rowLookupPicturesStale) {
        // The order of the linear search it replaces: matching's pictures first.
        lookup.pictureByURL.clear();
        for (const MediaFile& file : deduzEzuruVideos()) lookup.pictureByURL.try_emplace(file.url(), &file);
        for (const MediaFile& file : extraVideos()) lookup.pictureByURL.try_emplace(file.url(), &file);
        if (referenceVideo()) lookup.pictureByURL.try_emplace(referenceVideo()->url(), &*referenceVideo());
        lookup.commonRate = computeCommonVideoFrameRate();
        rowLookupPicturesStale = false;
    }
    pairLookup();
    return lookup;
}

// Every measurement that lands changes a list; the questions asked of the
// pairs on each change must not rebuild the lists' indexes each time.
const AppState::RowLookup& AppState::pairLookup() const {
    RowLookup& lookup = rowLookupStorage;
    if (rowLookupResultStale) {
        lookup.pairsByAudio.clear();
        lookup.keptByIgnoredSibling.clear();
        if (const auto& result = deduzEzuruResult()) {
            for (std::size_t i = 0; i < result->pairs.size(); ++i) lookup.pairsByAudio[result->pairs[i].audioURL].push_back(i);
            for (const auto& sibling : result->ignoredAudioSiblings)
                lookup.keptByIgnoredSibling.try_emplace(sibling.audioURL, sibling.keptAudioURL);
        }
        rowLookupResultStale = false;
    }
    return lookup;
}

bool AppState::isAudioAssignedInDeduzEzuru(const Path& url) const {
    if (!deduzEzuruResult()) return false;
    return pairLookup().pairsByAudio.contains(url);
}

std::optional<MatchConfidence> AppState::deduzEzuruConfidence(const Path& url) const {
    if (!deduzEzuruResult()) return std::nullopt;
    const auto& lookup = pairLookup();
    const auto positions = lookup.pairsByAudio.find(url);
    if (positions == lookup.pairsByAudio.end()) return std::nullopt;
    std::optional<MatchConfidence> weakest;
    for (const std::size_t i : positions->second) {
        const auto tier = deduzEzuruResult()->pairConfidence.find(deduzEzuruResult()->pairs[i]);
        if (tier == deduzEzuruResult()->pairConfidence.end()) continue;
        if (!weakest || tier->second < *weakest) weakest = tier->second;
    }
    return weakest;
}

std::optional<double> AppState::programAudioStartOffset(const Path& url) const {
    if (!deduzEzuruResult()) return std::nullopt;
    const auto& lookup = pairLookup();
    const auto positions = lookup.pairsByAudio.find(url);
    if (positions == lookup.pairsByAudio.end() || positions->second.empty()) return std::nullopt;
    const MatchPair& pair = deduzEzuruResult()->pairs[positions->second.front()];
    const auto offsets = audioStartOffsets(pair.videoURL, {url});
    const auto offset = offsets.find(url);
    return offset == offsets.end() ? std::nullopt : std::optional(offset->second);
}

}  // namespace tarvello
