/*
 * Carries jobs from admission to outcome. Work enters as an admission box with a read lease,
 * reserves its output paths, is registered in the recovery store and is then put into jobs_ and
 * queue_, from where pumpQueue starts what fits the resource budget. Outcomes are tallied until no
 * job or admission is unfinished, which closes the batch. Lists and maps belong to the manager's
 * thread, while path planning and recovery staging run through AsyncBridge; coroutines therefore
 * hold a QPointer and look again at manager and cancellation after resuming.
 */
#include "Tarvello/Jobs/Manager/JobManager.h"

#include <algorithm>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QThread>
#include <QtCore/QThreadPool>
#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTimer>

#include "Platform/Defaults/Defaults.h"
#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Files/VolumeRoot.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/System/AllocatorTuning.h"
#include "Platform/System/SystemInfo.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/OutputReservation.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/WorkPools.h"

namespace fs = std::filesystem;

namespace tarvello {
namespace {

const Logger& processingLog() {
    static const Logger logger("processing");
    return logger;
}

// Why jobs could not be kept for recovery. Media jobs are kept in the
// settings: when those save nothing, their folder and its volume when it is
// full, else the file or folder at fault and the cause; anything else is the
// data folder's lock.
std::string recoveryStoreFailureText(const std::exception& error) {
    // The order of the tests decides the message. A full volume, a held file and a replaced file
    // are told by their cause even when an unreachable place is noted too; the general texts come
    // last and differ by whether the file itself is at fault.
    if (const auto* unsaved = dynamic_cast<const Defaults::Unsaved*>(&error)) {
        const auto& notice = unsaved->notice();
        if (notice.cause == Defaults::OpeningNotice::Cause::volumeFull)
            return localizedFormat("error.job.recoveryStoreVolumeFull",
                                   {notice.file.parent_path().string(), volumeRootOf(notice.file.parent_path()).string()});
        // As the notice of the settings tells it.
        if (notice.cause == Defaults::OpeningNotice::Cause::heldByAnother)
            return localizedFormat("error.job.recoveryStoreHeld", {notice.file.string()});
        if (notice.cause == Defaults::OpeningNotice::Cause::replaced)
            return localizedFormat("error.job.recoveryStoreReplaced", {notice.file.string()});
        if (!notice.unreachable.empty())
            return localizedFormat("error.job.recoveryStoreUnreachable",
                                   {notice.unreachable.string(), defaultsCauseText(notice)});
        return localizedFormat(notice.fileIsTheCause ? "error.job.recoveryStoreUnsavedFile" : "error.job.recoveryStoreUnsaved",
                               {defaultsNoticePlace(notice).string(), defaultsCauseText(notice)});
    }
    // A failure that carries no problem has no place to name and falls through to the general
    // text.
    if (const auto* failure = dynamic_cast<const JobRecoveryStore::Failure*>(&error); failure && failure->problem()) {
        const auto& problem = *failure->problem();
        return localizedFormat("error.job.recoveryDataUnusable",
                               {problem.place.string(), storeCauseText(problem.error, problem.folderExpected)});
    }
    return localized("error.job.recoveryStoreUnavailable");
}

const Logger& scopeLog() {
    static const Logger logger("security-scope");
    return logger;
}

// One limiter throttles AAF admissions and job profiling alike.
TaskLimiter& sharedAdmissionLimiter() {
    // The size is worked out once per process. Twelve or more processors give 4 slots, fewer than
    // six give 2, and in between a third is taken: 8 gives 2, 9 gives 3.
    static TaskLimiter limiter([] {
        const std::int64_t processors = LinuxSystemInfo().activeProcessorCount();
        if (processors >= 12) return std::int64_t{4};
        if (processors < 6) return std::int64_t{2};
        return processors / 3;
    }());
    return limiter;
}

bool isFinished(const JobPtr& job) { return job->state().isTerminal(); }

// Audio goes before video, so a job with both sources is known by its audio file. Availability
// checks and the results of the commit use this choice.
std::optional<fs::path> primarySource(const Job& job) {
    return job.sourceAudioURL() ? job.sourceAudioURL() : job.sourceVideoURL();
}

// Jobs with the same primary source share one entry, so the result can be smaller than the number
// of jobs.
JobManager::PathSet primarySources(const std::vector<JobPtr>& jobs) {
    JobManager::PathSet sources;
    for (const auto& job : jobs)
        if (auto source = primarySource(*job)) sources.insert(*source);
    return sources;
}

// The inputs compared when discarded files cancel work: an export's full set,
// else the sources and tracks (a DCP's files are not looked at).
JobManager::PathSet discardInputs(const Job& job) {
    if (job.aafExport()) return job.inputURLs();
    JobManager::PathSet inputs(job.additionalTrackURLs().begin(), job.additionalTrackURLs().end());
    if (job.sourceVideoURL()) inputs.insert(*job.sourceVideoURL());
    if (job.sourceAudioURL()) inputs.insert(*job.sourceAudioURL());
    return inputs;
}

// Runs on the main thread after the current event, unless the manager is gone.
void later(JobManager* manager, std::function<void()> work) {
    QMetaObject::invokeMethod(manager, std::move(work), Qt::QueuedConnection);
}

}  // namespace

// Lets waitForAAFDrain sleep until no admission and no record owner is left. With nothing pending
// the coroutine goes on without suspending; otherwise its handle waits in drainWaiters_, and
// resumeAAFDrainWaitersIfIdle resumes it.
struct JobManager::DrainAwaiter {
    JobManager* manager;
    bool await_ready() const noexcept { return !manager->hasPendingAAFWork(); }
    void await_suspend(std::coroutine_handle<> waiter) {
        manager->drainWaiters_.push_back(waiter);
        Q_EMIT manager->aafDrainWaitersChanged();
    }
    void await_resume() const noexcept {}
};

// Dependencies left empty are filled in: store, project store and limiter with the shared
// instances, the export client with a new one of its own.
JobManager::JobManager(Dependencies dependencies, QObject* parent)
    : QObject(parent),
      alive_(std::make_shared<JobManager*>(this)),
      resourceBudget_(dependencies.resourceBudget),
      store_(dependencies.recoveryStore ? std::move(dependencies.recoveryStore) : JobRecoveryStore::sharedPointer()),
      projectStore_(dependencies.aafProjectStore ? std::move(dependencies.aafProjectStore)
                                                 : AAFPreparedProjectStore::shared()),
      exportClient_(dependencies.aafExportClient ? std::move(dependencies.aafExportClient)
                                                 : std::make_shared<AAFExportWorkerClient>()),
      limiter_(dependencies.aafAdmissionLimiter ? dependencies.aafAdmissionLimiter : &sharedAdmissionLimiter()),
      cancellationGeneration_(makeUUIDString()),
      folderAccessGeneration_(makeUUIDString()) {
    // The setting is read on each call, so a change applies from the next reservation on.
    webSafeNames = [] { return TarvelloTestEnvironment::defaults()->boolean("output.name.webSafe"); };
    releaseSharedStackSumRender = [](const std::string& group) { SharedStackSumRenderPool::shared().discard(group); };
}

// The cell behind alive_ is shared with the callback of the reader registry, which can outlive the
// manager. Emptying it tells that callback that nobody is left to notify.
JobManager::~JobManager() { *alive_ = nullptr; }

// MARK: job list and tally

void JobManager::setJobs(std::vector<JobPtr> jobs) {
    // The new list is in place before signal and callbacks go out, so whoever reacts reads the
    // current jobs. The old one is kept to recognise the change from empty to filled.
    auto previous = std::exchange(jobs_, std::move(jobs));
    Q_EMIT jobsChanged();
    notifyJobsAdded(previous);
}

void JobManager::setQueue(std::vector<JobPtr> queue) {
    queue_ = std::move(queue);
    Q_EMIT queueChanged();
}

void JobManager::notifyJobsAdded(const std::vector<JobPtr>& previous) {
    reportActiveCount();
    // Called only when the list goes from empty to filled; a further job beside finished ones does
    // not count as a start.
    if (previous.empty() && !jobs_.empty() && onJobsBecameNonEmpty) onJobsBecameNonEmpty();
}

void JobManager::reportActiveCount() {
    if (onAktiveAuftraegeGeaendert) onAktiveAuftraegeGeaendert(activeJobCount());
}

// Each admission counts as one, however many jobs it will bring. Two unfinished jobs, one finished
// job and one admission make 3.
std::int64_t JobManager::activeJobCount() const {
    const auto active = std::count_if(jobs_.begin(), jobs_.end(), [](const JobPtr& job) { return !isFinished(job); });
    return static_cast<std::int64_t>(active + aafAdmissions_.size() + mediaAdmissions_.size());
}

bool JobManager::hasUnfinishedWork() const {
    if (!aafAdmissions_.empty() || !mediaAdmissions_.empty()) return true;
    return std::any_of(jobs_.begin(), jobs_.end(), [](const JobPtr& job) { return !isFinished(job); });
}

// Jobs in the list are not asked, but record owners are. This differs from hasUnfinishedWork, so a
// drain can end while jobs are still listed as unfinished.
bool JobManager::hasPendingAAFWork() const {
    return !aafAdmissions_.empty() || !mediaAdmissions_.empty() || !aafRecordOwners_.empty();
}

// Expects a job that already has its final state; a waiting or running one adds nothing to the
// tally. The result is that of completeBatchIfIdle: true while work remains.
bool JobManager::recordJobOutcome(const JobPtr& job) {
    switch (job->state().kind) {
    case JobState::Case::done:
        ++stapelBilanz_.fertig;
        // The produced file is noted where there is one, otherwise the planned path.
        stapelBilanz_.ergebnisse.push_back(job->producedURL().value_or(job->outputURL()));
        Q_EMIT stapelBilanzChanged();
        break;
    case JobState::Case::failed:
        ++stapelBilanz_.fehlgeschlagen;
        Q_EMIT stapelBilanzChanged();
        break;
    case JobState::Case::cancelled:
        ++stapelBilanz_.abgebrochen;
        Q_EMIT stapelBilanzChanged();
        break;
    case JobState::Case::waiting:
    case JobState::Case::running:
        break;
    }
    reportActiveCount();
    return completeBatchIfIdle();
}

bool JobManager::completeBatchIfIdle() {
    if (hasUnfinishedWork()) return true;
    // The tally is taken out before the callback runs, so that work begun by onStapelAbgeschlossen
    // counts towards a fresh batch. With all three counters at zero the callback is not called.
    const StapelBilanz taken = std::exchange(stapelBilanz_, StapelBilanz{});
    if (!(taken == StapelBilanz{})) Q_EMIT stapelBilanzChanged();
    if (taken.fertig + taken.fehlgeschlagen + taken.abgebrochen > 0 && onStapelAbgeschlossen) onStapelAbgeschlossen(taken);
    return false;
}

// MARK: admissions and drain

void JobManager::admissionsDidChange() {
    // Common end of every insertion and removal of an admission. Removing the last one can close
    // the batch here, when its jobs were finished before the admission itself. Drain waiters come
    // last, after the tally is settled.
    Q_EMIT admissionsChanged();
    reportActiveCount();
    completeBatchIfIdle();
    resumeAAFDrainWaitersIfIdle();
}

void JobManager::insertAAFAdmission(const std::string& id, AdmissionBoxPtr box) {
    aafAdmissions_[id] = std::move(box);
    admissionsDidChange();
}

void JobManager::removeAAFAdmission(const std::string& id) {
    aafAdmissions_.erase(id);
    admissionsDidChange();
}

void JobManager::insertMediaAdmission(const std::string& id, AdmissionBoxPtr box) {
    mediaAdmissions_[id] = std::move(box);
    admissionsDidChange();
}

void JobManager::removeMediaAdmission(const std::string& id) {
    mediaAdmissions_.erase(id);
    admissionsDidChange();
}

void JobManager::insertAAFRecordOwner(const std::string& id) {
    // Inserting a known id or removing an unknown one changes nothing and sends no signal.
    if (aafRecordOwners_.insert(id).second) Q_EMIT aafRecordOwnersChanged();
}

void JobManager::removeAAFRecordOwner(const std::string& id) {
    if (aafRecordOwners_.erase(id) > 0) Q_EMIT aafRecordOwnersChanged();
}

QCoro::Task<> JobManager::waitForAAFDrain() {
    DrainAwaiter drain{this};
    co_await drain;
}

void JobManager::resumeAAFDrainWaitersIfIdle() {
    if (hasPendingAAFWork() || drainWaiters_.empty()) return;
    // The handles leave the member before they are scheduled, so a second call cannot resume the
    // same coroutine again, and a waiter that asks anew lands in the next round.
    auto waiters = std::exchange(drainWaiters_, {});
    Q_EMIT aafDrainWaitersChanged();
    // Each waiter goes on in a later turn, in the order it came.
    for (auto waiter : waiters) later(this, [waiter] { waiter.resume(); });
}

// MARK: readers

std::shared_ptr<InputReadRegistry> JobManager::inputReaders() {
    // Created on first use and shared from then on, so that all leases are seen by the same
    // registry.
    if (!inputReaders_) {
        // The callback captures the alive_ cell rather than this. The queued call brings the look
        // at the cell to the application's thread, where it finds either the manager or null.
        inputReaders_ = InputReadRegistry::make([alive = alive_] {
            auto* app = QCoreApplication::instance();
            if (!app) return;
            QMetaObject::invokeMethod(
                app,
                [alive] {
                    if (JobManager* manager = *alive; manager && manager->onInputReadFinished) manager->onInputReadFinished();
                },
                Qt::QueuedConnection);
        });
    }
    return inputReaders_;
}

// A file is in use if a lease reads it, if the recovery store protects it, or if a listed job
// needs it. One of the three is enough.
bool JobManager::isSourceInUse(const Path& url) {
    if (inputReaders()->isReading(url)) return true;
    if (store_ && store_->protectionContains(url)) return true;
    return jobsUse(url, jobs_);
}

bool JobManager::jobsUse(const Path& url, const std::vector<JobPtr>& jobs) {
    for (const auto& job : jobs) {
        // Finished jobs let go of their inputs, except AAF exports, which hold them as long as
        // they are listed. That is why remove, clearFinishedJobs and reset announce the end of a
        // read when an export leaves the list.
        if (isFinished(job) && !job->aafExport()) continue;
        if (job->inputURLs().contains(url)) return true;
    }
    return false;
}

// Leases the manifest files of the projects; projects that share a manifest add it once.
std::shared_ptr<InputReadRegistry::Lease> JobManager::leaseProjectManifests(
    const std::vector<AAFPreparedProjectReference>& projects) {
    PathSet manifests;
    for (const auto& project : projects) manifests.insert(project.manifestURL());
    return inputReaders()->acquireLease(std::move(manifests));
}

void JobManager::postInputReadFinished() {
    // Waits for a later turn, so the handler sees the list after the current change is complete.
    later(this, [self = QPointer<JobManager>(this)] { notifyInputReadFinishedTask(self); });
}

// Returns true when there was nobody to notify and false after the handler has run.
bool JobManager::notifyInputReadFinishedTask(QPointer<JobManager> manager) {
    if (!manager || !manager->onInputReadFinished) return true;
    manager->onInputReadFinished();
    return false;
}

// MARK: removal, restore, cancel-all

void JobManager::remove(const JobPtr& job) {
    // Unfinished jobs are left alone, because taking one off the list would not stop it; cancel
    // has to come first.
    if (!isFinished(job)) return;
    auto next = jobs_;
    std::erase_if(next, [&](const JobPtr& listed) { return listed->id() == job->id(); });
    setJobs(std::move(next));
    if (job->aafExport()) postInputReadFinished();
}

// Puts a finished job back without recording its outcome again, so it is not tallied twice.
// Unfinished jobs and ids already listed are ignored.
void JobManager::restoreJob(const JobPtr& job, std::int64_t index) {
    if (!isFinished(job)) return;
    if (std::any_of(jobs_.begin(), jobs_.end(), [&](const JobPtr& listed) { return listed->id() == job->id(); })) return;
    auto next = jobs_;
    // An index outside the list is moved to its nearer end: with three jobs, 9 becomes 3 and
    // appends, -1 becomes 0.
    const auto at = std::clamp<std::int64_t>(index, 0, static_cast<std::int64_t>(next.size()));
    next.insert(next.begin() + at, job);
    setJobs(std::move(next));
}

void JobManager::clearFinishedJobs() {
    // Has to be asked before the erase, since afterwards no finished export is left to find.
    const bool hadExport = std::any_of(jobs_.begin(), jobs_.end(),
                                       [](const JobPtr& job) { return isFinished(job) && job->aafExport(); });
    auto next = jobs_;
    std::erase_if(next, isFinished);
    setJobs(std::move(next));
    if (hadExport) postInputReadFinished();
}

void JobManager::cancelAdmissionBoxes() {
    // Both loops walk over copies, so they stay valid even if a cancellation leads to an admission
    // being removed.
    for (const auto& [id, box] : std::map(aafAdmissions_)) box->cancel();
    for (const auto& [id, box] : std::map(mediaAdmissions_)) box->cancel();
}

// Cancels the admissions first, so that those still preparing stop before they commit more jobs,
// and then the unfinished jobs. Started jobs get a stop request and their final state here; jobs
// that never started are also cleaned up.
void JobManager::cancelAll() {
    cancellationGeneration_ = makeUUIDString();
    cancelAdmissionBoxes();
    const auto now = Clock::now();
    store_->beginBatch();
    std::vector<JobPtr> neverStarted;
    // Walks over a copy, because state changes may cause jobs_ to be replaced during the loop.
    for (const auto& job : std::vector(jobs_)) {
        if (isFinished(job)) continue;
        const bool started = job->task() != nullptr;
        if (auto owner = job->recoveryRecordOwner()) persistAAFCancellation(owner);
        if (started) job->task()->request_stop();
        job->setState(JobState::cancelled());
        job->setFinishedAt(now);
        // Without a task nothing will run that could give back the output later, so it is released
        // at once.
        if (!started) {
            releaseOutputReservation(job->outputURL());
            neverStarted.push_back(job);
        }
    }
    // Emptied before the callbacks below, which so find none of the cancelled jobs in it.
    // endProcessingActivityIfIdle also needs an empty queue.
    setQueue({});
    finishNeverStarted(neverStarted);
    endProcessingActivityIfIdle();
    store_->endBatch();
}

// Does for jobs without a task what belongs to the end of a job. Access and group are given up
// before onJobFinished, and the tally comes last because it may close the batch.
void JobManager::finishNeverStarted(const std::vector<JobPtr>& jobs) {
    for (const auto& job : jobs) {
        releaseTemporaryOutputAccess(job->temporaryOutputAccessID());
        leaveSharedStackSumGroup(job);
        if (onJobFinished) onJobFinished(job);
        recordJobOutcome(job);
    }
}

// Ends folder access outright, whatever the count of retaining jobs says. A later release with one
// of the old ids finds no entry and does nothing.
void JobManager::endDestinationFolderScopes() {
    folderAccessGeneration_ = makeUUIDString();
    for (const auto& [id, access] : startedFolders_) access->stop();
    if (!startedFolders_.empty())
        scopeLog().debug(std::to_string(startedFolders_.size()) + " Zielordner-Scopes beendet");
    startedFolders_.clear();
    for (const auto& [id, state] : temporaryAccesses_)
        if (state.scopedURL && stopSecurityScope) stopSecurityScope(*state.scopedURL);
    temporaryAccesses_.clear();
    Q_EMIT temporaryOutputAccessesChanged();
    accessedFolders_.clear();
    Q_EMIT foldersChanged();
}

void JobManager::reset() {
    const bool hadExport = std::any_of(jobs_.begin(), jobs_.end(), [](const JobPtr& job) { return job->aafExport().has_value(); });
    // Cancelling comes before the list is emptied, as cancelAll finds the jobs to stop through
    // jobs_.
    cancelAll();
    setJobs({});
    if (hadExport) postInputReadFinished();
}

// MARK: single cancellation

void JobManager::cancel(const JobPtr& job) {
    // A repeated call changes nothing, since a job with a final state keeps it.
    if (isFinished(job)) return;
    const bool started = job->task() != nullptr;
    if (auto owner = job->recoveryRecordOwner()) persistAAFCancellation(owner);
    if (started) job->task()->request_stop();
    job->setState(JobState::cancelled());
    job->setFinishedAt(Clock::now());
    // The queue is replaced only when the job is in it, so cancelling a running job sends no
    // queueChanged.
    if (std::any_of(queue_.begin(), queue_.end(), [&](const JobPtr& queued) { return queued->id() == job->id(); })) {
        auto next = queue_;
        std::erase_if(next, [&](const JobPtr& queued) { return queued->id() == job->id(); });
        setQueue(std::move(next));
    }
    // A started job may still be writing, so its reservation and its finishing callback are not
    // touched here.
    if (started) return;
    releaseOutputReservation(job->outputURL());
    finishNeverStarted({job});
    endProcessingActivityIfIdle();
}

// Brackets the single cancellations, so that the store receives them as one batch.
void JobManager::cancelJobsInRecoveryBatch(const std::vector<JobPtr>& jobs) {
    store_->beginBatch();
    for (const auto& job : jobs) cancel(job);
    store_->endBatch();
}

// MARK: media admission

std::function<bool()> JobManager::admissionMayContinue(AdmissionBoxPtr box, std::stop_token stop) {
    // The returned check may be called from any thread. Away from the manager's own thread it
    // ignores the termination flag and relies on the stop token and the box.
    return [self = QPointer<JobManager>(this), box = std::move(box), stop] {
        // The manager's flag is only read on its own thread.
        if (self && self->thread() == QThread::currentThread() && self->aafTerminationRequested_) return false;
        if (stop.stop_requested()) return false;
        return !box->isCancelled();
    };
}

// Runs an operation under a read lease and a listed admission. The admission is entered before the
// operation starts, so the batch cannot close and a drain cannot end in between. A failing
// operation is logged and gives an empty set, and the admission is removed then as well.
QCoro::Task<JobManager::PathSet> JobManager::withMediaAdmission(PathSet sources, AdmissionOperation operation,
                                                                std::stop_token stop) {
    if (aafTerminationRequested_ || stop.stop_requested()) co_return PathSet{};
    QPointer<JobManager> self(this);
    auto lease = inputReaders()->acquireLease(sources);
    auto box = std::make_shared<AdmissionBox>(sources);
    const std::string id = makeUUIDString();
    insertMediaAdmission(id, box);
    PathSet result;
    try {
        auto work = operation(admissionMayContinue(box, stop));
        result = co_await std::move(work);
    } catch (const std::exception& error) {
        processingLog().error(std::string("Aufnahme fehlgeschlagen: ") + error.what());
    }
    // The lease goes first, because removing the last admission may close the batch and schedule
    // the drain waiters.
    lease->release();
    if (self) self->removeMediaAdmission(id);
    co_return result;
}

void JobManager::handleAdmissionCancellation(AdmissionBoxPtr box, QPointer<JobManager> manager) {
    // The box is marked at once on the calling thread, so work that polls it can stop without
    // waiting. Its committed jobs are cancelled in a queued call on the application's thread,
    // where the manager pointer is tested.
    box->cancel();
    auto* app = QCoreApplication::instance();
    if (!app) return;
    QMetaObject::invokeMethod(
        app,
        [box, manager] {
            if (manager) manager->cancelJobsInRecoveryBatch(box->jobs());
        },
        Qt::QueuedConnection);
}

// For admissions without temporary output access; closeMediaAdmission also gives up one hold on
// such an access.
void JobManager::finishMediaAdmission(std::shared_ptr<InputReadRegistry::Lease> lease, const std::string& id) {
    if (lease) lease->release();
    removeMediaAdmission(id);
}

void JobManager::closeMediaAdmission(std::shared_ptr<InputReadRegistry::Lease> lease,
                                     const std::optional<std::string>& accessID, const std::string& id) {
    if (lease) lease->release();
    releaseTemporaryOutputAccess(accessID);
    removeMediaAdmission(id);
}

// MARK: temporary output access and folders

std::string JobManager::openTemporaryOutputAccess(const Path& folder, bool scopeStarted) {
    const std::string id = makeUUIDString();
    // Starts with no retaining job and an unfinished setup. The open setup keeps the access alive
    // until the first jobs are committed. The folder is also kept as it was passed in, since
    // stopSecurityScope is called with that path.
    temporaryAccesses_[id] = TemporaryOutputAccessState{standardized(folder), scopeStarted ? std::optional(folder) : std::nullopt, 0, false};
    Q_EMIT temporaryOutputAccessesChanged();
    return id;
}

void JobManager::completeTemporaryOutputAccessSetup(const std::string& id) {
    auto found = temporaryAccesses_.find(id);
    if (found == temporaryAccesses_.end()) return;
    // From here on the count alone decides. With two retaining jobs the access lives until the
    // second release; if none was committed it ends right away.
    found->second.setupComplete = true;
    Q_EMIT temporaryOutputAccessesChanged();
    endTemporaryOutputAccessIfIdle(id);
}

void JobManager::retainTemporaryOutputAccess(const std::optional<std::string>& id) {
    if (!id) return;
    auto found = temporaryAccesses_.find(*id);
    if (found == temporaryAccesses_.end()) return;
    ++found->second.retainedJobs;
    Q_EMIT temporaryOutputAccessesChanged();
}

void JobManager::releaseTemporaryOutputAccess(const std::optional<std::string>& id) {
    if (!id) return;
    auto found = temporaryAccesses_.find(*id);
    if (found == temporaryAccesses_.end()) return;
    // The count stops at zero, so a surplus release does not swallow a later retain.
    found->second.retainedJobs = std::max<std::int64_t>(found->second.retainedJobs - 1, 0);
    Q_EMIT temporaryOutputAccessesChanged();
    endTemporaryOutputAccessIfIdle(*id);
}

void JobManager::endTemporaryOutputAccessIfIdle(const std::string& id) {
    auto found = temporaryAccesses_.find(id);
    if (found == temporaryAccesses_.end() || !found->second.setupComplete || found->second.retainedJobs != 0) return;
    // Copied before the erase, which makes found invalid. The entry is gone when stopSecurityScope
    // runs, so the scope cannot be stopped twice through it.
    const auto scoped = found->second.scopedURL;
    temporaryAccesses_.erase(found);
    if (scoped && stopSecurityScope) stopSecurityScope(*scoped);
    Q_EMIT temporaryOutputAccessesChanged();
}

void JobManager::noteAccessedFolder(const Path& folder) {
    // Stored in standardized form, so two spellings such as /media/out and /media/out/ make one
    // entry.
    accessedFolders_.insert(standardized(folder));
    Q_EMIT foldersChanged();
}

// The map keeps the access alive until endDestinationFolderScopes stops it.
std::string JobManager::keepStartedFolderAccess(std::shared_ptr<SecurityScopedAccess> access) {
    const std::string id = makeUUIDString();
    startedFolders_[id] = std::move(access);
    Q_EMIT foldersChanged();
    return id;
}

// MARK: output reservations

QCoro::Task<JobManager::Path> JobManager::reserveOutputPath(Path url, bool reserveCompanion,
                                                            std::function<bool()> isCancelled, std::stop_token stop) {
    // Plans on a worker lane against a copy of the reserved names, then compares the result with
    // the live set. If two jobs want mix.wav, both may plan it; the first commits, and the second
    // finds the clash and plans again with a copy that includes it.
    QPointer<JobManager> self(this);
    const bool webSafe = webSafeNames && webSafeNames();
    // self is tested first because the later conditions read the manager. The check runs before
    // planning and after each await, and a refusal throws, so no path is returned for cancelled
    // work.
    auto refused = [&] {
        return !self || stop.stop_requested() || self->aafTerminationRequested_ || (isCancelled && isCancelled());
    };
    if (refused()) throw CancellationError();
    while (true) {
        auto snapshot = reservedPaths_;
        // Futures are named before they are awaited: GCC 12 mishandles temporaries in a co_await.
        auto planning = AsyncBridge::onLane(
            stop, [url, reserveCompanion, webSafe, snapshot = std::move(snapshot), isCancelled, stop] {
                return OutputReservation::plan(url, reserveCompanion, webSafe, snapshot, isCancelled, stop);
            });
        const PreparedOutputReservation planned = co_await planning;
        if (refused()) throw CancellationError();
        const bool clash = std::any_of(planned.keys.begin(), planned.keys.end(),
                                       [&](const std::string& key) { return reservedPaths_.contains(key); });
        if (!clash) {
            // Nothing is awaited between the clash test and this call, so no other coroutine on
            // this thread can take the name in between.
            commitOutputReservation(planned);
            co_return planned.url;
        }
        // Another job took the name while this one was planned: plan again.
    }
}

void JobManager::commitOutputReservation(const PreparedOutputReservation& reservation) {
    // The keys are held twice: in one flat set for quick clash tests, and per output so that a
    // release knows which to remove.
    reservedPaths_.insert(reservation.keys.begin(), reservation.keys.end());
    reservedKeys_[reservation.url] = reservation.keys;
    if (reservation.companion) reservedCompanions_[reservation.url] = *reservation.companion;
    Q_EMIT reservedOutputsChanged();
}

// Must get the path that reserveOutputPath returned, as the keys are filed under it. An unknown or
// already released path changes nothing and sends no signal.
void JobManager::releaseOutputReservation(const Path& url) {
    auto found = reservedKeys_.find(url);
    const bool had = found != reservedKeys_.end() || reservedCompanions_.contains(url);
    if (found != reservedKeys_.end()) {
        for (const auto& key : found->second) reservedPaths_.erase(key);
        reservedKeys_.erase(found);
    }
    reservedCompanions_.erase(url);
    if (had) Q_EMIT reservedOutputsChanged();
}

// MARK: commit of prepared jobs

QCoro::Task<JobManager::PathSet> JobManager::commitPreparedJobs(
    std::vector<JobPtr> preparedJobs, std::map<std::string, Path> sourceURLsByPath,
    std::shared_ptr<InputReadRegistry::Lease> lease, AdmissionBoxPtr admission, std::optional<std::string> sharedStackSumGroupID,
    std::function<PathSet(const PathSet&)> availableSources, bool pumpsQueue, std::optional<PathSet> outputURLsToRelease,
    std::function<void(const JobPtr&)> onJobCommitted, std::stop_token stop) {
    // Accepts jobs in three stages: descriptors for their sources, a registration in the recovery
    // store, and last the entry into list and queue. Returns the primary sources of the accepted
    // jobs, or an empty set when it was cancelled, failed or left with no job.
    QPointer<JobManager> self(this);
    PathSet pendingReleases;
    // nullopt means the outputs of all jobs are given back on failure. A given set replaces that:
    // commitSingleJob passes an empty one, so there the reservation stays with its caller.
    if (outputURLsToRelease) pendingReleases = *outputURLsToRelease;
    else
        for (const auto& job : preparedJobs) pendingReleases.insert(job->outputURL());
    auto failedExit = [&] {
        if (!self) return;
        for (const auto& url : pendingReleases) self->releaseOutputReservation(url);
    };
    auto stopped = [&] { return !self || stop.stop_requested() || admission->isCancelled(); };

    // Jobs without a descriptor are not kept for recovery but still go through the rest of the
    // commit.
    std::vector<JobRecoveryDescriptor> descriptors;
    for (const auto& job : preparedJobs)
        if (auto descriptor = makeRecoveryDescriptor(*job, false)) descriptors.push_back(std::move(*descriptor));

    // Bookmarks for the sources, off the main thread. A source whose record
    // cannot be made is refused by its job's row; the others go on.
    struct Relocated {
        std::vector<JobRecoveryDescriptor> descriptors;
        std::map<std::string, std::string> refused;  // job id → reason
    };
    Relocated relocated;
    try {
        // Everything is captured by value, because the work runs on another thread beside this
        // coroutine. The lease is checked first, so no record is made of sources that are no
        // longer held.
        auto relocation = AsyncBridge::inBackground([lease, admission, descriptors, sourceURLsByPath] {
            lease->checkValid();
            std::map<std::string, JobRecoverySource> cache;
            Relocated done;
            for (const auto& descriptor : descriptors) {
                if (admission->isCancelled()) throw CancellationError();
                try {
                    done.descriptors.push_back(descriptor.relocated(sourceURLsByPath, cache));
                } catch (const CancellationError&) {
                    // Passed on separately, as the handler below would otherwise note a
                    // cancellation as a refused source.
                    throw;
                } catch (...) {
                    done.refused.emplace(descriptor.id, describeError(std::current_exception()));
                }
            }
            return done;
        });
        relocated = co_await relocation;
    } catch (const std::exception&) {
        failedExit();
        co_return PathSet{};
    }
    descriptors = std::move(relocated.descriptors);
    if (!relocated.refused.empty() && self) {
        for (const auto& job : preparedJobs)
            if (auto reason = relocated.refused.find(job->id()); reason != relocated.refused.end()) {
                processingLog().error("Auftrag nicht angenommen: " + logPrivate(job->displayName()) + ": " + reason->second);
                // Taken out of pendingReleases first, so that failedExit does not release the same
                // output again after another job has taken it.
                if (pendingReleases.erase(job->outputURL()) > 0) releaseOutputReservation(job->outputURL());
                std::vector<JobPtr> refused{job};
                listAsFailed(refused, reason->second);
            }
        std::erase_if(preparedJobs, [&](const JobPtr& job) { return relocated.refused.contains(job->id()); });
        if (preparedJobs.empty()) {
            failedExit();
            co_return PathSet{};
        }
    }

    // Asks afresh which sources are still there and drops the jobs whose source has gone, or which
    // have none. Their descriptors leave by the same ids, so nothing is registered for a job that
    // will not be listed. Without an availableSources function every source counts as available.
    auto withdraw = [&] {
        const PathSet sources = primarySources(preparedJobs);
        const PathSet available = availableSources ? availableSources(sources) : sources;
        std::set<std::string> withdrawn;
        for (const auto& job : preparedJobs) {
            const auto source = primarySource(*job);
            if (source && available.contains(*source)) continue;
            withdrawn.insert(job->id());
            if (pendingReleases.erase(job->outputURL()) > 0) releaseOutputReservation(job->outputURL());
        }
        std::erase_if(preparedJobs, [&](const JobPtr& job) { return withdrawn.contains(job->id()); });
        std::erase_if(descriptors, [&](const JobRecoveryDescriptor& d) { return withdrawn.contains(d.id); });
    };
    auto stillAvailable = [&] {
        const PathSet sources = primarySources(preparedJobs);
        if (!availableSources) return true;
        const PathSet available = availableSources(sources);
        // std::includes needs both ranges in the same order, so this relies on PathSet staying a
        // sorted set.
        return std::includes(available.begin(), available.end(), sources.begin(), sources.end());
    };

    // Each round tests for cancellation, withdraws lost jobs and stages the rest. It starts over
    // when a source vanished during staging or the store did not take the registration, and then
    // stages anew for the jobs that are left.
    while (true) {
        if (stopped()) {
            failedExit();
            co_return PathSet{};
        }
        withdraw();
        if (preparedJobs.empty()) {
            failedExit();
            co_return PathSet{};
        }
        std::optional<JobRecoveryStore::PreparedMediaRegistration> staged;
        // With no descriptors the store is left out, and the jobs go straight to commitJobs.
        if (!descriptors.empty()) {
            try {
                auto staging = AsyncBridge::inBackground([store = store_, admission, descriptors] {
                    if (admission->isCancelled()) throw CancellationError();
                    return store->prepareMediaRegistration(descriptors);
                });
                staged = co_await staging;
            } catch (const CancellationError&) {
                // A cancellation ends without a trace in the list, while a store error below shows
                // the jobs as failed with its reason.
                failedExit();
                co_return PathSet{};
            } catch (const std::exception& error) {
                processingLog().error(std::string("Wiederherstellungsliste nicht lesbar; Aufträge nicht gestartet: ") +
                                      error.what());
                if (self) self->listAsFailed(preparedJobs, recoveryStoreFailureText(error));
                failedExit();
                co_return PathSet{};
            }
        }
        // Staging was awaited, so cancellation and sources are looked at once more before the
        // registration becomes final.
        if (stopped()) {
            failedExit();
            co_return PathSet{};
        }
        if (!stillAvailable()) continue;
        if (!descriptors.empty()) {
            bool registered = false;
            if (staged) {
                try {
                    registered = store_->commitMediaRegistration(*staged);
                } catch (const std::exception& error) {
                    processingLog().error(std::string("Wiederherstellungsliste nicht schreibbar; Aufträge nicht gestartet: ") +
                                          error.what());
                    listAsFailed(preparedJobs, recoveryStoreFailureText(error));
                    failedExit();
                    co_return PathSet{};
                }
            }
            if (!registered) {
                // Another writer holds the store: try again in a later turn.
                auto pause = QCoro::sleepFor(std::chrono::milliseconds(5));
                co_await std::move(pause);
                continue;
            }
        }
        // The jobs with descriptors are registered by now, so none of them can start before the
        // store knows it.
        co_return commitJobs(preparedJobs, admission, sharedStackSumGroupID, pumpsQueue, onJobCommitted);
    }
}

// The list is filled before the queue, so whoever reacts to queueChanged finds every queued job in
// jobs_.
void JobManager::listAndQueue(const std::vector<JobPtr>& jobs) {
    auto listed = jobs_;
    listed.insert(listed.end(), jobs.begin(), jobs.end());
    setJobs(std::move(listed));
    auto queued = queue_;
    queued.insert(queued.end(), jobs.begin(), jobs.end());
    setQueue(std::move(queued));
}

JobManager::PathSet JobManager::commitJobs(std::vector<JobPtr>& jobs, const AdmissionBoxPtr& admission,
                                           const std::optional<std::string>& groupID, bool pumpsQueue,
                                           const std::function<void(const JobPtr&)>& onJobCommitted) {
    listAndQueue(jobs);
    // Each job takes its hold on the access before the queue is pumped; otherwise the access could
    // end at a count of zero while the jobs still need it.
    for (const auto& job : jobs) retainTemporaryOutputAccess(job->temporaryOutputAccessID());
    if (groupID) {
        // All members are entered before one of them can start. A group filled bit by bit could
        // become empty when its first job ends, and its shared render would be discarded too
        // early.
        auto& members = stackSumGroups_[*groupID];
        for (const auto& job : jobs) members.insert(job->id());
        Q_EMIT sharedStackSumGroupJobsChanged();
    }
    admission->appendJobs(jobs);
    if (onJobCommitted)
        for (const auto& job : jobs) onJobCommitted(job);
    // A cancellation that came before appendJobs found no jobs in the box, so it is made up for
    // here, before the pump could start them.
    if (admission->isCancelled()) cancelJobsInRecoveryBatch(jobs);
    if (pumpsQueue) pumpQueue();
    return primarySources(jobs);
}

// Jobs that cannot be kept for recovery are shown as failed, never dropped unseen.
void JobManager::listAsFailed(std::vector<JobPtr>& jobs, const std::string& reason) {
    // All jobs are listed with their final state before the first callback runs, so a handler for
    // one sees the others as failed too.
    const auto now = Clock::now();
    auto listed = jobs_;
    for (const auto& job : jobs) {
        job->setState(JobState::failed(reason));
        job->setFinishedAt(now);
        listed.push_back(job);
    }
    setJobs(std::move(listed));
    for (const auto& job : jobs) {
        if (onJobFinished) onJobFinished(job);
        recordJobOutcome(job);
    }
}

// Returns true or throws: CancellationError when it was stopped, fileWriteUnknown when the job was
// not accepted for another reason. sourceURL has to be the job's primary source, because the set
// it is looked up in holds those.
QCoro::Task<bool> JobManager::commitSingleJob(JobPtr job, Path sourceURL, std::shared_ptr<InputReadRegistry::Lease> lease,
                                              AdmissionBoxPtr admission, std::stop_token stop) {
    lease->checkValid();
    std::vector<JobPtr> single;
    single.push_back(job);
    std::map<std::string, Path> paths;
    paths.emplace(sourceURL.string(), sourceURL);
    auto commit = commitPreparedJobs(std::move(single), std::move(paths), lease, admission, std::nullopt, {}, true, PathSet{},
                                     {}, stop);
    const PathSet committed = co_await std::move(commit);
    if (committed.contains(sourceURL)) co_return true;
    if (stop.stop_requested() || admission->isCancelled()) throw CancellationError();
    throw FileOperationError(FileOperationError::Code::fileWriteUnknown);
}

// MARK: recovery descriptor

std::optional<JobRecoveryDescriptor> JobManager::makeRecoveryDescriptor(const Job& job, bool includeBookmarks) const {
    if (job.dcpPlan() || job.sharedStackSumGroupID()) return std::nullopt;
    using Family = JobRecoveryDescriptor::Family;
    // The first match wins. Export, upmix, extraction and copy are asked before the plain source
    // cases, which would otherwise claim each of them that has a source. Both sources together
    // have to come before one alone for the same reason.
    std::optional<Family> family;
    if (job.aafExport()) family = Family::aafProjectExport;
    else if (job.vadeziUpmix()) family = Family::vadeziUpmix;
    else if (job.isAudioExtraction()) family = Family::audioExtraction;
    else if (job.isAudioCopy()) family = Family::audioCopy;
    else if (job.sourceVideoURL() && job.sourceAudioURL()) family = Family::replaceAudio;
    else if (job.sourceVideoURL()) family = Family::videoConvert;
    else if (job.sourceAudioURL()) family = Family::audioExport;
    // A job without any source fits no family and gets no descriptor.
    if (!family) return std::nullopt;

    JobRecoveryDescriptor descriptor;
    descriptor.id = job.id();
    descriptor.family = *family;
    descriptor.displayName = job.displayName();
    descriptor.sourceVideo = JobRecoverySource::make(job.sourceVideoURL(), includeBookmarks);
    descriptor.sourceAudio = JobRecoverySource::make(job.sourceAudioURL(), includeBookmarks);
    descriptor.outputPath = job.outputURL().string();
    descriptor.audioPlan = job.audioPlan();
    descriptor.videoPlan = job.videoPlan();
    descriptor.lengthResolution = job.lengthResolution();
    descriptor.audioStartOffset = job.audioStartOffset();
    descriptor.extractVariant = job.extractVariant();
    for (const auto& track : job.additionalTrackURLs())
        descriptor.additionalTracks.push_back(*JobRecoverySource::make(track, includeBookmarks));
    descriptor.isStackSum = job.isStackSum();
    descriptor.stackSumInsertsConfig = job.stackSumInsertsConfig();
    descriptor.stackSumRouting = job.stackSumRouting();
    descriptor.zizurOrerQuality = job.zizurOrerQuality();
    descriptor.vadeziUpmix = job.vadeziUpmix();
    // Speech tracks are stored as positions in the additional tracks: with tracks A, B, C and C as
    // speech the list is 2. Both lists must therefore keep the same order. A speech track that is
    // not among the additional ones is left out.
    std::vector<std::int64_t> duck;
    const auto& tracks = job.additionalTrackURLs();
    const auto& speech = job.duckSpeechTrackURLs();
    for (std::size_t i = 0; i < tracks.size(); ++i)
        if (std::find(speech.begin(), speech.end(), tracks[i]) != speech.end()) duck.push_back(static_cast<std::int64_t>(i));
    descriptor.duckSpeechTrackIndices = std::move(duck);
    descriptor.aafExport = job.aafExport();
    return descriptor;
}

// MARK: groups and end of work

void JobManager::leaveSharedStackSumGroup(const JobPtr& job) {
    // The last member to leave erases the group and has the shared render discarded in a later
    // turn. A second call for the same job finds no group then and does nothing.
    const auto& groupID = job->sharedStackSumGroupID();
    if (!groupID) return;
    auto found = stackSumGroups_.find(*groupID);
    if (found == stackSumGroups_.end()) return;
    found->second.erase(job->id());
    if (found->second.empty()) {
        stackSumGroups_.erase(found);
        Q_EMIT sharedStackSumGroupJobsChanged();
        later(this, [self = QPointer<JobManager>(this), group = *groupID] {
            if (self && self->releaseSharedStackSumRender) self->releaseSharedStackSumRender(group);
        });
        return;
    }
    Q_EMIT sharedStackSumGroupJobsChanged();
}

void JobManager::setProcessingActivity(std::shared_ptr<void> activity) {
    processingActivity_ = std::move(activity);
    Q_EMIT processingActivityChanged();
}

void JobManager::endProcessingActivityIfIdle() {
    // Needs no running job, an empty queue and an activity that is still held, so the memory is
    // given back once per activity and not on each call.
    if (running_ != 0 || !queue_.empty() || !processingActivity_) return;
    setProcessingActivity(nullptr);
    // What the batch's jobs freed on the worker threads stays with the
    // allocator's arenas until it is given back: the program idles at its
    // size before the batch instead of its peak.
    WorkPools::shared().start([] { giveBackFreedMemory(); });
}

// The cancel methods drop the returned task: a QCoro task starts at once and runs on by itself, so
// cancelling does not wait for the store. The worker's copy of owner keeps the record alive, and
// nothing here touches the manager.
QCoro::Task<> JobManager::persistAAFCancellation(std::shared_ptr<JobRecoveryRecordOwner> owner) {
    try {
        auto marking = AsyncBridge::inBackground([owner] {
            owner->markCancelled();
            return true;
        });
        co_await marking;
    } catch (const std::exception&) {
        processingLog().error(
            "AAF-Abbruch konnte nicht dauerhaft gespeichert werden; Ressourcen bleiben bis zur sicheren Freigabe geschützt.");
    }
}

// MARK: queue pump

void JobManager::pumpQueue() {
    // Starts the first queued job that fits, not strictly the first one. With room for a demand of
    // 2, a job needing 2 passes an earlier one needing 4. Jobs without a profile are skipped, so
    // another pump is needed once they have one.
    prepareQueuedProfiles();
    while (!queue_.empty()) {
        std::optional<std::size_t> admitted;
        for (std::size_t i = 0; i < queue_.size(); ++i) {
            const auto& job = queue_[i];
            if (isFinished(job) || !job->preparedProfile()) continue;
            if (resourceUsage_.fits(job->preparedProfile()->demand, resourceBudget_)) {
                admitted = i;
                break;
            }
        }
        if (!admitted) return;
        const JobPtr job = queue_[*admitted];
        auto next = queue_;
        next.erase(next.begin() + static_cast<std::ptrdiff_t>(*admitted));
        // The job leaves the queue before it starts, so a pump set off by startJob cannot start it
        // again.
        setQueue(std::move(next));
        // Slots on queueChanged may have cancelled the job just now, hence the second look at its
        // state.
        if (!isFinished(job)) startJob(job);
    }
}

// Works off the demand noted for the job's id, so a second call finds none and neither usage nor
// running_ is lowered twice.
void JobManager::releaseRunningDemand(const JobPtr& job) {
    auto found = runningDemands_.find(job->id());
    if (found == runningDemands_.end()) return;
    resourceUsage_.remove(found->second);
    runningDemands_.erase(found);
    running_ = std::max<std::int64_t>(running_ - 1, 0);
    Q_EMIT schedulingChanged();
}

// MARK: cancelling work that reads given files

JobManager::Path JobManager::standardized(const Path& url) {
    // Compares by spelling only and resolves no symbolic links, so the file need not exist.
    // /media/in/../mix/ becomes /media/mix; relative paths are completed with the current folder.
    std::error_code ec;
    Path absolute = fs::absolute(url, ec);
    if (ec) absolute = url;
    Path normal = absolute.lexically_normal();
    // Normalising leaves an empty file name after a closing slash, and the parent is the same path
    // without it. The root has no relative part and stays as it is.
    if (normal.has_relative_path() && normal.filename().empty()) normal = normal.parent_path();
    return normal;
}

// Resolves symbolic links as well and so asks the file system for each path;
// cancelWorkReadingInputs does this on a worker lane. A path that cannot be resolved is kept in
// standardized form.
JobManager::PathSet JobManager::canonicalURLs(const PathSet& urls) {
    PathSet canonical;
    for (const auto& url : urls) {
        std::error_code ec;
        Path resolved = fs::weakly_canonical(standardized(url), ec);
        canonical.insert(ec ? standardized(url) : resolved);
    }
    return canonical;
}

// Works in two steps. What names the files directly is cancelled at once by spelling; what did not
// match is handed to cancelWorkReadingInputs, which compares again with links resolved. If a job
// reads /a/take.wav and that is a link to a discarded /b/take.wav, only the second step finds it.
void JobManager::cancelJobsReading(PathSet urls) {
    if (urls.empty()) return;
    PathSet targets;
    for (const auto& url : urls) targets.insert(standardized(url));
    auto matches = [&](const PathSet& inputs) {
        return std::any_of(inputs.begin(), inputs.end(), [&](const Path& input) { return targets.contains(standardized(input)); });
    };

    std::vector<std::pair<AdmissionBoxPtr, PathSet>> remaining;
    std::vector<AdmissionBoxPtr> boxes;
    for (const auto& [id, box] : aafAdmissions_) boxes.push_back(box);
    for (const auto& [id, box] : mediaAdmissions_) boxes.push_back(box);
    for (const auto& box : boxes) {
        PathSet sources = box->sourceURLs();
        if (matches(sources)) box->cancel();
        else remaining.emplace_back(box, std::move(sources));
    }

    std::vector<std::pair<std::string, PathSet>> kept;
    // A copy, because cancel calls back into code that may replace jobs_.
    for (const auto& job : std::vector(jobs_)) {
        if (isFinished(job)) continue;
        PathSet inputs = discardInputs(*job);
        if (matches(inputs)) cancel(job);
        else kept.emplace_back(job->id(), std::move(inputs));
    }
    if (remaining.empty() && kept.empty()) return;

    // Everything concerned stays under a read lease until the follow-up is over.
    std::vector<std::shared_ptr<InputReadRegistry::Lease>> leases;
    // These leases also carry the jobs' scope and record owners, which the plain lease on the
    // paths below does not.
    for (const auto& job : jobs_) {
        if (std::none_of(kept.begin(), kept.end(), [&](const auto& entry) { return entry.first == job->id(); })) continue;
        leases.push_back(inputReaders()->acquireLease(job->inputURLs(), job->recoveryScopeOwner(), job->recoveryRecordOwner()));
    }
    PathSet guard = urls;
    for (const auto& [box, sources] : remaining) guard.insert(sources.begin(), sources.end());
    for (const auto& [id, inputs] : kept) guard.insert(inputs.begin(), inputs.end());
    leases.push_back(inputReaders()->acquireLease(guard));

    // The lambda is mutable so that the leases and sets can be moved into the coroutine, which
    // then releases the leases itself.
    later(this, [self = QPointer<JobManager>(this), leases = std::move(leases), guard = std::move(guard), urls = std::move(urls),
                 remaining = std::move(remaining), kept = std::move(kept)]() mutable {
        cancelWorkReadingInputs(self, std::move(leases), std::move(guard), std::move(urls), std::move(remaining),
                                std::move(kept));
    });
}

QCoro::Task<> JobManager::cancelWorkReadingInputs(QPointer<JobManager> manager,
                                                  std::vector<std::shared_ptr<InputReadRegistry::Lease>> callerLeases,
                                                  PathSet leaseURLs, PathSet discarded,
                                                  std::vector<std::pair<AdmissionBoxPtr, PathSet>> admissions,
                                                  std::vector<std::pair<std::string, PathSet>> kept) {
    // Its destructor runs on every way out, the early return below included, so the caller's
    // leases are given back even when no search takes place.
    struct ReleaseAtEnd {
        std::vector<std::shared_ptr<InputReadRegistry::Lease>>& leases;
        ~ReleaseAtEnd() {
            for (const auto& lease : leases) lease->release();
        }
    } releaseAtEnd{callerLeases};
    if (!manager || manager->aafTerminationRequested_) co_return;

    // The search holds a lease and an admission of its own. It thus counts as unfinished work, and
    // neither the batch nor a drain ends before it is over.
    auto lease = manager->inputReaders()->acquireLease(leaseURLs);
    auto box = std::make_shared<AdmissionBox>(leaseURLs);
    const std::string id = makeUUIDString();
    manager->insertMediaAdmission(id, box);

    if (!box->isCancelled() && !manager->aafTerminationRequested_) {
        std::vector<PathSet> admissionSources;
        for (const auto& [admissionBox, sources] : admissions) admissionSources.push_back(sources);
        using Found = std::pair<std::vector<std::size_t>, std::set<std::string>>;
        std::optional<Found> found;
        try {
            // The worker gets copies and answers with positions and job ids, so it touches neither
            // the boxes nor the manager.
            auto matching = AsyncBridge::onLane({}, [discarded, admissionSources, kept] {
                const PathSet targets = canonicalURLs(discarded);
                auto reads = [&](const PathSet& inputs) {
                    for (const auto& input : canonicalURLs(inputs))
                        if (targets.contains(input)) return true;
                    return false;
                };
                Found result;
                for (std::size_t i = 0; i < admissionSources.size(); ++i)
                    if (reads(admissionSources[i])) result.first.push_back(i);
                for (const auto& [jobID, inputs] : kept)
                    if (reads(inputs)) result.second.insert(jobID);
                return result;
            });
            found = co_await matching;
        } catch (const std::exception&) {
        }
        if (manager && found) {
            // Positions refer to admissions, whose order admissionSources follows. Both the box
            // and the jobs it has already committed are cancelled.
            for (const std::size_t position : found->first) {
                const auto& admissionBox = admissions[position].first;
                admissionBox->cancel();
                manager->cancelJobsInRecoveryBatch(admissionBox->jobs());
            }
            // Jobs are looked up again by id, since the list may have changed during the await;
            // one that has finished meanwhile is passed over by cancel.
            for (const auto& job : std::vector(manager->jobs_))
                if (found->second.contains(job->id())) manager->cancel(job);
        }
    }
    lease->release();
    if (manager) manager->removeMediaAdmission(id);
}

}  // namespace tarvello
