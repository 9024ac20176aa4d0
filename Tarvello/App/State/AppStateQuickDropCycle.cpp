/*
 * Empties or narrows the workspace between quick drop cycles, once no work is left.
 * scheduleMiniCleanup puts a handle into the miniCleanupTask slot, and a timer leads to
 * runMiniCleanup, which polls again while isMiniWorkspaceBusy holds. After that it either clears
 * everything or keeps just the force field's file for the next cycle. The slot says which cleanup
 * is current: a newer schedule cancels the older handle, and a handle no longer in the slot ends
 * at its next test. Switching the force field off goes the same way when work is still running.
 */
#include <algorithm>

#include <QtCore/QPointer>

#include "Tarvello/App/State/AppState.h"

namespace tarvello {

namespace {

template <class Property>
void clearProperty(Property& property) {
    property.modify([](auto& value) { value.clear(); });
}

template <class Property, class Keep>
void keepOnly(Property& property, Keep keep) {
    // Entries for which the predicate is true are erased, so callers pass the test for what has to
    // go, such as notRetained.
    property.modify([&](auto& container) { std::erase_if(container, keep); });
}

// The cleanup task's next test after `delay`; a handle no longer in the slot just ends.
void pollMiniCleanup(AppState& state, TaskHandle* handle, std::chrono::milliseconds delay) {
    // The timer can fire after AppState is gone, hence the weak pointer.
    QPointer<AppState> weak(&state);
    state.singleShotTimer(delay, handle, [weak, handle] {
        if (!weak) return handle->finish();
        const TaskHandlePtr slot = weak->miniCleanupTask();
        if (slot.get() != handle) return handle->finish();
        weak->runMiniCleanup(slot);
    });
}

}  // namespace

// ---- The force field

void AppState::toggleMiniForceField() { setMiniForceFieldEnabled(!isMiniForceFieldEnabled()); }

void AppState::setMiniForceFieldEnabled(bool wanted) {
    // Setting the same value again does nothing; in particular, a repeated off does not clear the
    // workspace a second time.
    if (wanted == isMiniForceFieldEnabled()) return;
    if (wanted) enableMiniForceField();
    else disableMiniForceField();
}

void AppState::enableMiniForceField() {
    // Set before the candidate is sought, because retainForceFieldCandidate returns at once while
    // the force field is off.
    isMiniForceFieldEnabled.set(true);
    // Switching on again before the cleanup ran withdraws the pending clearing, and the file
    // retained earlier stays the choice.
    miniForceFieldClearWhenIdle.set(false);
    retainForceFieldCandidate({});
}

void AppState::disableMiniForceField() {
    isMiniForceFieldEnabled.set(false);
    if (!isMiniWorkspaceBusy() && !miniForceFieldCycleInFlight()) {
        clearWorkspaceForQuickDrop(true);
        return;
    }
    // Must precede the scheduling: outside mini mode, with the force field now off, this flag
    // alone keeps scheduleMiniCleanup from returning early.
    miniForceFieldClearWhenIdle.set(true);
    scheduleMiniCleanup();
}

// ---- The cycle

bool AppState::isMiniWorkspaceBusy() const {
    // Open questions count as busy like waiting or running jobs, so the cleanup does not take away
    // the files a dialog is about. Session tasks count only during a force field cycle.
    const auto& jobs = jobManager().jobs();
    const bool jobsActive = std::any_of(jobs.begin(), jobs.end(), [](const JobPtr& job) {
        return job->state().kind == JobState::Case::waiting || job->state().kind == JobState::Case::running;
    });
    if (jobsActive) return true;
    if (checkingFilesDepth() > 0) return true;
    if (pendingMonoWarning() || lengthDialogItem() || pendingPCMMovHint() || multichannelFoldPending() ||
        showOutputFolderAlert() || pairsInDoubt())
        return true;
    if (isDeduzEzuruBusy()) return true;
    if (miniForceFieldCycleInFlight() && !sessionTasks().empty()) return true;
    return completedFlushTask() != nullptr;
}

void AppState::scheduleMiniCleanup() {
    if (!isMiniModeActive() && !isMiniForceFieldEnabled() && !miniForceFieldClearWhenIdle()) return;
    // Cancelling does not remove the older timer; its handle finishes when it fires and finds the
    // slot changed.
    if (const auto& running = miniCleanupTask()) running->cancel();
    auto task = std::make_shared<TaskHandle>();
    miniCleanupTask.set(task);
    // The first test runs on a later turn of the event loop, as a new task's would.
    pollMiniCleanup(*this, task.get(), std::chrono::milliseconds(0));
}

void AppState::runMiniCleanup(const TaskHandlePtr& current) {
    // Held here: clearing the slot below must not end the handle while it runs.
    const TaskHandlePtr task = current;
    if (!task || task->isCancelled()) {
        if (task) task->finish();
        return;
    }
    if (isMiniWorkspaceBusy()) {
        pollMiniCleanup(*this, task.get(), std::chrono::milliseconds(miniCleanupPollMilliseconds));
        return;
    }
    // Asked again here, since mini mode or the force field may have been switched off while the
    // polling went on.
    const bool wanted = isMiniModeActive() || isMiniForceFieldEnabled() || miniForceFieldClearWhenIdle();
    // The slot is emptied before clearing, because resetMiniForceFieldState cancels whatever
    // handle it finds there and would otherwise cancel this one in the middle of its work.
    if (miniCleanupTask() == task) miniCleanupTask.set(nullptr);
    if (wanted) {
        // The file survives only if the force field is on, has a file and no clearing is pending.
        // With the force field on but no file retained, everything is cleared.
        if (miniForceFieldClearWhenIdle() || !isMiniForceFieldEnabled() || !miniForceFieldRetainedURL()) {
            clearWorkspaceForQuickDrop(true);
        } else {
            resetWorkspaceKeepingForceFieldFile();
        }
    }
    task->finish();
}

// ---- Clearing between cycles

void AppState::clearWorkspaceForQuickDrop(bool retiringMultiMonoAssets) {
    // Split mono files of the next cycle may still be interleaving: their rows stay.
    resetSessionStateKeepingMultiMonoRows();
    stopInputSecurityScopes();
    cloudPrep().cancelAll();

    cancelCompletedFlush();
    referenceVideo.set(std::nullopt);
    if (retiringMultiMonoAssets) retireMultiMonoAssets();
    emptyWorkspaceLists();
    inputBookmarks.set({});

    clearVideoSelection();
    clearAudioSelection();
    resetAnalysisCaches();
    lengthDialogItem.set(std::nullopt);
    resetLengthCheckState();

    // A full clearing also switches the force field off and forgets its file, not just the
    // workspace contents.
    resetMiniForceFieldState();
    // Comes last, when the lists and the retained path no longer refer to the old files.
    releaseUnreferencedWorkFiles();
}

void AppState::resetWorkspaceKeepingForceFieldFile() {
    // These are copies, as are the entries looked up below: the properties they come from are
    // overwritten before the end.
    const std::optional<Path> retained = miniForceFieldRetainedURL();
    const std::optional<MiniForceFieldRetainedKind> kind = miniForceFieldRetainedKind();
    if (!retained || !kind) return clearWorkspaceForQuickDrop(true);
    const Path file = *retained;

    auto withURL = [&](const MediaFile& entry) { return entry.url() == file; };
    std::optional<MediaFile> audioEntry;
    if (auto it = std::find_if(audioFiles().begin(), audioFiles().end(), withURL); it != audioFiles().end())
        audioEntry = *it;
    std::optional<MediaFile> pictureEntry;
    // The reference is looked at first, then the extra videos, then the pair videos; the first
    // entry with the path is used.
    if (referenceVideo() && referenceVideo()->url() == file) {
        pictureEntry = referenceVideo();
    } else if (auto it = std::find_if(extraVideos().begin(), extraVideos().end(), withURL); it != extraVideos().end()) {
        pictureEntry = *it;
    } else if (auto it = std::find_if(deduzEzuruVideos().begin(), deduzEzuruVideos().end(), withURL);
               it != deduzEzuruVideos().end()) {
        pictureEntry = *it;
    }

    // The paths are collected first, so that no loop over multiMonoAssets is open while its assets
    // are retired.
    std::vector<Path> interleaved;
    for (const auto& [url, asset] : multiMonoAssets) interleaved.push_back(url);
    retireMultiMonoAssetsOfURLs(interleaved);
    narrowScopesToForceFieldFile(file);

    if (*kind == MiniForceFieldRetainedKind::video) {
        // The retained path is no longer among the pictures, so there is nothing to keep and the
        // full clearing takes over. The audio branch does the same.
        if (!pictureEntry) return clearWorkspaceForQuickDrop(true);
        std::vector<Path> mains;
        for (const auto& entry : audioFiles()) mains.push_back(entry.url());
        // Every audio file leaves with a retained picture, so every main track's stack goes too.
        // In the audio branch the retained file's own stack stays.
        stackSum.modify([&](StackSumStore& store) {
            for (const auto& url : mains) store.removeStack(url);
        });
        audioFiles.set({});
        // Marks the index as outdated, since it was built for the list just replaced.
        audioFileIndexStale = true;
        // Whichever list the picture came from, it becomes the reference: a file kept from
        // extraVideos is the next cycle's referenceVideo.
        referenceVideo.set(pictureEntry);
    } else {
        if (!audioEntry) return clearWorkspaceForQuickDrop(true);
        std::vector<Path> others;
        for (const auto& entry : audioFiles())
            if (entry.url() != file) others.push_back(entry.url());
        stackSum.modify([&](StackSumStore& store) {
            for (const auto& url : others) store.removeStack(url);
        });
        audioFiles.set({*audioEntry});
        audioFileIndexStale = true;
        referenceVideo.set(std::nullopt);
    }
    extraVideos.set({});
    deduzEzuruVideos.set({});

    retireMultiMonoAssets();
    cancelCompletedFlush();
    endDeduzEzuruMatching();

    // The retained file is forgotten here as well; startProcessing skips processed audio and would
    // otherwise not take it again with its next partner.
    clearProperty(processedAudioURLs);
    clearProperty(processedVideoURLs);
    clearVideoSelection();
    clearAudioSelection();

    pendingBlackLeadWarning.set(std::nullopt);
    pendingMonoWarning.set(std::nullopt);
    pendingMonoChainURLs.set({});
    lengthDialogItem.set(std::nullopt);
    resetLengthCheckState();

    // One test serves both kinds of container: map entries are compared by their key, set entries
    // by the value itself. With file a, the entries for b and c go and the one for a keeps its
    // analysis.
    auto notRetained = [&](const auto& entry) {
        if constexpr (requires { entry.first; }) return entry.first != file;
        else return entry != file;
    };
    keepOnly(blackLeadInFrames, notRetained);
    keepOnly(blackLeadInBeyondScan, notRetained);
    keepOnly(videoEdgeTrims, notRetained);
    keepOnly(videoLeadInAudioSilent, notRetained);
    keepOnly(videoLeadInSilence, notRetained);
    keepOnly(videoLeadOutSilence, notRetained);
    keepOnly(audioEdgeTrims, notRetained);
    keepOnly(audioSignatures, notRetained);
    keepOnly(audioFingerprints, notRetained);
    keepOnly(visualSlateEvidence, notRetained);
    keepOnly(visualSlateShadowEvidence, notRetained);
    keepOnly(contentHashScheduled, notRetained);
    keepOnly(contentPrefingerprintScheduled, notRetained);
    keepOnly(signatureProbesAttempted, notRetained);
    keepOnly(slateOCRProbesAttempted, notRetained);
    keepOnly(inputBookmarks, notRetained);

    // The order starts anew with the retained file, so later drops line up behind it. The force
    // field stays on and only the cycle ends.
    miniDropOrder.set({file});
    miniForceFieldCycleInFlight.set(false);
    releaseUnreferencedWorkFiles();
}

void AppState::resetMiniForceFieldState() {
    // Cancelled before the slot is emptied, since afterwards the handle could no longer be reached
    // from here.
    if (const auto& task = miniCleanupTask()) task->cancel();
    miniCleanupTask.set(nullptr);
    isMiniForceFieldEnabled.set(false);
    miniForceFieldRetainedURL.set(std::nullopt);
    miniForceFieldRetainedKind.set(std::nullopt);
    miniForceFieldClearWhenIdle.set(false);
    miniForceFieldCycleInFlight.set(false);
    miniDropOrder.set({});
}

}  // namespace tarvello
