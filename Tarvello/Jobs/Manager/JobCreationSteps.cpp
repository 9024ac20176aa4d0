/*
 * Builds jobs that are born failed, lists such jobs and counts their outcome, and gives back the
 * output reservations of jobs that will not be committed.
 */
#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {

JobPtr JobManager::makeMediaJob(const Path& source, const Path& output, const std::optional<AudioConversionPlan>& plan,
                                const std::exception_ptr& error) const {
    JobSpec spec;
    spec.displayName = output.filename().string();
    spec.sourceAudioURL = source;
    spec.outputURL = output;
    spec.audioPlan = plan;
    spec.recoveryStore = store_;
    // It never runs, so its source is never renamed either.
    spec.keepsSourceName = true;
    auto job = std::make_shared<Job>(std::move(spec));
    job->setState(JobState::failed(describeError(error)));
    job->setFinishedAt(Clock::now());
    return job;
}

void JobManager::releasePreparedOutputs(const std::vector<JobPtr>& jobs) {
    for (const auto& job : jobs) releaseOutputReservation(job->outputURL());
}

void JobManager::listFailedJobs(const std::vector<JobPtr>& failed) {
    auto listed = jobs_;
    // The failed jobs go into jobs_ only, not into the queue, so pumpQueue cannot start them.
    listed.insert(listed.end(), failed.begin(), failed.end());
    setJobs(std::move(listed));
    pumpQueue();
    // Outcomes follow the listing because recordJobOutcome may close the batch.
    for (const auto& job : failed) recordJobOutcome(job);
}

}  // namespace tarvello
