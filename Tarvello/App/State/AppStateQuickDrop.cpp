/*
 * Derives the quick drop's state from the workspace: whether something needs the user, whether the
 * picture or the sound is still missing, and which files and plans are there. Most of these
 * methods read properties and change nothing. The others serve the force field, which keeps one
 * file across cycles: recordMiniDropOrder notes the order of arrival, retainForceFieldCandidate
 * picks a file by that order, and beginForceFieldCycleIfReady marks a cycle once that file, a
 * picture and audio are present.
 */
#include <algorithm>
#include <cmath>
#include <exception>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/Intake/DroppedMediaEntry.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/ValueFormatting.h"

namespace tarvello {

namespace {

// A pair the matching is not sure of; a pair without a recorded confidence counts as sure.
bool isDecisive(const MatchResult& result, const MatchPair& pair) {
    auto it = result.pairConfidence.find(pair);
    return it == result.pairConfidence.end() || it->second == MatchConfidence::high;
}

MiniForceFieldRetainedKind retainedKind(MediaKind kind) {
    return kind == MediaKind::video ? MiniForceFieldRetainedKind::video : MiniForceFieldRetainedKind::audio;
}

bool workspaceHasPicture(const AppState& state) {
    return state.referenceVideo().has_value() || !state.extraVideos().empty() || !state.deduzEzuruVideos().empty();
}

bool workspaceHasAudio(const AppState& state) {
    // Entries in these two lists count as audio even while audioFiles is empty, so the quick drop
    // does not report that it waits for audio during that time.
    return !state.audioFiles().empty() || !state.multiMonoVorbereitungen().empty() ||
           !state.aafVorbereitungen().empty();
}

bool nothingProcessedYet(const AppState& state) {
    return state.deduzEzuruProcessedPairs().empty() && state.deduzEzuruSettledPairs().empty() &&
           state.processedAudioURLs().empty();
}

}  // namespace

bool AppState::quickDropNeedsAttention() const {
    return pendingBlackLeadWarning() || quickDropNeedsAttentionBesidesBlackLeadIn();
}

bool AppState::needsMainWindowAttention() const {
    // In mini mode a black lead-in warning alone does not call for the main window; outside it the
    // warning counts like the rest.
    return isMiniModeActive() ? quickDropNeedsAttentionBesidesBlackLeadIn() : quickDropNeedsAttention();
}

bool AppState::quickDropNeedsAttentionBesidesBlackLeadIn() const {
    if (errorMessage() || hasUndecidedQuickDropPair() || pendingMonoWarning() || pendingPCMMovHint() ||
        multichannelFoldPending() || showOutputFolderAlert() || lengthDialogItem() || aafRelinkAnfrage() ||
        aafExportTrotzdemAnfrage() || pairsInDoubt()) {
        return true;
    }
    const auto& result = deduzEzuruResult();
    // Leftovers of the matching count only while there are videos and a result. One audio without
    // a video, or one video without audio, is enough.
    return !deduzEzuruVideos().empty() && result &&
           (!result->unmatchedAudio.empty() || !result->videosWithoutAudio.empty());
}

bool AppState::hasUndecidedQuickDropPair() const {
    // Outside mini mode the pairs matter only if the quick drop is switched on.
    if (!isMiniModeActive() && !settingFlag("quickdrop.enabled")) return false;
    const auto& result = deduzEzuruResult();
    if (deduzEzuruVideos().empty() || !result) return false;
    std::optional<bool> onlyDecisive;  // read once, and only when a pair asks
    for (const auto& pair : result->pairs) {
        if (deduzEzuruProcessedPairs().contains(pair)) continue;
        // A pair in doubt waits for the user's word whatever else is decided,
        // until the quick drop has said that it left it out.
        if (isDeduzEzuruPairInDoubt(pair)) {
            // Such a pair is skipped altogether, so its confidence is not tested below either.
            if (quickDropToldPairs().contains(pair)) continue;
            return true;
        }
        if (!onlyDecisive) onlyDecisive = settingFlag("quickdrop.onlyDecisivePairs");
        // With the setting on, a pair recorded below high makes the answer true; with it off, the
        // same pair passes and the loop goes on.
        if (*onlyDecisive && !isDecisive(*result, pair)) return true;
    }
    return false;
}

bool AppState::isQuickDropWaitingForAudio() const {
    return !quickDropNeedsAttention() && workspaceHasPicture(*this) && !workspaceHasAudio(*this) &&
           nothingProcessedYet(*this);
}

bool AppState::isQuickDropWaitingForVideo() const {
    return !quickDropNeedsAttention() && !workspaceHasPicture(*this) && workspaceHasAudio(*this) &&
           nothingProcessedYet(*this);
}

std::vector<AppState::Path> AppState::workspaceMediaURLs() const {
    std::vector<Path> urls;
    // The reference comes first, then the extra videos, the pair videos and the audio.
    // retainForceFieldCandidate relies on this when it falls back to the front entry.
    if (referenceVideo()) urls.push_back(referenceVideo()->url());
    for (const auto* list : {&extraVideos(), &deduzEzuruVideos(), &audioFiles()}) {
        for (const auto& file : *list) urls.push_back(file.url());
    }
    return urls;
}

std::vector<AppState::Path> AppState::audioURLsIncludingStackTracks() const {
    // The set drops a track that is both a workspace file and part of a stack. The result has the
    // set's order, not that of the list.
    PathSet urls;
    for (const auto& file : audioFiles()) urls.insert(file.url());
    for (const auto& [mainTrack, tracks] : stackSum().allStacks()) urls.insert(tracks.begin(), tracks.end());
    return {urls.begin(), urls.end()};
}

bool AppState::settingsYieldAudioPlan() const {
    const auto settings = settingsRef().lock();
    return settings && settings->makeAudioConversionPlan().has_value();
}

bool AppState::settingsYieldVideoPlan() const {
    const auto settings = settingsRef().lock();
    return settings && settings->makeVideoConversionPlan().has_value();
}

void AppState::recordMiniDropOrder(const std::vector<Path>& urls) {
    if (!isMiniModeActive()) return;
    std::vector<Path> order = miniDropOrder();
    for (const auto& url : urls) {
        // A path keeps its first position: order a, b and a drop of b, c give a, b, c.
        if (std::find(order.begin(), order.end(), url) == order.end()) order.push_back(url);
    }
    miniDropOrder.set(std::move(order));
}

void AppState::retainForceFieldCandidate(const std::vector<std::pair<Path, MediaKind>>& entries) {
    // A file once retained stays the choice until the property is emptied; later drops do not
    // replace it.
    if (!isMiniForceFieldEnabled() || miniForceFieldRetainedURL()) return;
    const std::vector<Path> present = workspaceMediaURLs();
    PathSet candidates(present.begin(), present.end());
    // The dropped entries are added because they may not be in the workspace lists yet.
    for (const auto& [url, kind] : entries) candidates.insert(url);
    if (candidates.empty()) return;

    std::optional<Path> chosen;
    // The earliest recorded drop that is still a candidate wins. With order x, a, b and candidates
    // a and b, x is passed over and a is chosen. Without a match, the first workspace file is
    // taken, and the first new entry only if the workspace is empty.
    for (const auto& url : miniDropOrder()) {
        if (candidates.contains(url)) {
            chosen = url;
            break;
        }
    }
    if (!chosen && !present.empty()) chosen = present.front();
    if (!chosen && !entries.empty()) chosen = entries.front().first;
    if (!chosen) return;

    std::optional<MediaKind> kind;
    auto entry = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.first == *chosen; });
    // The kind given with the drop has priority over the one from the extension. If neither yields
    // a kind, nothing is retained, so path and kind are set together or not at all.
    if (entry != entries.end()) kind = entry->second;
    else kind = DroppedMedia::mediaKindForExtensionOf(*chosen);
    if (!kind) return;

    miniForceFieldRetainedURL.set(*chosen);
    miniForceFieldRetainedKind.set(retainedKind(*kind));
    startForceFieldScope(*chosen);
}

void AppState::beginForceFieldCycleIfReady() {
    if (!miniForceFieldRetainedURL() || !workspaceHasPicture(*this)) return;
    // The flag makes isMiniWorkspaceBusy count the session tasks as work, which holds back the
    // cleanup.
    if (!audioFiles().empty()) miniForceFieldCycleInFlight.set(true);
}

std::optional<AppState::Path> AppState::forceFieldFileToKeep() const {
    // With the force field already off but its clearing still pending, the file is kept until the
    // cleanup has run.
    if (isMiniForceFieldEnabled() || miniForceFieldClearWhenIdle()) return miniForceFieldRetainedURL();
    return std::nullopt;
}

std::string AppState::videoDurationText(std::optional<double> seconds) const {
    // A missing, infinite or NaN duration gives an empty text instead of reaching the formatter.
    if (!seconds || !std::isfinite(*seconds)) return {};
    return durationText(*seconds, commonVideoFrameRate());
}

}  // namespace tarvello
