#include <system_error>

#include <unistd.h>

#include <QtCore/QThread>
#include <QtCore/QUuid>

#include <QCoro/QCoroFuture>

#include "Platform/Localization/Localization.h"
#include "Tarvello/App/State/AppState.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

namespace {

namespace fs = std::filesystem;

// What the retry of a DCP job found first, if anything.
std::optional<RecoveredEnqueueResult> dcpRetryProblem(const InputReadRegistry::Lease& lease, const Job& job,
                                                      const fs::path& destination) {
    using Case = RecoveredEnqueueResult::Case;
    lease.checkValid();
    std::error_code error;
    for (const auto& [slot, file] : job.dcpPlan()->audioSlots)
        if (!fs::exists(file, error)) return RecoveredEnqueueResult{Case::sourceMissing, file.filename().string()};
    if (job.sourceVideoURL() && !fs::exists(*job.sourceVideoURL(), error))
        return RecoveredEnqueueResult{Case::sourceMissing, job.sourceVideoURL()->filename().string()};
    if (!fs::is_directory(destination, error) || ::access(destination.c_str(), W_OK) != 0)
        return RecoveredEnqueueResult{Case::outputUnavailable, {}};
    if (!job.sourceVideoURL() || !job.sourceAudioURL()) return RecoveredEnqueueResult{Case::unsupported, {}};
    return std::nullopt;
}

// A DCP job writes its package into its plan's destination.
fs::path dcpDestination(const Job& job) { return job.dcpPlan()->destination; }

// The retry's preparation: relocate on a lane, then requeue while the retry is current.
QCoro::Task<AppState::PathSet> requeueRelocated(QPointer<AppState> state, std::shared_ptr<InputReadRegistry::Lease> lease,
                                                JobRecoveryDescriptor descriptor, std::map<std::string, fs::path> relocation,
                                                std::function<bool()> current, std::function<bool()> mayContinue,
                                                std::stop_token stop) {
    std::optional<JobRecoveryDescriptor> relocated;
    try {
        auto pending = AsyncBridge::onLane(stop, [lease, descriptor, relocation] {
            lease->checkValid();
            std::map<std::string, JobRecoverySource> cache;
            return descriptor.relocated(relocation, cache);
        });
        relocated = co_await pending;
    } catch (...) {
        relocated.reset();
    }
    if (!mayContinue() || !current()) co_return AppState::PathSet{};
    if (!relocated) {
        state->showRetryOutcomeNotice({RecoveredEnqueueResult::Case::persistenceUnavailable, {}});
        co_return AppState::PathSet{};
    }
    auto requeueing = state->requeueRecoveredJobs({*relocated}, stop);
    const auto results = co_await std::move(requeueing);
    if (!state) co_return AppState::PathSet{};
    for (const auto& entry : results) state->showRetryOutcomeNotice(entry.result);
    co_return AppState::PathSet{};
}

// The DCP retry's preparation: check the files on a lane, then enqueue while the retry is current.
QCoro::Task<AppState::PathSet> enqueueCheckedDCPJob(QPointer<AppState> state,
                                                    std::shared_ptr<InputReadRegistry::Lease> lease,
                                                    AppState::PathSet sources, JobPtr job, std::function<bool()> current,
                                                    std::function<bool()> mayContinue, std::stop_token stop) {
    const fs::path destination = dcpDestination(*job);
    std::optional<RecoveredEnqueueResult> problem;
    try {
        auto pending = AsyncBridge::onLane(stop, [lease, job, destination] {
            return dcpRetryProblem(*lease, *job, destination);
        });
        problem = co_await pending;
    } catch (...) {
        co_return AppState::PathSet{};
    }
    if (!mayContinue() || !current()) co_return AppState::PathSet{};
    if (problem) {
        state->showRetryOutcomeNotice(*problem);
        co_return AppState::PathSet{};
    }
    JobManager& manager = state->jobManager();
    const std::string access = manager.openTemporaryOutputAccess(destination, false);
    manager.enqueueDCPJob(*job->dcpPlan(), job->sourceVideoURL().value_or(fs::path{}),
                          job->sourceAudioURL().value_or(fs::path{}), access);
    manager.completeTemporaryOutputAccessSetup(access);
    co_return sources;
}


// What a retry does inside its admission, given whether it is still current.
using RetryPreparation = std::function<QCoro::Task<AppState::PathSet>(
    QPointer<AppState>, std::shared_ptr<InputReadRegistry::Lease>, AppState::PathSet, std::function<bool()> current,
    std::function<bool()> mayContinue, std::stop_token)>;

// The retry's session task: unless the workspace or the job list moved on, the
// preparation runs under an admission of the sources; the lease goes at the end.
QCoro::Task<> runRetry(QPointer<AppState> state, std::shared_ptr<InputReadRegistry::Lease> lease, QUuid session,
                       std::string generation, AppState::PathSet sources, RetryPreparation prepare, TaskHandlePtr task) {
    const std::stop_token stop = task->stopToken();
    auto current = [state, session, generation, task] {
        return state && state->sessionID() == session && state->jobManager().cancellationGeneration() == generation &&
               !task->isCancelled();
    };
    if (current()) {
        auto preparation = [state, lease, sources, prepare, current, stop](std::function<bool()> mayContinue) {
            return prepare(state, lease, sources, current, std::move(mayContinue), stop);
        };
        auto admission = state->jobManager().withMediaAdmission(sources, std::move(preparation), stop);
        co_await std::move(admission);
    }
    lease->release();
    task->finish();
}

void startRetry(AppState& state, std::shared_ptr<InputReadRegistry::Lease> lease, AppState::PathSet sources,
                RetryPreparation prepare) {
    auto task = std::make_shared<TaskHandle>();
    state.registerSessionTask(task, {});
    runRetry(QPointer<AppState>(&state), std::move(lease), state.sessionID(), state.jobManager().cancellationGeneration(),
             std::move(sources), std::move(prepare), task);
}

}  // namespace

void AppState::showRetryOutcomeNotice(const RecoveredEnqueueResult& result) {
    using Case = RecoveredEnqueueResult::Case;
    switch (result.kind) {
    case Case::enqueued:
    case Case::cancelled:
        return;
    case Case::sourceMissing:
        showNotice(QString::fromStdString(localizedFormat("error.sourceMissing", {result.name})));
        return;
    case Case::outputUnavailable:
        showNotice(QString::fromStdString(localized("task.retry.outputUnavailable")));
        return;
    case Case::persistenceUnavailable:
        showNotice(QString::fromStdString(localized("task.retry.persistenceUnavailable")));
        return;
    case Case::projectInUse:
        showNotice(QString::fromStdString(localized("task.retry.projectInUse")));
        return;
    case Case::unsupported:
        showNotice(QString::fromStdString(localized("task.retry.unsupported")));
        return;
    }
}

void AppState::retryTask(const JobPtr& job) {
    Q_ASSERT(QThread::currentThread() == thread());
    if (!job) return;
    if (job->dcpPlan()) return retryDCPJob(job);
    auto descriptor = jobManager().makeRecoveryDescriptor(*job, false);
    if (!descriptor) {
        showNotice(QString::fromStdString(localized("task.retry.unsupported")));
        return;
    }
    std::vector<Path> sources;
    if (job->sourceVideoURL()) sources.push_back(*job->sourceVideoURL());
    if (job->sourceAudioURL()) sources.push_back(*job->sourceAudioURL());
    sources.insert(sources.end(), job->additionalTrackURLs().begin(), job->additionalTrackURLs().end());
    std::vector<std::pair<std::string, Path>> pairs;
    for (const Path& source : sources) pairs.emplace_back(source.string(), source);
    auto relocation = sourcePathMap(pairs);
    auto lease = jobManager().inputReaders()->acquireLease(JobManager::recoveryInputURLs({*descriptor}));
    auto prepare = [descriptor = std::move(*descriptor), relocation = std::move(relocation)](
                       QPointer<AppState> state, std::shared_ptr<InputReadRegistry::Lease> lease, PathSet,
                       std::function<bool()> current, std::function<bool()> mayContinue, std::stop_token stop) {
        return requeueRelocated(state, lease, descriptor, relocation, current, std::move(mayContinue), stop);
    };
    startRetry(*this, std::move(lease), PathSet(sources.begin(), sources.end()), std::move(prepare));
}

void AppState::retryDCPJob(const JobPtr& job) {
    Q_ASSERT(QThread::currentThread() == thread());
    PathSet sources;
    for (const auto& [slot, file] : job->dcpPlan()->audioSlots) sources.insert(file);
    if (job->sourceVideoURL()) sources.insert(*job->sourceVideoURL());
    if (job->sourceAudioURL()) sources.insert(*job->sourceAudioURL());
    auto lease = jobManager().inputReaders()->acquireLease(sources);
    auto prepare = [job](QPointer<AppState> state, std::shared_ptr<InputReadRegistry::Lease> lease, PathSet sources,
                         std::function<bool()> current, std::function<bool()> mayContinue, std::stop_token stop) {
        return enqueueCheckedDCPJob(state, lease, sources, job, current, std::move(mayContinue), stop);
    };
    startRetry(*this, std::move(lease), std::move(sources), std::move(prepare));
}

}  // namespace tarvello
