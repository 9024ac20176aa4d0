/*
 * Tells work files from other sources and leads the recovery of queued jobs from reading the store
 * to reporting the outcome. showRecoveryAlert reads a snapshot in the background, has quarantined
 * jobs told, then passes the snapshot to offerRecoveredJobs, which asks the user and either
 * requeues or discards. AppState may be destroyed while a coroutine waits, so a QPointer is
 * checked after an await before members are used again.
 */
#include <QtCore/QThread>

#include <QCoro/QCoroFuture>

#include "Platform/Localization/Localization.h"
#include "Tarvello/AAF/AAFPreparedProjectStore.h"
#include "Tarvello/App/Records/TestEnvironment.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

// ---- Work-file sources

bool AppState::isWorkFileSource(const Path& url) const {
    return workResource(url).has_value() || preparedAAFProjects().contains(url);
}

AppState::PathSet AppState::workFileSources(const std::vector<Path>& urls) const {
    PathSet sources;
    for (const Path& url : urls)
        if (isWorkFileSource(url)) sources.insert(url);
    return sources;
}

// Only work files can become invalid here. A URL outside workFileSources passes even if no list
// holds it, while a work file passes only if the audio files, the stack sum or one of the video
// lists still uses it.
AppState::PathSet AppState::stillValidSources(const std::vector<Path>& urls, const PathSet& workFileSources) const {
    PathSet present = audioURLsInUse(audioFiles(), stackSum());
    if (referenceVideo()) present.insert(referenceVideo()->url());
    for (const auto& file : extraVideos()) present.insert(file.url());
    for (const auto& file : deduzEzuruVideos()) present.insert(file.url());
    PathSet valid;
    for (const Path& url : urls)
        if (!workFileSources.contains(url) || present.contains(url)) valid.insert(url);
    return valid;
}

// ---- Recovery of queued jobs

QCoro::Task<> AppState::showRecoveryAlert() {
    if (isRunningUnderTests()) co_return;
    QPointer<AppState> self(this);
    std::optional<JobRecoveryStore::Snapshot> snapshot;
    try {
        auto reading = AsyncBridge::inBackground([] {
            return JobRecoveryStore::shared().reconcilePreparedProjects(AAFPreparedProjectStore::defaultRoot());
        });
        snapshot = co_await reading;
    } catch (const std::exception&) {
        snapshot.reset();  // an unreadable store offers nothing
    }
    if (!self) co_return;
    // Runs even when the snapshot could not be read, as the quarantine notice does not depend on
    // it.
    auto telling = self->tellQuarantinedRecoveryLists();
    co_await std::move(telling);
    if (!self) co_return;
    // Called with an empty snapshot too, because offerRecoveredJobs signals the end of the input
    // reading before it looks at the jobs.
    auto offer = self->offerRecoveredJobs(std::move(snapshot));
    co_await std::move(offer);
}

QCoro::Task<> AppState::tellQuarantinedRecoveryLists() {
    QPointer<AppState> self(this);
    // The store is fetched here and captured by value, so the background work does not reach
    // through this object.
    auto taking = AsyncBridge::inBackground([store = jobManager().aafRecoveryStore()] {
        return store->takeUntoldQuarantines();
    });
    const JobRecoveryStore::Untold untold = co_await taking;
    if (!self) co_return;
    // Jobs that cannot be offered again are told in an alert that stays until read.
    std::string told;
    if (untold.lists > 0) told = localized("recovery.store.notice.quarantined");
    // One list and three records give two paragraphs parted by a blank line, the second with the
    // number 3. With both counts at zero the text stays empty and no alert appears.
    if (untold.records > 0)
        told += (told.empty() ? "" : "\n\n") +
                localizedFormat("recovery.store.notice.recordsQuarantined", {std::to_string(untold.records)});
    if (!told.empty()) self->tellLasting(localized("recovery.store.notice.title"), told);
}

QCoro::Task<> AppState::offerRecoveredJobs(std::optional<JobRecoveryStore::Snapshot> snapshot) {
    Q_ASSERT(QThread::currentThread() == thread());
    QPointer<AppState> self(this);
    // The reading may have freed work files the store protected until now.
    if (jobManager().onInputReadFinished) jobManager().onInputReadFinished();
    std::vector<JobRecoveryDescriptor> descriptors;
    if (snapshot) descriptors = snapshot->recoverableDescriptors();
    // Without a question hook nobody can decide, so the jobs are neither requeued nor discarded.
    if (descriptors.empty() || !recoveryQuestion) co_return;

    auto question = recoveryQuestion(static_cast<std::int64_t>(descriptors.size()));
    // There are just two answers: true requeues the whole list, false discards it.
    const bool requeue = co_await std::move(question);
    if (!self) co_return;
    if (requeue) {
        auto requeueing = self->requeueRecoveredJobs(std::move(descriptors));
        const auto results = co_await std::move(requeueing);
        if (self) self->reportRecoveredRequeue(results);
        co_return;
    }
    auto discarding = self->jobManager().discardRecoveredJobs(std::move(descriptors));
    const bool discarded = co_await std::move(discarding);
    if (self && !discarded) self->showNotice(QString::fromStdString(localized("task.retry.persistenceUnavailable")));
}

QCoro::Task<std::vector<RecoveredEnqueueEntry>> AppState::requeueRecoveredJobs(std::vector<JobRecoveryDescriptor> descriptors,
                                                                                std::stop_token stop) {
    // Nothing to do or already stopped: the manager is not asked, and the caller gets an empty
    // result list.
    if (descriptors.empty() || stop.stop_requested()) co_return std::vector<RecoveredEnqueueEntry>{};
    // The manager holds a read lease on the inputs until it has answered.
    auto requeueing = jobManager().requeueRecoveredJobs(std::move(descriptors), stop);
    // No member is used after this wait, so no QPointer is needed here.
    co_return co_await std::move(requeueing);
}

// Goes through the results once and condenses them. Of several missing sources the first is kept,
// of several output problems the last; store and project conflicts are shown straight away, one
// notice per entry. With sources A and B missing and one unsupported job, the unsupported notice
// is shown first, then the one for A.
void AppState::reportRecoveredRequeue(const std::vector<RecoveredEnqueueEntry>& results) {
    using Case = RecoveredEnqueueResult::Case;
    std::optional<std::string> missing;
    std::optional<std::string> outputProblem;
    for (const auto& [displayName, result] : results) {
        switch (result.kind) {
        case Case::enqueued:
        case Case::cancelled:
            break;
        case Case::sourceMissing:
            // The result's own name goes first; the job's display name stands in when it is empty.
            if (!missing) missing = result.name.empty() ? displayName : result.name;
            break;
        // A missing output folder or an unknown job kind is no missing source.
        case Case::outputUnavailable:
            outputProblem = "task.retry.outputUnavailable";
            break;
        case Case::unsupported:
            outputProblem = "task.retry.unsupported";
            break;
        case Case::persistenceUnavailable:
            showNotice(QString::fromStdString(localized("task.retry.persistenceUnavailable")));
            break;
        case Case::projectInUse:
            showNotice(QString::fromStdString(localized("task.retry.projectInUse")));
            break;
        }
    }
    // Opened whatever the results were, even for an empty list.
    showJobOverview.set(true);
    if (outputProblem) showNotice(QString::fromStdString(localized(*outputProblem)));
    if (missing) showNotice(QString::fromStdString(localizedFormat("error.sourceMissing", {*missing})));
}

}  // namespace tarvello
