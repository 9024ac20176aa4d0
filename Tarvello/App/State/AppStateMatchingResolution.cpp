#include <algorithm>
#include <chrono>
#include <map>

#include <QtCore/QPointer>

#include <QCoro/QCoroFuture>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/App/State/LengthCheckRules.h"
#include "Tarvello/App/State/MediaListLookup.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Matching/DeduzEzuruLernspeicher.h"
#include "Tarvello/Matching/DeduzEzuruMatching.h"

namespace tarvello {

namespace {

constexpr std::string_view resolveToleranceKey = LengthToleranceSetting::key;
constexpr std::string_view resolveTrustDateKey = "match.trustMetadataCreationDate";
constexpr std::string_view resolveAutomaticKey = "match.automaticallyAssignVersions";

// One pass of the resolve loop; the pause before the next one runs on the state's timer,
// so a state that goes away takes the rest of the loop with it.
QCoro::Task<> runResolvePass(QPointer<AppState> state, int passes) {
    state->deduzEzuruResolveQueued.set(false);
    auto resolving = AppState::resolveDeduzEzuru(state);
    co_await std::move(resolving);
    if (!state) co_return;
    ++passes;
    if (!state->deduzEzuruResolveQueued() || passes >= AppState::resolvePassLimit ||
        state->deduzEzuruVideos().empty()) {
        // A request the pass limit left queued waits for the next loop.
        state->deduzEzuruResolveInFlight.set(false);
        co_return;
    }
    AppState* context = state.data();
    context->singleShotTimer(std::chrono::milliseconds(AppState::resolvePauseMilliseconds), context,
                             [state, passes] {
                                 if (state) runResolvePass(state, passes);
                             });
}

}  // namespace

void AppState::startDeduzEzuruResolve() {
    if (deduzEzuruVideos().empty()) return;
    if (deduzEzuruResolveInFlight()) {
        deduzEzuruResolveQueued.set(true);
        return;
    }
    deduzEzuruResolveInFlight.set(true);
    runResolvePass(QPointer<AppState>(this), 0);
}

MatchResult AppState::runMatchingEngine(const MatchingRun& run) {
    return DeduzEzuruEngine::match(run.videos, run.audios, run.settledPairs, run.toleranceQuarterFrames, run.toleranceSeconds,
                                   run.trustMetadataCreationDate, run.automaticallyAssignVersions, run.rejectedPairs,
                                   run.learnedRules, run.stop);
}

QCoro::Task<> AppState::resolveDeduzEzuru(QPointer<AppState> state) {
    if (!state) co_return;
    const auto largeAndMeasuring = [&] {
        return state->isLargeDeduzEzuruWorkload() && state->blackLeadAnalysisCount() > 0;
    };
    // The loads and analyses that end these conditions ask for matching themselves.
    if (state->deduzEzuruVideos().empty() || state->deduzEzuruAnalysisPending() || largeAndMeasuring()) co_return;
    const QUuid session = state->sessionID();
    const auto replaced = [&] { return !state || state->sessionID() != session; };

    state->harvestInputBookmarks();
    auto removing = state->removeMissingDeduzEzuruInputs();
    co_await std::move(removing);
    if (replaced()) co_return;
    state->refreshEdgeAnalyses();
    if (state->deduzEzuruVideos().empty() || largeAndMeasuring()) co_return;

    // The user's pair sets keep only what is still listed.
    PathSet videoURLs, audioURLs;
    for (const MediaFile& file : state->deduzEzuruVideos()) videoURLs.insert(file.url());
    for (const MediaFile& file : state->audioFiles()) audioURLs.insert(file.url());
    state->deduzEzuruSettledPairs.modify([&](std::vector<MatchPair>& pairs) {
        std::erase_if(pairs, [&](const MatchPair& p) {
            return !videoURLs.contains(p.videoURL) || !audioURLs.contains(p.audioURL);
        });
    });
    const std::vector<MatchPair> settled = state->deduzEzuruSettledPairs();
    const PairSet settledSet(settled.begin(), settled.end());
    state->oneToManyDeduzEzuruPairs.modify(
        [&](PairSet& pairs) { std::erase_if(pairs, [&](const MatchPair& p) { return !settledSet.contains(p); }); });
    state->versionAutomationDeduzEzuruPairs.modify([&](PairSet& pairs) {
        std::erase_if(pairs, [&](const MatchPair& p) {
            return !settledSet.contains(p) && !state->deduzEzuruPairsPreparing().contains(p) &&
                   !state->deduzEzuruProcessedPairs().contains(p);
        });
    });
    state->resetDeduzEzuruPauseIfNoChoice();
    state->deduzEzuruManuallyUnassignedAudio.modify(
        [&](PathSet& urls) { std::erase_if(urls, [&](const Path& url) { return !audioURLs.contains(url); }); });

    if (state->isDeduzEzuruPaused()) {
        state->deduzEzuruResult.set(state->pausedDeduzEzuruResult());
        state->updateInspectorVisibility(false);
        state->refreshPairsInDoubt();
        co_return;
    }

    // File dates are read off the main thread before the items take them from the cache.
    auto dating = state->loadFileDates();
    co_await std::move(dating);
    if (replaced() || state->deduzEzuruVideos().empty()) co_return;

    auto defaults = TarvelloTestEnvironment::defaults();
    MatchingRun run;
    run.automaticallyAssignVersions = defaults->boolean(resolveAutomaticKey);
    std::tie(run.videos, run.audios) = state->buildDeduzEzuruProfiles(run.automaticallyAssignVersions);
    run.settledPairs = state->deduzEzuruSettledPairs();
    run.rejectedPairs = state->deduzEzuruRejectedPairs();
    run.toleranceQuarterFrames = LengthCheckRules::usableTolerance(defaults->integer(resolveToleranceKey));
    run.trustMetadataCreationDate = defaults->boolean(resolveTrustDateKey);
    run.learnedRules = DeduzEzuruLernspeicher::shared().rules();
    run.stop = state->matchingRunsStop.get_token();

    auto running = AsyncBridge::inBackground(run.stop, [engine = state->matchingEngine, run] { return engine(run); });
    MatchResult result;
    try {
        result = co_await running;
    } catch (...) {
        // Stopped at the quit, or a worker that could not answer: the stored result stays.
        co_return;
    }
    if (replaced()) co_return;

    // An answer built from inputs that changed meanwhile is dropped, and the loop runs again.
    const auto [videos, audios] = state->buildDeduzEzuruProfiles(run.automaticallyAssignVersions);
    const bool current =
        !state->deduzEzuruVideos().empty() && !state->isDeduzEzuruPaused() &&
        state->deduzEzuruSettledPairs() == run.settledPairs && state->deduzEzuruRejectedPairs() == run.rejectedPairs &&
        DeduzEzuruLernspeicher::shared().rules() == run.learnedRules && videos == run.videos && audios == run.audios &&
        LengthCheckRules::usableTolerance(defaults->integer(resolveToleranceKey)) == run.toleranceQuarterFrames &&
        defaults->boolean(resolveTrustDateKey) == run.trustMetadataCreationDate &&
        defaults->boolean(resolveAutomaticKey) == run.automaticallyAssignVersions;
    if (!current) {
        // Measurements still landing ask for the pass after their last one;
        // running again now would only be outdated again.
        const bool fingerprinting =
            state->fingerprintBacklog.running > 0 && state->fingerprintBacklog.session == state->sessionID();
        if (!fingerprinting && state->contentHashAnalysisCount() == 0) state->deduzEzuruResolveQueued.set(true);
        co_return;
    }

    state->updateVersionAutomationPairs(result.pairs, run.automaticallyAssignVersions);
    result.pairs.insert(result.pairs.end(), run.settledPairs.begin(), run.settledPairs.end());
    PathSet listedUnmatched;
    for (const UnmatchedAudio& unmatched : result.unmatchedAudio) listedUnmatched.insert(unmatched.audioURL);
    for (const MediaFile& file : state->audioFiles()) {
        const Path& url = file.url();
        if (!state->deduzEzuruManuallyUnassignedAudio().contains(url) || listedUnmatched.contains(url)) continue;
        result.unmatchedAudio.push_back(UnmatchedAudio{url, UnmatchedReason{UnmatchedReason::ManuallyUnassigned{}}, {}, {}, {}});
        listedUnmatched.insert(url);
    }
    state->deduzEzuruResult.set(result);
    state->refreshPairsInDoubt();
    if (!state) co_return;

    // Evidence for what stayed open.
    state->probeAudioSignatures(result);
    state->probeAudioFingerprints(result);
    state->probeSlateText(result);
    state->scheduleInspectorReveal();
    state->scheduleContentHashes();

    // Quick drop starts what is ready once nothing is loading or being measured.
    if (!(state->isMiniModeActive() || settingFlag("quickdrop.enabled")) || !state->deduzEzuruInputsSettled()) co_return;
    // The quick-drop window asks about a long black lead-in before anything is written.
    if (state->isMiniModeActive() && state->pendingBlackLeadWarning()) co_return;
    const bool onlyDecisive = settingFlag("quickdrop.onlyDecisivePairs");
    std::vector<MatchPair> ready;
    for (const MatchPair& pair : result.pairs) {
        // A pair in doubt is laid in only on the user's word.
        if (state->deduzEzuruProcessedPairs().contains(pair) || state->isDeduzEzuruPairInDoubt(pair)) continue;
        if (onlyDecisive) {
            const auto confidence = result.pairConfidence.find(pair);
            if (confidence != result.pairConfidence.end() && confidence->second != MatchConfidence::high) continue;
        }
        ready.push_back(pair);
    }
    if (!ready.empty() && state->hooks.startDeduzEzuruPairs) state->hooks.startDeduzEzuruPairs(*state, ready);
    // What it leaves out the quick drop says; the quick-drop window first
    // sends the user to the main window, which says it there.
    if (state && !state->isMiniModeActive()) state->tellQuickDropLeftOutPairs();
}

void AppState::updateVersionAutomationPairs(const std::vector<MatchPair>& pairs, bool automatic) {
    const auto& settled = deduzEzuruSettledPairs();
    const PairSet keep = [&] {
        PairSet all(settled.begin(), settled.end());
        all.insert(deduzEzuruPairsPreparing().begin(), deduzEzuruPairsPreparing().end());
        all.insert(deduzEzuruProcessedPairs().begin(), deduzEzuruProcessedPairs().end());
        return all;
    }();
    versionAutomationDeduzEzuruPairs.modify(
        [&](PairSet& marked) { std::erase_if(marked, [&](const MatchPair& p) { return !keep.contains(p); }); });
    if (!automatic) return;
    // A picture of one mix takes its version name; one mix may go into
    // several picture versions (the aspects of a spot), each named after its
    // picture, so that the movies are told apart.
    std::map<Path, int> videoUses;
    for (const auto* list : {&pairs, &settled})
        for (const MatchPair& pair : *list) ++videoUses[pair.videoURL];
    versionAutomationDeduzEzuruPairs.modify([&](PairSet& marked) {
        for (const MatchPair& pair : pairs)
            if (videoUses[pair.videoURL] == 1) marked.insert(pair);
    });
}

void AppState::resetDeduzEzuruPauseIfNoChoice() {
    if (hasDeduzEzuruChoice()) return;
    isDeduzEzuruPaused.set(false);
    deduzEzuruAutomationEnded.set(false);
}

bool AppState::hasDeduzEzuruContent() const {
    const auto& result = deduzEzuruResult();
    return !deduzEzuruVideos().empty() && result &&
           (!result->pairs.empty() || !result->unmatchedAudio.empty() || !result->videosWithoutAudio.empty() ||
            !result->supersededVideos.empty());
}

MatchResult AppState::pausedDeduzEzuruResult() const {
    MatchResult result;
    result.pairs = deduzEzuruSettledPairs();
    // The pairs in doubt stay on their pictures with what speaks against
    // them, unless the user has since unassigned or placed their mixes.
    PathSet settledAudio;
    for (const MatchPair& pair : result.pairs) settledAudio.insert(pair.audioURL);
    for (const MatchPair& pair : heldPairsInDoubt.pairs) {
        if (settledAudio.contains(pair.audioURL) || deduzEzuruRejectedPairs().contains(pair) ||
            deduzEzuruManuallyUnassignedAudio().contains(pair.audioURL) || !listsURL(audioFiles(), pair.audioURL) ||
            !listsURL(deduzEzuruVideos(), pair.videoURL))
            continue;
        result.pairs.push_back(pair);
        if (const auto confidence = heldPairsInDoubt.confidence.find(pair); confidence != heldPairsInDoubt.confidence.end())
            result.pairConfidence.emplace(pair, confidence->second);
        if (const auto evidence = heldPairsInDoubt.evidence.find(pair); evidence != heldPairsInDoubt.evidence.end())
            result.pairEvidence.emplace(pair, evidence->second);
    }
    PathSet pairedAudio, pairedVideos;
    for (const MatchPair& pair : result.pairs) {
        pairedAudio.insert(pair.audioURL);
        pairedVideos.insert(pair.videoURL);
    }
    for (const MediaFile& file : audioFiles()) {
        if (pairedAudio.contains(file.url())) continue;
        const UnmatchedReason reason = deduzEzuruManuallyUnassignedAudio().contains(file.url())
                                           ? UnmatchedReason{UnmatchedReason::ManuallyUnassigned{}}
                                           : UnmatchedReason{UnmatchedReason::AutomaticAssignmentPaused{}};
        result.unmatchedAudio.push_back(UnmatchedAudio{file.url(), reason, {}, {}, {}});
    }
    for (const MediaFile& file : deduzEzuruVideos())
        if (!pairedVideos.contains(file.url())) result.videosWithoutAudio.push_back(file.url());
    return result;
}

}  // namespace tarvello
