#include <exception>
#include <system_error>

#include "Platform/Defaults/Defaults.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Workspace/TestIsolation.h"

namespace tarvello {

namespace {

constexpr std::string_view keepInsertsOnResetKey = "insert.keepOnReset";

bool keepInsertsOnReset() {
    try {
        return TarvelloTestEnvironment::defaults()->boolean(keepInsertsOnResetKey);
    } catch (const std::exception&) {
        return false;
    }
}

template <class Property>
void empty(Property& property) {
    property.modify([](auto& value) { value.clear(); });
}

// Counters that wrap instead of overflowing.
void raise(std::int64_t& counter) { counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) + 1); }

}  // namespace

void AppState::resetAAFWorkspace() {
    if (resetHooks.aafWorkspace) resetHooks.aafWorkspace(*this);
    removeAllAAFVorbereitungen();
    for (const auto& [id, folder] : aafWorkDirectories) {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    aafWorkDirectories.clear();
    wartendeAAFRelinkAnfragen.clear();
    aafRelinkAnfrage.set(std::nullopt);
}

void AppState::resetDudarEzedu() {
    if (resetHooks.dudarEzedu) resetHooks.dudarEzedu(*this);
    dudarEzeduTiles.set({});
    dudarEzeduStacks.clear();
    dudarEzeduBatchFailures.clear();
    dudarEzeduProgressBoxes.clear();
    dudarEzeduLaufenderFortschritt.clear();
}

void AppState::resetWorkspace() {
    ++mediaIntentGeneration;
    resetAAFWorkspace();
    resetDudarEzedu();
    resetSessionState();
    stopInputSecurityScopes();
    cloudPrep().cancelAll();
    multiMonoVorbereitungen.set({});
    if (const auto& flush = completedFlushTask()) flush->cancel();
    completedFlushTask.set(nullptr);
    empty(pendingCompletedAudio);
    empty(pendingCompletedVideo);
    empty(pendingCompletedDeduzEzuruPairs);
    resetMiniForceFieldState();
    referenceVideo.set(std::nullopt);
    clearUndoHistory();
    retireMultiMonoAssets();
    stackSum.set({});
    audioFiles.set({});
    audioFileIndexStale = true;
    extraVideos.set({});
    deduzEzuruVideos.set({});
    deduzEzuruResult.set(std::nullopt);
    updateInspectorVisibility(false);
    for (auto* pairs : {&deduzEzuruProcessedPairs, &deduzEzuruPairsPreparing, &oneToManyDeduzEzuruPairs,
                        &versionAutomationDeduzEzuruPairs, &deduzEzuruRejectedPairs})
        pairs->set({});
    deduzEzuruSettledPairs.set({});
    deduzEzuruManuallyUnassignedAudio.set({});
    pendingTileAssignments.clear();
    deduzEzuruRetryStep.set(0);
    inputBookmarks.set({});
    clearVideoSelection();
    clearAudioSelection();
    processedAudioURLs.set({});
    processedVideoURLs.set({});
    nameShiftSourceBookkeeping = {};
    jobManager().reset();
    notice.set(std::nullopt);
    skippedMonoFiles.set({});
    resetAnalysisCaches();
    pendingBlackLeadWarning.set(std::nullopt);
    pendingPCMMovHint.set(false);
    pcmMovContext.set(std::nullopt);
    showInspector.set(false);
    showJobOverview.set(false);
    if (!keepInsertsOnReset()) {
        if (auto store = insertsStore().lock()) store->reset();
    }
    inspectorContentWasPresent.set(false);
    inspectorVisibilityChosenByUser = false;
    raise(inspectorRevealGeneration);
    pendingMonoWarning.set(std::nullopt);
    pendingMonoChainURLs.set({});
    lengthDialogItem.set(std::nullopt);
    resetPreflightState();
    resetDeduzEzuruLengthQueue(true);
    isDeduzEzuruPaused.set(false);
    deduzEzuruAutomationEnded.set(false);
    releaseUnreferencedWorkFiles();
}

void AppState::removeAllMedia() {
    ++mediaIntentGeneration;
    PathSet all;
    for (const MediaFile& file : audioFiles()) all.insert(file.url());
    for (const auto& row : multiMonoVorbereitungen())
        all.insert(row.quellen.begin(), row.quellen.end());
    if (referenceVideo()) all.insert(referenceVideo()->url());
    for (const MediaFile& file : extraVideos()) all.insert(file.url());
    for (const MediaFile& file : deduzEzuruVideos()) all.insert(file.url());
    cancelSessionTasks(all);

    processedAudioURLs.modify([&](PathSet& processed) {
        for (const MediaFile& file : audioFiles()) processed.erase(file.url());
    });
    startreservierungen.set({});
    processedVideoURLs.modify([&](PathSet& processed) {
        if (referenceVideo()) processed.erase(referenceVideo()->url());
        for (const MediaFile& file : extraVideos()) processed.erase(file.url());
    });

    referenceVideo.set(std::nullopt);
    retireMultiMonoAssets();
    stackSum.set({});
    audioFiles.set({});
    audioFileIndexStale = true;
    multiMonoVorbereitungen.set({});
    extraVideos.set({});
    deduzEzuruVideos.set({});
    deduzEzuruResult.set(std::nullopt);
    updateInspectorVisibility(false);
    for (auto* pairs : {&deduzEzuruProcessedPairs, &deduzEzuruPairsPreparing, &oneToManyDeduzEzuruPairs,
                        &versionAutomationDeduzEzuruPairs, &deduzEzuruRejectedPairs, &pendingCompletedDeduzEzuruPairs})
        pairs->set({});
    deduzEzuruSettledPairs.set({});
    deduzEzuruManuallyUnassignedAudio.set({});
    pendingTileAssignments.clear();
    deduzEzuruRetryStep.set(0);
    isDeduzEzuruPaused.set(false);
    deduzEzuruAutomationEnded.set(false);
    resetDeduzEzuruLengthQueue(true);
    clearVideoSelection();
    clearAudioSelection();
    cancelBulkEdgeTasks();
    resetAnalysisCaches();
    notice.set(std::nullopt);
}

void AppState::removeAudioFile(const MediaFile& file) { removeAudioFiles({file.url()}, true); }

}  // namespace tarvello
