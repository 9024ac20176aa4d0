#include <algorithm>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/MediaInspector.h"

namespace tarvello {

namespace {

MatchPair rewritten(const MatchPair& pair, const std::filesystem::path& from, const std::filesystem::path& to) {
    if (pair.audioURL != from) return pair;
    MatchPair moved = pair;
    moved.audioURL = to;
    return moved;
}

// Pairs that become equal collapse into one.
template <class Property>
void rewritePairs(Property& pairs, const std::filesystem::path& from, const std::filesystem::path& to) {
    AppState::PairSet result;
    for (const MatchPair& pair : pairs()) result.insert(rewritten(pair, from, to));
    pairs.set(std::move(result));
}

// The new URL takes the old one's place only where the old one was a member;
// the set is changed in place, so its observers hear of it either way.
template <class Property>
void rewriteMember(Property& urls, const std::filesystem::path& from, const std::filesystem::path& to) {
    urls.modify([&](AppState::PathSet& set) {
        if (set.erase(from) > 0) set.insert(to);
    });
}

}  // namespace

void AppState::replaceAudioURLInDeduzEzuruState(const Path& oldURL, const Path& newURL) {
    rewriteMember(processedAudioURLs, oldURL, newURL);
    if (auto it = dudarEzeduStacks.find(oldURL); it != dudarEzeduStacks.end()) {
        DudarEzeduStackRecord record = std::move(it->second);
        dudarEzeduStacks.erase(it);
        record.mainTrackURL = newURL;
        const auto& stacks = stackSum().stacks;
        auto stack = stacks.find(newURL);
        record.additionalTrackURLs = stack == stacks.end() ? std::vector<Path>{} : stack->second;
        // A stem of the stack that becomes its main track brings its kind along.
        if (auto kind = record.stemKinds.find(newURL); kind != record.stemKinds.end()) record.mainTrackKind = kind->second;
        dudarEzeduStacks[newURL] = std::move(record);
    }
    rewritePairs(deduzEzuruProcessedPairs, oldURL, newURL);
    rewritePairs(oneToManyDeduzEzuruPairs, oldURL, newURL);
    rewritePairs(versionAutomationDeduzEzuruPairs, oldURL, newURL);
    rewriteMember(deduzEzuruManuallyUnassignedAudio, oldURL, newURL);
    rewritePairs(deduzEzuruRejectedPairs, oldURL, newURL);
    rewriteMember(pendingCompletedAudio, oldURL, newURL);
    rewritePairs(pendingCompletedDeduzEzuruPairs, oldURL, newURL);
    std::vector<MatchPair> settled = deduzEzuruSettledPairs();
    for (MatchPair& pair : settled) pair = rewritten(pair, oldURL, newURL);
    deduzEzuruSettledPairs.set(std::move(settled));  // silent when nothing named the old URL
    if (!deduzEzuruResult()) return;
    MatchResult result = *deduzEzuruResult();
    for (MatchPair& pair : result.pairs) pair = rewritten(pair, oldURL, newURL);
    for (UnmatchedAudio& unmatched : result.unmatchedAudio)
        if (unmatched.audioURL == oldURL) {
            unmatched.audioURL = newURL;
            unmatched.candidateNameEvidence.clear();  // name evidence belonged to the old file's name
        }
    for (IgnoredAudioSibling& sibling : result.ignoredAudioSiblings) {
        if (sibling.audioURL == oldURL) sibling.audioURL = newURL;
        if (sibling.keptAudioURL == oldURL) sibling.keptAudioURL = newURL;
    }
    deduzEzuruResult.set(std::move(result));
}

bool AppState::replaceAudioFile(const Path& oldURL, const Path& newURL) {
    const auto& files = audioFiles();
    auto old = std::find_if(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == oldURL; });
    if (old == files.end()) return false;
    if (std::any_of(files.begin(), files.end(), [&](const MediaFile& f) { return f.url() == newURL; })) return false;
    const auto index = static_cast<std::size_t>(old - files.begin());

    const bool wasSelected = selectedAudioURLs().contains(oldURL);
    const bool trackWasSelected = selectedAdditionalTracks().contains(AdditionalTrackRef{oldURL, newURL});

    const MediaFile fresh = loadingPlaceholder(newURL, MediaKind::audio);
    audioFiles.modify([&](std::vector<MediaFile>& list) { list.erase(list.begin() + static_cast<std::ptrdiff_t>(index)); });
    audioFiles.modify([&](std::vector<MediaFile>& list) {
        list.insert(list.begin() + static_cast<std::ptrdiff_t>(index), fresh);
    });

    PathSet selection = selectedAudioURLs();
    selection.erase(oldURL);
    if (wasSelected || trackWasSelected) selection.insert(newURL);
    selectedAudioURLs.set(std::move(selection));

    if (const auto& focus = focusedAudioEntry(); focus && focus->mainURL() == oldURL) {
        if (selectedAudioURLs().contains(newURL))
            focusedAudioEntry.set(AudioEntryIdentity::main(newURL));
        else
            focusedAudioEntry.set(std::nullopt);
    }
    if (const auto& anchor = audioEntryAnchor(); anchor && anchor->mainURL() == oldURL)
        audioEntryAnchor.set(AudioEntryIdentity::main(newURL));

    std::set<AdditionalTrackRef> tracks;
    for (const AdditionalTrackRef& ref : selectedAdditionalTracks())
        if (ref.mainTrack != oldURL && ref.mainTrack != newURL) tracks.insert(ref);
    selectedAdditionalTracks.set(std::move(tracks));

    replaceAudioURLInDeduzEzuruState(oldURL, newURL);

    startAudioLoad(fresh, newURL);
    return true;
}

}  // namespace tarvello
