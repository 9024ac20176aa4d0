/*
 * Runs the two cinema job kinds, the upmix and the DCP package, from queueing to their end state.
 * The run methods count the job as running on the main thread and hand a CinemaRun to a job
 * thread. That thread renders, and endCinemaRun then brings the outcome back to the main thread,
 * where finishVadeziJob settles counters, state, notes and temporary access before it pumps the
 * queue. A rendered folder is adopted first, committed once the job is done, and taken back if the
 * job was cancelled or dropped. A job counted in running_ has to reach that finish, which is where
 * the count goes down again.
 */
#include <atomic>
#include <cmath>
#include <exception>
#include <future>

#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtDBus/QDBusConnection>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/OpenedFile.h"
#include "Platform/Localization/Localization.h"
#include "Platform/Log/Log.h"
#include "Platform/Media/PlanarSoundFile.h"
#include "Tarvello/Foundation/Resources/TaskLimiter.h"
#include "Tarvello/Inserts/InsertsStore.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/ProcessingActivity.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"
#include "Tarvello/Media/LocalIntelligence/LocalIntelligenceRuntime.h"
#include "Tarvello/Media/MediaIOLaneRunner.h"
#include "Tarvello/Media/SoundFileFacts.h"
#include "Tarvello/Vadezi/DCP/ToolchainDCPBackend.h"
#include "Tarvello/Vadezi/DCP/VadeziDCPToolchain.h"
#include "Tarvello/Vadezi/VadeziMixerToolRunner.h"
#include "VadeziMixer/Export/VadeziPublishedOutput.h"
#include "VadeziMixer/Export/VadeziUpmixExporter.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;

const Logger& cinemaLog() {
    static const Logger logger("processing");
    return logger;
}

using AsyncBridge::postToMainThread;

// An exception_ptr can be examined only by throwing it again; a null pointer or an error of
// another type answers false.
bool isUpmixCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const VadeziUpmixError& e) {
        return e.isCancellation();
    } catch (...) {
    }
    return false;
}

bool isDCPCancellation(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const VadeziDCPProcessError& e) {
        // The process error covers more than cancellation, so its kind decides and not its type.
        return e.kind() == VadeziDCPProcessError::Kind::cancelled;
    } catch (...) {
    }
    return false;
}

// The result points into the caller's `held` and not at the caught exception, so it is usable just
// as long as `held` lives and is not filled again. Null means the error was no clean-up failure.
const VadeziPublishedOutput::CleanupFailure* cleanupFailure(const std::exception_ptr& error,
                                                             std::optional<VadeziPublishedOutput::CleanupFailure>& held) {
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const VadeziPublishedOutput::CleanupFailure& e) {
        held.emplace(e);
        return &*held;
    } catch (...) {
    }
    return nullptr;
}

// Whether a failed cinema job ends cancelled, without a failure text.
bool endsCancelled(const JobState& state, const std::exception_ptr& error,
                   const VadeziPublishedOutput::CleanupFailure* cleanup) {
    // The state outranks the error: a job already marked cancelled ends cancelled, whatever its
    // run threw.
    if (state.kind == JobState::Case::cancelled) return true;
    if (isCancellationError(error) || isUpmixCancellation(error)) return true;
    // A clean-up failure carries the error that came before it. A run that was cancelled and then
    // could not clean up is therefore still cancelled and not failed.
    if (cleanup && (cleanup->originalWasCancellation() || isDCPCancellation(cleanup->original()))) return true;
    return isDCPCancellation(error);
}

// The progress closure of a cinema job: every value is a sign of life; the
// admitted ones reach the job on the main thread while it still runs.
std::function<void(double)> forwardThroughGate(std::shared_ptr<ProgressGate> gate, std::weak_ptr<Job> weak) {
    // The job is held weakly, so progress still waiting in the main thread's queue does not keep a
    // dropped job alive.
    return [gate = std::move(gate), weak = std::move(weak)](double fraction) {
        if (!gate->admit(fraction)) return;
        postToMainThread([weak, fraction] {
            auto job = weak.lock();
            // Asked at delivery and not when posting: a value still queued when the job ended
            // would otherwise set it back to running.
            if (job && job->state().kind == JobState::Case::running) job->setState(JobState::running(fraction));
        });
    };
}

// What a cinema job's thread carries; only the main thread touches the manager.
struct CinemaRun {
    // Becomes null when the manager is destroyed, so it is tested on the main thread before each
    // use.
    QPointer<JobManager> manager;
    std::weak_ptr<Job> job;
    // The job's id and access id, kept apart from the job so that the finish can settle both after
    // the job itself is gone.
    VadeziTicket ticket;
    // Held until endCinemaRun is through, so the sources stay leased while the finish still looks
    // at them.
    std::shared_ptr<InputReadRegistry::Lease> lease;
    std::function<void(double)> progress;
    // Cancels this job's work alone, whereas `shutdown` belongs to the job threads as a whole and
    // bounds the wait for the main thread.
    std::stop_token stop;
    std::stop_token shutdown;
};

// Hands the run's outcome to the finish on the main thread and waits for it;
// without a manager the published folder goes again while still its own.
void endCinemaRun(const CinemaRun& run, std::exception_ptr error, std::optional<fs::path> published,
                  std::function<void(Job&)> beforeFinish, std::function<void(Job&)> onDone = {}) {
    // Shared with the main-thread coroutine. It turns true only once the awaited finish has
    // returned, so it stays false when the manager is gone or the shutdown came first.
    auto finished = std::make_shared<std::atomic_bool>(false);
    if (!run.shutdown.stop_requested()) {
        JobManager::awaitOnMainThread(
            [run, error, published, beforeFinish, onDone, finished]() -> QCoro::Task<> {
                if (!run.manager) co_return;
                JobPtr job = run.job.lock();
                // Has to come before the finish, which reads producedURL to decide whether there
                // is an output to look for. Without it a successful run would end as failed with
                // an empty output.
                if (job && beforeFinish) beforeFinish(*job);
                auto finishing = run.manager->finishVadeziJob(job, run.ticket, error, error != nullptr, published, onDone);
                co_await std::move(finishing);
                *finished = true;
            },
            run.shutdown);
    }
    if (!*finished && published) {
        // A removal that fails is dropped here, because no finish is left that could report it.
        try {
            VadeziPublishedOutput::removeIfOwned(*published);
        } catch (const std::exception&) {
        }
    }
    run.lease->release();
}

// The upmix reads float words that hold no sound as silence, as every road
// reads them; the note every road gives of them counts them as the source's
// facts hold them (counted through `opening` where no road has yet), or,
// where those cannot say, as a read of its own does.
std::int64_t soundlessSamplesOf(const fs::path& source, const SoundFileFacts* facts, const OpenedFilePtr& opening,
                                std::stop_token stop) {
    if (facts)
        if (const auto counted = facts->soundlessSamples(opening, stop)) return *counted;
    try {
        PlanarSoundFile file(source, stop);
        // Integer samples cannot hold NaN or infinity, so such a file counts zero without being
        // read.
        if (!file.track().isFloat) return 0;
        SoundlessSampleCount count;
        file.countSoundlessInto(&count);
        PlanarSoundFile::Block block;
        // The blocks are read only for their side effect, as the file counts into `count` while
        // reading. A stop leaves a partial count, which the caller throws away by checking the
        // same token right afterwards.
        while (!stop.stop_requested() && file.read(65536, block) > 0) {
        }
        return count.stand();
    } catch (const std::exception&) {
        return 0;  // the upmix itself says why the file cannot be read
    }
}

std::optional<fs::path> bundledMixer() {
    return VadeziMixerToolRunner::locateTool();
}

}  // namespace

// The returned function refers to the runtime and does not own it, so the runtime has to outlive
// every job that carries the function.
JobManager::AdaptiveEvidence JobManager::adaptiveEvidenceOf(LocalIntelligenceRuntime& runtime) {
    return [&runtime](const Path& source, const std::function<void(double, VadeziUpmixPhase)>& progress,
                      std::stop_token stop) { return runtime.vadeziAdaptiveEvidence(source, progress, stop); };
}

// MARK: entries

QCoro::Task<JobPtr> JobManager::enqueueVadeziUpmix(Path source, Path destination, VadeziUpmixConfiguration configuration,
                                                   std::optional<std::string> accessID, std::stop_token stop) {
    // Refused before anything is acquired, so this exit has no lease, access or admission to undo.
    if (aafTerminationRequested_ || stop.stop_requested()) throw CancellationError();
    const std::string name = VadeziUpmixExporter::folderName(VadeziUpmixExporter::baseName(source), configuration.layout);

    JobSpec spec;
    spec.displayName = name;
    spec.sourceAudioURL = source;
    spec.outputURL = destination / name;
    spec.vadeziUpmix = configuration;
    spec.temporaryOutputAccessID = accessID;
    auto job = std::make_shared<Job>(std::move(spec));
    std::vector<std::string> notes{
        localizedFormat("vadezi.job.note.source", {source.filename().string()}),
        localizedFormat("vadezi.job.note.style", {localized(configuration.style == VadeziUpmixStyle::cinematic
                                                                  ? "vadezi.style.cinematic"
                                                                  : "vadezi.style.natural")})};
    if (configuration.leqMContourEnabled) notes.push_back(localized("vadezi.job.note.contour"));
    // The upmix renders the file itself; a chain the user left on would otherwise seem applied.
    if (persistedActiveInserts().hasActiveSlots()) notes.push_back(localized("vadezi.job.note.insertsNotApplied"));
    job->setNotes(std::move(notes));

    // The commit below pauses this coroutine and the manager may be destroyed meanwhile; after the
    // pause only `self` can tell.
    QPointer<JobManager> self(this);
    auto lease = inputReaders()->acquireLease({source});
    retainTemporaryOutputAccess(accessID);
    auto box = std::make_shared<AdmissionBox>(PathSet{source});
    const std::string id = makeUUIDString();
    // Entered under an id of its own, by which closeMediaAdmission takes it out again once the
    // commit has ended.
    insertMediaAdmission(id, box);

    std::exception_ptr error;
    {
        // Lives just as long as the commit. A stop requested earlier runs the callback at once,
        // and leaving the block unregisters it, so a later stop no longer reaches an admission
        // that is being closed.
        std::stop_callback onStop(stop, [box, self] { handleAdmissionCancellation(box, self); });
        try {
            auto committing = commitSingleJob(job, source, lease, box, stop);
            co_await std::move(committing);
        } catch (...) {
            // Held back and not thrown on, so that the admission and the lease are closed first on
            // success and failure alike.
            error = std::current_exception();
        }
    }
    // With the manager alive, admission, lease and access are closed together; without it the
    // lease is the one thing that can still be released here.
    if (self) self->closeMediaAdmission(lease, accessID, id);
    else lease->release();
    if (error) std::rethrow_exception(error);
    co_return job;
}

// Unlike the upmix entry, this lists and queues the job in one go, without an admission or a
// pause. The input lease is taken only when runDCPJob starts.
JobPtr JobManager::enqueueDCPJob(const DCPAuthoringPlan& plan, const Path& picture, const Path& audio,
                                 const std::optional<std::string>& accessID) {
    JobSpec spec;
    spec.displayName = plan.composition.string();
    spec.sourceVideoURL = picture;
    spec.sourceAudioURL = audio;
    spec.outputURL = plan.destination / plan.composition.string();
    spec.dcpPlan = plan;
    spec.temporaryOutputAccessID = accessID;
    auto job = std::make_shared<Job>(std::move(spec));
    job->setNotes({localizedFormat("vadezi.dcp.job.note",
                                   {plan.layout == VadeziLayout::sevenOne ? "7.1" : "5.1",
                                    localized(plan.compatibility == DCPCompatibility::maximumCompatibility
                                                  ? "vadezi.dcp.profile.maxCompat"
                                                  : "vadezi.dcp.profile.standard")})});
    listAndQueue({job});
    // Retained before the queue is pumped, since the finish of the job gives the same access back
    // through its ticket.
    retainTemporaryOutputAccess(accessID);
    pumpQueue();
    return job;
}

// MARK: progress and notes

double JobManager::scaleVadeziProgress(const VadeziUpmixConfiguration& configuration, double fraction) {
    // An adaptive render follows an evidence pass, so its progress starts at 0.18 and not at 0. A
    // fraction of 0.5 becomes 0.18 + 0.82 * 0.5 = 0.59, and 1 stays 1; other qualities pass
    // through unchanged.
    return configuration.analysisQuality == VadeziAnalysisQuality::adaptive ? 0.18 + 0.82 * fraction : fraction;
}

void JobManager::noteVadeziLoudness(Job& job, const Path& folder, double leqM, double correctionDB) {
    job.setProducedURL(folder);
    auto notes = job.notes();
    notes.push_back(localizedFormat("vadezi.job.note.leqM", {leqM}));
    // Only a noticeable reduction is told: -0.3 adds the line, while -0.004, zero or a positive
    // value adds none.
    if (correctionDB < -0.005) notes.push_back(localizedFormat("vadezi.job.note.leqmCap", {correctionDB}));
    job.setNotes(std::move(notes));
}

// Used when the evidence pass yields no timeline. The job then goes on without semantic evidence
// and does not fail, and this note is the trace of it.
void JobManager::noteVadeziAdaptiveFallback(Job& job) {
    auto notes = job.notes();
    notes.push_back(localized("vadezi.job.note.adaptiveFallback"));
    job.setNotes(std::move(notes));
}

// MARK: upmix execution

void JobManager::runVadeziUpmixJob(const JobPtr& job) {
    // Only the upmix entry makes such jobs, always with both; anything else cannot run.
    if (!job->vadeziUpmix() || !job->sourceAudioURL()) {
        // running_ has not been raised yet, so this failure must not pass through finishVadeziJob,
        // which would lower it.
        failUnstartedJob(job, localized("error.job.upmixUnavailable"));
        return;
    }
    const JobResourceDemand demand = job->preparedProfile() ? job->preparedProfile()->demand : JobResourceDemand{};
    ++running_;
    // One activity serves the running jobs together: whoever finds none opens it, and the finish
    // ends it when the manager is idle. A hook that is set takes the place of the logind one.
    if (!processingActivity_)
        setProcessingActivity(beginProcessingActivity ? beginProcessingActivity()
                                                      : beginLogindProcessingActivity(QDBusConnection::systemBus()));
    // A job without a profile counts in running_ but charges no resources. The demand is stored
    // under the job's id, so the finish gives back this same amount even if the job is gone by
    // then.
    if (job->preparedProfile()) {
        resourceUsage_.add(demand);
        runningDemands_[job->id()] = demand;
    }
    Q_EMIT schedulingChanged();
    job->setState(JobState::running(0));
    const VadeziUpmixConfiguration configuration = *job->vadeziUpmix();
    const Path source = *job->sourceAudioURL();
    // The entry built outputURL as destination / name, so its parent is the folder that was asked
    // for; the exporter gets that folder and not the final path.
    const Path destination = job->outputURL().parent_path();
    cinemaLog().info("Vadezi Upmix gestartet: " + job->id());

    auto task = std::make_shared<std::stop_source>();
    CinemaRun run;
    run.manager = this;
    run.job = job;
    run.ticket = VadeziTicket{job->id(), job->temporaryOutputAccessID()};
    // Acquired here on the main thread but checked inside the thread's try block, so a lease that
    // is no longer valid ends as an ordinary job error.
    run.lease = inputReaders()->acquireLease(job->inputURLs(), job->recoveryScopeOwner(), job->recoveryRecordOwner());
    run.progress = forwardThroughGate(std::make_shared<ProgressGate>(), job);
    run.stop = task->get_token();
    run.shutdown = jobThreads_.shutdownToken();
    // The tool and the evidence source are chosen before the thread starts, because the hooks
    // belong to the manager, which the thread must not touch. No tool means the mix is rendered in
    // this process.
    std::optional<Path> tool = locateVadeziMixer ? locateVadeziMixer() : bundledMixer();
    AdaptiveEvidence evidence =
        vadeziAdaptiveEvidence ? vadeziAdaptiveEvidence : adaptiveEvidenceOf(LocalIntelligenceRuntime::shared());
    // Set before the thread starts, so a cancel that comes right after the start already finds the
    // stop source.
    job->setTask(task);

    jobThreads_.start(task, [run = std::move(run), configuration, source, destination, tool, evidence] {
        const std::stop_token stop = run.stop;
        const auto isCancelled = [stop] { return stop.stop_requested(); };
        std::exception_ptr error;
        std::optional<VadeziMixerToolRunner::Result> result;
        std::int64_t silenced = 0;
        std::optional<std::string> cutNote;
        try {
            run.lease->checkValid();
            if (stop.stop_requested()) throw VadeziUpmixError::cancelled();
            // Held while the facts are asked and their count is read: one opening for both.
            OpenedFilePtr opening;
            try {
                opening = OpenedFile::open(source);
            } catch (const std::system_error&) {
                // The facts say why it cannot be read.
            }
            const auto facts = refuseWhatNoRoadCanUse(source, stop);
            VadeziUpmixRequest request;
            request.sourceURL = source;
            // A copy cut short of its header is upmixed in the whole frames it holds, as every road reads it.
            if (facts && facts->shortfall && facts->frames) {
                request.sourceFrames = *facts->frames;
                // Kept aside for the end: only a job that ends as done gets this note.
                cutNote = shortSourceNote(source);
            }
            request.destinationFolder = destination;
            request.configuration = configuration;
            if (configuration.analysisQuality == VadeziAnalysisQuality::adaptive) {
                TaskLimiter& limiter = TaskLimiter::semantic();
                // An acquire that answers false is taken as a cancellation, and there is no slot
                // to release on that way out.
                if (stop.stop_requested() || !limiter.acquire(stop)) throw VadeziUpmixError::cancelled();
                std::optional<VadeziSemanticTimeline> timeline;
                // The slot is released by hand after the evidence pass. Whatever the pass throws
                // is therefore caught first, as an exception leaving here directly would keep the
                // slot taken.
                std::exception_ptr evidenceError;
                try {
                    if (stop.stop_requested()) throw CancellationError();
                    timeline = evidence(source, [&](double x, VadeziUpmixPhase) { run.progress(x); }, stop);
                } catch (...) {
                    evidenceError = std::current_exception();
                }
                limiter.release();
                // Only a cancellation ends the job here. Any other evidence error takes the same
                // way as an empty timeline: the fallback note, then a render without semantic
                // evidence.
                if (isCancellationError(evidenceError) || stop.stop_requested()) throw VadeziUpmixError::cancelled();
                if (!timeline) {
                    postToMainThread([job = run.job] {
                        if (auto listed = job.lock()) JobManager::noteVadeziAdaptiveFallback(*listed);
                    });
                } else {
                    request.semanticTimeline = timeline;
                    request.semanticEvidence = timeline->aggregateEvidence();
                }
            }
            // The closure borrows this thread's locals by reference, so they must stay in place
            // until the lane is done; waiting in rendering.get() below is what keeps them there.
            auto rendering = runOnMediaIOLaneAsync(stop, [&]() -> VadeziMixerToolRunner::Result {
                silenced = soundlessSamplesOf(source, facts.get(), opening, stop);
                // The shared opening ends with the count, while the renderers receive the source
                // as a path in the request.
                opening.reset();
                // Also discards a count that the stop cut short.
                if (stop.stop_requested()) throw VadeziUpmixError::cancelled();
                if (tool) {
                    return VadeziMixerToolRunner::run(
                        request, *tool,
                        [&](double x, VadeziUpmixPhase) { run.progress(scaleVadeziProgress(configuration, x)); },
                        isCancelled);
                }
                // The exporter reports phase before fraction and the tool fraction before phase,
                // hence two closures around the same scaling.
                VadeziUpmixOutcome outcome = VadeziUpmixExporter::run(
                    request, [&](VadeziUpmixPhase, double x) { run.progress(scaleVadeziProgress(configuration, x)); },
                    isCancelled);
                VadeziMixerToolRunner::Result made;
                made.folder = outcome.folder;
                if (outcome.report.delivery) {
                    made.leqM = outcome.report.delivery->finalFileLeqM;
                    made.correctionDB = outcome.report.delivery->correctionDB;
                } else {
                    // Without a delivery part in the report the level of the render itself is
                    // told, and correctionDB keeps its initial value.
                    made.leqM = outcome.report.renderLeqM.leqM;
                }
                return made;
            });
            // Whatever the lane threw is thrown again here, so render errors and cancellations
            // reach the one handler below.
            result = rendering.get();
            // From now on the finish removes the folder only while it is still this item.
            VadeziPublishedOutput::adopt(result->folder, VadeziPublishedOutput::identity(result->folder));
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            endCinemaRun(run, error, std::nullopt, {});
            return;
        }
        // The folder's level is told once the finish found it in place.
        endCinemaRun(
            run, nullptr, result->folder, [folder = result->folder](Job& job) { job.setProducedURL(folder); },
            [made = *result, silenced, cutNote](Job& job) {
                JobManager::noteVadeziLoudness(job, made.folder, made.leqM, made.correctionDB);
                if (silenced <= 0 && !cutNote) return;
                auto notes = job.notes();
                if (cutNote) notes.push_back(*cutNote);
                if (silenced > 0) notes.push_back(localizedFormat("hint.job.nonFiniteSamplesReplaced", {silenced}));
                job.setNotes(std::move(notes));
            });
    });
}

// MARK: package execution

void JobManager::runDCPJob(const JobPtr& job) {
    ++running_;
    if (!processingActivity_)
        setProcessingActivity(beginProcessingActivity ? beginProcessingActivity()
                                                      : beginLogindProcessingActivity(QDBusConnection::systemBus()));
    const VadeziTicket ticket{job->id(), job->temporaryOutputAccessID()};
    std::shared_ptr<DCPEssenceBackend> backend = dcpBackend ? dcpBackend() : installedDCPEssenceBackend();
    // Here running_ has already been raised, so this failure has to go through finishVadeziJob to
    // lower it again, unlike the upmix job that never started.
    if (!backend || !job->dcpPlan()) {
        const auto error = std::make_exception_ptr(DCPBackendError::notAvailable());
        job->setState(JobState::failed(describeError(error)));
        auto task = std::make_shared<std::stop_source>();
        job->setTask(task);
        // Posted so that the finish runs only after this call has returned and the scheduling
        // change has been announced.
        postToMainThread([self = QPointer<JobManager>(this), weak = std::weak_ptr<Job>(job), ticket, error] {
            if (self) self->finishVadeziJob(weak.lock(), ticket, error, true, std::nullopt);
        });
        Q_EMIT schedulingChanged();
        return;
    }
    if (job->preparedProfile()) {
        resourceUsage_.add(job->preparedProfile()->demand);
        runningDemands_[job->id()] = job->preparedProfile()->demand;
    }
    Q_EMIT schedulingChanged();
    job->setState(JobState::running(0));
    cinemaLog().info("DCP-Auftrag gestartet: " + job->id());

    auto task = std::make_shared<std::stop_source>();
    CinemaRun run;
    run.manager = this;
    run.job = job;
    run.ticket = ticket;
    run.lease = inputReaders()->acquireLease(job->inputURLs(), job->recoveryScopeOwner(), job->recoveryRecordOwner());
    run.progress = forwardThroughGate(std::make_shared<ProgressGate>(), job);
    run.stop = task->get_token();
    run.shutdown = jobThreads_.shutdownToken();
    job->setTask(task);
    jobThreads_.start(task, [run = std::move(run), backend, plan = *job->dcpPlan()] {
        std::exception_ptr error;
        std::optional<fs::path> package;
        try {
            run.lease->checkValid();
            const std::stop_token stop = run.stop;
            // The audio of each slot is examined before the backend starts, so one unusable file
            // fails the job before any packaging work.
            for (const auto& slot : plan.audioSlots) refuseWhatNoRoadCanUse(slot.second, stop);
            package = backend->run(plan, run.progress, [stop] { return stop.stop_requested(); });
            VadeziPublishedOutput::adopt(*package);
        } catch (...) {
            error = std::current_exception();
        }
        if (error) {
            endCinemaRun(run, error, std::nullopt, {});
            return;
        }
        // There is nothing to add once done: the package's note was already set when the job was
        // queued.
        endCinemaRun(run, nullptr, package, [folder = *package](Job& job) { job.setProducedURL(folder); });
    });
}

// MARK: finish

QCoro::Task<> JobManager::finishVadeziJob(JobPtr job, VadeziTicket ticket, std::exception_ptr error, bool failed,
                                          std::optional<Path> publishedOutput, std::function<void(Job&)> onDone) {
    // The manager may be destroyed during any pause below, so its members are touched only after
    // `self` has been asked again.
    QPointer<JobManager> self(this);
    const std::optional<Path> produced = job ? job->producedURL() : std::nullopt;
    const std::vector<Path> sources = job ? finishSources(*job) : std::vector<Path>{};
    bool outputExists = false;
    JobQuellenbefund sourceCheck = JobQuellenbefund::inOrdnung();

    // The sources are inspected only for an error without a text, the one case in which
    // failedState below needs the finding.
    if (failed && describeError(error).empty()) {
        try {
            auto checking = AsyncBridge::inBackground([sources] { return JobQuellenbefund::inspect(sources); });
            sourceCheck = co_await checking;
        } catch (...) {
            error = std::current_exception();
        }
    } else if (!failed && produced) {
        try {
            auto checking = onFinishLane([url = *produced] { return itemExists(url); });
            outputExists = co_await std::move(checking);
        } catch (...) {
            // A look at the output that itself fails turns the success into a failure, with the
            // error of that look.
            failed = true;
            error = std::current_exception();
            outputExists = false;
        }
    }
    if (!self) co_return;

    std::optional<std::string> removalError;
    // The run succeeded, but the job was dropped or cancelled in the meantime, so its folder goes.
    // The state is read after the pause above and thus includes a cancel that came during it.
    if (publishedOutput && (!job || job->state().kind == JobState::Case::cancelled)) {
        try {
            auto removing = onFinishLane([url = *publishedOutput] {
                VadeziPublishedOutput::removeIfOwned(url);
                return true;
            });
            co_await std::move(removing);
        } catch (...) {
            removalError = describeError(std::current_exception());
        }
        if (!self) co_return;
    }

    // No pause follows from here on, so counters, state and queue change in one go. The demand is
    // looked up by the ticket, which lets a dropped job free its share as well.
    running_ = std::max<std::int64_t>(running_ - 1, 0);
    if (auto found = runningDemands_.find(ticket.jobID); found != runningDemands_.end()) {
        resourceUsage_.remove(found->second);
        runningDemands_.erase(found);
    }
    Q_EMIT schedulingChanged();

    // A dropped job has no state, notes or callback left to serve, but its access, the activity
    // and the queue still have to be settled.
    if (!job) {
        if (removalError) cinemaLog().error("Vadezi cleanup failed: " + logPrivate(*removalError));
        releaseTemporaryOutputAccess(ticket.temporaryOutputAccessID);
        endProcessingActivityIfIdle();
        cinemaLog().info("Vadezi Upmix beendet: " + ticket.jobID + ", Auftrag bereits verworfen");
        pumpQueue();
        co_return;
    }

    endProcessingActivityIfIdle();
    job->setFinishedAt(Clock::now());
    const auto addNote = [&job](std::string line) {
        auto notes = job->notes();
        notes.push_back(std::move(line));
        job->setNotes(std::move(notes));
    };
    if (job->state().kind == JobState::Case::cancelled && !failed) {
        if (removalError) {
            cinemaLog().error("Vadezi cleanup failed: " + logPrivate(*removalError));
            addNote(localized("vadezi.error.cleanup"));
        }
        // The state is already cancelled; it is set again for the end-state effects, as finishJob
        // does.
        job->setState(JobState::cancelled());
    } else if (failed) {
        std::optional<VadeziPublishedOutput::CleanupFailure> held;
        const auto* cleanup = cleanupFailure(error, held);
        // Noted before the end state is chosen, so a job that ends cancelled also tells that its
        // clean-up failed.
        if (cleanup) {
            cinemaLog().error("Vadezi cleanup failed: " + logPrivate(describeError(cleanup->cleanup())));
            addNote(localized("vadezi.error.cleanup"));
        }
        if (endsCancelled(job->state(), error, cleanup)) {
            job->setState(JobState::cancelled());
        } else {
            const std::string description = describeError(error);
            cinemaLog().error("Vadezi processing failed: " + logPrivate(description));
            // An error without a text gets its state from the source finding made above.
            job->setState(description.empty() ? failedState(error, *job, sourceCheck) : JobState::failed(description));
        }
    } else if (produced && outputExists) {
        VadeziPublishedOutput::commit(*produced);
        // Runs between the commit and the done state: the notes are complete by the time observers
        // see the job as done.
        if (onDone) onDone(*job);
        job->setState(JobState::done());
    } else {
        job->setState(JobState::failed(localized("error.outputEmpty")));
    }
    releaseTemporaryOutputAccess(ticket.temporaryOutputAccessID);
    cinemaLog().info("Vadezi Upmix beendet: " + job->id() + ", Status=" + stateDescription(job->state()));
    if (onJobFinished) onJobFinished(job);
    recordJobOutcome(job);
    // Comes last, so the place this job freed is filled only after its outcome has been reported
    // and recorded.
    pumpQueue();
}

}  // namespace tarvello
