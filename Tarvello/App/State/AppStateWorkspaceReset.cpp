/*
 * Empties the workspace at two depths. resetWorkspace clears the whole session with its jobs, undo
 * history, contexts and pending warnings; removeAllMedia takes out the media with their tasks and
 * analyses and leaves the job manager alone. Both raise mediaIntentGeneration first and share
 * emptyWorkspaceLists, so whatever needs the URLs of the listed files has to run before that call.
 */
#include <system_error>

#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

constexpr std::string_view keepInsertsOnResetKey = "insert.keepOnReset";

// Clears the value in place through modify, so it fits a property whose value has clear().
template <class Property>
void emptyProperty(Property& property) {
    property.modify([](auto& value) { value.clear(); });
}

// Counters that wrap instead of overflowing.
void raise(std::int64_t& counter) { counter = static_cast<std::int64_t>(static_cast<std::uint64_t>(counter) + 1); }

}  // namespace

void AppState::emptyWorkspaceLists() {
    stackSum.set({});
    audioFiles.set({});
    // The index still describes the files just dropped, so it must not be used as it stands.
    audioFileIndexStale = true;
    extraVideos.set({});
    deduzEzuruVideos.set({});
    endDeduzEzuruMatching();
}

void AppState::cancelCompletedFlush() {
    // Cancelled while the handle is still there; after the next line this object could no longer
    // reach the task.
    if (const auto& flush = completedFlushTask()) flush->cancel();
    completedFlushTask.set(nullptr);
    emptyProperty(pendingCompletedAudio);
    emptyProperty(pendingCompletedVideo);
    emptyProperty(pendingCompletedDeduzEzuruPairs);
}

void AppState::resetAAFWorkspace() {
    if (resetHooks.aafWorkspace) resetHooks.aafWorkspace(*this);
    resetAAFImports();
}

// Reads the same setting as resetWorkspace, so the hint and what the reset does to the inserts
// agree.
const char* AppState::resetTooltipKey() {
    return settingFlag(keepInsertsOnResetKey) ? "hint.holdToReset" : "hint.holdToReset.inserts";
}

void AppState::resetWorkspace() {
    ++mediaIntentGeneration;
    resetAAFWorkspace();
    resetDudarEzedu();
    resetSessionState();
    stopInputSecurityScopes();
    cloudPrep().cancelAll();
    multiMonoVorbereitungen.set({});
    cancelCompletedFlush();
    resetMiniForceFieldState();
    referenceVideo.set(std::nullopt);
    clearUndoHistory();
    retireMultiMonoAssets();
    emptyWorkspaceLists();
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
    multichannelFoldContext.set(std::nullopt);
    multichannelFoldPairs.set(std::nullopt);
    pairsInDoubt.set(std::nullopt);
    showInspector.set(false);
    showJobOverview.set(false);
    // The inserts outlive a reset if the user chose so. The store is held weakly, and if it is
    // already gone there is nothing to empty.
    if (!settingFlag(keepInsertsOnResetKey)) {
        if (auto store = insertsStore().lock()) store->reset();
    }
    inspectorContentWasPresent.set(false);
    inspectorVisibilityChosenByUser = false;
    raise(inspectorRevealGeneration);
    pendingMonoWarning.set(std::nullopt);
    pendingMonoChainURLs.set({});
    lengthDialogItem.set(std::nullopt);
    resetLengthCheckState();
    // Comes last, because the lists and contexts cleared above could still refer to work files.
    releaseUnreferencedWorkFiles();
}

void AppState::removeAllMedia() {
    ++mediaIntentGeneration;
    // Collected while the lists are full. Being a set, it names a file found in two lists only
    // once.
    PathSet all;
    for (const MediaFile& file : audioFiles()) all.insert(file.url());
    for (const auto& row : multiMonoVorbereitungen())
        all.insert(row.quellen.begin(), row.quellen.end());
    if (referenceVideo()) all.insert(referenceVideo()->url());
    for (const MediaFile& file : extraVideos()) all.insert(file.url());
    for (const MediaFile& file : deduzEzuruVideos()) all.insert(file.url());
    cancelSessionTasks(all);

    // Only the marks of files now listed are erased, unlike in resetWorkspace, which empties both
    // sets. This too needs the lists before they are cleared.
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
    multiMonoVorbereitungen.set({});
    emptyWorkspaceLists();
    pendingCompletedDeduzEzuruPairs.set({});
    clearVideoSelection();
    clearAudioSelection();
    cancelBulkEdgeTasks();
    resetAnalysisCaches();
    notice.set(std::nullopt);
}

void AppState::removeAudioFile(const MediaFile& file) { removeAudioFiles({file.url()}, true); }

}  // namespace tarvello
