/*
 * Turns recovered job descriptors back into queued jobs, or withdraws them from the recovery
 * store. Both entry points lease the stored inputs and register an admission before they first
 * wait, then drop the two at the end. The requeue loop takes the descriptors one by one: a project
 * export waits for a limiter slot and goes through the export admission, while a media job is
 * resolved to files, given an output path and committed. Failures along the way become a
 * RecoveredEnqueueResult for that descriptor. The manager may be gone after a wait, which is why
 * the coroutines hold a QPointer to it.
 */
#include <cmath>
#include <QCoro/QCoroFuture>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOps.h"
#include "Platform/Localization/Localization.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/MediaRecoveryResolution.h"
#include "Tarvello/AAF/Timeline/AAFWorkerProtocol.h"

namespace tarvello {
namespace {

// Only an export of a prepared project alone, with limits the run accepts.
bool isPlainAAFExport(const JobRecoveryDescriptor& d) {
    // The family alone is not enough: the payload is optional, and it is dereferenced below and
    // again when the export is enqueued.
    if (d.family != JobRecoveryDescriptor::Family::aafProjectExport || !d.aafExport) return false;
    const auto& limits = d.aafExport->executionLimits();
    // isfinite has to be asked as well, because a NaN duration would slip through the <= 0 test. A
    // readback limit of 0 is refused, one equal to maximumResultBytes is accepted and one byte
    // more is refused.
    if (!limits || !std::isfinite(limits->maximumWorkerDuration) || limits->maximumWorkerDuration <= 0 ||
        limits->maximumReadbackBytes <= 0 || limits->maximumReadbackBytes > AAFWorkerProtocol::maximumResultBytes)
        return false;
    // The export path hands on only the export payload and the output path, so any of these fields
    // would be lost on the way. A descriptor that has one is answered as unsupported instead.
    return !d.sourceVideo && !d.sourceAudio && !d.audioPlan && !d.videoPlan && d.additionalTracks.empty() &&
           !d.vadeziUpmix && !d.isStackSum;
}

using EnqueueCase = RecoveredEnqueueResult::Case;
using Family = JobRecoveryDescriptor::Family;

RecoveredEnqueueResult answer(EnqueueCase kind, std::string name = {}) { return RecoveredEnqueueResult{kind, std::move(name)}; }

// Sorts what the preparation of a media job threw. Only a cancellation and a missing source have
// answers of their own; everything else, from whichever step, becomes persistenceUnavailable.
// Exports use the lambda in requeueRecoveredAAFExport, since their project store has its own
// failure type.
RecoveredEnqueueResult mappedError(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return answer(EnqueueCase::cancelled);
    } catch (const MediaRecoveryResolutionFailure& failure) {
        return answer(EnqueueCase::sourceMissing, failure.name());
    } catch (...) {
        return answer(EnqueueCase::persistenceUnavailable);
    }
}

// Removal errors are the store's own business; the loop goes on regardless.
QCoro::Task<> removeFromStore(std::shared_ptr<JobRecoveryStore> store, std::string id) {
    // The closure owns copies of the store pointer and the id, so the removal does not depend on
    // the manager or on this frame.
    auto removal = AsyncBridge::inBackground([store, id] {
        store->remove(id);
        return true;
    });
    try {
        co_await removal;
    } catch (const std::exception&) {
    }
}

std::vector<JobManager::Path> duckSpeechTracks(const JobRecoveryDescriptor& descriptor,
                                               const std::vector<JobManager::Path>& tracks) {
    // The indices are positions in the resolved track list, so that list must keep the
    // descriptor's order. Positions outside it are dropped: with three tracks, the indices 0, 3
    // and -1 yield only the first track.
    std::vector<JobManager::Path> speech;
    if (!descriptor.duckSpeechTrackIndices) return speech;
    for (const std::int64_t index : *descriptor.duckSpeechTrackIndices)
        if (index >= 0 && static_cast<std::size_t>(index) < tracks.size()) speech.push_back(tracks[static_cast<std::size_t>(index)]);
    return speech;
}

// Paths come from the resolution and settings from the descriptor, because the resolved files are
// the ones leased and read. The output is the path after reservation, so the display name matches
// the file that will be written.
JobPtr rebuiltJob(const JobRecoveryDescriptor& descriptor, const ResolvedMediaRecovery& resolution, const JobManager::Path& output,
                  const std::shared_ptr<JobRecoveryStore>& store) {
    JobSpec spec;
    spec.displayName = output.filename().string();
    spec.sourceVideoURL = resolution.video;
    spec.sourceAudioURL = resolution.audio;
    spec.outputURL = output;
    spec.audioPlan = descriptor.audioPlan;
    spec.videoPlan = descriptor.videoPlan;
    spec.lengthResolution = descriptor.lengthResolution;
    spec.extractVariant = descriptor.extractVariant;
    spec.isAudioExtraction = descriptor.family == Family::audioExtraction;
    spec.isAudioCopy = descriptor.family == Family::audioCopy;
    spec.isStackSum = descriptor.isStackSum;
    spec.stackSumInsertsConfig = descriptor.stackSumInsertsConfig;
    spec.stackSumRouting = descriptor.stackSumRouting;
    spec.zizurOrerQuality = descriptor.zizurOrerQuality;
    spec.vadeziUpmix = descriptor.vadeziUpmix;
    spec.additionalTrackURLs = resolution.tracks;
    spec.duckSpeechTrackURLs = duckSpeechTracks(descriptor, resolution.tracks);
    spec.recoveryStore = store;
    // The job shares ownership of the scopes here, which lets the caller drop its resolution while
    // the files must stay reachable for the job.
    spec.recoveryScopeOwner = resolution.scopes;
    // Copies, extractions and upmixes keep their source's name.
    spec.keepsSourceName = descriptor.family == Family::audioCopy || descriptor.family == Family::audioExtraction ||
                           descriptor.family == Family::vadeziUpmix;
    auto job = std::make_shared<Job>(std::move(spec));
    job->setAudioStartOffset(descriptor.audioStartOffset);

    // The job starts with its source-rename line when renaming of sources is in effect.
    std::vector<std::string> notes = job->notes();
    // These two families replace the notes the job was built with; the others keep them. The proxy
    // notes further down are appended in every case, so they have to come after this choice.
    if (descriptor.family == Family::replaceAudio && resolution.video)
        notes = JobManager::lengthResolutionNotes(*resolution.video, output, descriptor.lengthResolution);
    else if (descriptor.family == Family::vadeziUpmix && resolution.audio)
        notes = {localizedFormat("vadezi.job.note.source", {resolution.audio->filename().string()})};
    const auto dnx = JobManager::dnxProxyNotes(descriptor.videoPlan);
    notes.insert(notes.end(), dnx.begin(), dnx.end());
    job->setNotes(std::move(notes));
    return job;
}

}  // namespace

// Collects the paths as stored, before resolution. Being a set, it counts a shared file once: two
// descriptors with the same video and different audio files give three paths. Descriptors with an
// export payload contribute that payload's own input list and nothing else.
JobManager::PathSet JobManager::recoveryInputURLs(const std::vector<JobRecoveryDescriptor>& descriptors) {
    PathSet inputs;
    for (const auto& descriptor : descriptors) {
        if (descriptor.aafExport) {
            const auto exported = descriptor.aafExport->inputURLs();
            inputs.insert(exported.begin(), exported.end());
            continue;
        }
        if (descriptor.sourceVideo) inputs.insert(Path(descriptor.sourceVideo->path));
        if (descriptor.sourceAudio) inputs.insert(Path(descriptor.sourceAudio->path));
        for (const auto& track : descriptor.additionalTracks) inputs.insert(Path(track.path));
    }
    return inputs;
}

void JobManager::finishAdmission(const std::string& id) { removeAAFAdmission(id); }

QCoro::Task<std::vector<RecoveredEnqueueEntry>> JobManager::requeueRecoveredJobs(std::vector<JobRecoveryDescriptor> descriptors,
                                                                                 std::stop_token stop) {
    QPointer<JobManager> self(this);
    const PathSet inputs = recoveryInputURLs(descriptors);
    auto lease = inputReaders()->acquireLease(inputs);
    // One invalid input fails the whole batch, and each descriptor is reported under its own name.
    // Nothing has been removed from the store and no admission is registered yet, so releasing the
    // lease is all the cleanup needed.
    try {
        lease->checkValid();
    } catch (const std::exception&) {
        std::vector<RecoveredEnqueueEntry> missing;
        for (const auto& descriptor : descriptors)
            missing.push_back({descriptor.displayName, answer(EnqueueCase::sourceMissing, descriptor.displayName)});
        lease->release();
        co_return missing;
    }

    auto box = std::make_shared<AdmissionBox>(inputs);
    const std::string id = makeUUIDString();
    insertAAFAdmission(id, box);
    std::vector<RecoveredEnqueueEntry> results;
    {
        // Stopping the requeue cancels the admission and every job it made so far.
        std::stop_callback handler(stop, [box, self] { handleAdmissionCancellation(box, self); });
        // If the stop was requested before this point, the callback has already run inside its
        // constructor, on this thread. Otherwise it runs on the thread that requests the stop. The
        // enclosing block unregisters it before the admission is taken out of the tables.
        auto loop = requeueRecoveredDescriptors(std::move(descriptors), box, stop);
        results = co_await std::move(loop);
    }
    // Only the table entry needs the manager. The lease is a local and is released even if the
    // manager went away during the wait.
    if (self) self->finishAdmission(id);
    lease->release();
    co_return results;
}

// Unlike a requeue, this does not check the lease: missing sources are no obstacle to withdrawing
// a record. The answer is true only when the store kept none of the descriptors.
QCoro::Task<bool> JobManager::discardRecoveredJobs(std::vector<JobRecoveryDescriptor> descriptors) {
    QPointer<JobManager> self(this);
    const PathSet inputs = recoveryInputURLs(descriptors);
    auto lease = inputReaders()->acquireLease(inputs);
    const std::string id = makeUUIDString();
    insertAAFAdmission(id, std::make_shared<AdmissionBox>(inputs));
    auto withdrawal = withdrawRecoveredDescriptors(std::move(descriptors));
    const bool withdrawn = co_await std::move(withdrawal);
    if (self) self->finishAdmission(id);
    lease->release();
    co_return withdrawn;
}

QCoro::Task<std::vector<RecoveredEnqueueEntry>> JobManager::requeueRecoveredDescriptors(
    std::vector<JobRecoveryDescriptor> descriptors, AdmissionBoxPtr admission, std::stop_token stop) {
    QPointer<JobManager> self(this);
    std::vector<RecoveredEnqueueEntry> results;
    const auto store = store_;
    // Index of the first descriptor to withdraw after a stop. If the third of five is answered as
    // cancelled, this is 2: three entries are reported and the descriptors at 2, 3 and 4 are
    // withdrawn. A failed withdrawal adds a fourth entry, again under the name of descriptor 2.
    std::optional<std::size_t> stoppedAt;
    for (std::size_t i = 0; i < descriptors.size(); ++i) {
        // Has to come before the next test, which reads a member of the manager.
        if (!self) co_return results;
        if (aafTerminationRequested_ || admission->isCancelled() || stop.stop_requested()) {
            stoppedAt = i;
            break;
        }
        const JobRecoveryDescriptor& descriptor = descriptors[i];
        RecoveredEnqueueResult result;
        if (descriptor.family == Family::aafProjectExport) {
            // An export keeps its record during the attempt, and the removal below follows only
            // once it is enqueued. A failed export can therefore still be recovered later, unlike
            // a media job, whose record goes first.
            auto requeue = requeueRecoveredAAFExport(descriptor, admission);
            result = co_await std::move(requeue);
        } else {
            // Gone from the store before the attempt, whatever its result: the
            // rebuilt job registers a descriptor of its own.
            auto removal = removeFromStore(store, descriptor.id);
            co_await std::move(removal);
            if (!self) co_return results;
            if (admission->isCancelled() || stop.stop_requested()) continue;
            auto requeue = requeueRecoveredMediaJob(descriptor, admission, storedSourceResolver(), stop);
            result = co_await std::move(requeue);
        }
        if (!self) co_return results;
        results.push_back({descriptor.displayName, result});
        if (result.kind == EnqueueCase::enqueued) {
            auto removal = removeFromStore(store, descriptor.id);
            co_await std::move(removal);
        } else if (result.kind == EnqueueCase::cancelled) {
            stoppedAt = i;
            break;
        }
    }
    // Having reached the end there is nothing left over, and without the manager its store call
    // cannot be made.
    if (!stoppedAt || !self) co_return results;

    std::vector<JobRecoveryDescriptor> rest(descriptors.begin() + static_cast<std::ptrdiff_t>(*stoppedAt), descriptors.end());
    auto withdrawal = withdrawRecoveredDescriptors(std::move(rest));
    if (!co_await std::move(withdrawal))
        results.push_back({descriptors[*stoppedAt].displayName, answer(EnqueueCase::persistenceUnavailable)});
    co_return results;
}

QCoro::Task<RecoveredEnqueueResult> JobManager::requeueRecoveredAAFExport(JobRecoveryDescriptor descriptor,
                                                                         AdmissionBoxPtr admission) {
    if (aafTerminationRequested_ || admission->isCancelled()) co_return answer(EnqueueCase::cancelled);
    if (!isPlainAAFExport(descriptor)) co_return answer(EnqueueCase::unsupported);
    QPointer<JobManager> self(this);
    const Path output(descriptor.outputPath);
    // A project that is in use gets its own answer; any other failure of the project store counts
    // as a missing source under the descriptor's name. The reference is to a coroutine parameter,
    // which lives as long as this frame.
    auto mapped = [&descriptor](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const CancellationError&) {
            return answer(EnqueueCase::cancelled);
        } catch (const AAFPreparedProjectStore::Failure& failure) {
            if (failure.failureCase() == AAFPreparedProjectStore::Failure::Case::projectInUse)
                return answer(EnqueueCase::projectInUse);
            return RecoveredEnqueueResult{EnqueueCase::sourceMissing, descriptor.displayName};
        } catch (...) {
            return answer(EnqueueCase::persistenceUnavailable);
        }
    };
    try {
        auto access = prepareFolderAccess(output.parent_path(), [admission] { return admission->isCancelled(); });
        if (!co_await std::move(access)) co_return answer(EnqueueCase::outputUnavailable);
    } catch (...) {
        co_return mapped(std::current_exception());
    }
    if (!self) co_return answer(EnqueueCase::cancelled);

    // The admission's stop reaches the limiter wait through this source.
    auto task = std::make_shared<std::stop_source>();
    // A false return means the admission was cancelled before the stop could be installed. Nobody
    // will call it then, so the stop is requested here and the limiter wait below ends at once.
    if (!admission->installCancelPreparation([task] { task->request_stop(); })) task->request_stop();
    JobPtr job;
    std::exception_ptr failure;
    try {
        // Waiting for a slot can block, so it happens off the calling thread. A stop that arrives
        // just as the slot is granted must give it back here, because the guard that releases it
        // is created only after this work has returned normally.
        auto slot = AsyncBridge::inBackground([limiter = limiter_, token = task->get_token()] {
            throwIfCancelled(token);
            if (!limiter->acquire(token)) throw CancellationError();
            if (token.stop_requested()) {
                limiter->release();
                throw CancellationError();
            }
            return true;
        });
        co_await slot;
        // Holds the slot for the enqueueing only: it is given back on leaving the try block, by
        // return or by exception.
        struct SlotRelease {
            TaskLimiter* limiter;
            ~SlotRelease() { limiter->release(); }
        } release{limiter_};
        if (!self || task->stop_requested()) throw CancellationError();
        auto enqueueing = enqueueAdmittedAAFExport(*descriptor.aafExport, output, admission, nullptr, nullptr, std::nullopt);
        job = co_await std::move(enqueueing);
    } catch (...) {
        failure = std::current_exception();
    }
    admission->clearCancelPreparation();
    if (failure) co_return mapped(failure);
    // Append first, then test. A cancellation before the append is caught by the test, and one
    // after it finds the job in the admission's list. In the opposite order, one falling between
    // the two steps would miss the job.
    admission->appendJobs({job});
    if (admission->isCancelled()) {
        if (self) cancel(job);
        co_return answer(EnqueueCase::cancelled);
    }
    co_return answer(EnqueueCase::enqueued);
}

QCoro::Task<bool> JobManager::withdrawRecoveredDescriptors(std::vector<JobRecoveryDescriptor> descriptors) {
    QPointer<JobManager> self(this);
    bool withdrawn = false;
    try {
        auto withdrawal = AsyncBridge::inBackground(
            [store = store_, descriptors = std::move(descriptors)] { return store->cancelArchivedAAFExport(descriptors); });
        // The store returns a set of identifiers, and only an empty one counts as success. The
        // hook below is called after a failure too, since the attempt is over either way.
        const std::set<std::string> kept = co_await withdrawal;
        withdrawn = kept.empty();
    } catch (const std::exception&) {
        withdrawn = false;
    }
    if (self && self->onInputReadFinished) self->onInputReadFinished();
    co_return withdrawn;
}

QCoro::Task<RecoveredEnqueueResult> JobManager::requeueRecoveredMediaJob(JobRecoveryDescriptor descriptor,
                                                                         AdmissionBoxPtr admission,
                                                                         RecoverySourceResolver resolver,
                                                                         std::stop_token stop) {
    if (descriptor.aafExport || descriptor.family == Family::aafProjectExport) co_return answer(EnqueueCase::unsupported);
    if (stop.stop_requested()) co_return answer(EnqueueCase::cancelled);
    if (aafTerminationRequested_ || admission->isCancelled()) co_return answer(EnqueueCase::cancelled);

    QPointer<JobManager> self(this);
    if (!resolver) resolver = storedSourceResolver();
    auto probe = [admission] { return admission->isCancelled(); };
    // The manager test leads because the last operand goes through that pointer.
    auto stopped = [&] {
        return !self || stop.stop_requested() || admission->isCancelled() || self->aafTerminationRequested_;
    };

    // Whatever is held here ends with this call unless the job took it.
    std::optional<ResolvedMediaRecovery> resolution;
    std::shared_ptr<InputReadRegistry::Lease> lease;
    Path output(descriptor.outputPath);
    PathSet reserved;
    std::exception_ptr failure;
    try {
        {
            // The lane's closure has its own copies of the descriptor, probe and resolver, and
            // asks the probe first, so a job cancelled while waiting for the lane resolves
            // nothing.
            auto resolving = AsyncBridge::onLane(stop, [descriptor, probe, resolver] {
                if (probe()) throw CancellationError();
                return resolveMediaRecovery(descriptor, probe, resolver);
            });
            resolution = co_await resolving;
        }
        if (stopped()) co_return answer(EnqueueCase::cancelled);
        // A second lease, next to the caller's: that one covers the stored paths, this one the
        // files that were actually found, together with their access scopes.
        lease = inputReaders()->acquireLease(resolution->inputURLs(), resolution->scopes);
        lease->checkValid();
        auto preparing = prepareFolderAccess(output.parent_path(), probe, stop);
        if (!co_await std::move(preparing)) {
            lease->release();
            co_return answer(EnqueueCase::outputUnavailable);
        }
        // A cinema upmix keeps its stored name: it was never reserved.
        if (!descriptor.vadeziUpmix) {
            auto reserving = reserveOutputPath(output, false, probe, stop);
            output = co_await std::move(reserving);
            reserved.insert(output);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The lease is null when the resolution itself failed.
        if (lease) lease->release();
        co_return mappedError(failure);
    }

    JobPtr job = rebuiltJob(descriptor, *resolution, output, store_);
    std::map<std::string, Path> inputsByPath;
    for (const auto& url : resolution->inputURLs()) inputsByPath.emplace(url.string(), url);
    // The job now shares the scopes. Dropping this hold, and the job pointer below, leaves their
    // lifetime to the job and the commit instead of to this frame.
    resolution.reset();

    auto enqueued = std::make_shared<bool>(false);
    std::vector<JobPtr> prepared{job};
    job.reset();
    auto commit = commitPreparedJobs(std::move(prepared), std::move(inputsByPath), lease, admission, std::nullopt, {}, true,
                                     reserved, [enqueued](const JobPtr&) { *enqueued = true; }, stop);
    co_await std::move(commit);
    lease->release();
    // The flag set by the commit's callback is asked before the stop, so a job that got into the
    // queue is reported as enqueued even if a stop came afterwards.
    if (*enqueued) co_return answer(EnqueueCase::enqueued);
    if (admission->isCancelled() || stop.stop_requested()) co_return answer(EnqueueCase::cancelled);
    co_return answer(EnqueueCase::persistenceUnavailable);
}

}  // namespace tarvello
