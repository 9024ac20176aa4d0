/*
 * Holds the observable state of an app session: media lists, selections, session tasks, matching
 * results and dialog queues. Setting an observed property runs its hook, which marks cached
 * lookups stale and starts follow-up work, so many methods do little more than set properties.
 * Background work returns through queued calls that compare the session and generation ids taken
 * at its start, which drops results of a session that was reset meanwhile. The state belongs to
 * the thread of its object; callbacks from other threads are posted to the main thread before they
 * touch it.
 */
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Foundation/Hygiene/AAFImportEngineSweep.h"

#include <algorithm>
#include <cmath>
#include <system_error>

#include <QtCore/QCoreApplication>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QtCore/QTimer>
#include <QtCore/QUrl>
#include <QtGui/QGuiApplication>

#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/System/SystemInfo.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/App/Records/DropZoneSearch.h"
#include "Tarvello/App/Records/ProbeFindings.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"
#include "Tarvello/Media/CommonVideoFrameRate.h"
#include "Tarvello/Foundation/Resources/JobResourceBudget.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Jobs/Recovery/LengthMismatchModel.h"
#include "Tarvello/Jobs/Tools/Kindprozessregister.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"

namespace tarvello {

namespace fs = std::filesystem;

namespace {

// These texts are the stored settings keys: renaming one loses the values users have saved under
// it.
constexpr std::string_view automaticVersionKey = "match.automaticallyAssignVersions";
constexpr std::string_view blackLeadThresholdKey = "check.blackLeadIn.threshold";

// The limiter the job manager admits AAF work and profiling through: 2 below
// six processors, a third of them up to eleven, 4 from twelve on.
TaskLimiter& jobsLimiter() {
    // Built once on first use, so the size stays fixed for the life of the process.
    static TaskLimiter limiter([] {
        const std::int64_t processors = LinuxSystemInfo().activeProcessorCount();
        if (processors < 6) return std::int64_t{2};
        // Integer division: 6 to 8 processors give 2, 9 to 11 give 3.
        if (processors < 12) return processors / 3;
        return std::int64_t{4};
    }());
    return limiter;
}

// The dependencies are filled by position, so their order must match the declaration. An unknown
// memory size is passed on as 0. The limiter goes in by address, so a second manager made here
// would share its slots with the first.
std::unique_ptr<JobManager> makeJobManager() {
    LinuxSystemInfo machine;
    JobManager::Dependencies dependencies{
        JobResourceBudget(machine.physicalMemory().value_or(0), machine.activeProcessorCount()),
        nullptr,  // the process's recovery store
        AAFPreparedProjectStore::shared(),
        nullptr,  // the export client that finds the bundle's tools
        &jobsLimiter()};
    return std::make_unique<JobManager>(std::move(dependencies));
}

// Both the constructor and observeSettingsChanges read through here, so they compare clamped
// values: a stored -5 reads as 0, and a change from 1000 to 2000 reads as 999 both times and
// counts as no change.
std::int64_t readTolerance(const Defaults& defaults) {
    return std::clamp<std::int64_t>(defaults.integer(LengthToleranceSetting::key), 0, 999);
}

}  // namespace

// The order matters. The hooks come first, so that later writes find them in place; the tolerance
// migration runs before the tolerance is read; and the last known values are set before
// subscribe(), so that the first settings notice is compared with real values.
AppState::AppState(QObject* parent, Fertigmeldung::Notifier* notifier)
    : QObject(parent),
      cloudPrep_(std::make_unique<CloudFilePreparer>()),
      jobManager_(makeJobManager()),
      outputLocation_(&OutputLocationStore::shared()) {
    installHooks();
    auto defaults = TarvelloTestEnvironment::defaults();
    LengthToleranceSetting::migrate(*defaults);
    lastKnownLengthDifferenceTolerance = readTolerance(*defaults);
    lastKnownAutomaticVersionAssignment = defaults->boolean(automaticVersionKey);
    installJobManagerCallbacks(notifier);
    subscribe();
}

AppState::~AppState() {
    // Ends the settings notices and application signals first, so that no new handler starts while
    // the rest is taken apart.
    toleranceChangeCancellable_.reset();
    QObject::disconnect(didBecomeActiveCancellable_);
    QObject::disconnect(willTerminateCancellable_);
    // The job manager's callbacks hold this state weakly; drop them before it goes.
    jobManager_->onJobsBecameNonEmpty = nullptr;
    jobManager_->onJobFinished = nullptr;
    jobManager_->onInputReadFinished = nullptr;
    jobManager_->onStapelAbgeschlossen = nullptr;
    jobManager_->onAktiveAuftraegeGeaendert = nullptr;
    // The insert store's link to its history owner is plain: cut it here.
    if (auto store = insertsStore().lock(); store && store->historyOwner == this) store->historyOwner = nullptr;
}

void AppState::observedPropertyChanged(const char* name) {
    // The caches below are marked without a lock, so this has to run on the thread that owns the
    // state.
    Q_ASSERT(QThread::currentThread() == thread());
    // The views ask for rows while this signal runs, before the hooks: the row
    // lookup must not point into the lists just replaced.
    if (name == audioFiles.name()) {
        // The hook in installHooks sets the same marks again. Repeating them costs nothing,
        // because a mark only leads to a rebuild at the next lookup.
        rowLookupAudioStale = true;
        audioLoadingStorage.reset();
        listedAudioURLs.stale = true;
    } else if (name == deduzEzuruVideos.name() || name == extraVideos.name() || name == referenceVideo.name()) {
        // The rows depend on the three picture properties, but the loading flag and the set of
        // listed picture paths are built from deduzEzuruVideos alone, so only that one resets
        // them.
        rowLookupPicturesStale = true;
        if (name == deduzEzuruVideos.name()) {
            picturesLoadingStorage.reset();
            listedPictureURLs.stale = true;
        }
    } else if (name == deduzEzuruResult.name()) {
        rowLookupResultStale = true;
    }
    // The cached answer is dropped when one of these three properties changes; a new property that
    // feeds it has to be added here.
    if (name == audioFiles.name() || name == processedAudioURLs.name() || name == startreservierungen.name())
        unstartedAudioStorage.reset();
    Q_EMIT propertyChanged(QString::fromLatin1(name));
}

// The rows read every listed file's facts and the deliveries read them
// again: the facts store holds them all between.
void AppState::keepListedFilesFacts() {
    // Counts list entries, not distinct files: 10 audio files, 3 deduzEzuruVideos, no extra videos
    // and a reference video give 14.
    SoundFileFacts::keepListed(audioFiles().size() + deduzEzuruVideos().size() + extraVideos().size() +
                               (referenceVideo() ? 1 : 0));
}

// Ties each property to what is derived from it. A hook runs with the new value already in place,
// so it can read the property but has to get a former value from elsewhere, as
// referenceVideoChanged does.
void AppState::installHooks() {
    referenceVideo.setHook([this] {
        rowLookupPicturesStale = true;
        referenceVideoChanged();
    });
    audioFiles.setHook([this] {
        audioFileIndexStale = true;
        rowLookupAudioStale = true;
        audioLoadingStorage.reset();
        listedAudioURLs.stale = true;
        // The new list is already set here, so a file that has just been removed counts as
        // unlisted.
        releaseUnlistedInputHolds();
        keepListedFilesFacts();
    });
    extraVideos.setHook([this] {
        rowLookupPicturesStale = true;
        // computeCommonVideoFrameRate reads three properties, and a change to each of them has to
        // publish the rate again. The reference video does so in referenceVideoChanged.
        publishCommonVideoFrameRate();
    });
    deduzEzuruVideos.setHook([this] {
        rowLookupPicturesStale = true;
        picturesLoadingStorage.reset();
        listedPictureURLs.stale = true;
        publishCommonVideoFrameRate();
        releaseUnlistedInputHolds();
        keepListedFilesFacts();
    });
    inputBookmarks.setHook([this] {
        listedInputsStorage.releasedAtHeldChange.reset();
        releaseUnlistedInputHolds();
    });
    deduzEzuruResult.setHook([this] {
        rowLookupResultStale = true;
        deduzEzuruResultChanged();
    });
    selectedAudioURLs.setHook([this] { selectedAudioURLsChanged(); });
    insertsStore.setHook([this] { insertsStoreChanged(); });
    dcpDialogItem.setHook([this] { dcpDialogItemChanged(); });
    dropZoneSearchQuery.setHook([this] { dropZoneSearchQueryChanged(); });
    // These entries lead to the state's own methods and can be replaced without touching the
    // callers. The callers test an entry before they use it, so an empty one switches the step
    // off.
    hooks.releaseUnreferencedWorkFiles = [](AppState& state) { state.releaseUnreferencedWorkFiles(); };
    hooks.resolveDeduzEzuru = [](AppState& state) { state.startDeduzEzuruResolve(); };
    hooks.handleJobFinished = [](AppState& state, const JobPtr& job) { state.handleJobFinished(job); };
    installStartSteps();
}

void AppState::installJobManagerCallbacks(Fertigmeldung::Notifier* notifier) {
    // A QPointer turns null when the state is destroyed, so a callback that arrives late does
    // nothing.
    QPointer<AppState> weak(this);
    jobManager_->onJobsBecameNonEmpty = [weak] {
        if (weak) weak->revealJobOverviewOnFirstJob();
    };
    jobManager_->onJobFinished = [weak](const JobPtr& job) {
        if (weak && weak->hooks.handleJobFinished) weak->hooks.handleJobFinished(*weak, job);
    };
    jobManager_->onInputReadFinished = [weak] {
        if (weak && weak->hooks.releaseUnreferencedWorkFiles) weak->hooks.releaseUnreferencedWorkFiles(*weak);
    };
    // A list kept aside during a registration is told at once, off the registering thread.
    jobManager_->aafRecoveryStore()->setQuarantineHandler([weak] {
        // Posted to the application object rather than to the state: the calling thread then never
        // touches the state, and the weak pointer is tested only when the call arrives on the main
        // thread.
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (weak) weak->tellQuarantinedRecoveryLists();
            },
            Qt::QueuedConnection);
    });
    // These two refer to the notifier alone, never to the state.
    QPointer<Fertigmeldung::Notifier> given(notifier);
    // A null pointer in the target below can mean two things: no notifier was passed, so the
    // shared one applies, or the passed one has since been destroyed, so nothing may be called.
    // This flag keeps the two apart.
    const bool shared = notifier == nullptr;
    auto target = [given, shared]() -> Fertigmeldung::Notifier* {
        return shared ? &Fertigmeldung::Notifier::shared() : given.data();
    };
    jobManager_->onStapelAbgeschlossen = [target](const StapelBilanz& tally) {
        if (auto* n = target()) n->postBatchFinished(tally);
    };
    jobManager_->onAktiveAuftraegeGeaendert = [target](std::int64_t activeJobs) {
        if (auto* n = target()) n->activeJobsChanged(activeJobs);
    };
}

void AppState::subscribe() {
    // A process that runs with a plain QCoreApplication has no activation signal; the cast gives
    // null there and the connection is left out.
    if (auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        didBecomeActiveCancellable_ =
            connect(gui, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
                // Goes through the debounce, so switching back and forth quickly leads to one
                // resolve, and without videos to none.
                if (state == Qt::ApplicationActive) scheduleDeduzEzuruResolve();
            });
    }
    // Settings change on any thread; the handler runs on the main thread.
    QPointer<AppState> weak(this);
    // The handle is stored so that the destructor can end the observation.
    toleranceChangeCancellable_ = TarvelloTestEnvironment::defaults()->observe([weak](const std::string&) {
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [weak] {
                if (weak) weak->observeSettingsChanges();
            },
            Qt::QueuedConnection);
    });
    if (auto* app = QCoreApplication::instance())
        willTerminateCancellable_ = connect(app, &QCoreApplication::aboutToQuit, this, [this] { prepareForTermination(); });
}

// Runs after a change to any setting, not just the two it reads, so it compares both with their
// last known values and schedules a resolve only when one differs.
void AppState::observeSettingsChanges() {
    Q_ASSERT(QThread::currentThread() == thread());
    auto defaults = TarvelloTestEnvironment::defaults();
    const std::int64_t tolerance = readTolerance(*defaults);
    const bool automatic = defaults->boolean(automaticVersionKey);
    if (tolerance != lastKnownLengthDifferenceTolerance) {
        lastKnownLengthDifferenceTolerance = tolerance;
        // Both values are stored here even though the tolerance alone led into this branch. If
        // both settings changed together, one resolve covers them, and the next notice does not
        // schedule another for the same change.
        lastKnownAutomaticVersionAssignment = automatic;
        scheduleDeduzEzuruResolve();
    } else if (automatic != lastKnownAutomaticVersionAssignment) {
        lastKnownAutomaticVersionAssignment = automatic;
        scheduleDeduzEzuruResolve();
    }
}

// Runs from aboutToQuit, when queued calls may no longer be delivered, so the clean-up is done
// directly and in order: running work is told to stop first, then folders and work files go, and
// access to inputs and the output folder is given up last.
void AppState::prepareForTermination() {
    // No analysis outlives the program: the end waits only for each to stop.
    cancelAllSessionTasks();
    Kindprozessregister::shared().terminateAll(1.0);
    // Only folders this process made and still owns go; a running import is stopped first.
    for (const auto& row : std::vector<AAFVorbereitung>(aafVorbereitungen())) cancelSessionTasks(PathSet{row.quelle});
    for (const auto& [id, folder] : aafWorkDirectories) AAFImportEngine::removeWorkDirectory(folder);
    // The undo history goes before the work files are released, so that an undo step can no longer
    // count as a reference to one.
    clearUndoHistory();
    if (hooks.releaseUnreferencedWorkFiles) hooks.releaseUnreferencedWorkFiles(*this);
    stopInputSecurityScopes();
    jobManager_->endDestinationFolderScopes();
    outputLocation_->stopAccess();
}

// ---- Media lists, audio-file index and common frame rate

std::optional<double> AppState::commonVideoFrameRate() const { return rowLookup().commonRate; }

// The first usable rate, in the order reference video, extra videos, deduzEzuruVideos, is the
// measure for the later ones; neighbours are not compared. 23.976 and 23.98 differ by 0.004 and
// give 23.976, while 23.976 and 24 differ by 0.024 and give none. Without a usable rate the result
// is empty as well.
std::optional<double> AppState::computeCommonVideoFrameRate() const {
    // The pointers lead into the stored lists and hold only as long as nothing changes those
    // lists, which is the case within this method.
    std::vector<const MediaFile*> candidates;
    if (referenceVideo()) candidates.push_back(&*referenceVideo());
    for (const auto& file : extraVideos()) candidates.push_back(&file);
    for (const auto& file : deduzEzuruVideos()) candidates.push_back(&file);
    std::optional<double> reference;
    for (const MediaFile* file : candidates) {
        // A file without video facts, or with a rate of 1 or less, neither sets the common rate
        // nor breaks it.
        if (!file->video) continue;
        const double rate = file->video->frameRate;
        if (!(rate > 1.0)) continue;  // also skips NaN
        if (!reference) {
            reference = rate;
        } else if (!(std::abs(rate - *reference) < 0.02)) {
            return std::nullopt;
        }
    }
    return reference;
}

void AppState::publishCommonVideoFrameRate() { CommonVideoFrameRate::publish(computeCommonVideoFrameRate()); }

std::optional<double> AppState::publishedCommonVideoFrameRate() { return CommonVideoFrameRate::current(); }

// ---- Preparation rows and progress boxes

std::int64_t AppState::runningPreparationCount() const {
    std::vector<DudarEzeduTilePhase> phases;
    for (const auto& [url, tile] : dudarEzeduTiles()) {
        using Case = DudarEzeduJobState::Case;
        // There is no default branch: a new state would add nothing to phases and so go uncounted
        // until it gets its own case here.
        switch (tile.state.state) {
            case Case::queued: phases.push_back(DudarEzeduTilePhase::queued); break;
            case Case::running: phases.push_back(DudarEzeduTilePhase::running); break;
            case Case::cancelling: phases.push_back(DudarEzeduTilePhase::cancelling); break;
            case Case::finished: phases.push_back(DudarEzeduTilePhase::finished); break;
            case Case::failed: phases.push_back(DudarEzeduTilePhase::failed); break;
            case Case::cancelled: phases.push_back(DudarEzeduTilePhase::cancelled); break;
        }
    }
    return static_cast<std::int64_t>(
        PreparationRows::runningPreparationCount(aafVorbereitungen(), multiMonoVorbereitungen(), phases));
}

void AppState::addAAFVorbereitung(AAFVorbereitung row) {
    aafVorbereitungen.modify([&](auto& rows) { rows.push_back(std::move(row)); });
}

void AppState::removeAAFVorbereitung(const QUuid& id) {
    aafVorbereitungen.modify([&](auto& rows) { PreparationRows::removeAAFVorbereitung(rows, id); });
}

void AppState::removeAllAAFVorbereitungen() {
    aafVorbereitungen.modify([](auto& rows) { rows.clear(); });
}

void AppState::setAAFVorbereitungFortschritt(const QUuid& id, AAFImportPhase phase, double fraction) {
    // The change is made on a copy. A mere change of fraction goes to the progress boxes and
    // leaves the observed list alone, so frequent progress reports do not make the views rebuild
    // their rows.
    auto rows = aafVorbereitungen();
    // Only a new phase changes the list, so only then does it notify.
    if (PreparationRows::setAAFFortschritt(rows, multiMonoVorbereitungen(), vorbereitungsFortschritt, id, phase,
                                           fraction))
        aafVorbereitungen.set(std::move(rows));
}

std::shared_ptr<ProgressBox> AppState::preparationProgressBox(const QUuid& id) {
    return PreparationRows::progressBox(vorbereitungsFortschritt, aafVorbereitungen(), multiMonoVorbereitungen(), id);
}

void AppState::setMultiMonoVorbereitungFortschritt(const QUuid& id, double fraction) {
    PreparationRows::setMultiMonoFortschritt(vorbereitungsFortschritt, aafVorbereitungen(), multiMonoVorbereitungen(),
                                             id, fraction);
}

void AppState::referenceVideoChanged() {
    // The hook is not told the former value, so a member remembers whether there was one. Only the
    // step from no reference to a reference touches the audio format; swapping one reference for
    // another leaves the user's choice alone.
    const bool hadReference = hadReferenceVideo_;
    hadReferenceVideo_ = referenceVideo().has_value();
    if (!hadReference && hadReferenceVideo_) {
        // The settings are held weakly and may be gone, in which case the format step is skipped.
        if (auto settings = settingsRef().lock()) {
            const auto format = settings->audioFormat();
            if (format == AudioFormatOption::g711uLaw || format == AudioFormatOption::g711aLaw)
                settings->setAudioFormat(AudioFormatOption::keepOriginal);
        }
    }
    publishCommonVideoFrameRate();
}

// Looks the file up through an index that is rebuilt on the first call after the list changed, and
// returns a copy, so the result stays valid when the list changes later.
std::optional<MediaFile> AppState::audioFile(const Path& url) {
    const auto& files = audioFiles();
    if (audioFileIndexStale) {
        PathMap<std::int64_t> index;
        // try_emplace keeps the first position of a path listed twice, which is also what the
        // search at the end of this method would find.
        for (std::size_t i = 0; i < files.size(); ++i) index.try_emplace(files[i].url(), static_cast<std::int64_t>(i));
        audioFileIndexStorage = std::move(index);
        audioFileIndexStale = false;
    }
    if (auto it = audioFileIndexStorage.find(url); it != audioFileIndexStorage.end()) {
        const auto position = static_cast<std::size_t>(it->second);
        // A hit counts only if the list still has this path at that position. Otherwise the plain
        // search below decides, so a wrong index costs time but gives no wrong file.
        if (it->second >= 0 && position < files.size() && files[position].url() == url) return files[position];
    }
    for (const auto& file : files)
        if (file.url() == url) return file;
    return std::nullopt;
}

// ---- Session tasks and resets

void AppState::registerSessionTask(const TaskHandlePtr& task, const PathSet& files) {
    // The task is filed under a random token rather than under its files, so several tasks can
    // work on the same file at once.
    const QUuid token = QUuid::createUuid();
    sessionTasks.modify([&](auto& tasks) { tasks[token] = task; });
    // A task without files gets no entry here. cancelSessionTasks therefore cannot find it; it is
    // stopped by cancelAllSessionTasks or by a session reset.
    if (!files.empty()) sessionTaskFiles.modify([&](auto& map) { map[token] = files; });
    // Looks before it erases, because cancelSessionTasks or a reset may have removed the entries
    // already.
    auto forget = [this, token] {
        if (sessionTasks().contains(token)) sessionTasks.modify([&](auto& tasks) { tasks.erase(token); });
        if (sessionTaskFiles().contains(token)) sessionTaskFiles.modify([&](auto& map) { map.erase(token); });
    };
    // A finished task will not announce its end again, so the clean-up is posted by hand. In both
    // branches it runs queued, after the caller has returned.
    if (task->isFinished())
        QMetaObject::invokeMethod(this, forget, Qt::QueuedConnection);
    else
        connect(task.get(), &TaskHandle::finished, this, forget, Qt::QueuedConnection);
}

// Cancels the tasks that work on at least one of the given files, even if they also cover others.
// True means that a registered task was told to stop.
bool AppState::cancelSessionTasks(const PathSet& urls) {
    if (urls.empty()) return false;
    // The tokens are collected first, because the second loop erases from the map that this one
    // walks.
    std::vector<QUuid> tokens;
    for (const auto& [token, files] : sessionTaskFiles())
        if (std::any_of(files.begin(), files.end(), [&](const Path& url) { return urls.contains(url); }))
            tokens.push_back(token);
    bool cancelled = false;
    for (const QUuid& token : tokens) {
        if (auto it = sessionTasks().find(token); it != sessionTasks().end()) {
            it->second->cancel();
            cancelled = true;
        }
        // The entries go now rather than when the task ends, so a second call for the same files
        // finds nothing to cancel.
        sessionTasks.modify([&](auto& tasks) { tasks.erase(token); });
        sessionTaskFiles.modify([&](auto& map) { map.erase(token); });
    }
    return cancelled;
}

void AppState::cancelAllSessionTasks() {
    // The entries stay in place during this walk: the clean-up that registerSessionTask attached
    // runs queued, so it cannot change the map under the loop even if a task ends at once.
    for (const auto& [token, task] : sessionTasks()) task->cancel();
    matchingRunsStop.request_stop();
    if (dcpLeqMPreflightTask) dcpLeqMPreflightTask->cancel();
    cancelBulkEdgeTasks();
}

void AppState::resetSessionState() { resetSession(false); }

// Keeps the multi-mono rows together with the tasks whose files all belong to them.
void AppState::resetSessionStateKeepingMultiMonoRows() { resetSession(true); }

// Starts a new session: it replaces the session id, cancels or carries over the running tasks, and
// empties the reservations, counts and in-flight marks. The media lists and the analysis results
// are not touched here.
void AppState::resetSession(bool keepingMultiMonoRows) {
    // Tasks registered over files that all belong to a kept row run on.
    PathSet preparing;
    if (keepingMultiMonoRows) {
        for (const auto& row : multiMonoVorbereitungen()) preparing.insert(row.quellen.begin(), row.quellen.end());
        // Has to come before the id is replaced below, since it records the session the kept rows
        // come from.
        if (!multiMonoVorbereitungen().empty()) multiMonoCarriedSessions.insert(sessionID());
    } else {
        multiMonoCarriedSessions.clear();
    }
    // From here on, results that startSessionWork started under the old id are dropped when they
    // arrive.
    sessionID.set(QUuid::createUuid());
    activeAudioSelection.set(std::nullopt);
    audioSelectionIntent.set(std::nullopt);
    // With rows made of a and b, a task over a is kept, while one over a and c is cancelled
    // because c is foreign. A task without files is not kept either. When the rows are not kept,
    // preparing is empty and so nothing passes.
    auto kept = [&](const QUuid& token) {
        const auto files = sessionTaskFiles().find(token);
        return files != sessionTaskFiles().end() && !files->second.empty() &&
               std::all_of(files->second.begin(), files->second.end(),
                           [&](const Path& url) { return preparing.contains(url); });
    };
    // The survivors are gathered in new maps and set in one go, because the loop walks the current
    // ones.
    std::map<QUuid, TaskHandlePtr> keptTasks;
    std::map<QUuid, PathSet> keptFiles;
    for (const auto& [token, task] : sessionTasks()) {
        if (kept(token)) {
            keptTasks.emplace(token, task);
            keptFiles.emplace(token, sessionTaskFiles().at(token));
        } else {
            task->cancel();
        }
    }
    sessionTasks.set(std::move(keptTasks));
    sessionTaskFiles.set(std::move(keptFiles));
    if (!keepingMultiMonoRows) multiMonoVorbereitungen.set({});
    startreservierungen.set({});
    videoStartreservierungen.set({});
    quickDropToldPairs.set({});
    heldPairsInDoubt = {};
    // The counts and in-flight marks have to be cleared by hand. Edge checks of the old session
    // return early in finishEdgeCheck and neither lower the count nor remove their mark, so
    // leftovers would keep the state busy.
    blackLeadAnalysisCount.set(0);
    contentHashAnalysisCount.set(0);
    analysisGeneration.set(QUuid::createUuid());
    videoEdgeChecksInFlight.set({});
    miniStartAwaitingLeadIn.reset();
    audioEdgeChecksInFlight.set({});
    signatureProbesInFlight.set({});
    slateOCRProbesInFlight.set({});
    displayLoudnessInFlight.clear();
    displayLoudnessAttempted.clear();
    semanticProbesInFlight.set({});
    semanticProbeGeneration.set({});
    inputBookmarkHarvestInFlight.set(false);
    bulkAudioEdgeTask.reset();
    bulkVideoEdgeTask.reset();
}

namespace {
// Works for sets and maps alike and goes through modify, so the property's hook and observers
// still apply.
template <class Property>
void empty(Property& property) {
    property.modify([](auto& value) { value.clear(); });
}
}  // namespace

// Forgets what the analyses found, along with their attempt and in-flight marks. The session id,
// the registered tasks and the media lists stay as they are.
void AppState::resetAnalysisCaches() {
    // The counts return to zero together with the new generation below. A check started earlier
    // then fails the generation test in finishEdgeCheck and cannot lower a count that belongs to
    // newer checks.
    blackLeadAnalysisCount.set(0);
    contentHashAnalysisCount.set(0);
    analysisGeneration.set(QUuid::createUuid());
    empty(contentHashScheduled);
    empty(contentPrefingerprintScheduled);
    empty(blackLeadInFrames);
    empty(blackLeadInBeyondScan);
    empty(videoEdgeTrims);
    empty(videoLeadInSilence);
    empty(videoLeadOutSilence);
    empty(videoLeadInAudioSilent);
    empty(audioEdgeTrims);
    empty(audioEdgeChecksErfolglos);
    empty(audioSignatures);
    // The attempt marks go along with the results: left behind, they would show a file as tried
    // with no result to go with it.
    empty(signatureProbesAttempted);
    empty(audioFingerprints);
    empty(fingerprintProbesAttempted);
    empty(fingerprintProbesInFlight);
    empty(signatureProbesInFlight);
    empty(visualSlateEvidence);
    empty(visualSlateShadowEvidence);
    empty(slateOCRProbesAttempted);
    empty(slateOCRProbesInFlight);
    empty(slateEvidenceFreshness);
    empty(audioSignatureFreshness);
    empty(audioFingerprintFreshness);
    empty(videoEdgeChecksInFlight);
    empty(audioEdgeChecksInFlight);
    displayLoudnessInFlight.clear();
    displayLoudnessAttempted.clear();
    empty(audioSemanticSummaries);
    empty(audioSemanticFreshness);
    empty(semanticProbesInFlight);
    empty(semanticProbeGeneration);
}

void AppState::stopInputSecurityScopes() {
    const auto count = inputSecurityScopedURLs().size();
    // The stop function may be unset; then nothing is called, but the list is emptied all the
    // same.
    if (inputScopeAccess.stop) {
        for (const auto& [key, url] : inputSecurityScopedURLs()) inputScopeAccess.stop(url);
    }
    if (count > 0) {
        static const Logger log("security-scope");
        log.debug(std::to_string(count) + " Input-Scopes beendet");
    }
    inputSecurityScopedURLs.set({});
}

void AppState::cancelBulkEdgeTasks() {
    if (bulkAudioEdgeTask) bulkAudioEdgeTask->cancel();
    bulkAudioEdgeTask.reset();
    if (bulkVideoEdgeTask) bulkVideoEdgeTask->cancel();
    bulkVideoEdgeTask.reset();
}

// Runs work on a pool thread and applies its outcome on the main thread. The work gets just a stop
// token and returns a function that receives the state; changes to the state belong in that
// function, not in the work itself. With guardGeneration the outcome is also dropped after
// resetAnalysisCaches; without it, only a new session discards it.
TaskHandlePtr AppState::startSessionWork(const PathSet& files, bool guardGeneration,
                                         std::function<Apply(std::stop_token)> work) {
    auto task = std::make_shared<TaskHandle>();
    // Registered before the work starts, so that a cancel or reset can reach the task from the
    // beginning.
    registerSessionTask(task, files);
    QPointer<AppState> weak(this);
    // Both ids are taken now, on the calling thread, and compared when the outcome arrives.
    const QUuid session = sessionID();
    const QUuid generation = analysisGeneration();
    const std::stop_token stop = task->stopToken();
    WorkPools::shared().start([weak, session, generation, guardGeneration, stop, task, work = std::move(work)]() mutable {
        Apply apply;
        try {
            apply = work(stop);
        } catch (...) {
            apply = nullptr;  // a failed or cancelled task applies nothing
        }
        // The handle travels on to the main thread so it is released there.
        TaskHandle* context = task.get();
        QMetaObject::invokeMethod(
            context,
            [weak, session, generation, guardGeneration, task = std::move(task), apply = std::move(apply)] {
                if (weak && apply && weak->sessionID() == session &&
                    (!guardGeneration || weak->analysisGeneration() == generation))
                    apply(*weak);
                // Runs even when nothing was applied: the end of the task is what removes it from
                // the registered session tasks.
                task->finish();
            },
            Qt::QueuedConnection);
    });
    return task;
}

// ---- Matching state

void AppState::deduzEzuruResultChanged() {
    // Builds the two lookups from the pairs. For the pairs (V, a), (V, b), (V, a) the single
    // lookup holds the last audio, a, and the list holds a and b, without the repeat and in order
    // of first appearance.
    PathMap<Path> audioByVideo;
    PathMap<std::vector<Path>> audioListsByVideo;
    if (const auto& result = deduzEzuruResult()) {
        for (const MatchPair& pair : result->pairs) {
            audioByVideo[pair.videoURL] = pair.audioURL;
            auto& list = audioListsByVideo[pair.videoURL];
            if (std::find(list.begin(), list.end(), pair.audioURL) == list.end()) list.push_back(pair.audioURL);
        }
    }
    deduzEzuruAudioURLs.set(std::move(audioByVideo));
    deduzEzuruAudioURLLists.set(std::move(audioListsByVideo));
    assignmentEvidenceIndex.set(AssignmentEvidenceIndex::build(deduzEzuruResult()));
    // Checked after the index was rebuilt, so the test runs against the new result. An active
    // selection that names a video is dropped when its pair no longer exists; one without a video
    // stays.
    if (const auto& active = activeAudioSelection(); active && active->videoURL &&
        !assignmentEvidenceIndex().allPairs.contains(MatchPair{active->audioURL, *active->videoURL})) {
        activeAudioSelection.set(std::nullopt);
        audioSelectionIntent.set(std::nullopt);
    }
    // Cached suggestions belong to the former result. The raised revision tells readers that
    // theirs are outdated.
    nearestCandidateSuggestionCache.clear();
    deduzEzuruSuggestionRevision.modify([](std::uint64_t& revision) { ++revision; });  // unsigned: wraps
}

namespace {

// An empty known means the answer has to be worked out again. Whoever changes the list must reset
// it, so a file's loading flag may change only through the observed property, whose hook does
// that.
bool anyLoading(const std::vector<MediaFile>& files, std::optional<bool>& known) {
    if (!known) known = std::any_of(files.begin(), files.end(), [](const MediaFile& f) { return f.isLoading; });
    return *known;
}

}  // namespace

// Builds a set of path texts on the first question after a change, so that asking for each row
// does not walk the list each time. Texts are compared as written: two spellings of the same file
// count as different.
bool AppState::ListedURLs::holds(const std::vector<MediaFile>& files, const Path& url) {
    if (stale) {
        texts.clear();
        for (const MediaFile& file : files) texts.insert(file.url().native());
        stale = false;
    }
    return texts.contains(url.native());
}

bool AppState::listsAudioURL(const Path& url) const { return listedAudioURLs.holds(audioFiles(), url); }

bool AppState::listsMatchingPictureURL(const Path& url) const { return listedPictureURLs.holds(deduzEzuruVideos(), url); }

bool AppState::anyAudioLoading() const { return anyLoading(audioFiles(), audioLoadingStorage); }

bool AppState::anyMatchingPictureLoading() const { return anyLoading(deduzEzuruVideos(), picturesLoadingStorage); }

// Without videos, or while paused, the answer is no, even if files are still loading or checks are
// open.
bool AppState::isDeduzEzuruBusy() const {
    if (deduzEzuruVideos().empty() || isDeduzEzuruPaused()) return false;
    return anyAudioLoading() || anyMatchingPictureLoading() || cloudPrep_->loadingCount() >= 1 ||
           blackLeadAnalysisCount() >= 1 || contentHashAnalysisCount() > 0;
}

bool AppState::isDeduzEzuruWorking() const {
    if (deduzEzuruVideos().empty() || isDeduzEzuruPaused()) return false;
    const auto& debounce = deduzEzuruResolveDebounce();
    // A cancelled timer handle can still be stored here, so its presence alone does not mean that
    // a resolve is coming.
    return isDeduzEzuruBusy() || deduzEzuruResolveInFlight() || (debounce && !debounce->isCancelled());
}

// Not simply the opposite of busy: without videos or while paused, both answers are no.
bool AppState::deduzEzuruInputsSettled() const {
    return !deduzEzuruVideos().empty() && !isDeduzEzuruPaused() && !isDeduzEzuruBusy();
}

void AppState::scheduleDeduzEzuruResolve() { scheduleResolveAfter(std::chrono::milliseconds(resolveDebounceMilliseconds)); }

// Even with no delay, a call replaces the one still pending, so several in a row collapse into one
// resolve.
void AppState::scheduleDeduzEzuruResolveAfterBatch() { scheduleResolveAfter(std::chrono::milliseconds(0)); }

void AppState::scheduleDeduzEzuruResolveAfterLoad() {
    // While files are loading, more results will follow, so the normal delay gathers them. Once
    // the last one is loaded there is nothing left to wait for.
    if (anyAudioLoading() || anyMatchingPictureLoading()) scheduleDeduzEzuruResolve();
    else scheduleDeduzEzuruResolveAfterBatch();
}

void AppState::scheduleResolveAfter(std::chrono::milliseconds delay) {
    if (deduzEzuruVideos().empty()) return;
    if (deduzEzuruResolveInFlight()) {
        // Two resolves must not run side by side, so during a running one the request is only
        // noted.
        deduzEzuruResolveQueued.set(true);
        return;
    }
    // The delay starts anew with each request: with requests at 0 and 100 ms, the resolve starts
    // one delay after the second.
    if (const auto& pending = deduzEzuruResolveDebounce()) pending->cancel();
    auto task = std::make_shared<TaskHandle>();
    deduzEzuruResolveDebounce.set(task);
    QPointer<AppState> weak(this);
    TaskHandle* handle = task.get();
    singleShotTimer(delay, handle, [weak, handle] {
        // A cancelled timer still finishes its handle, so that whoever waits for the task is told.
        if (!weak || handle->isCancelled()) return handle->finish();
        // The handle may be released below; keep it for the finish.
        TaskHandlePtr keep = weak->deduzEzuruResolveDebounce();
        // Clears the slot only if it still holds this timer, because a newer request may have put
        // its own there. It is cleared before the resolve starts, so that the timer no longer
        // counts as pending.
        if (keep.get() == handle) weak->deduzEzuruResolveDebounce.set(nullptr);
        if (weak->hooks.resolveDeduzEzuru) weak->hooks.resolveDeduzEzuru(*weak);
        handle->finish();
    });
}

// ---- Merge, prune and order rules

void AppState::mergeRetryPairDetails(MatchResult& current, const MatchResult& retry) {
    // Lays the details of a retry over the current result; where both know a pair, the retry wins.
    // Pairs the retry does not mention keep their confidence and offset.
    for (const auto& [pair, confidence] : retry.pairConfidence) current.pairConfidence[pair] = confidence;
    // The retry looked again at the audio that had no match, so evidence for these files is
    // removed before the retry's is added; otherwise outdated entries would remain. This reads
    // current.unmatchedAudio, so the list must not have been replaced by the retry's yet.
    PathSet reevaluated;
    for (const auto& unmatched : current.unmatchedAudio) reevaluated.insert(unmatched.audioURL);
    std::erase_if(current.pairEvidence, [&](const auto& entry) { return !pairNotInSet(entry, reevaluated); });
    for (const auto& [pair, evidence] : retry.pairEvidence) current.pairEvidence[pair] = evidence;
    for (const auto& [pair, offset] : retry.pairAudioOffsets) current.pairAudioOffsets[pair] = offset;
}

// A pair goes when either side was removed, unlike in forgetFiles, which looks at the audio side
// only.
AppState::PairSet AppState::dropPairsOfRemovedFiles(const PairSet& pairs, const PathSet& urls) {
    PairSet kept;
    for (const MatchPair& pair : pairs)
        if (!urls.contains(pair.videoURL) && !urls.contains(pair.audioURL)) kept.insert(pair);
    return kept;
}

// Byte order is neither alphabetical nor numerical: Zebra.wav comes before apple.wav, and
// take10.wav before take2.wav. Each text is built once and sorted with its position, which saves
// encoding the path again at each comparison. Equal texts keep their input order.
std::vector<MediaFile> AppState::sortedByURLText(std::vector<MediaFile> files) {
    // The absolute file URL text, compared byte by byte (code points in UTF-8 order).
    auto text = [](const MediaFile& file) {
        return QUrl::fromLocalFile(QString::fromStdString(file.url().string())).toEncoded().toStdString();
    };
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(files.size());
    for (std::size_t i = 0; i < files.size(); ++i) keys.emplace_back(text(files[i]), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<MediaFile> sorted;
    sorted.reserve(files.size());
    // Moving out is fine here because each position occurs exactly once among the keys.
    for (const auto& key : keys) sorted.push_back(std::move(files[key.second]));
    return sorted;
}

// ---- Analysis probe completion

void AppState::finishSemanticProbe(QPointer<AppState> state, Path url, QUuid generation) {
    if (!state) return;
    const auto& generations = state->semanticProbeGeneration();
    auto it = generations.find(url);
    // A later probe of the same file has put its own generation here. The earlier one must then
    // leave the in-flight mark alone, since it belongs to the later probe.
    if (it == generations.end() || it->second != generation) return;
    state->semanticProbesInFlight.modify([&](auto& set) { set.erase(url); });
    state->semanticProbeGeneration.modify([&](auto& map) { map.erase(url); });
}

// Common end of the video and audio edge checks, which share one counter; inFlight says which set
// holds the mark of this one.
void AppState::finishEdgeCheck(Observed<PathSet>& inFlight, const Path& url, QUuid session, QUuid generation) {
    // A reset has already zeroed the count and emptied the sets, so a late check must not lower
    // them again.
    if (sessionID() != session || analysisGeneration() != generation) return;
    blackLeadAnalysisCount.set(lowerAnalysisCount(blackLeadAnalysisCount()));
    inFlight.modify([&](auto& set) { set.erase(url); });
    // With three checks open, the first two merely lower the count and the third starts the
    // resolve.
    if (blackLeadAnalysisCount() == 0) scheduleDeduzEzuruResolveAfterBatch();
    // The address of the set tells a video check from an audio check. Only the video check of the
    // very picture being waited for lets the held start go on.
    if (&inFlight == &videoEdgeChecksInFlight && miniStartAwaitingLeadIn == url) {
        // The wait ends before the start is tried, so that the start does not find it still open.
        miniStartAwaitingLeadIn.reset();
        startQuickDropPictureWhenClear();
    }
}

// Takes the state as a weak pointer, because a check can end after the state is gone.
void AppState::finishVideoEdgeCheck(QPointer<AppState> state, Path url, QUuid session, QUuid generation) {
    if (state) state->finishEdgeCheck(state->videoEdgeChecksInFlight, url, session, generation);
}

void AppState::finishAudioEdgeCheck(QPointer<AppState> state, Path url, QUuid session, QUuid generation) {
    if (state) state->finishEdgeCheck(state->audioEdgeChecksInFlight, url, session, generation);
}

void AppState::finishSignatureProbe(QPointer<AppState> state, Path url) {
    if (state) state->signatureProbesInFlight.modify([&](auto& set) { set.erase(url); });
}

void AppState::finishFingerprintProbe(QPointer<AppState> state, Path url) {
    if (state) state->fingerprintProbesInFlight.modify([&](auto& set) { set.erase(url); });
}

// After a reset the set may already hold a newer measurement of the same file, so the mark is
// removed only within the same session.
void AppState::finishDisplayLoudness(QPointer<AppState> state, Path url, QUuid session) {
    if (state && state->sessionID() == session) state->displayLoudnessInFlight.erase(url);
}

// ---- Selection

std::vector<AppState::Path> AppState::displayedVideoURLs() const {
    std::vector<Path> urls;
    // The two groups are not mixed: as soon as there are deduzEzuruVideos, the reference and extra
    // videos are not part of the displayed order.
    if (!deduzEzuruVideos().empty()) {
        for (const auto& file : deduzEzuruVideos()) urls.push_back(file.url());
        return urls;
    }
    if (referenceVideo()) urls.push_back(referenceVideo()->url());
    for (const auto& file : extraVideos()) urls.push_back(file.url());
    return urls;
}

// The selection itself has no display order, so the displayed list is walked and filtered. A
// selected video that is not displayed is left out.
std::vector<AppState::Path> AppState::selectedVideoURLsInDisplayOrder() const {
    std::vector<Path> urls;
    for (auto& url : displayedVideoURLs())
        if (selectedVideoURLs().contains(url)) urls.push_back(std::move(url));
    return urls;
}

std::vector<AppState::Path> AppState::selectedAudioURLsInListOrder() const {
    std::vector<Path> urls;
    for (const auto& file : audioFiles())
        if (selectedAudioURLs().contains(file.url())) urls.push_back(file.url());
    return urls;
}

bool AppState::hasDeduzEzuruChoice() const { return deduzEzuruVideos().size() >= 2 && !audioFiles().empty(); }

// A toggle wins over extend, keeps the audio selection and moves the anchor. Extending selects
// from the anchor to the click and leaves the anchor in place: with A, B, C, D displayed and the
// anchor on B, a click on D selects B to D, and a further one on A selects A and B. A plain click
// selects one video.
void AppState::selectVideo(const Path& url, bool toggle, bool extend) {
    if (toggle) {
        selectedVideoURLs.modify([&](PathSet& set) {
            if (!set.erase(url)) set.insert(url);
        });
        selectionAnchorURL.set(url);
        return;
    }
    const auto displayed = displayedVideoURLs();
    auto position = [&](const Path& p) -> std::optional<std::size_t> {
        auto it = std::find(displayed.begin(), displayed.end(), p);
        if (it == displayed.end()) return std::nullopt;
        return static_cast<std::size_t>(it - displayed.begin());
    };
    if (extend && selectionAnchorURL()) {
        const auto i = position(*selectionAnchorURL());
        const auto j = position(url);
        // If the anchor or the clicked video is not displayed, there is no range and the click
        // counts as a plain one.
        if (i && j) {
            const auto [low, high] = std::minmax(*i, *j);
            selectedVideoURLs.set(PathSet(displayed.begin() + static_cast<std::ptrdiff_t>(low),
                                          displayed.begin() + static_cast<std::ptrdiff_t>(high) + 1));
            clearAudioSelection();
            return;
        }
    }
    selectedVideoURLs.set(PathSet{url});
    selectionAnchorURL.set(url);
    clearAudioSelection();
}

void AppState::selectAllVideos() {
    if (deduzEzuruVideos().empty()) return;
    PathSet urls;
    for (const auto& file : deduzEzuruVideos()) urls.insert(file.url());
    selectedVideoURLs.set(std::move(urls));
}

void AppState::clearVideoSelection() {
    selectedVideoURLs.set({});
    selectionAnchorURL.set(std::nullopt);
}

// Emptying selectedAudioURLs runs its hook, which also drops an active audio selection.
void AppState::clearAudioSelection() {
    selectedAdditionalTracks.set({});
    selectedAudioURLs.set({});
    focusedAudioEntry.set(std::nullopt);
    audioEntryAnchor.set(std::nullopt);
}

void AppState::selectAll() {
    if (hooks.textViewTakesSelectAll && hooks.textViewTakesSelectAll()) return;
    // Only videos that match the search are taken, so nothing hidden gets selected.
    // visibleAudioEntries applies the same filter to the audio rows.
    PathSet videos;
    for (const auto& url : displayedVideoURLs())
        if (matchesDropZoneSearch(url)) videos.insert(url);
    selectedVideoURLs.set(std::move(videos));
    const auto rows = visibleAudioEntries();
    setSelectedAudioEntries({rows.begin(), rows.end()});
}

void AppState::activateAudioSelection(const std::optional<AudioSelectionContext>& context, bool publishIntent) {
    // The audio must be both selected and listed, and if a video is named, the two must be a pair
    // of the current result. If one condition fails, the former selection is cleared rather than
    // kept.
    const bool accepted = context && selectedAudioURLs().contains(context->audioURL) &&
                          std::any_of(audioFiles().begin(), audioFiles().end(),
                                      [&](const MediaFile& f) { return f.url() == context->audioURL; }) &&
                          (!context->videoURL || assignmentEvidenceIndex().allPairs.contains(
                                                     MatchPair{context->audioURL, *context->videoURL}));
    if (!accepted) {
        activeAudioSelection.set(std::nullopt);
        audioSelectionIntent.set(std::nullopt);
        return;
    }
    activeAudioSelection.set(context);
    if (publishIntent) {
        // The raised number makes a repeated request for the same context differ from the one
        // before it.
        ++audioSelectionIntentRevision;  // unsigned: wraps at 2^64
        audioSelectionIntent.set(AudioSelectionIntent{audioSelectionIntentRevision, sessionID(), *context});
    } else {
        audioSelectionIntent.set(std::nullopt);
    }
}

// Keeps the rule that the active audio is part of the selection when the selection changes by
// another way than activateAudioSelection.
void AppState::selectedAudioURLsChanged() {
    if (const auto& active = activeAudioSelection(); active && !selectedAudioURLs().contains(active->audioURL)) {
        activeAudioSelection.set(std::nullopt);
        audioSelectionIntent.set(std::nullopt);
    }
}

// Lists the rows in display order, each file followed by its additional tracks. Only the main file
// is tested against the search, so its tracks appear and disappear with it.
std::vector<AudioEntryIdentity> AppState::visibleAudioEntries() const {
    const std::string query = dropZoneSearchQuery().toStdString();
    std::vector<AudioEntryIdentity> rows;
    for (const auto& file : audioFiles()) {
        if (!DropZoneSearch::matches(query, file.url())) continue;
        rows.push_back(AudioEntryIdentity::main(file.url()));
        if (auto it = stackSum().stacks.find(file.url()); it != stackSum().stacks.end())
            for (const auto& track : it->second) rows.push_back(AudioEntryIdentity::additional({file.url(), track}));
    }
    return rows;
}

// Covers visible rows only: a stored selection that the search hides is missing from the result.
std::set<AudioEntryIdentity> AppState::selectedAudioEntries() const {
    std::set<AudioEntryIdentity> selected;
    for (const auto& row : visibleAudioEntries()) {
        const auto* ref = row.additionalRef();
        if (ref ? selectedAdditionalTracks().contains(*ref) : selectedAudioURLs().contains(row.mainURL()))
            selected.insert(row);
    }
    return selected;
}

// Replaces both stored selections, so whatever is not in entries is deselected, hidden rows
// included.
void AppState::setSelectedAudioEntries(const std::set<AudioEntryIdentity>& entries) {
    PathSet mains;
    std::set<AdditionalTrackRef> additional;
    for (const auto& entry : entries) {
        if (const auto* ref = entry.additionalRef())
            additional.insert(*ref);
        else
            mains.insert(entry.mainURL());
    }
    selectedAudioURLs.set(std::move(mains));
    selectedAdditionalTracks.set(std::move(additional));
}

// One blocked entry blocks them all, and an empty set gives false. An additional track is judged
// by its main file, which blocks while its job is queued or running or while its start is
// reserved.
bool AppState::canModifyAudioEntries(const std::set<AudioEntryIdentity>& entries) const {
    if (entries.empty()) return false;
    for (const auto& entry : entries) {
        const Path& main = entry.mainURL();
        if (auto it = dudarEzeduTiles().find(main); it != dudarEzeduTiles().end()) {
            const auto state = it->second.state.state;
            if (state == DudarEzeduJobState::Case::queued || state == DudarEzeduJobState::Case::running) return false;
        }
        if (startreservierungen().contains(main)) return false;
    }
    return true;
}

std::optional<std::int64_t> AppState::firstPosition(const std::vector<AudioEntryIdentity>& rows,
                                                    const AudioEntryIdentity& row) const {
    auto it = std::find(rows.begin(), rows.end(), row);
    if (it == rows.end()) return std::nullopt;
    return static_cast<std::int64_t>(it - rows.begin());
}

void AppState::selectAudioEntry(const AudioEntryIdentity& entry, bool toggle, bool extend) {
    const auto rows = visibleAudioEntries();
    const auto clicked = firstPosition(rows, entry);
    // A row hidden by the search, or already removed, leaves the selection untouched.
    if (!clicked) return;
    if (!toggle) clearVideoSelection();
    std::set<AudioEntryIdentity> selection;
    std::optional<std::int64_t> anchor;
    // An anchor that is no longer visible counts as none, so the click falls through to the branch
    // that sets a new one.
    if (extend && audioEntryAnchor()) anchor = firstPosition(rows, *audioEntryAnchor());
    if (anchor) {
        const auto [low, high] = std::minmax(*anchor, *clicked);
        // With the anchor at position 1 and a click at position 3, rows 1 to 3 are selected; the
        // end is exclusive, hence the added one. The anchor stays, so the next extension starts
        // from the same row. With toggle, the range is added to the present selection.
        selection.insert(rows.begin() + low, rows.begin() + high + 1);
        if (toggle) selection.merge(selectedAudioEntries());
    } else {
        if (toggle) {
            selection = selectedAudioEntries();
            if (!selection.erase(entry)) selection.insert(entry);
        } else {
            selection = {entry};
        }
        audioEntryAnchor.set(entry);
    }
    setSelectedAudioEntries(selection);
    // Read back after storing, so that the focus is judged by the selection that is really in
    // force.
    const auto selected = selectedAudioEntries();
    if (selected.contains(entry)) {
        focusedAudioEntry.set(entry);
    } else if (!focusedAudioEntry() || !selected.contains(*focusedAudioEntry())) {
        // Reached when the clicked row was switched off and the focus lost its place. With B, C
        // and D selected and the focus on B, switching B off moves the focus to C, the first
        // selected row in display order; if none is left, it is cleared.
        std::optional<AudioEntryIdentity> first;
        for (const auto& row : rows)
            if (selected.contains(row)) {
                first = row;
                break;
            }
        focusedAudioEntry.set(first);
    }
}

// ---- Drop-zone search

bool AppState::matchesDropZoneSearch(const Path& url) const {
    return DropZoneSearch::matches(dropZoneSearchQuery().toStdString(), url);
}

void AppState::dropZoneSearchQueryChanged() {
    // The hook also runs on silent writes: only a changed text is handled.
    if (dropZoneSearchQuery() == appliedSearchQuery_) return;
    const std::string old = appliedSearchQuery_.toStdString();
    // Noted before the selection is touched, so a further run of the hook with the same text stops
    // at the test above.
    appliedSearchQuery_ = dropZoneSearchQuery();
    if (DropZoneSearch::narrowsSelection(old, appliedSearchQuery_.toStdString())) applyDropZoneSearchToSelection();
}

void AppState::applyDropZoneSearchToSelection() {
    const std::string query = dropZoneSearchQuery().toStdString();
    // A blank search hides nothing, so there is nothing to deselect.
    if (DropZoneSearch::trimmed(query).empty()) return;
    selectedVideoURLs.set(DropZoneSearch::kept(query, selectedVideoURLs()));
    selectedAudioURLs.set(DropZoneSearch::kept(query, selectedAudioURLs()));
    selectedAdditionalTracks.set(DropZoneSearch::keptAdditionalTracks(query, selectedAdditionalTracks()));
}

// ---- Black lead-in

void AppState::applyBlackLeadThreshold(const Path& videoURL, std::int64_t frames, double frameRate, bool beyondScan,
                                       std::optional<double> seconds) {
    // The bound first, so that whoever reads the new count reads it with its bound.
    blackLeadInBeyondScan.modify([&](auto& urls) {
        if (beyondScan) urls.insert(videoURL);
        else urls.erase(videoURL);
    });
    // The count is stored whether or not a warning follows.
    blackLeadInFrames.modify([&](auto& map) { map[videoURL] = frames; });
    const std::int64_t threshold = TarvelloTestEnvironment::defaults()->integer(blackLeadThresholdKey);
    // An open warning is passed in as well, so whether one is already showing takes part in the
    // decision.
    if (!BlackLeadWarning::isDue(pendingBlackLeadWarning().has_value(), frames, threshold)) return;
    // A known duration is used as it is; without one, the warning is made from the frame count and
    // the frame rate.
    BlackLeadWarning warning = seconds ? BlackLeadWarning::lasting(videoURL, frames, *seconds)
                                       : BlackLeadWarning::make(videoURL, frames, frameRate);
    warning.atLeast = beyondScan;
    pendingBlackLeadWarning.set(std::move(warning));
}

// ---- Forgetting removed files

void AppState::forgetFiles(const PathSet& urls) {
    if (urls.empty()) return;
    for (const Path& url : urls) {
        forgetAudioAnalysis(url);
        // Each removal runs the bookmark hook, which releases the holds on inputs that are no
        // longer listed.
        inputBookmarks.modify([&](auto& map) { map.erase(url); });
    }
    // A pair is judged by its audio alone. Forgetting a from the pairs (V, a) and (V, b) leaves
    // (V, b).
    auto namesRemoved = [&](const MatchPair& pair) { return urls.contains(pair.audioURL); };
    deduzEzuruSettledPairs.modify([&](auto& pairs) { std::erase_if(pairs, namesRemoved); });
    auto keep = [&](const PairSet& pairs) {
        PairSet kept;
        for (const auto& pair : pairs)
            if (!namesRemoved(pair)) kept.insert(pair);
        return kept;
    };
    oneToManyDeduzEzuruPairs.set(keep(oneToManyDeduzEzuruPairs()));
    versionAutomationDeduzEzuruPairs.set(keep(versionAutomationDeduzEzuruPairs()));
    deduzEzuruManuallyUnassignedAudio.modify([&](PathSet& set) {
        for (const auto& url : urls) set.erase(url);
    });
    if (!deduzEzuruResult()) return;
    // The parts are changed on a copy that is set once, so deduzEzuruResultChanged rebuilds its
    // lookups a single time and sees no half-cleaned result.
    MatchResult result = *deduzEzuruResult();
    std::erase_if(result.pairs, namesRemoved);
    std::erase_if(result.unmatchedAudio, [&](const UnmatchedAudio& u) { return urls.contains(u.audioURL); });
    std::erase_if(result.ignoredAudioSiblings, [&](const IgnoredAudioSibling& s) { return urls.contains(s.audioURL); });
    std::erase_if(result.pairConfidence, [&](const auto& entry) { return namesRemoved(entry.first); });
    deduzEzuruResult.set(std::move(result));
}

// ---- Panels, alerts and dialog slots

void AppState::setInspectorShownByUser(bool shown) {
    inspectorVisibilityChosenByUser = true;
    // Raising the number voids a delayed reveal that updateInspectorVisibility has already queued,
    // so it cannot undo what the user just chose.
    ++inspectorRevealGeneration;
    showInspector.set(shown);
}

void AppState::revealJobOverviewOnFirstJob() { showJobOverview.set(true); }

void AppState::tellLasting(const std::string& title, const std::string& message) {
    if (const auto waiting = errorMessage()) {
        // An unanswered message is extended rather than replaced, so none is lost; the alert keeps
        // its first title.
        errorMessage.set(*waiting + QStringLiteral("\n\n") + QString::fromStdString(message));
        return;
    }
    // The main window's alerts wait for it to show and stay until answered.
    errorTitle.set(QString::fromStdString(title));
    errorMessage.set(QString::fromStdString(message));
}

void AppState::showNotice(const QString& text) {
    notice.set(text);
    // Without this, the timer of the former notice would take the new one away too early.
    if (const auto& pending = noticeTask()) pending->cancel();
    auto task = std::make_shared<TaskHandle>();
    noticeTask.set(task);
    QPointer<AppState> weak(this);
    TaskHandle* handle = task.get();
    singleShotTimer(std::chrono::milliseconds(noticeMilliseconds), handle, [weak, handle] {
        if (weak && !handle->isCancelled()) weak->notice.set(std::nullopt);
        handle->finish();
    });
}

bool AppState::inspectorContentPresent() const { return !skippedMonoFiles().empty() || hasDeduzEzuruContent(); }

// Reveals the inspector only when content appears where there was none, and not once the user has
// chosen its visibility or while it is already shown.
void AppState::updateInspectorVisibility(bool allowReveal, bool delayed) {
    const bool present = inspectorContentPresent();
    const bool reveal = allowReveal && present && !inspectorContentWasPresent() && !inspectorVisibilityChosenByUser &&
                        !showInspector();
    // Recorded even when nothing is revealed. Content that first appeared while allowReveal was
    // false therefore does not open the inspector on a later call.
    inspectorContentWasPresent.set(present);
    if (!reveal) return;
    if (!delayed) {
        showInspector.set(true);
        return;
    }
    // The reveal waits for the event loop, so everything is tested again on arrival: a newer
    // choice or reveal, a new session or vanished content cancels it.
    const std::int64_t generation = ++inspectorRevealGeneration;
    const QUuid session = sessionID();
    QPointer<AppState> weak(this);
    QMetaObject::invokeMethod(
        this,
        [weak, generation, session] {
            if (weak && weak->inspectorRevealGeneration == generation && weak->sessionID() == session &&
                weak->inspectorContentPresent())
                weak->showInspector.set(true);
        },
        Qt::QueuedConnection);
}

// Whoever sets just the message gets the title for unsupported files.
QString AppState::errorAlertTitle() const {
    if (errorTitle()) return *errorTitle();
    return QString::fromStdString(localized("error.unsupportedFile.title"));
}

void AppState::dismissErrorAlert() {
    errorMessage.set(std::nullopt);
    // The title goes too; otherwise the next message set without one would appear under this one.
    errorTitle.set(std::nullopt);
}

void AppState::beginCheckingFiles() { checkingFilesDepth.set(checkingFilesDepth() + 1); }

// Checks can nest, so each begin needs its own end: after two begins and one end the depth is
// still 1. A surplus end stops at 0.
void AppState::endCheckingFiles() { checkingFilesDepth.set(std::max<std::int64_t>(0, checkingFilesDepth() - 1)); }

// One question is shown at a time; further ones wait in the order they were asked. The returned id
// is what answerAAFExportTrotzdem expects.
QUuid AppState::askAAFExportTrotzdem(std::string projektname, std::function<void(bool)> antwort) {
    AAFExportTrotzdemAnfrage anfrage{QUuid::createUuid(), std::move(projektname), std::move(antwort)};
    // Copied first, because the question is moved away below.
    const QUuid id = anfrage.id;
    if (!aafExportTrotzdemAnfrage())
        aafExportTrotzdemAnfrage.set(std::move(anfrage));
    else
        wartendeAAFExportTrotzdemAnfragen.push_back(std::move(anfrage));
    return id;
}

void AppState::answerAAFExportTrotzdem(const QUuid& id, bool antwort) {
    // An answer counts only for the question on display, so a second click on the same dialog
    // cannot answer the one that follows it.
    if (!aafExportTrotzdemAnfrage() || aafExportTrotzdemAnfrage()->id != id) return;
    // Taken out before the slot is refilled, which would destroy it.
    auto continuation = aafExportTrotzdemAnfrage()->antwort;
    if (wartendeAAFExportTrotzdemAnfragen.empty()) {
        aafExportTrotzdemAnfrage.set(std::nullopt);
    } else {
        auto next = std::move(wartendeAAFExportTrotzdemAnfragen.front());
        wartendeAAFExportTrotzdemAnfragen.erase(wartendeAAFExportTrotzdemAnfragen.begin());
        aafExportTrotzdemAnfrage.set(std::move(next));
    }
    // Called last, when the queue is in order again, so the continuation may ask a new question
    // itself.
    if (continuation) continuation(antwort);
}

void AppState::showAAFRelinkAnfrage(AAFRelinkAnfrage anfrage) {
    if (!aafRelinkAnfrage())
        aafRelinkAnfrage.set(std::move(anfrage));
    else
        wartendeAAFRelinkAnfragen.push_back(std::move(anfrage));
}

void AppState::dismissAAFRelinkAnfrage(const QUuid& id) {
    if (!aafRelinkAnfrage() || aafRelinkAnfrage()->id != id) {
        // A request that is still waiting can be withdrawn as well; the one on display stays. An
        // unknown id changes nothing.
        std::erase_if(wartendeAAFRelinkAnfragen, [&](const AAFRelinkAnfrage& queued) { return queued.id == id; });
        return;
    }
    if (wartendeAAFRelinkAnfragen.empty()) {
        aafRelinkAnfrage.set(std::nullopt);
        return;
    }
    // The request that has waited longest comes next.
    auto next = std::move(wartendeAAFRelinkAnfragen.front());
    wartendeAAFRelinkAnfragen.erase(wartendeAAFRelinkAnfragen.begin());
    aafRelinkAnfrage.set(std::move(next));
}

void AppState::insertsStoreChanged() {
    auto current = insertsStore().lock();
    auto previous = previousInsertsStore_.lock();
    // A store that was replaced must not keep pointing at this state. Setting the same store again
    // leaves its link in place.
    if (previous && previous != current) previous->historyOwner = nullptr;
    if (current) current->historyOwner = this;
    previousInsertsStore_ = current;
}

void AppState::dcpDialogItemChanged() {
    // Only an emptied item, that is a closed dialog, ends the preflight.
    if (dcpDialogItem()) return;
    if (dcpLeqMPreflightTask) dcpLeqMPreflightTask->cancel();
    dcpLeqMPreflightTask.reset();
}

}  // namespace tarvello
