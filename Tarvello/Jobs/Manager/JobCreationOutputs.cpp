/*
 * Turns pictures with planned output paths into committed jobs. enqueueJobsResolvingPlans wraps
 * makeEnqueuedJobs in a step for the media admission; that step supplies a job factory to
 * preparePictureJobs, which reserves one output after another through prepareJobOutput and hands
 * the made jobs to commitPreparedJobs. The admission box and the read lease travel along this
 * chain, so a cancellation reaches every stage of it. Until the commit takes over,
 * preparePictureJobs answers for the reserved paths of the jobs it has made.
 */
#include <QtCore/QPointer>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {

// Yields the reserved path, or nullopt when the folder was refused. Cancellation throws instead,
// so a caller can tell a skipped picture from an aborted batch.
QCoro::Task<std::optional<JobManager::Path>> JobManager::prepareJobOutput(Path planned, bool checksFolder,
                                                                         std::function<bool()> isCancelled,
                                                                         std::stop_token stop) {
    QPointer<JobManager> self(this);
    if (checksFolder) {
        auto access = prepareFolderAccess(planned.parent_path(), isCancelled, stop);
        const bool granted = co_await std::move(access);
        // The manager may be destroyed during the await, so this test has to come before the
        // reservation below uses its members.
        if (!self) throw CancellationError();
        if (!granted) co_return std::nullopt;
    }
    auto reserving = reserveOutputPath(planned, false, isCancelled, stop);
    co_return co_await std::move(reserving);
}

QCoro::Task<JobManager::PathSet> JobManager::preparePictureJobs(
    AdmissionBoxPtr admission, std::shared_ptr<InputReadRegistry::Lease> lease, std::vector<std::pair<Path, Path>> pictures,
    bool checksFolder, std::function<JobPtr(const Path& picture, const Path& output)> makeJob,
    std::function<PathSet(const PathSet&)> availableSources, std::stop_token stop) {
    try {
        // An invalid lease ends the step before anything is reserved, so nothing has to be given
        // back here.
        lease->checkValid();
    } catch (...) {
        co_return PathSet{};
    }
    QPointer<JobManager> self(this);
    const std::function<bool()> admissionCancelled = [admission] { return admission->isCancelled(); };
    std::vector<JobPtr> made;
    try {
        for (const auto& [picture, planned] : pictures) {
            throwIfCancelled(stop);
            if (admission->isCancelled()) throw CancellationError();
            auto preparing = prepareJobOutput(planned, checksFolder, admissionCancelled, stop);
            const std::optional<Path> reserved = co_await std::move(preparing);
            if (!reserved) continue;  // the folder was refused: this picture is passed over silently
            // The job gets the reserved path, which may differ from the planned one.
            made.push_back(makeJob(picture, *reserved));
        }
    } catch (...) {
        // One failure ends the whole batch: if the third picture throws, the outputs of the first
        // two are released and no job is committed.
        if (self) self->releasePreparedOutputs(made);
        co_return PathSet{};
    }
    std::vector<std::pair<std::string, Path>> paths;
    for (const auto& [picture, planned] : pictures) paths.emplace_back(picture.string(), picture);
    // With nullopt as the set of outputs to release, commitPreparedJobs gives back the output of
    // each job it does not accept.
    auto committing = commitPreparedJobs(made, sourcePathMap(paths), lease, admission, std::nullopt,
                                         std::move(availableSources), true, std::nullopt, {}, stop);
    co_return co_await std::move(committing);
}

QCoro::Task<JobManager::PathSet> JobManager::makeEnqueuedJobs(AdmissionBoxPtr admission,
                                                              std::shared_ptr<InputReadRegistry::Lease> lease,
                                                              std::vector<std::pair<Path, Path>> items,
                                                              VideoConversionPlan videoPlan,
                                                              std::function<PathSet(const PathSet&)> sourceSetHandler,
                                                              std::stop_token stop) {
    auto makeJob = [this, videoPlan](const Path& picture, const Path& output) {
        JobSpec spec;
        spec.displayName = output.filename().string();
        spec.sourceVideoURL = picture;
        spec.outputURL = output;
        spec.videoPlan = videoPlan;
        spec.recoveryStore = store_;
        auto job = std::make_shared<Job>(std::move(spec));
        job->setNotes(dnxProxyNotes(videoPlan));
        return job;
    };
    // This is a plain function that passes the task on; preparePictureJobs takes its arguments by
    // value, so they live in its coroutine frame after this call has returned.
    return preparePictureJobs(std::move(admission), std::move(lease), std::move(items), true, std::move(makeJob),
                              std::move(sourceSetHandler), stop);
}

QCoro::Task<JobManager::PathSet> JobManager::enqueueJobsResolvingPlans(
    std::optional<AudioConversionPlan> plan, std::vector<MediaAdmissionItem> items, PathSet extraInputs,
    std::optional<std::string> temporaryOutputAccessID, std::vector<std::pair<Path, Path>> pictures,
    VideoConversionPlan videoPlan, std::function<PathSet(const PathSet&)> availableSources, std::stop_token stop) {
    MediaPreparationStep step = [this, pictures = std::move(pictures), videoPlan = std::move(videoPlan),
                                 availableSources = std::move(availableSources)](
                                    ResolvedSourcePlans, AdmissionBoxPtr admission,
                                    std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stepStop) {
        // The captures are const in this lambda, so pictures and plan are copied into the call and
        // the step keeps its own.
        return makeEnqueuedJobs(std::move(admission), std::move(lease), pictures, videoPlan, availableSources, stepStop);
    };
    auto admitting = enqueueMediaJobsResolvingPlans(std::move(plan), std::move(items), std::move(extraInputs),
                                                    std::move(temporaryOutputAccessID), std::move(step), stop);
    co_return co_await std::move(admitting);
}

}  // namespace tarvello
