/*
 * Plans one job for each audio source of a request, all with the same picture, and commits them
 * together. For each source the output is named on a worker lane, prepared and reserved, and a Job
 * is built; nothing is committed before the loop has ended. A folder that is not granted drops
 * just its own source, while an error or a stop gives up the whole batch and frees its
 * reservations. Batches commit in request order by waiting for the admission before them, and the
 * lease has to be released even when the manager is gone.
 */
#include "Tarvello/Jobs/Manager/JobManager.h"

#include <QtCore/QPointer>
#include <QCoro/QCoroFuture>

#include "Platform/Errors/Cancellation.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"

namespace tarvello {

// Runs on a lane without manager state. Cancel and lease are tested first, because the batch may
// have been given up before the lane got here.
JobManager::Path JobManager::planMatchedPairOutput(const std::function<bool()>& isCancelled,
                                                   const InputReadRegistry::Lease& lease,
                                                   const MatchedPairNaming::Pair& pair) {
    if (isCancelled && isCancelled()) throw CancellationError();
    lease.checkValid();
    return MatchedPairNaming::outputURL(pair);
}

// MARK: preparation

QCoro::Task<> JobManager::runMatchedPairPreparation(QPointer<JobManager> manager, MatchedPairBatch batch,
                                                    std::stop_token stop, std::shared_ptr<PathSet> result,
                                                    std::shared_ptr<MediaAdmissionTail> done) {
    if (manager) {
        auto preparation = manager->planMatchedPairBatch(std::move(batch), stop);
        *result = co_await std::move(preparation);
    }
    // Comes after the result is written, so whoever waits for done finds the set filled. It is
    // also reached without a manager, and the result then stays as it was.
    done->finish();
}

// MARK: batch planning

QCoro::Task<JobManager::PathSet> JobManager::planMatchedPairBatch(MatchedPairBatch batch, std::stop_token stop) {
    QPointer<JobManager> self(this);
    // Refers into the batch held by the coroutine itself, so it stays valid across the waits.
    const MatchedPairRequest& r = batch.request;
    auto stopped = [&] { return stop.stop_requested() || (batch.isCancelled && batch.isCancelled()); };
    std::vector<JobPtr> planned;
    PathSet reserved;
    bool failed = false;
    try {
        for (std::size_t index = 0; index < r.audioSources.size(); ++index) {
            const Path& source = r.audioSources[index];
            if (stopped()) throw CancellationError();
            const auto resolution = r.lengthResolutions.find(source);
            const std::optional<LengthResolution> length =
                resolution == r.lengthResolutions.end() ? std::nullopt : std::optional(resolution->second);

            MatchedPairNaming::Pair pair;
            pair.namesAfterPictureAndAudio = r.namesAfterPictureAndAudio;
            pair.picture = r.picture;
            pair.source = source;
            pair.containerFormat = MatchedPairNaming::effectiveContainerFormat(source, length, r.audioPlan, r.containerFormat);
            pair.videoPlan = r.videoPlan;
            pair.plan = r.audioPlan;
            pair.outputFolder = r.outputFolder;
            pair.nameOptions = batch.nameOptions;
            // The position in the request, not the count of planned jobs: if the second of three
            // sources is skipped, the third still gets index 2.
            pair.index = static_cast<std::int64_t>(index);
            pair.usesVersionName = r.usesVersionName;
            pair.audioVersion = r.audioVersion;
            // Everything the lane needs is captured by value, so it does not depend on the manager
            // or on this coroutine.
            auto naming = AsyncBridge::onLane(stop, [isCancelled = batch.isCancelled, lease = batch.lease, pair] {
                return planMatchedPairOutput(isCancelled, *lease, pair);
            });
            const Path plannedURL = co_await naming;
            // Leaves through the common catch, and the branch for a missing manager below then
            // releases the lease.
            if (!self) throw CancellationError();

            auto preparing = self->prepareJobOutput(plannedURL, true, batch.isCancelled, stop);
            const std::optional<Path> prepared = co_await std::move(preparing);
            if (!self) throw CancellationError();
            if (!prepared) continue;  // the user did not grant the folder
            const Path output = *prepared;
            // Recorded before the job is built, so a failure from here on, also at a later source,
            // can still free this output.
            reserved.insert(output);

            JobSpec spec;
            spec.displayName = output.filename().string();
            spec.sourceVideoURL = r.picture;
            spec.sourceAudioURL = source;
            spec.outputURL = output;
            spec.audioPlan = r.audioPlan;
            spec.videoPlan = r.videoPlan;
            spec.lengthResolution = length;
            if (auto tracks = r.additionalTracks.find(source); tracks != r.additionalTracks.end())
                spec.additionalTrackURLs = tracks->second;
            spec.sharedStackSumGroupID = r.sharedStackSumGroupID;
            spec.stackSumInsertsConfig = batch.inserts;
            spec.stackSumRouting = r.stackSumRouting;
            spec.zizurOrerQuality = r.zizurOrerQuality;
            spec.recoveryStore = self->store_;
            auto job = std::make_shared<Job>(std::move(spec));
            if (auto offset = r.audioStartOffsets.find(source); offset != r.audioStartOffsets.end())
                job->setAudioStartOffset(offset->second);
            std::vector<std::string> notes;
            if (r.noteLine) notes.push_back(*r.noteLine);
            for (auto& line : lengthResolutionNotes(r.picture, output, length)) notes.push_back(std::move(line));
            for (auto& line : dnxProxyNotes(r.videoPlan)) notes.push_back(std::move(line));
            job->setNotes(std::move(notes));
            planned.push_back(std::move(job));
        }
    } catch (const std::exception&) {
        // Jobs planned so far are dropped too. If the third of three sources fails, the first two
        // are not committed and their outputs are released below.
        failed = true;
    }

    // When every source was skipped there is nothing to commit and nothing reserved, and only the
    // admission is ended.
    if (!failed && !planned.empty()) {
        // Commits keep the order of the requests, also after an earlier one stopped.
        if (batch.previousAdmission) co_await *batch.previousAdmission;
        // Asked again because waiting for the earlier admission may have taken long enough for a
        // stop or the end of the manager.
        if (self && !stopped()) {
            auto commit = self->commitPreparedJobs(std::move(planned), batch.sourcesByPath, batch.lease, batch.admission,
                                                   r.sharedStackSumGroupID, r.availableSources, r.pumpsQueue,
                                                   std::nullopt, {}, stop);
            PathSet committed = co_await std::move(commit);
            if (self) self->endMatchedPairAdmission(batch);
            else batch.lease->release();
            co_return committed;
        }
        // A stop during that wait counts as a failure, otherwise the reservations would stay
        // behind.
        failed = true;
    }
    // Reservations are released through the manager, so without it only the lease is left to give
    // back.
    if (!self) {
        batch.lease->release();
        co_return PathSet{};
    }
    if (failed)
        for (const auto& url : reserved) self->releaseOutputReservation(url);
    self->endMatchedPairAdmission(batch);
    co_return PathSet{};
}

// Replaces the preparation's cancel callback with an empty one before the admission is finished,
// so the callback does not outlast the preparation.
void JobManager::endMatchedPairAdmission(const MatchedPairBatch& batch) {
    batch.admission->installCancelPreparation({});
    finishMediaAdmission(batch.lease, batch.admissionID);
}

}  // namespace tarvello
