/*
 * Admits a batch of media files: leases their inputs, resolves a conversion plan per source in the
 * background, then lets a caller-supplied step prepare and commit the jobs. The admission box is
 * the state shared by the waiting coroutine, the step and the cancellation path. Lease, temporary
 * output access and admission entry are given back at the end, whether the step ran, threw or was
 * skipped.
 */
#include <QCoro/QCoroFuture>
#include <QtCore/QPointer>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Media/Export/PlanResolution.h"

namespace tarvello {

// A source's failure is stored beside its path and the loop goes on, so one bad file does not end
// the batch; only a stop leaves as an exception. Uses no manager members, so the background run
// does not depend on the manager staying alive.
ResolvedSourcePlans JobManager::resolveSourcePlans(const AudioConversionPlan& plan,
                                                   const std::vector<MediaAdmissionItem>& items, std::stop_token stop,
                                                   const SourcePlanResolver& resolver) {
    ResolvedSourcePlans resolved;
    for (const auto& item : items) {
        throwIfCancelled(stop);
        SourcePlanResolution result;
        try {
            result.plan = resolver ? resolver(plan, item.source, item.additionalTracks, stop)
                                   : AudioExporter::planWithEffectiveBitrate(plan, item.source, item.additionalTracks, stop);
        } catch (...) {
            // A failure caused by the stop is the stop, not the source's fault.
            throwIfCancelled(stop);
            result.error = std::current_exception();
        }
        // A source listed twice keeps the result of its last item: A with track 1, then A with
        // track 2, leaves one entry, resolved with track 2.
        resolved.insert_or_assign(item.source, std::move(result));
    }
    return resolved;
}

// A null manager skips the first test, leaving the stop token and the box to decide.
bool JobManager::isMediaAdmissionOpen(const JobManager* manager, const AdmissionBox& box, const std::stop_token& stop) {
    if (manager && manager->aafTerminationRequested()) return false;
    if (stop.stop_requested()) return false;
    return !box.isCancelled();
}

QCoro::Task<JobManager::PathSet> JobManager::enqueueMediaJobsResolvingPlans(
    std::optional<AudioConversionPlan> plan, std::vector<MediaAdmissionItem> items, PathSet extraInputs,
    std::optional<std::string> temporaryOutputAccessID, MediaPreparationStep step, std::stop_token stop) {
    if (aafTerminationRequested_ || stop.stop_requested()) co_return PathSet{};

    PathSet inputs = std::move(extraInputs);
    for (const auto& item : items) {
        inputs.insert(item.source);
        if (item.additionalTracks) inputs.insert(item.additionalTracks->begin(), item.additionalTracks->end());
    }
    QPointer<JobManager> self(this);
    // Has to precede the construction of the box, which takes the set by move.
    auto lease = inputReaders()->acquireLease(inputs);
    retainTemporaryOutputAccess(temporaryOutputAccessID);
    auto box = std::make_shared<AdmissionBox>(std::move(inputs));
    const std::string id = makeUUIDString();
    insertMediaAdmission(id, box);

    // Withdraws the admission, with the jobs it committed, when the caller stops.
    std::optional<std::stop_callback<std::function<void()>>> withdrawal;
    withdrawal.emplace(stop, std::function<void()>([box, self] { handleAdmissionCancellation(box, self); }));

    PathSet result;
    bool resolvedAll = true;
    ResolvedSourcePlans resolved;
    if (plan && needsSourcePlanResolution(*plan)) {
        auto resolution = std::make_shared<std::stop_source>();
        auto resolving = AsyncBridge::inBackground(
            [plan = *plan, items, token = resolution->get_token(), resolver = sourcePlanResolver] {
                return resolveSourcePlans(plan, items, token, resolver);
            });
        // If the box does not accept the handler, no later cancel would reach the resolution, so
        // it is stopped at once.
        if (!box->installCancelPreparation([resolution] { resolution->request_stop(); })) resolution->request_stop();
        try {
            resolved = co_await resolving;
        } catch (...) {
            resolvedAll = false;  // only a stop ends the resolution without a map
        }
        box->installCancelPreparation({});
    }

    // The manager can be destroyed during the await, so self is tested before this is used. When
    // no resolution was needed, the step still runs, with an empty map.
    if (resolvedAll && self && isMediaAdmissionOpen(this, *box, stop) && step) {
        try {
            auto preparing = step(std::move(resolved), box, lease, stop);
            result = co_await std::move(preparing);
        } catch (...) {
            result.clear();  // the steps never throw; a stray error commits nothing new
        }
    }

    // Destroying the callback waits for one still running on another thread, so the cleanup below
    // does not overlap a withdrawal.
    withdrawal.reset();
    box->installCancelPreparation({});
    lease->release();
    if (self) {
        self->releaseTemporaryOutputAccess(temporaryOutputAccessID);
        self->removeMediaAdmission(id);
    }
    co_return result;
}

}  // namespace tarvello
