/*
 * Turns groups of single-channel audio files into one multichannel file each and puts the result
 * into the workspace. groupMultiMonoFiles checks the groups, shows a row for each usable one and
 * starts one batch; a group that can't be used goes back in as single files. The batch builds on a
 * worker pool and posts progress and its result through the event queue of its TaskHandle, so
 * AppState is changed there and not by the worker. Rows, preparations and the batch are tied by
 * preparation id and batch id; removing the rows also makes a late result count as cancelled.
 */
#include <algorithm>
#include <variant>

#include <QtCore/QPointer>
#include <QtCore/QThreadPool>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/MediaAdmission.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Media/Multichannel/MultiMonoStellvertreter.h"

namespace tarvello {

namespace {

// The separator goes in only once text exists, so {"L", "R"} gives "L, R" and an empty list gives
// an empty string.
std::string joined(const std::vector<std::string>& parts) {
    std::string text;
    for (const std::string& part : parts) {
        if (!text.empty()) text += ", ";
        text += part;
    }
    return text;
}

// Gives nullopt for a layout that isn't known: the caller still adds those files one by one, but
// without a message.
std::optional<QString> warningFor(const MultiMonoErkennung::Gruppe& group, const MultiMonoErkennung::Mangel& mangel) {
    using Fall = MultiMonoErkennung::Mangel::Fall;
    switch (mangel.fall) {
    case Fall::unvollstaendig: {
        std::vector<std::string> names;
        for (AudioKanalrolle rolle : mangel.fehlend) names.push_back(label(rolle));
        return QString::fromStdString(localizedFormat("multimono.warn.incomplete", {group.basisname, joined(names)}));
    }
    case Fall::doppelt:
        return QString::fromStdString(
            localizedFormat("multimono.warn.duplicate", {label(mangel.rolle), joined(mangel.dateien)}));
    case Fall::keinBekanntesLayout:
        break;
    }
    return std::nullopt;
}

}  // namespace

// Replaces whatever message is showing, unlike showIntakeProblem, which appends a line.
void AppState::showAddedOneByOne(const QString& warning) {
    errorMessage.set(warning);
    // The files were added, one by one: the box must not say they could not be.
    errorTitle.set(addedOneByOneTitle());
}

// showIntakeProblem compares the current title with this same key to clear it when another problem
// joins the box, so the key has to stay the same in both places.
QString AppState::addedOneByOneTitle() { return QString::fromStdString(localized("multimono.warn.title")); }

// Lists audio files that may still be grouped, in list order. Files in a settled or processed pair
// or anywhere in a stack are left out, as are the files this code built itself, which
// multiMonoAssets holds by their interleaved URL.
std::vector<AppState::Path> AppState::multiMonoCandidatesInWorkspace() const {
    PathSet excluded;
    for (const MatchPair& pair : deduzEzuruSettledPairs()) excluded.insert(pair.audioURL);
    for (const MatchPair& pair : deduzEzuruProcessedPairs()) excluded.insert(pair.audioURL);
    for (const auto& [mainTrack, tracks] : stackSum().allStacks()) {
        excluded.insert(mainTrack);
        excluded.insert(tracks.begin(), tracks.end());
    }
    std::vector<Path> candidates;
    for (const MediaFile& file : audioFiles()) {
        const Path& url = file.url();
        if (excluded.contains(url) || multiMonoAssets.contains(url)) continue;
        if (!std::holds_alternative<MultiMonoErkennung::Kandidat>(MultiMonoErkennung::candidate(url))) continue;
        candidates.push_back(url);
    }
    return candidates;
}

// Each group ends either as a preparation with a visible row or in the fallback list, which joins
// the singles. Only the first warning is shown, however many groups were turned down.
void AppState::groupMultiMonoFiles(const std::vector<MultiMonoErkennung::Gruppe>& groups,
                                   const std::vector<Path>& singles, const std::vector<Path>& videos) {
    const QUuid batchID = QUuid::createUuid();
    std::vector<MultiMonoPreparation> preparations;
    std::vector<Path> fallback;
    std::vector<QString> warnings;

    for (const MultiMonoErkennung::Gruppe& group : groups) {
        const auto checked = MultiMonoErkennung::check(group);
        if (const auto* mangel = std::get_if<MultiMonoErkennung::Mangel>(&checked)) {
            const std::vector<Path> urls = group.urls();
            fallback.insert(fallback.end(), urls.begin(), urls.end());
            if (auto warning = warningFor(group, *mangel)) warnings.push_back(std::move(*warning));
            continue;
        }
        const auto& plan = std::get<MultiMonoErkennung::Pruefung>(checked);
        MultiMonoPreparation preparation{QUuid::createUuid(), group.basisname, plan.belegung, plan.reihenfolge,
                                         plan.quellen, {}};
        // The target is made before the row exists, so a failure here leaves no row to take back
        // and the group simply falls back to single files.
        try {
            preparation.ziel = MultiMonoAufbau::Ziel::make(group.basisname);
        } catch (...) {
            const std::vector<Path> urls = group.urls();
            fallback.insert(fallback.end(), urls.begin(), urls.end());
            warnings.push_back(QString::fromStdString(describeError(std::current_exception())));
            continue;
        }
        const std::vector<Path> sources = preparation.quellenInReihenfolge();
        // One channel per entry of the order: six entries give 6, which also picks the format
        // name.
        const auto channels = static_cast<std::int64_t>(preparation.reihenfolge.size());
        // The row carries the preparation's id, by which progress and completion find it, and the
        // batch id, by which a cancel finds its siblings.
        MultiMonoVorbereitung row{preparation.id,
                                  batchID,
                                  preparation.basisname,
                                  MultiMonoVorbereitung::formatNameFor(channels),
                                  channels,
                                  sources,
                                  preparation.ziel,
                                  0};
        multiMonoVorbereitungen.modify([&](auto& rows) { rows.push_back(std::move(row)); });
        preparations.push_back(std::move(preparation));
        // Channel files already listed give way to the file they become; each removal is its own undo step.
        for (const Path& source : sources) {
            // The list is read afresh for each source because the removal before it may have
            // changed it. The sources are a copy of their own, so moving the preparation away
            // above doesn't affect them.
            const bool listed = std::any_of(audioFiles().begin(), audioFiles().end(),
                                            [&](const MediaFile& file) { return file.url() == source; });
            if (listed) performUndoable([&] { removeAudioFiles({source}, true); });
        }
    }

    std::vector<Path> files = singles;
    files.insert(files.end(), fallback.begin(), fallback.end());
    if (preparations.empty()) {
        if (!warnings.empty()) showAddedOneByOne(warnings.front());
        addDroppedMedia(videos, files);
        return;
    }
    if (!files.empty() || !videos.empty()) addDroppedMedia(videos, files);
    if (!warnings.empty()) showAddedOneByOne(warnings.front());
    startMultiMonoBatch(batchID, std::move(preparations));
}

void AppState::startMultiMonoBatch(const QUuid& batchID, std::vector<MultiMonoPreparation> preparations) {
    PathSet sources;
    for (const MultiMonoPreparation& preparation : preparations) {
        for (const Path& url : preparation.quellenInReihenfolge()) sources.insert(url);
    }
    auto task = std::make_shared<TaskHandle>();
    // Registered under the sources of all preparations, before the work starts, so that
    // cancelMultiMonoBatch can reach the task by those URLs.
    registerSessionTask(task, sources);
    QPointer<AppState> weak(this);
    const QUuid session = sessionID();
    WorkPools::shared().start([weak, session, batchID, task, preparations = std::move(preparations)]() mutable {
        MultiMonoBatchResult result = runMultiMonoBatch(weak, session, preparations, task.get(), task->stopToken());
        // Taken before the call because the lambda's capture moves the task out, and arguments
        // have no fixed order of evaluation. The queued lambda then owns the handle and keeps the
        // receiver alive until it runs.
        TaskHandle* context = task.get();
        QMetaObject::invokeMethod(
            context,
            [weak, session, batchID, task = std::move(task), preparations = std::move(preparations),
             result = std::move(result)]() mutable {
                // Cancellation is read here, not when the build ended, so a cancel that arrives
                // while the result waits in the queue still counts.
                finishMultiMonoBatch(weak, session, batchID, task->isCancelled(), preparations, std::move(result));
                task->finish();
            },
            Qt::QueuedConnection);
    });
}

// Runs on the worker and reports through the result instead of throwing. A failed preparation
// doesn't stop the others: if the second of three throws, assets holds the first and third, with
// one message and the second's sources in einzeln.
MultiMonoBatchResult AppState::runMultiMonoBatch(const QPointer<AppState>& state, QUuid session,
                                                 const std::vector<MultiMonoPreparation>& preparations,
                                                 QObject* context, std::stop_token stop) {
    MultiMonoBatchResult result;
    for (const MultiMonoPreparation& preparation : preparations) {
        const QUuid id = preparation.id;
        try {
            result.assets.push_back(MultiMonoAufbau::build(
                preparation.basisname, preparation.belegung, preparation.reihenfolge, preparation.quellen,
                preparation.ziel,
                [state, session, id, context](double fraction) {
                    // The raw context pointer stays valid during the build because the worker
                    // lambda holds the shared handle.
                    reportMultiMonoProgress(state, session, id, fraction, context);
                },
                stop));
        } catch (const CancellationError&) {
        } catch (...) {
            // A cancellation is caught before this and leaves neither message nor single files;
            // otherwise a cancel would look like an error and bring the sources back.
            result.fehlermeldungen.push_back(describeError(std::current_exception()));
            const std::vector<Path> sources = preparation.quellenInReihenfolge();
            result.einzeln.insert(result.einzeln.end(), sources.begin(), sources.end());
        }
    }
    return result;
}

void AppState::reportMultiMonoProgress(const QPointer<AppState>& state, QUuid session, QUuid preparationID,
                                       double fraction, QObject* context) {
    QMetaObject::invokeMethod(
        context,
        [state, session, preparationID, fraction] {
            // By the time this runs the workspace may be gone or reset, or the row cancelled; such
            // a report is dropped.
            if (!state || !state->multiMonoSessionHolds(session)) return;
            const auto& rows = state->multiMonoVorbereitungen();
            if (std::any_of(rows.begin(), rows.end(), [&](const auto& row) { return row.id == preparationID; }))
                state->setMultiMonoVorbereitungFortschritt(preparationID, fraction);
        },
        Qt::QueuedConnection);
}

void AppState::finishMultiMonoBatch(const QPointer<AppState>& state, QUuid session, QUuid batchID, bool cancelled,
                                    const std::vector<MultiMonoPreparation>& preparations, MultiMonoBatchResult result) {
    const bool rowsLeft = state && std::any_of(state->multiMonoVorbereitungen().begin(),
                                               state->multiMonoVorbereitungen().end(),
                                               [&](const MultiMonoVorbereitung& row) { return row.batchID == batchID; });
    // If any of these holds, the result has no place to go, so the folder of every preparation is
    // removed, including those whose file was built completely.
    if (!state || !state->multiMonoSessionHolds(session) || cancelled || !rowsLeft) {
        for (const MultiMonoPreparation& preparation : preparations)
            MultiMonoBatches::removeBatchFolder(preparation.ziel.ordner);
        return;
    }
    AppState& self = *state;
    std::set<QUuid> ids;
    for (const MultiMonoPreparation& preparation : preparations) ids.insert(preparation.id);
    self.multiMonoVorbereitungen.modify([&](auto& rows) {
        std::erase_if(rows, [&](const MultiMonoVorbereitung& row) { return ids.contains(row.id); });
    });
    for (const MultiMonoAsset& asset : result.assets) {
        // Recorded before the file is added further down, so that the workspace scan already knows
        // it as a built file and doesn't offer it for grouping.
        self.multiMonoAssets.insert_or_assign(asset.interleavedURL, asset);
        const std::vector<Path> sources = asset.quellenInReihenfolge();
        if (!sources.empty()) MultiMonoStellvertreter::registrieren(asset.interleavedURL, sources);
    }
    if (!result.fehlermeldungen.empty()) self.errorMessage.set(QString::fromStdString(result.fehlermeldungen.front()));
    if (!result.einzeln.empty()) {
        // The combined file these assignments wait for won't come, so they go before the sources
        // are added singly.
        self.dropPendingTileAssignments(result.einzeln);
        self.addDroppedMedia({}, result.einzeln);
    }
    std::vector<Path> unplaced;
    for (const MultiMonoAsset& asset : result.assets) {
        const std::vector<Path> ordered = asset.quellenInReihenfolge();
        const PathSet sources(ordered.begin(), ordered.end());
        // Sets are compared whole, so order doesn't matter but every source must match: {a, b}
        // fits an asset built from b, a, but not one built from a, b, c.
        auto pending = std::find_if(self.pendingTileAssignments.begin(), self.pendingTileAssignments.end(),
                                    [&](const PendingTileAssignment& entry) { return entry.quellen == sources; });
        bool placed = false;
        if (pending != self.pendingTileAssignments.end()) {
            // Copied first, since the erase invalidates the iterator.
            const Path video = pending->video;
            self.pendingTileAssignments.erase(pending);
            placed = self.placeAudioOnVideoTile(asset.interleavedURL, video);
        }
        if (!placed) unplaced.push_back(asset.interleavedURL);
    }
    if (!unplaced.empty()) self.addDroppedMedia({}, unplaced);
}

// Cancels the whole batch, not just the given row: with three rows in one batch, cancelling any of
// them removes all three, because they share a single task. An unknown row id does nothing.
void AppState::cancelMultiMonoBatch(const QUuid& rowID) {
    const auto& rows = multiMonoVorbereitungen();
    auto row = std::find_if(rows.begin(), rows.end(), [&](const MultiMonoVorbereitung& r) { return r.id == rowID; });
    if (row == rows.end()) return;
    const QUuid batchID = row->batchID;
    std::vector<Path> urls;
    for (const MultiMonoVorbereitung& r : rows) {
        if (r.batchID == batchID) urls.insert(urls.end(), r.quellen.begin(), r.quellen.end());
    }
    cancelSessionTasks(PathSet(urls.begin(), urls.end()));
    dropPendingTileAssignments(urls);
    // With the rows gone, finishMultiMonoBatch finds none left for this batch and removes the
    // folders instead of adding files.
    multiMonoVorbereitungen.modify([&](auto& list) {
        std::erase_if(list, [&](const MultiMonoVorbereitung& r) { return r.batchID == batchID; });
    });
}

// One shared file is enough to drop an assignment, since it can only be met by its full set of
// sources.
void AppState::dropPendingTileAssignments(const std::vector<Path>& urls) {
    if (pendingTileAssignments.empty() || urls.empty()) return;
    const PathSet dropped(urls.begin(), urls.end());
    std::erase_if(pendingTileAssignments, [&](const PendingTileAssignment& entry) {
        return std::any_of(entry.quellen.begin(), entry.quellen.end(),
                           [&](const Path& url) { return dropped.contains(url); });
    });
}

// Returns false without touching the workspace for a directory, an extension that isn't audio, or
// too few videos: with deduzEzuruVideos empty, one displayed video is refused and two are
// accepted. finishMultiMonoBatch hands a file that got false to addDroppedMedia.
bool AppState::placeAudioOnVideoTile(const Path& audioURL, const Path& videoURL) {
    if (DroppedMedia::isDirectoryURL(audioURL)) return false;
    if (!DroppedMedia::audioExtensions().contains(DroppedMedia::lowercasedExtension(audioURL))) return false;
    if (deduzEzuruVideos().empty() && displayedVideoURLs().size() < 2) return false;
    // The audio is brought into the workspace first, by the way that fits its state, and only then
    // assigned to a video.
    if (!deduzEzuruVideos().empty())
        appendAudioFile(audioURL);
    else
        addToDeduzEzuru({}, {audioURL}, false);
    const std::vector<Path> targets = videoActionTargets(videoURL);
    if (targets.size() > 1) return assignDroppedAudioToVideo(audioURL, targets);
    bool assigned = false;
    performUndoable([&] { assigned = assignAudioToVideo(audioURL, videoURL, true); });
    return assigned;
}

}  // namespace tarvello
