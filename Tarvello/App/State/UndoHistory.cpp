#include <algorithm>

#include <QtCore/QTimer>

#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Media/Export/AudioListWorkFolder.h"

namespace tarvello {

namespace {

bool isFinished(const JobPtr& job) { return job && job->state().isTerminal(); }

}  // namespace

// ---- Work resources a history entry keeps alive

AppState::PathMap<ManagedWorkResource> AppState::snapshotWorkResources(const BestandSnapshot& snapshot) const {
    return referencedWorkResources(snapshot.audioFiles, snapshot.stackSum, snapshot.multiMonoAssets,
                                   snapshot.preparedAAFProjects);
}

AppState::PathMap<ManagedWorkResource> AppState::historyWorkResources(const UndoEntry& entry) const {
    PathMap<ManagedWorkResource> resources;
    if (const auto* step = entry.bestand()) {
        resources = snapshotWorkResources(step->before);
        resources.merge(snapshotWorkResources(step->after));
        for (const auto& resource : step->deferredWork) resources.insert_or_assign(resource.keyURL(), resource);
    } else if (const auto* tasks = entry.tasks()) {
        for (const auto& removed : tasks->jobs)
            if (const auto& payload = removed.job->aafExport())
                resources.insert_or_assign(payload->project().manifestURL(),
                                           ManagedWorkResource::preparedAAF(payload->project()));
    }
    return resources;
}

AppState::PathSet AppState::historyURLs(const UndoEntry& entry) const {
    PathSet urls;
    if (const auto* step = entry.bestand()) {
        urls = referencedAudioURLs(step->before.audioFiles, step->before.stackSum);
        urls.merge(referencedAudioURLs(step->after.audioFiles, step->after.stackSum));
        for (const auto& resource : step->deferredWork) urls.insert(resource.keyURL());
        // The work files behind the snapshots are keyed by those audio URLs,
        // except prepared projects, keyed by their manifest.
        for (const auto* snapshot : {&step->before, &step->after})
            for (const auto& [url, binding] : snapshot->preparedAAFProjects)
                if (urls.contains(url)) urls.insert(binding.project.manifestURL());
    } else if (const auto* tasks = entry.tasks()) {
        for (const auto& removed : tasks->jobs)
            if (removed.job->aafExport()) urls.merge(removed.job->inputURLs());
    }
    return urls;
}

// ---- Undoable edits

void AppState::performUndoable(const std::function<void()>& body) {
    if (undoCaptureDepth != 0) {
        body();
        return;
    }
    undoCaptureDepth = 1;
    workCleanupCollector.emplace();
    lernDeltaCollector.emplace();
    struct CaptureEnd {
        AppState& state;
        ~CaptureEnd() {
            state.workCleanupCollector.reset();
            state.lernDeltaCollector.reset();
            state.undoCaptureDepth = 0;
        }
    };
    std::vector<ManagedWorkResource> work;
    std::vector<LernDelta> deltas;
    BestandSnapshot before;
    BestandSnapshot after;
    {
        CaptureEnd end{*this};
        before = captureSnapshot();
        body();
        const PathSet now = referencedAudioURLs(audioFiles(), stackSum());
        std::vector<Path> removed;
        for (const auto& url : referencedAudioURLs(before.audioFiles, before.stackSum))
            if (!now.contains(url)) removed.push_back(url);
        retireMultiMonoAssetsOfURLs(removed);
        // Work files released by the edit leave the maps before the second
        // snapshot, so the step records the workspace without them.
        forgetRetiredMultiMonoAssets();
        deferOrphanedPreparedProjects();
        after = captureSnapshot();
        work = std::move(*workCleanupCollector);
        deltas = std::move(*lernDeltaCollector);
    }
    if (before.hasSameContent(after) && deltas.empty()) {
        deferWorkResources(work);
        return;
    }
    pushUndoEntry(UndoEntry::Bestand{std::move(before), std::move(after), std::move(work), std::move(deltas)});
    discardRedoHistory();
}

// ---- Stacks and references

void AppState::pushUndoEntry(UndoEntry entry) {
    for (const auto& url : historyURLs(entry)) ++historyURLReferences[url];
    undoStack.modify([&](std::vector<UndoEntry>& stack) { stack.push_back(std::move(entry)); });
    trimUndoHistory();
}

void AppState::trimUndoHistory() {
    if (undoStack().size() <= undoHistoryLimit) return;
    UndoEntry oldest = undoStack().front();
    undoStack.modify([](std::vector<UndoEntry>& stack) { stack.erase(stack.begin()); });
    releaseHistoryReferences(oldest);
    std::vector<ManagedWorkResource> resources;
    for (auto& [key, resource] : historyWorkResources(oldest)) resources.push_back(std::move(resource));
    deferWorkResources(resources);
}

void AppState::releaseHistoryReferences(const UndoEntry& entry) {
    for (const auto& url : historyURLs(entry)) {
        auto it = historyURLReferences.find(url);
        if (it == historyURLReferences.end()) continue;
        if (it->second <= 1)
            historyURLReferences.erase(it);
        else
            --it->second;
    }
}

void AppState::releaseRedoEntries(std::vector<UndoEntry> entries) {
    std::vector<ManagedWorkResource> resources;
    for (const auto& entry : entries)
        for (auto& [key, resource] : historyWorkResources(entry)) resources.push_back(std::move(resource));
    for (const auto& entry : entries) releaseHistoryReferences(entry);
    redoStack.set({});
    deferWorkResources(resources);
}

void AppState::discardRedoHistory() {
    redoBasis.reset();
    if (redoStack().empty()) return;
    releaseRedoEntries(redoStack());
}

void AppState::clearUndoHistory() {
    std::vector<ManagedWorkResource> resources;
    for (const auto* stack : {&undoStack(), &redoStack()})
        for (const auto& entry : *stack)
            for (auto& [key, resource] : historyWorkResources(entry)) resources.push_back(std::move(resource));
    undoStack.set({});
    redoStack.set({});
    redoBasis.reset();
    historyURLReferences.clear();
    deferWorkResources(resources);
}

// ---- Insert-chain steps

void AppState::recordInsertsChange(const InsertsWorkspace& before, bool keepsLaterPluginState) {
    pushUndoEntry(UndoEntry::Inserts{before, keepsLaterPluginState});
    discardRedoHistory();
}

void AppState::removeInsertsUndoEntries() {
    auto isInserts = [](const UndoEntry& entry) { return entry.inserts() != nullptr; };
    auto undo = undoStack();
    auto redo = redoStack();
    std::erase_if(undo, isInserts);
    std::erase_if(redo, isInserts);
    undoStack.set(std::move(undo));
    redoStack.set(std::move(redo));
}

void AppState::purgeNonAppleUnitsFromHistory() {
    auto purge = [](std::vector<UndoEntry> stack) {
        for (auto& entry : stack)
            if (auto* step = entry.inserts()) step->workspace = step->workspace.purgeNonAppleUnits().first;
        return stack;
    };
    undoStack.set(purge(undoStack()));
    redoStack.set(purge(redoStack()));
}

// ---- Job-list steps

void AppState::removeJobsUndoable(const std::vector<JobPtr>& jobs) {
    std::set<std::string> ids;
    for (const auto& job : jobs)
        if (isFinished(job)) ids.insert(job->id());
    std::vector<RemovedJob> removed;
    const auto& listed = jobManager().jobs();
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (ids.contains(listed[i]->id())) removed.push_back({listed[i], static_cast<std::int64_t>(i)});
    std::reverse(removed.begin(), removed.end());
    if (removed.empty()) return;
    pushUndoEntry(UndoEntry::Tasks{removed});
    discardRedoHistory();
    for (const auto& entry : removed) jobManager().remove(entry.job);
}

void AppState::clearFinishedJobsUndoable() {
    std::vector<RemovedJob> removed;
    const auto& listed = jobManager().jobs();
    for (std::size_t i = 0; i < listed.size(); ++i)
        if (isFinished(listed[i])) removed.push_back({listed[i], static_cast<std::int64_t>(i)});
    std::reverse(removed.begin(), removed.end());
    if (!removed.empty()) {
        pushUndoEntry(UndoEntry::Tasks{removed});
        discardRedoHistory();
    }
    jobManager().clearFinishedJobs();
}

// ---- Availability, undo and redo

KeyFocus AppState::currentKeyFocus() const {
    return undoSurroundings.keyFocus ? undoSurroundings.keyFocus() : KeyFocus{};
}

bool AppState::editorWindowIsKey(const KeyFocus& focus) const {
    return focus.window && undoSurroundings.isEditorWindow && undoSurroundings.isEditorWindow(focus.window.data());
}

bool AppState::focusIsTextView(const KeyFocus& focus) const {
    const auto& views = undoSurroundings.textViews;
    return focus.firstResponder && views.isTextView && views.isTextView(focus.firstResponder.data());
}

bool AppState::forwardUndoToResponder(bool redo) {
    const KeyFocus focus = currentKeyFocus();
    if (editorWindowIsKey(focus)) {
        // The editor's own undo, whether or not it has anything to undo.
        if (focus.firstResponder)
            QMetaObject::invokeMethod(focus.firstResponder.data(), redo ? "redo" : "undo", Qt::DirectConnection);
        return true;
    }
    if (!focus.window || !focusIsTextView(focus)) return false;
    if (undoSurroundings.textViews.perform) undoSurroundings.textViews.perform(focus.firstResponder.data(), redo);
    return true;
}

bool AppState::canPerform(bool redo) {
    const KeyFocus focus = currentKeyFocus();
    if (editorWindowIsKey(focus)) return true;
    if (focusIsTextView(focus))
        return undoSurroundings.textViews.canPerform &&
               undoSurroundings.textViews.canPerform(focus.firstResponder.data(), redo);
    if (isNameShiftWindow(focus.window))
        return !redo && undoSurroundings.nameShift.hasUndoPlan && undoSurroundings.nameShift.hasUndoPlan();
    const auto& stack = redo ? redoStack() : undoStack();
    if (stack.empty()) return false;
    if (stack.back().inserts()) {
        // An editor applying a preset would be overwritten halfway.
        auto store = insertsStore().lock();
        return store && !(store->isApplyingAnyPreset && store->isApplyingAnyPreset());
    }
    return true;
}

bool AppState::canUndo() { return canPerform(false); }

bool AppState::canRedo() { return canPerform(true); }

void AppState::undo() {
    if (forwardUndoToResponder(false)) return;
    const KeyFocus focus = currentKeyFocus();
    if (isNameShiftWindow(focus.window)) {
        if (auto undoRename = undoSurroundings.nameShift.undoLastRename)
            QTimer::singleShot(0, this, [undoRename] { undoRename(); });
        return;
    }
    if (!canUndo()) return;
    UndoEntry entry = undoStack().back();
    undoStack.modify([](std::vector<UndoEntry>& stack) { stack.pop_back(); });

    if (const auto* step = entry.inserts()) {
        auto store = insertsStore().lock();
        if (!store) return;
        store->captureEditorStates();
        InsertsWorkspace current = store->workspace;
        store->applyHistoryWorkspace(step->workspace, step->keepsLaterPluginState);
        redoStack.modify([&](std::vector<UndoEntry>& stack) {
            stack.push_back(UndoEntry::Inserts{std::move(current), step->keepsLaterPluginState});
        });
        return;
    }
    if (const auto* tasks = entry.tasks()) {
        for (auto it = tasks->jobs.rbegin(); it != tasks->jobs.rend(); ++it) jobManager().restoreJob(it->job, it->index);
        redoStack.modify([&](std::vector<UndoEntry>& stack) { stack.push_back(entry); });
        return;
    }
    const auto& step = *entry.bestand();
    for (auto it = step.lernDeltas.rbegin(); it != step.lernDeltas.rend(); ++it)
        DeduzEzuruLernspeicher::shared().applyDelta(*it, true);

    // An audio file matching had placed that this undo makes unmatched again.
    std::optional<Path> restoredAudio;
    if (step.before.deduzEzuruResult) {
        PathSet unmatchedNow;
        if (deduzEzuruResult())
            for (const auto& unmatched : deduzEzuruResult()->unmatchedAudio) unmatchedNow.insert(unmatched.audioURL);
        for (const auto& unmatched : step.before.deduzEzuruResult->unmatchedAudio)
            if (!unmatchedNow.contains(unmatched.audioURL)) {
                restoredAudio = unmatched.audioURL;
                break;
            }
    }
    restoreSnapshot(step.before);
    redoBasis = captureBestandStruktur();
    if (restoredAudio) postRestoredAudioNotice(*restoredAudio, focus);
    redoStack.modify([&](std::vector<UndoEntry>& stack) { stack.push_back(std::move(entry)); });
}

void AppState::postRestoredAudioNotice(const Path& audioURL, const KeyFocus& focus) {
    const QUuid session = sessionID();
    QPointer<QObject> window = focus.window;
    QPointer<QObject> responder = focus.firstResponder;
    const bool hadResponder = !responder.isNull();
    QPointer<AppState> weak(this);
    QTimer::singleShot(0, this, [weak, session, window, responder, hadResponder, audioURL] {
        if (!weak || weak->sessionID() != session || !window) return;
        const KeyFocus now = weak->currentKeyFocus();
        if (now.window != window) return;
        const bool sameResponder = hadResponder ? (responder && now.firstResponder == responder) : !now.firstResponder;
        if (!sameResponder) return;
        Q_EMIT weak->deduzEzuruUndoRestoredAudio(QString::fromStdString(audioURL.string()));
        FocusNotifications::center().post(deduzEzuruUndoRestoredAudioFocusNotification, audioURL);
    });
}

void AppState::redo() {
    const KeyFocus focus = currentKeyFocus();
    if (isNameShiftWindow(focus.window) && !focusIsTextView(focus)) return;
    if (forwardUndoToResponder(true)) return;
    if (!canRedo()) return;
    UndoEntry entry = redoStack().back();
    redoStack.modify([](std::vector<UndoEntry>& stack) { stack.pop_back(); });

    if (const auto* step = entry.inserts()) {
        auto store = insertsStore().lock();
        if (!store) return;
        store->captureEditorStates();
        InsertsWorkspace current = store->workspace;
        store->applyHistoryWorkspace(step->workspace, false);
        undoStack.modify([&](std::vector<UndoEntry>& stack) {
            stack.push_back(UndoEntry::Inserts{std::move(current), step->keepsLaterPluginState});
        });
        trimUndoHistory();
        return;
    }
    if (const auto* tasks = entry.tasks()) {
        for (const auto& removed : tasks->jobs) jobManager().remove(removed.job);
        undoStack.modify([&](std::vector<UndoEntry>& stack) { stack.push_back(entry); });
        trimUndoHistory();
        return;
    }
    if (!redoBasis || *redoBasis != captureBestandStruktur()) {
        // The workspace changed under the redo: the whole redo history goes.
        redoStack.modify([&](std::vector<UndoEntry>& stack) { stack.push_back(std::move(entry)); });
        discardRedoHistory();
        return;
    }
    const auto& step = *entry.bestand();
    for (const auto& delta : step.lernDeltas) DeduzEzuruLernspeicher::shared().applyDelta(delta, false);
    restoreSnapshot(step.after);
    redoBasis = captureBestandStruktur();
    undoStack.modify([&](std::vector<UndoEntry>& stack) { stack.push_back(std::move(entry)); });
    trimUndoHistory();
}

}  // namespace tarvello
