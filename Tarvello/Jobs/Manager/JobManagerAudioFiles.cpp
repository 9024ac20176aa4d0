/*
 * Queues audio files for conversion under new names. The naming data is packed into a step that
 * calls prepareNameShiftJobs; enqueueMediaJobsResolvingPlans runs it once the plans are resolved,
 * and the queue is started afterwards if anything was accepted.
 */
#include <QtCore/QPointer>

#include "Tarvello/Jobs/Manager/JobManager.h"

namespace tarvello {

QCoro::Task<JobManager::PathSet> JobManager::enqueueAudioFiles(std::vector<Path> urls, AudioConversionPlan plan,
                                                               std::map<Path, std::int64_t> submissionOrder,
                                                               std::optional<Path> folder,
                                                               std::optional<InsertsConfig> insertsConfig,
                                                               std::stop_token stop) {
    if (urls.empty()) co_return PathSet{};
    std::vector<MediaAdmissionItem> items;
    items.reserve(urls.size());
    for (const Path& url : urls) items.push_back({url, std::nullopt});
    // Read once, before the first suspension, so that the whole batch is named with the same
    // options.
    OutputPlanner::NameOptions options = OutputPlanner::NameOptions::current();

    // The admission calls the step only while this manager exists.
    MediaPreparationStep step = [this, urls, submissionOrder, plan, folder, options, insertsConfig](
                                    ResolvedSourcePlans resolved, AdmissionBoxPtr admission,
                                    std::shared_ptr<InputReadRegistry::Lease> lease, std::stop_token stepStop) {
        return prepareNameShiftJobs(std::move(resolved), std::move(admission), std::move(lease), urls, submissionOrder,
                                    plan, folder, options, insertsConfig, stepStop);
    };
    // Taken before the await, because the manager can be destroyed while the admission is
    // suspended and pumpQueue must not be called then.
    QPointer<JobManager> self(this);
    auto admitting = enqueueMediaJobsResolvingPlans(plan, std::move(items), PathSet{}, std::nullopt, std::move(step), stop);
    PathSet accepted = co_await std::move(admitting);
    // The renamed conversions commit without starting; nothing else would start them.
    if (self && !accepted.empty()) self->pumpQueue();
    co_return accepted;
}

}  // namespace tarvello
