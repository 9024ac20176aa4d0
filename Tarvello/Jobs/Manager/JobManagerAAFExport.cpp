// AAF project exports: the admission that builds and stores a plan, the queued
// job with its archived recovery record, and the run of that job.
#include <chrono>
#include <cmath>

#include <sys/stat.h>

#include <QCoro/QCoroFuture>
#include <QtCore/QCoreApplication>
#include <QtCore/QMetaObject>
#include <QtCore/QPointer>

#include "Platform/Errors/Cancellation.h"
#include "Platform/Files/FileOperationError.h"
#include "Platform/Files/FileOps.h"
#include "Tarvello/AAF/Worker/AAFExportWorkerClient.h"
#include "Tarvello/Foundation/Workspace/TestIsolation.h"
#include "Tarvello/Jobs/Manager/AsyncBridge.h"
#include "Tarvello/Jobs/Manager/JobManager.h"
#include "Tarvello/Jobs/Manager/ProgressGate.h"
#include "Tarvello/Jobs/OutputDelivery/AAFExportNaming.h"
#include "Tarvello/Jobs/Recovery/JobRecoveryArchive.h"
#include "Tarvello/Jobs/Tools/Kindprozessregister.h"
#include "Tarvello/Media/Export/SourceCompleteness.h"

namespace tarvello {
namespace {

namespace fs = std::filesystem;
using Phase = AAFExportPipeline::Phase;

using AsyncBridge::postToMainThread;

// A flag another thread sets and the blocking steps read.
class CancelFlag {
public:
    void set() {
        std::lock_guard guard(lock_);
        value_ = true;
    }
    bool get() const {
        std::lock_guard guard(lock_);
        return value_;
    }

private:
    mutable std::mutex lock_;
    bool value_ = false;
};

// The media access keeps its opened accesses in its own owner; a read lease
// carries them as one recovery access that lets them go when it stops.
std::shared_ptr<RecoveryScopeOwner> recoveryScopes(std::shared_ptr<AAFExportMediaAccess::ScopeOwner> scopes) {
    if (!scopes) return nullptr;
    std::vector<std::shared_ptr<SecurityScopedAccess>> accesses;
    accesses.push_back(std::make_shared<SecurityScopedAccess>([keep = std::move(scopes)]() mutable { keep.reset(); }));
    return std::make_shared<RecoveryScopeOwner>(std::move(accesses));
}

bool validLimits(const std::optional<AAFExportJobPayload::ExecutionLimits>& limits) {
    return limits && std::isfinite(limits->maximumWorkerDuration) && limits->maximumWorkerDuration > 0 &&
           limits->maximumReadbackBytes >= 1 && limits->maximumReadbackBytes <= AAFWorkerProtocol::maximumResultBytes;
}

}  // namespace

// MARK: admission steps

void JobManager::handleAAFAdmissionCancellation(AdmissionBoxPtr box, QPointer<JobManager> manager) {
    box->cancel();
    postToMainThread([box, manager] {
        for (const auto& job : box->jobs()) {
            if (!manager) return;
            manager->cancel(job);
        }
    });
}

JobManager::ProjectLease JobManager::acquireAAFProjectCustody(const AdmissionBox& box, ProjectLease held,
                                                             const AAFPreparedProjectStore& store,
                                                             const AAFExportJobPayload& payload) {
    if (box.isCancelled()) throw CancellationError();
    if (held) return held;
    auto lease = std::make_shared<ProjectLeaseHolder>();
    lease->lease = store.takeCustody(payload.project());
    return lease;
}

std::shared_ptr<JobRecoveryRecordOwner> JobManager::archiveAAFRecord(const AdmissionBox& box,
                                                                     std::shared_ptr<JobRecoveryStore> store,
                                                                     const JobRecoveryDescriptor& descriptor,
                                                                     ProjectLease projectLease,
                                                                     QPointer<JobManager> manager, std::string recordID) {
    if (box.isCancelled()) throw CancellationError();
    store->archiveAAFExport(descriptor);
    std::unique_ptr<AAFPreparedProjectDirectoryLease> lease;
    if (projectLease) lease = std::move(projectLease->lease);
    return std::make_shared<JobRecoveryRecordOwner>(
        descriptor.id, std::move(store), std::move(lease),
        [manager, recordID = std::move(recordID)] { aafRecordOwnerReleased(manager, recordID); });
}

void JobManager::aafRecordOwnerReleased(QPointer<JobManager> manager, std::string recordID) {
    postToMainThread([manager, recordID = std::move(recordID)] {
        if (!manager) return;
        manager->removeAAFRecordOwner(recordID);
        if (manager->onInputReadFinished) manager->onInputReadFinished();
        manager->resumeAAFDrainWaitersIfIdle();
    });
}

// MARK: admission

QCoro::Task<JobPtr> JobManager::withAAFAdmission(AAFPreparedProjectReference project, std::optional<std::string> accessID,
                                                 AAFAdmissionWork work, std::stop_token stop) {
    if (aafTerminationRequested_) throw CancellationError();
    QPointer<JobManager> self(this);
    auto lease = inputReaders()->acquireLease({project.manifestURL()});
    lease->checkValid();
    retainTemporaryOutputAccess(accessID);
    auto box = std::make_shared<AdmissionBox>(PathSet{project.manifestURL()});
    const std::string id = makeUUIDString();
    insertAAFAdmission(id, box);
    auto jobCreated = std::make_shared<bool>(false);
    std::exception_ptr failure;
    JobPtr job;
    {
        std::stop_callback<std::function<void()>> withdrawal(
            stop, std::function<void()>([box, self] { handleAAFAdmissionCancellation(box, self); }));
        try {
            auto working = work(box, jobCreated);
            job = co_await std::move(working);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    lease->release();
    if (self) {
        finishAdmission(id);
        if (!*jobCreated) releaseTemporaryOutputAccess(accessID);
    }
    if (failure) std::rethrow_exception(failure);
    co_return job;
}

JobManager::AAFJobAdmission JobManager::prepareAAFJobAdmission(
    const std::function<bool()>& isCancelled, const AAFPreparedProjectStore& store,
    const AAFPreparedProjectReference& project, const std::optional<std::set<AAFStemRole>>& verbliebeneKategorien,
    const AdmissionBoxPtr& admission, InputReadRegistry& readers,
    AAFExportPlanBuilder::KategorienInBlenden kategorienInBlenden,
    const std::optional<AAFExportJobPayload::ExecutionLimits>& limits) {
    const auto stopped = [&] { return isCancelled && isCancelled(); };
    if (stopped()) throw CancellationError();
    AAFJobAdmission admitted;
    admitted.projectLease = std::make_shared<ProjectLeaseHolder>();
    admitted.projectLease->lease = store.takeCustody(project);
    const auto resolved = AAFExportMediaAccess::resolveSources(project, store, isCancelled, verbliebeneKategorien);
    const std::set<fs::path> inputs = resolved.inputURLs();
    admission->replaceSourceURLs(inputs);
    admitted.scopes = recoveryScopes(resolved.scopes);
    admitted.lease = readers.acquireLease(inputs, admitted.scopes);
    try {
        admitted.lease->checkValid();
        const AAFExportMediaAccess access = AAFExportMediaAccess::resolve(resolved, isCancelled);
        auto defaults = TarvelloTestEnvironment::defaults();
        AAFExportPlanBuilder::Plan plan = AAFExportPlanBuilder::build(access, verbliebeneKategorien,
                                                                      kategorienInBlenden, *defaults,
                                                                      OutputPlanner::aafExportNaming());
        if (stopped()) throw CancellationError();
        AAFExportJobPayload payload = AAFExportJobPayload::create(plan.document, access, store, plan.report);
        payload.setExecutionLimits(limits ? *limits : AAFExportJobPayload::ExecutionLimits::forPlan(plan.document));
        if (stopped()) throw CancellationError();
        admitted.payload = std::move(payload);
    } catch (...) {
        admitted.lease->release();
        throw;
    }
    return admitted;
}

QCoro::Task<JobPtr> JobManager::enqueueAAFExport(Path destinationURL, std::function<bool()> isCancelled,
                                                 std::shared_ptr<const AAFPreparedProjectStore> store,
                                                 AAFPreparedProjectReference project,
                                                 std::optional<std::set<AAFStemRole>> verbliebeneKategorien,
                                                 AdmissionBoxPtr admission,
                                                 AAFExportPlanBuilder::KategorienInBlenden kategorienInBlenden,
                                                 std::optional<AAFExportJobPayload::ExecutionLimits> executionLimits,
                                                 std::optional<std::string> temporaryOutputAccessID,
                                                 std::shared_ptr<bool> jobCreated) {
    QPointer<JobManager> self(this);
    auto access = prepareFolderAccess(destinationURL.parent_path(), isCancelled);
    if (!co_await std::move(access))
        throw FileOperationError(FileOperationError::Code::fileWriteNoPermission, destinationURL.parent_path());

    // The admission's own stop: its cancellation handler reaches it through the box.
    auto task = std::make_shared<std::stop_source>();
    if (!admission->installCancelPreparation([task] { task->request_stop(); })) task->request_stop();
    std::optional<AAFJobAdmission> admitted;
    try {
        auto admitting = AsyncBridge::inBackground(
            [limiter = limiter_, token = task->get_token(), isCancelled, store, project, verbliebeneKategorien,
             admission, readers = inputReaders(), kategorienInBlenden, executionLimits] {
                return limiter->withSlot(token, [&] {
                    return prepareAAFJobAdmission(
                        [&] { return token.stop_requested() || (isCancelled && isCancelled()); }, *store, project,
                        verbliebeneKategorien, admission, *readers, kategorienInBlenden, executionLimits);
                });
            });
        admitted = co_await admitting;
    } catch (...) {
        admission->clearCancelPreparation();
        throw;
    }
    const auto dropAdmission = [&] {
        if (admitted->lease) admitted->lease->release();
        admitted.reset();
        admission->clearCancelPreparation();
    };
    if (!self) {
        dropAdmission();
        throw CancellationError();
    }
    JobPtr job;
    try {
        auto enqueueing = enqueueAdmittedAAFExport(*admitted->payload, destinationURL, admission, admitted->projectLease,
                                                   admitted->scopes, temporaryOutputAccessID);
        job = co_await std::move(enqueueing);
    } catch (...) {
        dropAdmission();
        throw;
    }
    *jobCreated = true;
    admission->appendJobs({job});
    if (admission->isCancelled() && self) cancel(job);
    dropAdmission();
    co_return job;
}

QCoro::Task<JobPtr> JobManager::enqueueAdmittedAAFExport(AAFExportJobPayload payload, Path destinationURL,
                                                         AdmissionBoxPtr admission, ProjectLease projectLease,
                                                         std::shared_ptr<RecoveryScopeOwner> scopes,
                                                         std::optional<std::string> temporaryOutputAccessID,
                                                         std::function<void()> onQueued) {
    QPointer<JobManager> self(this);
    const auto stopped = [&] { return !self || admission->isCancelled() || aafTerminationRequested_; };
    const auto store = store_;
    const auto projects = projectStore_;
    auto lease = inputReaders()->acquireLease(payload.inputURLs(), scopes);
    std::optional<Path> reserved;
    JobPtr job;
    try {
        lease->checkValid();
        auto custody = AsyncBridge::inBackground([admission, projectLease, projects, payload] {
            return acquireAAFProjectCustody(*admission, projectLease, *projects, payload);
        });
        projectLease = co_await custody;
        if (stopped()) throw CancellationError();
        auto loading = AsyncBridge::inBackground(
            [payload, projects] { return payload.loadPlan(*projects).mediaFolder.has_value(); });
        const bool hasMediaFolder = co_await loading;
        if (stopped()) throw CancellationError();
        auto reserving = reserveOutputPath(destinationURL, hasMediaFolder, [admission] { return admission->isCancelled(); });
        reserved = co_await std::move(reserving);
        if (!self) throw CancellationError();

        std::optional<std::string> companion;
        if (auto it = reservedOutputCompanions().find(*reserved); it != reservedOutputCompanions().end())
            companion = it->second.filename().string();
        auto rebinding = AsyncBridge::inBackground(
            [payload, companion, projects] { return payload.rebindingMediaFolder(companion, *projects); });
        payload = co_await rebinding;
        if (stopped()) throw CancellationError();

        JobSpec spec;
        spec.displayName = reserved->filename().string();
        spec.outputURL = *reserved;
        spec.aafExport = payload;
        spec.recoveryStore = store;
        spec.temporaryOutputAccessID = temporaryOutputAccessID;
        spec.recoveryScopeOwner = scopes;
        job = std::make_shared<Job>(std::move(spec));

        const auto descriptor = makeRecoveryDescriptor(*job, true);
        if (!descriptor) throw JobRecoveryArchive::Failure(JobRecoveryArchive::Failure::Case::invalidRecord);
        auto archiving = AsyncBridge::inBackground([admission, store, descriptor = *descriptor, projectLease, self] {
            return archiveAAFRecord(*admission, store, descriptor, projectLease, self, descriptor.id);
        });
        auto owner = co_await archiving;
        if (!self) throw CancellationError();
        job->setRecoveryRecordOwner(owner);
        insertAAFRecordOwner(job->id());
        if (stopped()) {
            auto persisting = persistAAFCancellation(owner);
            job->setRecoveryRecordOwner(nullptr);
            owner.reset();
            co_await std::move(persisting);
            throw CancellationError();
        }
    } catch (...) {
        if (self && reserved) releaseOutputReservation(*reserved);
        if (job) job->setRecoveryRecordOwner(nullptr);
        lease->release();
        throw;
    }
    listAndQueue({job});
    if (onQueued) onQueued();
    pumpQueue();
    lease->release();
    co_return job;
}

// MARK: run

double JobManager::aafExportOverallProgress(Phase phase, double fraction) {
    switch (phase) {
        case Phase::writing: return fraction / 3;
        case Phase::verifying: return (fraction + 1) / 3;
        case Phase::publishing: return 1;
    }
    return 1;
}

JobManager::OpenedAAFExportPlan JobManager::openAAFExportPlan(const AAFExportJobPayload& payload,
                                                             const AAFPreparedProjectStore& store,
                                                             const std::function<bool()>& isCancelled,
                                                             const PathSet& expected, InputReadRegistry& readers) {
    using SourceCase = AAFExportJobPayload::Failure::Case;
    const auto resolved =
        AAFExportMediaAccess::resolveSources(payload.project(), store, isCancelled, payload.verbliebeneKategorien());
    if (!resolved.issues.empty()) throw AAFExportJobPayload::Failure(SourceCase::sourceContractChanged);
    PathSet inputs = resolved.inputURLs();
    inputs.insert(payload.planURL());
    if (inputs != expected) throw AAFExportJobPayload::Failure(SourceCase::sourceContractChanged);
    OpenedAAFExportPlan opened;
    opened.lease = readers.acquireLease(expected, recoveryScopes(resolved.scopes));
    try {
        opened.lease->checkValid();
        if (isCancelled && isCancelled()) throw CancellationError();
        opened.document = payload.loadPlan(store);
        opened.played = std::make_shared<const AAFExportPlayback::Played>(
            AAFExportPlayback::Played{resolved.project.preparation, payload.verbliebeneKategorien()});
        for (const auto& media : opened.document.media) {
            if (isCancelled && isCancelled()) throw CancellationError();
            struct stat status {};
            if (::stat(media.path.c_str(), &status) != 0)
                throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::unavailable);
            if (!S_ISREG(status.st_mode) || status.st_size < 0)
                throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::notRegularFile);
            if (!(AAFMediaVersion::FileState(status) == media.version.fileState))
                throw AAFMediaVersion::Failure(AAFMediaVersion::FailureCase::changed);
            // The file goes into the AAF as its words stand: what no road can use is refused here too.
            refuseWhatNoRoadCanUse(media.path);
        }
    } catch (...) {
        opened.lease->release();
        throw;
    }
    return opened;
}

std::pair<bool, bool> JobManager::settleAAFPublication(const OutputTransaction::AAFPublication& publication,
                                                       bool finalize, Defaults& defaults) {
    try {
        return {OutputTransaction::finishPublication(publication, finalize, defaults), false};
    } catch (const AAFExportVerification::Failure& failure) {
        if (failure.failureCase() != AAFExportVerification::FailureCase::outputChanged) return {false, false};
        try {
            return {AAFExportPipeline::rollBackPublication(publication, defaults), true};
        } catch (...) {
            return {false, true};
        }
    } catch (...) {
        return {false, false};
    }
}

QCoro::Task<> JobManager::completeAAFExport(JobPtr job, AAFExportPipeline::Outcome outcome, bool outputValid) {
    QPointer<JobManager> self(this);
    const bool completed = outputValid && !(job->state().kind == JobState::Case::cancelled);
    job->setAAFVerificationSummary(outcome.verification);
    if (completed) job->setState(JobState::done());
    std::exception_ptr error;
    if (!outcome.publication) {
        job->setAAFCleanupDeferred(outcome.cleanupDeferred);
    } else {
        auto defaults = aafPublicationDefaults ? aafPublicationDefaults : TarvelloTestEnvironment::defaults();
        auto settling = AsyncBridge::inBackground([publication = *outcome.publication, completed, defaults] {
            return settleAAFPublication(publication, completed, *defaults);
        });
        const auto [cleanedUp, outputChanged] = co_await settling;
        if (!self) co_return;
        job->setAAFCleanupDeferred(!cleanedUp);
        if (outputChanged)
            error = std::make_exception_ptr(AAFExportVerification::Failure(AAFExportVerification::FailureCase::outputChanged));
    }
    auto finishing = finishJob(job, error, std::nullopt, false, std::nullopt);
    co_await std::move(finishing);
}

void JobManager::runAAFExportJob(const JobPtr& job, const AAFExportJobPayload& payload, const JobResourceDemand& demand) {
    beginStartAccounting(job, demand);
    auto lease = inputReaders()->acquireLease(job->inputURLs(), job->recoveryScopeOwner(), job->recoveryRecordOwner());
    auto gate = std::make_shared<ProgressGate>(stallClock);
    auto task = std::make_shared<std::stop_source>();
    struct Context {
        QPointer<JobManager> manager;
        std::weak_ptr<Job> weakJob;
        JobPtr job;
        AAFExportJobPayload payload;
        std::shared_ptr<const AAFPreparedProjectStore> projects;
        std::shared_ptr<InputReadRegistry> readers;
        PathSet expected;
        Path output;
        std::shared_ptr<AAFExportWorkerClient> client;
        ChildRegistry* registry;
        std::shared_ptr<Defaults> defaults;
        std::stop_token stop;
        std::stop_token shutdown;
    };
    auto context = std::make_shared<Context>(Context{
        this, job, job, payload, projectStore_, inputReaders(), job->inputURLs(), job->outputURL(), exportClient_,
        aafChildRegistry ? aafChildRegistry : &Kindprozessregister::shared(),
        aafPublicationDefaults ? aafPublicationDefaults : TarvelloTestEnvironment::defaults(), task->get_token(),
        jobThreads_.shutdownToken()});
    job->setTask(task);

    jobThreads_.start(task, [context, lease, gate] {
        Context& c = *context;
        std::shared_ptr<InputReadRegistry::Lease> planLease;
        const auto releaseLeases = [&] {
            if (planLease) planLease->release();
            lease->release();
        };
        const auto fail = [&](std::exception_ptr error) {
            awaitOnMainThread(
                [manager = c.manager, job = c.job, error]() -> QCoro::Task<> {
                    if (!manager) co_return;
                    auto finishing = manager->finishJob(job, error, std::nullopt, false, std::nullopt);
                    co_await std::move(finishing);
                },
                c.shutdown);
            releaseLeases();
        };
        const auto cancelled = [&c] { return c.stop.stop_requested(); };
        try {
            lease->checkValid();
            if (!validLimits(c.payload.executionLimits()))
                throw AAFExportPipeline::Failure(AAFExportPipeline::FailureCase::invalidBudget);
            throwIfCancelled(c.stop);
            auto opened = openAAFExportPlan(c.payload, *c.projects, cancelled, c.expected, *c.readers);
            planLease = opened.lease;
            throwIfCancelled(c.stop);

            AAFExportPipeline::Run run;
            run.document = std::move(opened.document);
            run.played = std::move(opened.played);
            run.isCancelled = cancelled;
            run.destination = c.output;
            run.client = c.client.get();
            run.maximumWorkerDuration = c.payload.executionLimits()->maximumWorkerDuration;
            run.project = c.payload.project();
            run.registry = c.registry;
            run.progress = [gate, weakJob = c.weakJob](Phase phase, double fraction) {
                const double overall = aafExportOverallProgress(phase, fraction);
                if (!gate->admit(overall)) return;
                postToMainThread([weakJob, phase, overall] {
                    auto job = weakJob.lock();
                    if (!job || job->state().kind != JobState::Case::running) return;
                    job->setAAFExportPhase(phase);
                    job->setState(JobState::running(overall));
                });
            };
            run.maximumReadbackBytes = c.payload.executionLimits()->maximumReadbackBytes;
            run.returnsPublication = true;
            run.stop = c.stop;
            run.defaults = c.defaults;
            AAFExportPipeline::Outcome outcome = AAFExportPipeline::run(run);

            if (c.shutdown.stop_requested()) {
                if (outcome.publication) {
                    try {
                        AAFExportPipeline::rollBackPublication(*outcome.publication, *c.defaults);
                    } catch (...) {
                        // Left registered for the start-up cleanup.
                    }
                }
                releaseLeases();
                return;
            }
            const bool outputValid = fileSize(c.output);
            const bool finished = awaitOnMainThread(
                [manager = c.manager, job = c.job, outcome, outputValid]() -> QCoro::Task<> {
                    if (!manager) co_return;
                    auto completing = manager->completeAAFExport(job, outcome, outputValid);
                    co_await std::move(completing);
                },
                c.shutdown);
            if (!finished && outcome.publication) {
                try {
                    AAFExportPipeline::rollBackPublication(*outcome.publication, *c.defaults);
                } catch (...) {
                }
            }
            releaseLeases();
        } catch (...) {
            fail(std::current_exception());
        }
    });
}

}  // namespace tarvello
